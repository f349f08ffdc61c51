/*
 * Converts the mode and transport enums to and from their configuration words and builds the
 * default records. Parsing a word goes through the same function that prints it, so the two
 * directions cannot disagree. The defaults without an argument look up the home folder and pass it
 * to the overload that fills the record.
 */
#include "config/config.hpp"

#include "base/platform.hpp"

namespace velnor::config {

std::string_view mode_word(Mode mode) {
    switch (mode) {
        case Mode::node:
            return "node";
        case Mode::coordinator:
            return "coordinator";
        case Mode::both:
            return "both";
    }
    // Reached only by a value outside the enumerators; the switch has no default, so compilers can
    // warn about a missing case.
    return "node";
}

std::string_view pool_transport_word(PoolTransport transport) {
    switch (transport) {
        case PoolTransport::relay:
            return "relay";
        case PoolTransport::direct:
            return "direct";
    }
    return "relay";
}

std::optional<Mode> mode_from_word(std::string_view word) {
    // A new enumerator must be added to this list as well, or its word is not recognised.
    for (Mode m : {Mode::node, Mode::coordinator, Mode::both}) {
        if (word == mode_word(m)) {
            return m;
        }
    }
    return std::nullopt;
}

std::optional<PoolTransport> pool_transport_from_word(std::string_view word) {
    for (PoolTransport t : {PoolTransport::relay, PoolTransport::direct}) {
        if (word == pool_transport_word(t)) {
            return t;
        }
    }
    return std::nullopt;
}

NodePoolConfig node_pool_config_default() {
    return NodePoolConfig{};
}

NodeConfig node_config_default() {
    return node_config_default(platform::home_or_current());
}

NodeConfig node_config_default(const fs::path& home) {
    NodeConfig config;
    config.models_dir = home / ".velnor" / "models";
    config.pool = node_pool_config_default();
    return config;
}

VelnorConfig velnor_config_default() {
    return velnor_config_default(platform::home_or_current());
}

VelnorConfig velnor_config_default(const fs::path& home) {
    VelnorConfig config;
    config.mode = Mode::node;
    config.node = node_config_default(home);
    config.coordinator = CoordinatorConfig{};
    config.synthesis = SynthesisConfig{};
    return config;
}

}  // namespace velnor::config
