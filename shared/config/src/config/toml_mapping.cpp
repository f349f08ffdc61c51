/*
 * Checks the nesting depth of a TOML text, parses it into a tree, then walks that tree from the
 * root and copies the values it finds into records already filled with defaults. A value travels
 * as a node with its dotted key path through a converter, which returns either the value or a
 * finished error text. A table reader applies the converters key by key and holds the first
 * failure, and outer converters hand an inner error on unchanged. The tree must stay alive during
 * the whole walk, which only borrows its nodes.
 */
#include "config/toml_mapping.hpp"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <sstream>
#include <utility>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "base/text.hpp"
#include "base/toml_nesting.hpp"

namespace velnor::config {

namespace {

namespace fs = std::filesystem;

template <typename T>
using Mapped = Result<T, std::string>;

// A value found under a key, with its dotted key path for error texts.
struct Field {
    // Borrowed from the parsed tree: a Field is built for one conversion and must not outlive that
    // tree.
    const toml::node& node;
    std::string path;
};

// Tells whether TOML lets the key stand without quotes. An empty key counts as not bare, so that a
// path shows it in quotes rather than as a gap between dots.
bool is_bare_key(std::string_view key) {
    if (key.empty()) {
        return false;
    }
    for (char c : key) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '-';
        if (!ok) {
            return false;
        }
    }
    return true;
}

// Quoting keeps a dot inside a key apart from the dots between levels: parent
// `node.pool.model_files` with key `x.y` gives `node.pool.model_files."x.y"`. At the root the
// parent is empty and no leading dot is written.
std::string join_key(std::string_view parent, std::string_view key) {
    std::string part = is_bare_key(key) ? std::string(key) : text::debug_quote(key);
    if (parent.empty()) {
        return part;
    }
    return fmt::format("{}.{}", parent, part);
}

std::string position_of(const toml::source_region& region) {
    // A node without a known position has a begin that tests false; the error text then ends after
    // the key path.
    if (!region.begin) {
        return {};
    }
    return fmt::format(" at line {} column {}", region.begin.line, region.begin.column);
}

std::string where(const Field& f) {
    return fmt::format(" for key `{}`{}", f.path, position_of(f.node.source()));
}

template <typename T>
std::string streamed(const T& value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

// Floats always show a fraction or exponent so that they read apart from
// integers in an error text ("floating point `1.0`").
std::string float_text(double v) {
    std::string s = fmt::format("{}", v);
    // The "n" matches both "inf" and "nan", and the "e" an exponent, so only a text of plain
    // digits such as "80" gets ".0".
    if (s.find_first_of(".eEn") == std::string::npos) {
        s += ".0";
    }
    return s;
}

// What was found, in the words of the "invalid type" and "invalid value" texts.
std::string describe(const toml::node& node) {
    switch (node.type()) {
        case toml::node_type::string:
            return fmt::format("string {}", text::debug_quote(node.as_string()->get()));
        case toml::node_type::integer:
            return fmt::format("integer `{}`", node.as_integer()->get());
        case toml::node_type::floating_point:
            return fmt::format("floating point `{}`", float_text(node.as_floating_point()->get()));
        case toml::node_type::boolean:
            return fmt::format("boolean `{}`", node.as_boolean()->get());
        case toml::node_type::table:
            return "map";
        case toml::node_type::array:
            return "sequence";
        case toml::node_type::date:
            return fmt::format("date `{}`", streamed(node.as_date()->get()));
        case toml::node_type::time:
            return fmt::format("time `{}`", streamed(node.as_time()->get()));
        case toml::node_type::date_time:
            return fmt::format("date-time `{}`", streamed(node.as_date_time()->get()));
        case toml::node_type::none:
            break;
    }
    return "nothing";
}

std::string type_error(const Field& f, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}{}", describe(f.node), expected, where(f));
}

// For a number of the right TOML type that does not fit, where type_error is for the wrong TOML
// type: 65536 for a port comes here, the string "80" goes there.
std::string value_error(const Field& f, std::string_view expected) {
    return fmt::format("invalid value: {}, expected {}{}", describe(f.node), expected, where(f));
}

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_words(std::initializer_list<std::string_view> words) {
    std::string out;
    if (words.size() == 2) {
        auto it = words.begin();
        return fmt::format("`{}` or `{}`", it[0], it[1]);
    }
    if (words.size() > 2) {
        out = "one of ";
    }
    bool first = true;
    for (std::string_view w : words) {
        if (!first) {
            out += ", ";
        }
        first = false;
        out += fmt::format("`{}`", w);
    }
    return out;
}

// A path built from char8_t text is read as UTF-8 on every platform, while one built from plain
// char is read in the system's narrow encoding on Windows.
fs::path path_from_utf8(std::string_view s) {
    return fs::path(std::u8string(s.begin(), s.end()));
}

// ---- Scalars -------------------------------------------------------------------

Mapped<bool> to_bool(const Field& f) {
    if (const auto* b = f.node.as_boolean()) {
        return b->get();
    }
    return Err(type_error(f, "a boolean"));
}

Mapped<std::string> to_text(const Field& f) {
    if (const auto* s = f.node.as_string()) {
        return s->get();
    }
    return Err(type_error(f, "a string"));
}

Mapped<fs::path> to_path(const Field& f) {
    if (const auto* s = f.node.as_string()) {
        return path_from_utf8(s->get());
    }
    return Err(type_error(f, "a path string"));
}

// TOML integers arrive as signed 64-bit numbers, so a u64 above 9223372036854775807 cannot get
// here. A float is refused even when it is whole: 80.0 for a port is a type error, not 80.
template <typename U>
Mapped<U> to_unsigned(const Field& f, std::string_view type_name) {
    const auto* i = f.node.as_integer();
    if (i == nullptr) {
        return Err(type_error(f, type_name));
    }
    std::int64_t v = i->get();
    // The sign is tested before the cast: -1 would become 18446744073709551615, which a u64 target
    // would accept. For u16, 65535 passes and 65536 is refused.
    if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<U>::max()) {
        return Err(value_error(f, type_name));
    }
    return static_cast<U>(v);
}

