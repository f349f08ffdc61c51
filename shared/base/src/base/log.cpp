/*
 * Filters, formats and writes log lines. init builds a State from the configuration and publishes
 * it through an atomic pointer, which enabled_slow and emit read without a lock. emit does not
 * consult the filter, so callers must check the level and target first; it builds one complete
 * line with format_line and hands it to the sink, or to stdout if there is none. Before init there
 * is no State, so enabled_slow answers false and emit writes nothing. Spans hold their text
 * ready-made, plain and coloured, so a line only copies it.
 */
#include "base/log.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>

#include "base/platform.hpp"
#include "base/text.hpp"

namespace velnor::log {

namespace {

// Styles stay on in a terminal until reset, so each styled piece ends with this.
constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kItalic = "\x1b[3m";

std::string_view level_colour(Level level) {
    switch (level) {
        case Level::Error:
            return "\x1b[31m";
        case Level::Warn:
            return "\x1b[33m";
        case Level::Info:
            return "\x1b[32m";
        case Level::Debug:
            return "\x1b[34m";
        case Level::Trace:
            return "\x1b[35m";
        case Level::Off:
            break;
    }
    return "";
}

// Accepts these exact words or the digits 0 to 5, in any letter case; a near miss such as
// "warning" gives nullopt.
std::optional<Level> parse_level(std::string_view s) {
    const std::string w = text::to_lower_ascii(text::trim_ascii(s));
    if (w == "off" || w == "0")
        return Level::Off;
    if (w == "error" || w == "1")
        return Level::Error;
    if (w == "warn" || w == "2")
        return Level::Warn;
    if (w == "info" || w == "3")
        return Level::Info;
    if (w == "debug" || w == "4")
        return Level::Debug;
    if (w == "trace" || w == "5")
        return Level::Trace;
    return std::nullopt;
}

// An empty name is refused because an empty target in a Directive stands for every target.
bool valid_target(std::string_view t) {
    if (t.empty())
        return false;
    return std::all_of(t.begin(), t.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == ':' || c == '-' || c == '.';
    });
}

// A directive's target covers the target itself and its sub-modules.
bool covers(std::string_view directive_target, std::string_view target) {
    if (directive_target.empty())
        return true;
    if (target.size() < directive_target.size())
        return false;
    if (target.substr(0, directive_target.size()) != directive_target)
        return false;
    // The "::" test stops a match in the middle of a name: "net" covers "net" and "net::http" but
    // not "network".
    return target.size() == directive_target.size() ||
           target.substr(directive_target.size(), 2) == "::";
}

void render_fields(std::string& out, std::initializer_list<Field> fields, bool colour,
                   char separator) {
    bool first = true;
    for (const Field& f : fields) {
        // With ' ' every field gets a leading space, as needed after a message. Any other
        // separator leaves the first field without one, as needed after an opening brace.
        if (!first || separator == ' ')
            out.push_back(' ');
        first = false;
        if (colour) {
            fmt::format_to(std::back_inserter(out), "{}{}{}{}={}{}", kItalic, f.name, kReset, kDim,
                           kReset, f.value);
        } else {
            fmt::format_to(std::back_inserter(out), "{}={}", f.name, f.value);
        }
    }
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian calendar).
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    // Moves day 0 to 1 March of year 0. Years then start in March, so the leap day is the last day
    // of its year and needs no special case below.
    z += 719468;
    // An era is 400 years, or 146097 days. Division truncates toward zero, so negative values are
    // shifted first to round down.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // Takes out the leap days before dividing by 365. Day 0 of 1970 has z = 719468, era 4 and doe
    // 135080, which gives yoe 369 and so the March-based year 1969.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March as 0, in a repeating pattern of 153 days per five months. In the
    // 1970 example doy is 306, so mp is 10, d is 1 and m is 1.
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the previous March-based year, so 1969 becomes 1970 here.
    if (m <= 2)
        ++y;
}

// Not changed once published, which is why readers need no lock.
struct State {
    Filter filter;
    bool colour = true;
    std::function<void(std::string_view)> sink;
};

// Serialises calls of init only; readers go through g_state.
std::mutex g_install_mutex;
std::atomic<const State*> g_state{nullptr};
// Earlier states stay alive: an event may still be reading one while init
// replaces it (only tests call init more than once).
std::vector<std::unique_ptr<State>>& all_states() {
    // The vector holds pointers, so its growth moves those and not the State objects that g_state
    // may point to.
    static std::vector<std::unique_ptr<State>> states;
    return states;
}

