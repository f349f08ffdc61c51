// The pure parts of the local API's completions: which requests ask for
// trusted privacy or a stream, and what the loopback forwarder to a remote
// head reads of each request's head (where it ends, its Host and Origin) to
// let it through or refuse it.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "pool/local_api/api_forwarder.hpp"
#include "pool/local_api/completions.hpp"

namespace {

namespace local_api = velnor::node::pool::local_api;

// The table pins down what wants_trusted_privacy looks at: a member of the outermost object whose
// value is exactly that lower-case string. Another type, an array around the word or a nested
// "options" object reads as not asked. A body that does not parse gives false here; the 400 for it
// comes from the completion route.
TEST(LocalApiChatRules, OnlyTheStringTrustedAsksForTrustedPrivacy) {
    struct Case {
        std::string_view body;
        bool trusted;
    };
    const std::vector<Case> cases = {
        {R"({"privacy":"trusted","messages":[]})", true},
        {R"({"messages":[],"privacy":"trusted"})", true},
        {R"({"privacy":"Trusted"})", false},
        {R"({"privacy":"standard"})", false},
        {R"({"privacy":true})", false},
        {R"({"privacy":["trusted"]})", false},
        {R"({"messages":[]})", false},
        {R"({"options":{"privacy":"trusted"}})", false},
        {R"(["privacy","trusted"])", false},
        {R"("trusted")", false},
        {R"({"privacy":"trusted")", false},  // not JSON
        {"", false},
        // A repeated member counts by its last value, as the head's checks read it.
        {R"({"privacy":"trusted","privacy":"other"})", false},
        {R"({"privacy":"other","privacy":"trusted"})", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(local_api::wants_trusted_privacy(c.body), c.trusted) << c.body;
}

// The same reading as for privacy, with a boolean in place of a string: neither the number 1 nor
// the text "true" is converted, and an object inside an array is not looked into. For a repeated
// member the last value wins, so true followed by false is no stream.
TEST(LocalApiChatRules, OnlyTheBooleanTrueAsksForAStream) {
    struct Case {
        std::string_view body;
        bool streamed;
    };
    const std::vector<Case> cases = {
        {R"({"messages":[],"stream":true})", true},
        {R"({"stream":false})", false},
        {R"({"stream":"true"})", false},
        {R"({"stream":1})", false},
        {R"({"messages":[]})", false},
        {R"({"options":{"stream":true}})", false},
        {R"([{"stream":true}])", false},
        {R"({"stream":true)", false},  // not JSON
        {"", false},
        {R"({"stream":true,"stream":false})", false},
        {R"({"stream":false,"stream":true})", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(local_api::wants_stream(c.body), c.streamed) << c.body;
}

TEST(LocalApiChatRules, TheFirstRequestHeadEndsAtItsBlankLine) {
    struct Case {
        std::string_view bytes;
        // The length includes the blank line and leaves the body out: 17 bytes of request line, 9
        // of "host: x" and 2 for the empty line make 28, with or without "{}" behind them. No
        // value means the blank line has not fully arrived, even if only its last byte is missing.
        std::optional<std::size_t> length;
    };
    const std::vector<Case> cases = {
        {"POST / HTTP/1.1\r\nhost: x\r\n\r\n{}", 28},
        {"POST / HTTP/1.1\r\nhost: x\r\n\r\n", 28},
        {"POST / HTTP/1.1\r\nhost: x\r\n", std::nullopt},
        {"POST / HTTP/1.1\r\nhost: x\r\n\r", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(local_api::request_head_length(c.bytes), c.length) << c.bytes;
}

TEST(LocalApiChatRules, HeaderValuesAreTheFirstOfTheirNameTrimmed) {
    const std::string_view head =
        "POST /v1/chat/completions HTTP/1.1\r\n"
        "Host:  127.0.0.1:9 \t\r\n"
        "ORIGIN:http://localhost:3000\r\n"
        "host: evil.example\r\n"
        "x-empty:\r\n"
        "no colon here\r\n"
        "\r\n"
        "host: after.the.head\r\n";
    // Spaces and tabs are cut from both ends, and the line is split at its first colon, so the
    // colon before the port stays in the value. The second "host" line does not replace the first.
    EXPECT_EQ(local_api::first_header_value(head, "host"), "127.0.0.1:9");
    // Case is ignored between the name asked for and the name sent, and no space is needed after
    // the colon.
    EXPECT_EQ(local_api::first_header_value(head, "Origin"), "http://localhost:3000");
    // A header that is present but empty gives an empty string, which callers can tell from an
    // absent one.
    EXPECT_EQ(local_api::first_header_value(head, "x-empty"), "");
    EXPECT_EQ(local_api::first_header_value(head, "accept"), std::nullopt);
    // The request line is no header, even when it looks like one.
    EXPECT_EQ(local_api::first_header_value("host: x\r\n\r\n", "host"), std::nullopt);
}

// Host must be there and be loopback as a whole, so "127.0.0.1.nip.io" fails although it starts
// like the address. Origin may be missing, but when sent it must be loopback too, and "null" is
// not. With two Host lines the first decides, which is why a loopback one in second place does not
// help.
TEST(LocalApiChatRules, TheForwarderAdmitsWhatTheApiGuardAdmits) {
    // The request line has to come first because the header reader skips it; without it the first
    // header of a row would go unread.
    auto head = [](std::vector<std::string> lines) {
        std::string out = "POST /v1/chat/completions HTTP/1.1\r\n";
        for (auto& l : lines)
            out += l + "\r\n";
        return out + "\r\n";
    };
    struct Case {
        std::vector<std::string> lines;
        bool admitted;
    };
    const std::vector<Case> cases = {
        {{"host: 127.0.0.1:41000"}, true},
        {{"Host: localhost:41000", "Origin: http://localhost:5173"}, true},
        {{"host: [::1]:41000", "origin: https://127.0.0.1"}, true},
        {{}, false},
        {{"host: 127.0.0.1.nip.io:41000"}, false},
        {{"host: attacker.example:41000"}, false},
        {{"host: 127.0.0.1:41000", "origin: http://attacker.example"}, false},
        {{"host: 127.0.0.1:41000", "origin: null"}, false},
        {{"host: attacker.example", "host: 127.0.0.1:41000"}, false},
    };
    for (const Case& c : cases) {
        const std::string h = head(c.lines);
        EXPECT_EQ(local_api::forwarded_request_admitted(h), c.admitted) << h;
    }
}

}  // namespace
