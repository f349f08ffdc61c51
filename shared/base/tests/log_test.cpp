/*
 * Checks the log line's text, the filter's rules and the logging macros. The first tests call the
 * formatter directly with a fixed time, so the expected lines are exact. The last one installs a
 * logger whose sink collects lines in a vector, and so has to put a default configuration back
 * when it is done.
 */
#include <gtest/gtest.h>

#include "base/log.hpp"

using namespace velnor::log;

namespace {
// 2026-12-17T02:06:00.000042Z
constexpr std::int64_t kTime = 1'797'473'160'000'042;
}  // namespace

TEST(LogLine, PlainForm) {
    // The time is in microseconds and prints with six fraction digits, leading zeros kept: the
    // final 42 becomes .000042. INFO is padded on the left to the five columns of ERROR.
    EXPECT_EQ(format_line(kTime, Level::Info, "velnor_node", nullptr,
                          "No config file; using defaults", {kv("path", "config.toml")}, false),
              "2026-12-17T02:06:00.000042Z  INFO velnor_node: No config file; using defaults "
              "path=config.toml\n");
    EXPECT_EQ(format_line(0, Level::Error, "t", nullptr, "m", {}, false),
              "1970-01-01T00:00:00.000000Z ERROR t: m\n");
    // A child span brings its parents along: passing only the inner one prints both, outermost
    // first and joined by a colon, ahead of the target.
    Span session("session", {kv("hub", "https://h")});
    Span inner = session.child("assign", {kv("gen", 4)});
    EXPECT_EQ(format_line(kTime, Level::Warn, "velnor_node::pool::session", &inner, "Joined pool",
                          {kv("a", 1), kv("b", true)}, false),
              "2026-12-17T02:06:00.000042Z  WARN session{hub=https://h}:assign{gen=4}: "
              "velnor_node::pool::session: Joined pool a=1 b=true\n");
    // A span without fields prints its name alone, with no empty braces.
    Span bare("run");
    EXPECT_EQ(format_line(kTime, Level::Debug, "x", &bare, "m", {}, false),
              "2026-12-17T02:06:00.000042Z DEBUG run: x: m\n");
}

TEST(LogLine, ColouredFormCarriesEscapesAroundSameText) {
    const std::string line =
        format_line(kTime, Level::Warn, "velnor_node", nullptr, "Careful", {kv("k", "v")}, true);
    // The colour wraps the padded level, so the leading space of WARN lies inside the escapes.
    EXPECT_NE(line.find("\x1b[33m WARN\x1b[0m"), std::string::npos) << line;
    std::string stripped;
    for (std::size_t i = 0; i < line.size(); ++i) {
        // Skips from the escape character to the m that ends a colour sequence; the for loop's own
        // step then passes the m. Whatever remains must equal the plain form exactly.
        if (line[i] == '\x1b') {
            while (i < line.size() && line[i] != 'm')
                ++i;
            continue;
        }
        stripped += line[i];
    }
    EXPECT_EQ(stripped, format_line(kTime, Level::Warn, "velnor_node", nullptr, "Careful",
                                    {kv("k", "v")}, false));
}

// A target matches itself and what follows it after "::", so velnor_node::pool covers
// pool::session but not poolside. The longer of two matching targets decides, a repeated target
// takes its last level, and a target without a level lets trace through. A directive that cannot
// be read is dropped without spoiling its neighbours. Even "off" gives way to the added info
// level.
TEST(LogFilter, InfoIsAddedLastAndTargetsKeepTheirLevel) {
    const struct {
        const char* spec;
        Level level;
        const char* target;
        bool enabled;
    } cases[] = {
        {"", Level::Info, "velnor_node", true},
        {"", Level::Debug, "velnor_node", false},
        {"debug", Level::Debug, "velnor_node", false},  // level-only is replaced by info
        {"trace", Level::Info, "anything", true},
        {"off", Level::Error, "velnor_node", true},
        {"velnor_node::pool=debug", Level::Debug, "velnor_node::pool", true},
        {"velnor_node::pool=debug", Level::Debug, "velnor_node::pool::session", true},
        {"velnor_node::pool=debug", Level::Debug, "velnor_node::poolside", false},
        {"velnor_node::pool=debug", Level::Debug, "velnor_node", false},
        {"velnor_node::pool=debug", Level::Info, "velnor_node", true},
        {"velnor_node=warn", Level::Info, "velnor_node::pool", false},
        {"velnor_node=warn,velnor_node::pool::power=trace", Level::Trace,
         "velnor_node::pool::power", true},
        {"velnor_node=warn,velnor_node::pool::power=trace", Level::Info, "velnor_node::pool",
         false},
        {"velnor_node::pool", Level::Trace, "velnor_node::pool::models", true},
        {"bogus=loud,,velnor_node=debug", Level::Debug, "velnor_node", true},
        {"a[span]=debug", Level::Debug, "a", false},
        {"x=debug,x=error", Level::Warn, "x", false},
        {" velnor_node = DEBUG ", Level::Debug, "velnor_node", true},
    };
    for (const auto& c : cases) {
        Filter f(parse_filter(c.spec));
        EXPECT_EQ(f.enabled(c.level, c.target), c.enabled)
            << "spec=" << c.spec << " target=" << c.target;
    }
}

TEST(Logger, FilteredEventsBuildNoFields) {
    std::vector<std::string> lines;
    // The sink captures the vector by reference, so it is usable only while this test runs.
    init(Config{"velnor_node::pool=debug", false,
                [&](std::string_view l) { lines.emplace_back(l); }});
    int built = 0;
    // Counts how often a field is really built. The hidden event must not evaluate its argument,
    // so after both debug calls the count is 1 and the shown line reads n=1.
    auto field = [&] {
        ++built;
        return kv("n", built);
    };
    LOG_DEBUG("velnor_node", "hidden", field());
    LOG_DEBUG("velnor_node::pool", "shown", field());
    // Passes although the spec names only the pool target, because info applies to the others.
    LOG_INFO("velnor_node", "plain");
    EXPECT_EQ(built, 1);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("DEBUG velnor_node::pool: shown n=1\n"), std::string::npos);
    EXPECT_NE(lines[1].find(" INFO velnor_node: plain\n"), std::string::npos);
    // Replaces the sink before the vector it refers to goes out of scope; a later log call through
    // the old one would write to a destroyed object.
    init(Config{});
}