std::mutex g_stdout_mutex;

}  // namespace

namespace detail {
std::atomic<std::uint8_t> g_max_level{static_cast<std::uint8_t>(Level::Off)};

bool enabled_slow(Level level, std::string_view target) {
    // Pairs with the release store in init, so a reader that sees the pointer also sees a fully
    // built State.
    const State* s = g_state.load(std::memory_order_acquire);
    return s != nullptr && s->filter.enabled(level, target);
}
}  // namespace detail

// Each name is padded to five characters so that the text after it lines up.
std::string_view level_name(Level level) {
    switch (level) {
        case Level::Error:
            return "ERROR";
        case Level::Warn:
            return " WARN";
        case Level::Info:
            return " INFO";
        case Level::Debug:
            return "DEBUG";
        case Level::Trace:
            return "TRACE";
        case Level::Off:
            break;
    }
    return "  OFF";
}

// Fields are turned into text at once, in both forms, so later lines do no formatting for the
// span. Name "req" with id 7 gives the plain text "req{id=7}:".
Span::Span(std::string_view name, std::initializer_list<Field> fields) {
    auto node = std::make_shared<Node>();
    node->plain = std::string(name);
    node->coloured = fmt::format("{}{}{}", kBold, name, kReset);
    if (fields.size() > 0) {
        node->plain += '{';
        render_fields(node->plain, fields, false, '\0');
        node->plain += '}';
        node->coloured += fmt::format("{}{{{}", kBold, kReset);
        render_fields(node->coloured, fields, true, '\0');
        node->coloured += fmt::format("{}}}{}", kBold, kReset);
    }
    node->plain += ':';
    node->coloured += fmt::format("{}:{}", kDim, kReset);
    node_ = std::move(node);
}

Span Span::child(std::string_view name, std::initializer_list<Field> fields) const {
    Span c(name, fields);
    // The parent's text is copied in front, so "a:" and "b:" give "a:b:" and the child needs no
    // link to its parent. Without a parent node the child stands alone.
    if (node_) {
        auto node = std::make_shared<Node>();
        node->plain = node_->plain + c.node_->plain;
        node->coloured = node_->coloured + c.node_->coloured;
        c.node_ = std::move(node);
    }
    return c;
}

const std::string& Span::plain() const {
    // The functions return references, so an empty span needs a string that outlives the call.
    static const std::string empty;
    return node_ ? node_->plain : empty;
}

const std::string& Span::coloured() const {
    static const std::string empty;
    return node_ ? node_->coloured : empty;
}

std::vector<Directive> parse_filter(std::string_view spec) {
    std::vector<Directive> out;
    auto add = [&out](Directive d) {
        // A later directive for the same target replaces an earlier one.
        std::erase_if(out, [&](const Directive& x) { return x.target == d.target; });
        out.push_back(std::move(d));
    };
    while (!spec.empty()) {
        const std::size_t comma = spec.find(',');
        std::string_view part = text::trim_ascii(spec.substr(0, comma));
        // Moves on before the part is examined, so the `continue` statements below cannot loop
        // forever. After the last comma-separated part, `spec` becomes empty.
        spec = comma == std::string_view::npos ? std::string_view{} : spec.substr(comma + 1);
        if (part.empty())
            continue;
        const std::size_t eq = part.find('=');
        if (eq == std::string_view::npos) {
            // The level is tried first, because a word such as "debug" is also a valid target. A
            // bare target gets Trace: "net" means the same as "net=trace".
            if (auto level = parse_level(part)) {
                add(Directive{"", *level});
            } else if (valid_target(part)) {
                add(Directive{std::string(part), Level::Trace});
            }
            continue;
        }
        const std::string_view target = text::trim_ascii(part.substr(0, eq));
        const auto level = parse_level(part.substr(eq + 1));
        // A directive with an unknown level or a bad target is dropped silently, and the others
        // still count.
        if (level && valid_target(target))
            add(Directive{std::string(target), *level});
    }
    add(Directive{"", Level::Info});
    return out;
}

