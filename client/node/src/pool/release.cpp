#include "pool/release.hpp"

#include "app.hpp"

namespace velnor::node::pool {

// No release command is part of this build yet, so every command is unknown.
Result<Ok, std::string> run_release_command(const std::vector<std::string>&) {
    return Err(release_usage());
}

}  // namespace velnor::node::pool
