/*
 * Turns a model fetch error into one line of text: the general overload visits the variant, and
 * its disk case hands over to the overload for DiskShort alone.
 */
#include "pool/models/fetch_error.hpp"

#include <fmt/format.h>

namespace velnor::node::pool::models {

std::string display(const ModelFetchError::DiskShort& e) {
    // Sizes are already in GiB and are rounded to one decimal, so a need of 10.04 shows as 10.0.
    return fmt::format("{}: need {:.1f} GiB free on {}, have {:.1f} GiB", e.file, e.need, e.volume,
                       e.have);
}

std::string display(const ModelFetchError& e) {
    struct Visit {
        std::string operator()(const ModelFetchError::Io& v) const {
            return fmt::format("io: {}", platform::display(v.error));
        }
        std::string operator()(const ModelFetchError::NoSourceLeft& v) const {
            return fmt::format("{}: no source left to try ({})", v.file, v.detail);
        }
        std::string operator()(const ModelFetchError::SourceBlocked& v) const {
            return fmt::format("{}: model source blocked by this network ({})", v.file, v.detail);
        }
        // Picks the overload above, so a bare DiskShort and a wrapped one read the same.
        std::string operator()(const ModelFetchError::DiskShort& v) const { return display(v); }
    };
    return std::visit(Visit{}, e.value);
}

}  // namespace velnor::node::pool::models