Filter::Filter(std::vector<Directive> directives) : directives_(std::move(directives)) {
    // Guarantees a directive that covers every target, whatever list the caller passes.
    if (std::none_of(directives_.begin(), directives_.end(),
                     [](const Directive& d) { return d.target.empty(); })) {
        directives_.push_back(Directive{"", Level::Info});
    }
    // Longest target first, because enabled stops at the first match. With
    // "net=warn,net::http=debug", "net::http::client" gets debug and "net::tcp" gets warn.
    std::stable_sort(
        directives_.begin(), directives_.end(),
        [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
    // The highest level over all directives, so it is an upper bound: a level above it is refused
    // for every target.
    max_level_ = Level::Off;
    for (const Directive& d : directives_)
        max_level_ = std::max(max_level_, d.level);
}

bool Filter::enabled(Level level, std::string_view target) const {
    for (const Directive& d : directives_) {
        if (covers(d.target, target))
            return level <= d.level;
    }
    // Reached only when there are no directives, as in a default-constructed Filter.
    return false;
}

void init(Config config) {
    auto state = std::make_unique<State>();
    state->filter = Filter(parse_filter(config.filter_spec));
    state->colour = config.colour;
    state->sink = std::move(config.sink);
    std::lock_guard lock(g_install_mutex);
    // Read before `state` is moved into the list below, which leaves it null.
    const auto max = static_cast<std::uint8_t>(state->filter.max_level());
    g_state.store(state.get(), std::memory_order_release);
    all_states().push_back(std::move(state));
    detail::g_max_level.store(max, std::memory_order_relaxed);
}

void init_from_environment() {
    Config c;
    // An unset variable counts as an empty text, which parse_filter turns into Info for all
    // targets.
    c.filter_spec = platform::env_text("VELNOR_LOG").value_or("");
    // NO_COLOR counts only when set to a non-empty Unicode text.
    const auto no_colour = platform::env_text("NO_COLOR");
    c.colour = !(no_colour && !no_colour->empty());
    init(std::move(c));
}

std::string format_line(std::int64_t unix_micros, Level level, std::string_view target,
                        const Span* span, std::string_view message,
                        std::initializer_list<Field> fields, bool colour) {
    std::int64_t secs = unix_micros / 1'000'000;
    std::int64_t micros = unix_micros % 1'000'000;
    // The remainder of a negative number is negative, so one second is borrowed here and one day
    // below. For -1 microsecond the result is 1969-12-31T23:59:59.999999Z.
    if (micros < 0) {
        micros += 1'000'000;
        secs -= 1;
    }
    std::int64_t days = secs / 86400;
    std::int64_t rem = secs % 86400;
    if (rem < 0) {
        rem += 86400;
        days -= 1;
    }
    std::int64_t y = 0;
    unsigned mo = 0, d = 0;
    civil_from_days(days, y, mo, d);

    std::string out;
    out.reserve(128 + message.size());
    auto it = std::back_inserter(out);
    if (colour)
        out += kDim;
    fmt::format_to(it, "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", y, mo, d, rem / 3600,
                   (rem / 60) % 60, rem % 60, micros);
    if (colour)
        out += kReset;
    out += ' ';
    if (colour) {
        fmt::format_to(it, "{}{}{}", level_colour(level), level_name(level), kReset);
    } else {
        out += level_name(level);
    }
    out += ' ';
    if (span != nullptr && !span->empty()) {
        out += colour ? span->coloured() : span->plain();
        out += ' ';
    }
    if (colour) {
        fmt::format_to(it, "{}{}:{} ", kDim, target, kReset);
    } else {
        fmt::format_to(it, "{}: ", target);
    }
    // Appended as it stands, so braces in a message are not read as format fields.
    out += message;
    render_fields(out, fields, colour, ' ');
    out += '\n';
    return out;
}

void emit(Level level, std::string_view target, const Span* span, std::string_view message,
          std::initializer_list<Field> fields) {
    // Loaded once, so colour and sink come from the same State even if init replaces it meanwhile.
    const State* s = g_state.load(std::memory_order_acquire);
    if (s == nullptr)
        return;
    const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    const std::string line = format_line(now, level, target, span, message, fields, s->colour);
    // The sink is called without a lock and may run on several threads at once. Its view points to
    // a local string, so it must copy what it wants to keep.
    if (s->sink) {
        s->sink(line);
        return;
    }
    // Taken after formatting, to hold it briefly, and kept through the flush so that lines from
    // different threads do not mix.
    std::lock_guard lock(g_stdout_mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

}  // namespace velnor::log