Mapped<std::uint16_t> to_u16(const Field& f) {
    return to_unsigned<std::uint16_t>(f, "u16");
}
Mapped<std::uint32_t> to_u32(const Field& f) {
    return to_unsigned<std::uint32_t>(f, "u32");
}
Mapped<std::uint64_t> to_u64(const Field& f) {
    return to_unsigned<std::uint64_t>(f, "u64");
}

// A double beyond the float range would be undefined behaviour to convert;
// it becomes an infinity, as the hardware conversion gives.
float narrow_to_f32(double v) {
    // Infinities and NaN are not finite and go through the plain cast below, which keeps them.
    // 1e300 is finite as a double and takes this branch.
    if (std::isfinite(v) && std::fabs(v) > static_cast<double>(FLT_MAX)) {
        return v > 0 ? std::numeric_limits<float>::infinity()
                     : -std::numeric_limits<float>::infinity();
    }
    return static_cast<float>(v);
}

Mapped<float> to_f32(const Field& f) {
    if (const auto* d = f.node.as_floating_point()) {
        return narrow_to_f32(d->get());
    }
    // Whole numbers are accepted too, so memory_fraction = 1 reads as 1.0. Any 64-bit integer lies
    // within the float range, but the cast can round above 2^24.
    if (const auto* i = f.node.as_integer()) {
        return static_cast<float>(i->get());
    }
    return Err(type_error(f, "f32"));
}

Mapped<Mode> to_mode(const Field& f) {
    const auto* s = f.node.as_string();
    if (s == nullptr) {
        return Err(type_error(f, "enum Mode"));
    }
    if (auto mode = mode_from_word(s->get())) {
        return *mode;
    }
    // A string that is no known word gets its own text with the accepted words. They come from
    // mode_word, so a renamed word changes here as well.
    return Err(fmt::format("unknown variant `{}`, expected {}{}", s->get(),
                           expected_words({mode_word(Mode::node), mode_word(Mode::coordinator),
                                           mode_word(Mode::both)}),
                           where(f)));
}

Mapped<PoolTransport> to_transport(const Field& f) {
    const auto* s = f.node.as_string();
    if (s == nullptr) {
        return Err(type_error(f, "enum PoolTransport"));
    }
    if (auto transport = pool_transport_from_word(s->get())) {
        return *transport;
    }
    return Err(fmt::format("unknown variant `{}`, expected {}{}", s->get(),
                           expected_words({pool_transport_word(PoolTransport::relay),
                                           pool_transport_word(PoolTransport::direct)}),
                           where(f)));
}

Mapped<std::map<std::string, fs::path>> to_path_map(const Field& f) {
    const auto* t = f.node.as_table();
    if (t == nullptr) {
        return Err(type_error(f, "a map"));
    }
    std::map<std::string, fs::path> out;
    // The table iterates in key order, not file order, so with several bad values the one whose
    // key sorts first is reported.
    for (const auto& [key, value] : *t) {
        auto path = to_path(Field{value, join_key(f.path, key.str())});
        if (!path) {
            return Err(std::move(path).error());
        }
        out.insert_or_assign(std::string(key.str()), std::move(path).value());
    }
    return out;
}

