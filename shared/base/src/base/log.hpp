// Structured logging: one line per event on standard output.
//
//   2026-12-17T02:06:00.123456Z  INFO session{hub=x}: velnor_node::pool::session: Joined pool gen=4
//
// Events carry a level, a target (the module path), a message and named
// fields. Filtering happens before any field is formatted, so a filtered-out
// event costs one relaxed atomic load in the common case.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace velnor::log {

enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level);  // "ERROR", " WARN", ... right-aligned to five

struct Field {
    std::string_view name;
    std::string value;
};

// A named field; the value is shown with its fmt display form.
template <typename T>
Field kv(std::string_view name, const T& value) {
    return Field{name, fmt::format("{}", value)};
}
inline Field kv(std::string_view name, std::string value) {
    return Field{name, std::move(value)};
}
inline Field kv(std::string_view name, const char* value) {
    return Field{name, std::string(value)};
}
inline Field kv(std::string_view name, bool value) {
    return Field{name, value ? "true" : "false"};
}

// A span: context shown before the target of every event logged inside it,
// such as `session{hub=https://x}:`. Spans nest by holding their parent; they
// are cheap to copy and safe to share between threads.
class Span {
  public:
    Span() = default;
    Span(std::string_view name, std::initializer_list<Field> fields = {});
    Span child(std::string_view name, std::initializer_list<Field> fields = {}) const;

    // Plain and coloured renderings of the whole chain, e.g. "a{x=1}:b:".
    const std::string& plain() const;
    const std::string& coloured() const;
    bool empty() const { return !node_; }

  private:
    struct Node {
        std::string plain;
        std::string coloured;
    };
    std::shared_ptr<const Node> node_;
};

// ---- Filter ----------------------------------------------------------------

struct Directive {
    std::string target;  // empty: every target
    Level level = Level::Info;
};

// Parses the comma-separated directives of the log-filter variable. Each is a
// level, or a target, "=" and a level, or a target alone (all levels).
// Directives that do not parse are skipped. "info" is then added last; it
// replaces a level-only directive, so targets not named log at info.
std::vector<Directive> parse_filter(std::string_view spec);

class Filter {
  public:
    Filter() : Filter(std::vector<Directive>{}) {}
    explicit Filter(std::vector<Directive> directives);
    bool enabled(Level level, std::string_view target) const;
    Level max_level() const { return max_level_; }

  private:
    std::vector<Directive> directives_;  // most specific target first
    Level max_level_ = Level::Info;
};

// ---- Logger ----------------------------------------------------------------

struct Config {
    std::string filter_spec;  // the log-filter variable's text ("" when unset)
    bool colour = true;
    // Receives each finished line (with its line end). Empty: standard output.
    std::function<void(std::string_view)> sink;
};

// Installs the process-wide logger. Calling it again replaces the settings
// (tests use this; the program calls it once before anything logs).
void init(Config config);

// Reads VELNOR_LOG and NO_COLOR and installs the logger writing to standard
// output.
void init_from_environment();

namespace detail {
extern std::atomic<std::uint8_t> g_max_level;
bool enabled_slow(Level level, std::string_view target);
}  // namespace detail

inline bool enabled(Level level, std::string_view target) {
    if (static_cast<std::uint8_t>(level) > detail::g_max_level.load(std::memory_order_relaxed)) {
        return false;
    }
    return detail::enabled_slow(level, target);
}

void emit(Level level, std::string_view target, const Span* span, std::string_view message,
          std::initializer_list<Field> fields);

// Formats one line without writing it (the time is passed in).
std::string format_line(std::int64_t unix_micros, Level level, std::string_view target,
                        const Span* span, std::string_view message,
                        std::initializer_list<Field> fields, bool colour);

}  // namespace velnor::log

// Logging macros: the fields are only built when the event passes the filter.
#define VELNOR_LOG_AT(lvl, span, target, msg, ...)                      \
    do {                                                                \
        if (::velnor::log::enabled(lvl, target)) {                      \
            ::velnor::log::emit(lvl, target, span, msg, {__VA_ARGS__}); \
        }                                                               \
    } while (0)

#define LOG_ERROR(target, msg, ...) \
    VELNOR_LOG_AT(::velnor::log::Level::Error, nullptr, target, msg, __VA_ARGS__)
#define LOG_WARN(target, msg, ...) \
    VELNOR_LOG_AT(::velnor::log::Level::Warn, nullptr, target, msg, __VA_ARGS__)
#define LOG_INFO(target, msg, ...) \
    VELNOR_LOG_AT(::velnor::log::Level::Info, nullptr, target, msg, __VA_ARGS__)
#define LOG_DEBUG(target, msg, ...) \
    VELNOR_LOG_AT(::velnor::log::Level::Debug, nullptr, target, msg, __VA_ARGS__)
#define LOG_TRACE(target, msg, ...) \
    VELNOR_LOG_AT(::velnor::log::Level::Trace, nullptr, target, msg, __VA_ARGS__)

// The same inside a span: LOG_INFO_IN(span, target, msg, fields...).
#define LOG_ERROR_IN(sp, target, msg, ...) \
    VELNOR_LOG_AT(::velnor::log::Level::Error, &(sp), target, msg, __VA_ARGS__)
#define LOG_WARN_IN(sp, target, msg, ...) \
    VELNOR_LOG_AT(::velnor::log::Level::Warn, &(sp), target, msg, __VA_ARGS__)
#define LOG_INFO_IN(sp, target, msg, ...) \
    VELNOR_LOG_AT(::velnor::log::Level::Info, &(sp), target, msg, __VA_ARGS__)
#define LOG_DEBUG_IN(sp, target, msg, ...) \
    VELNOR_LOG_AT(::velnor::log::Level::Debug, &(sp), target, msg, __VA_ARGS__)
#define LOG_TRACE_IN(sp, target, msg, ...) \
    VELNOR_LOG_AT(::velnor::log::Level::Trace, &(sp), target, msg, __VA_ARGS__)