// ---- Records -------------------------------------------------------------------

// Reads the declared keys of one table into a record; the first failure is
// kept and the rest of the reads are skipped. A missing required key is
// reported only when nothing else failed, since the other keys are looked at
// first.
class TableReader {
  public:
    // Keeps a reference to the table but its own copy of the path. One reader serves one record
    // and ends with finish, which moves the kept error out.
    TableReader(const toml::table& table, std::string path)
        : table_(table), path_(std::move(path)) {}

    // Writes to `out` only after a successful conversion, so the default placed there beforehand
    // survives an absent key. When `out` is a std::optional, presence itself is recorded:
    // pause_on_battery = false stores false, while leaving it out keeps nullopt.
    template <typename T, typename Convert>
    void optional(std::string_view key, T& out, Convert convert) {
        if (error_) {
            return;
        }
        const toml::node* node = table_.get(key);
        if (node == nullptr) {
            return;
        }
        auto value = convert(Field{*node, join_key(path_, key)});
        if (!value) {
            error_ = std::move(value).error();
            return;
        }
        out = std::move(value).value();
    }

    // Only the first absent required key is remembered, and reading goes on after it so that a
    // later bad value can still take over.
    template <typename T, typename Convert>
    void required(std::string_view key, T& out, Convert convert) {
        if (!error_ && !missing_ && table_.get(key) == nullptr) {
            std::string in = path_.empty()
                                 ? std::string()
                                 : fmt::format(" in `{}`{}", path_, position_of(table_.source()));
            missing_ = fmt::format("missing field `{}`{}", key, in);
            return;
        }
        optional(key, out, convert);
    }

    template <typename T>
    Mapped<T> finish(T record) {
        // The order of the two tests decides what is reported: a provider without `name` but with
        // api_key = 3 fails with the type error on `api_key`.
        if (error_) {
            return Err(std::move(*error_));
        }
        if (missing_) {
            return Err(std::move(*missing_));
        }
        return record;
    }

  private:
    const toml::table& table_;
    std::string path_;
    std::optional<std::string> error_;
    std::optional<std::string> missing_;
};

Mapped<NodePoolConfig> to_pool(const Field& f) {
    const auto* t = f.node.as_table();
    if (t == nullptr) {
        return Err(type_error(f, "struct NodePoolConfig"));
    }
    // Starting from the defaults means that a table with a single key still yields a complete
    // record; the reads below overwrite only what the table names.
    NodePoolConfig c = node_pool_config_default();
    TableReader r(*t, f.path);
    r.optional("enabled", c.enabled, to_bool);
    r.optional("lend", c.lend, to_bool);
    r.optional("memory_fraction", c.memory_fraction, to_f32);
    r.optional("pause_on_battery", c.pause_on_battery, to_bool);
    r.optional("pause_on_low_power", c.pause_on_low_power, to_bool);
    r.optional("local_api_port", c.local_api_port, to_u16);
    r.optional("engine_dir", c.engine_dir, to_path);
    r.optional("transport", c.transport, to_transport);
    r.optional("advertise_host", c.advertise_host, to_text);
    r.optional("rpc_port", c.rpc_port, to_u16);
    r.optional("head_port", c.head_port, to_u16);
    r.optional("model_files", c.model_files, to_path_map);
    r.optional("state_dir", c.state_dir, to_path);
    r.optional("own_sources_only", c.own_sources_only, to_bool);
    r.optional("wallet", c.wallet, to_text);
    r.optional("max_disk_gb", c.max_disk_gb, to_u64);
    // `lend_override` is the command line's alone: a file key of that name
    // is ignored like any other unknown key.
    return r.finish(std::move(c));
}

Mapped<NodeConfig> to_node(const Field& f, const fs::path& home) {
    const auto* t = f.node.as_table();
    if (t == nullptr) {
        return Err(type_error(f, "struct NodeConfig"));
    }
    // `home` only feeds the defaults; a models_dir given in the text is taken as written, with a
    // leading ~ left in place.
    NodeConfig c = node_config_default(home);
    TableReader r(*t, f.path);
    r.optional("name", c.name, to_text);
    r.optional("coordinator_url", c.coordinator_url, to_text);
    r.optional("models_dir", c.models_dir, to_path);
    r.optional("max_concurrent_tasks", c.max_concurrent_tasks, to_u32);
    r.optional("poll_interval_ms", c.poll_interval_ms, to_u64);
    r.optional("hardware_info", c.hardware_info, to_text);
    r.optional("pool", c.pool, to_pool);
    return r.finish(std::move(c));
}

Mapped<CoordinatorConfig> to_coordinator(const Field& f) {
    const auto* t = f.node.as_table();
    if (t == nullptr) {
        return Err(type_error(f, "struct CoordinatorConfig"));
    }
    CoordinatorConfig c;
    TableReader r(*t, f.path);
    r.optional("grpc_port", c.grpc_port, to_u16);
    r.optional("http_port", c.http_port, to_u16);
    r.optional("bind_addr", c.bind_addr, to_text);
    r.optional("heartbeat_timeout_secs", c.heartbeat_timeout_secs, to_u64);
    return r.finish(std::move(c));
}

Mapped<SynthesisProviderConfig> to_provider(const Field& f) {
    const auto* t = f.node.as_table();
    if (t == nullptr) {
        return Err(type_error(f, "struct SynthesisProviderConfig"));
    }
    SynthesisProviderConfig c;
    TableReader r(*t, f.path);
    // Read in this order, so when both keys are absent `name` is the one reported.
    r.required("name", c.name, to_text);
    r.required("api_key", c.api_key, to_text);
    r.optional("model", c.model, to_text);
    r.optional("rpm_limit", c.rpm_limit, to_u32);
    r.optional("rpd_limit", c.rpd_limit, to_u32);
    return r.finish(std::move(c));
}

Mapped<std::vector<SynthesisProviderConfig>> to_providers(const Field& f) {
    const auto* a = f.node.as_array();
    if (a == nullptr) {
        return Err(type_error(f, "a sequence"));
    }
    std::vector<SynthesisProviderConfig> out;
    out.reserve(a->size());
    for (std::size_t i = 0; i < a->size(); ++i) {
        // The index counts from zero and joins the path without a dot, giving
        // `synthesis.providers[1]` for the second entry. One bad entry fails the whole list.
        auto provider = to_provider(Field{*a->get(i), fmt::format("{}[{}]", f.path, i)});
        if (!provider) {
            return Err(std::move(provider).error());
        }
        out.push_back(std::move(provider).value());
    }
    return out;
}

Mapped<SynthesisConfig> to_synthesis(const Field& f) {
    const auto* t = f.node.as_table();
    if (t == nullptr) {
        return Err(type_error(f, "struct SynthesisConfig"));
    }
    SynthesisConfig c;
    // A present table that leaves the key out gets 50; a missing table keeps
    // the record default of 0.
    c.target_per_hour = synthesis_target_per_hour_in_table;
    TableReader r(*t, f.path);
    r.optional("enabled", c.enabled, to_bool);
    // An explicit target_per_hour = 0 overwrites the 50 set above, so zero can still be chosen.
    r.optional("target_per_hour", c.target_per_hour, to_u32);
    r.optional("enable_refinement", c.enable_refinement, to_bool);
    r.optional("coordinator_url", c.coordinator_url, to_text);
    r.optional("providers", c.providers, to_providers);
    return r.finish(std::move(c));
}

Mapped<VelnorConfig> to_velnor(const toml::table& root, const fs::path& home) {
    VelnorConfig c = velnor_config_default(home);
    // The empty path marks the root: its keys appear in error texts without a prefix.
    TableReader r(root, "");
    r.optional("mode", c.mode, to_mode);
    r.optional("node", c.node, [&home](const Field& f) { return to_node(f, home); });
    r.optional("coordinator", c.coordinator, to_coordinator);
    r.optional("synthesis", c.synthesis, to_synthesis);
    return r.finish(std::move(c));
}

}  // namespace

Result<VelnorConfig, std::string> velnor_config_from_toml(std::string_view toml_text,
                                                          const fs::path& home) {
    // The record shape is fixed and its mapping never recurses, but the
    // reader and the tree it builds recurse once per level.
    if (auto fault = toml_nesting::fault(toml_text)) {
        return Err(std::move(*fault));
    }
    toml::table root;
    try {
        // toml::parse reports a syntax error by exception, which is turned into an error text here
        // so that callers handle one form of failure.
        root = toml::parse(toml_text);
    } catch (const toml::parse_error& e) {
        return Err(fmt::format("{}{}", e.description(), position_of(e.source())));
    }
    // The records copy the strings and numbers they keep, so the result holds no reference to
    // `root`, which ends with this function.
    return to_velnor(root, home);
}

}  // namespace velnor::config
