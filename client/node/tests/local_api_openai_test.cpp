// The real OpenAI client library (the `openai` npm package, pinned, on
// Node.js) against the local API: a chat completion, a streamed one, and
// the pool-unavailable answer seen as an API error with status 503. The
// package is installed with npm from the npm registry into a folder of the
// build (VELNOR_NPM_CACHE) once and reused by later runs; without npm, or
// when the install fails (no network), the test is skipped.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "local_api_chat_fixture.hpp"
#include "protocol/json.hpp"

#ifndef VELNOR_NPM_CACHE
#error "VELNOR_NPM_CACHE must name the folder of the npm install"
#endif

namespace velnor::node::pool::chat_testing {
namespace {

// Version 7 needs Node.js 22; Debian's is 20.
constexpr std::string_view kOpenAiPackage = "openai@6.30.1";
// Must name the same version as kOpenAiPackage. installed() looks for this one, so if the two
// differed a successful install would still count as missing and the test would be skipped.
constexpr std::string_view kOpenAiVersion = "6.30.1";

// The first PATH entry that holds a regular file of that name wins, as in a shell. An unset PATH
// gives nullopt, which the test treats like a missing program.
std::optional<fs::path> find_on_path(std::string_view program) {
    const char* path = std::getenv("PATH");
    if (path == nullptr)
        return std::nullopt;
    std::stringstream dirs(path);
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        // By convention an empty entry, as in "/usr/bin::/bin", means the working directory; it is
        // passed over here.
        if (dir.empty())
            continue;
        const fs::path candidate = fs::path(dir) / program;
        std::error_code ec;
        // With the error code, a folder that is missing or cannot be read counts as "not here" and
        // does not throw.
        if (fs::is_regular_file(candidate, ec))
            return candidate;
    }
    return std::nullopt;
}

// A file that cannot be opened gives an empty string, so installed() needs no separate check that
// the manifest exists.
std::string read_text(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

// A plain text search, which depends on the manifest having one space after the colon: "version":
// "6.30.1". Another version in the folder counts as not installed and leads to a new install.
bool installed(const fs::path& cache) {
    const std::string manifest = read_text(cache / "node_modules" / "openai" / "package.json");
    return manifest.find("\"version\": \"" + std::string(kOpenAiVersion) + "\"") !=
           std::string::npos;
}

// The node_modules folder with the package, installed when missing; or why
// it could not be had.
struct Install {
    // Set when the package is ready to use; when it is empty, why_not says why, and the test
    // prints that as its reason to skip.
    std::optional<fs::path> modules;
    std::string why_not;
};

// A folder that already has the right version is used without starting npm, so later runs need no
// network. Failure is returned as text and not reported as a test failure, since a machine without
// network says nothing about the node.
Install install_openai(const fs::path& npm) {
    const fs::path cache(VELNOR_NPM_CACHE);
    if (installed(cache))
        return {cache / "node_modules", {}};
    std::error_code ec;
    fs::create_directories(cache, ec);
    velnor::testing::ChildOptions o;
    o.cwd = cache;
    // These turn off the update notice, the funding message and the audit, which add output and
    // network traffic that the install does not need.
    o.env = {{"npm_config_update_notifier", "false"},
             {"npm_config_fund", "false"},
             {"npm_config_audit", "false"}};
    o.timeout = 90s;
    // The prefix keeps the package inside the cache folder, and the two "no" options keep npm from
    // writing the dependency into a package.json or a lock file there.
    const auto r =
        velnor::testing::run_child(npm,
                                   {"install", "--no-save", "--no-package-lock", "--prefix",
                                    cache.string(), std::string(kOpenAiPackage)},
                                   o);
    // A zero exit status is not enough: the manifest is read again, so modules is set only when
    // the pinned version is really there.
    if (r.exit_code != 0 || !installed(cache)) {
        // npm's own account, without its stack trace.
        std::string why;
        std::stringstream lines(r.err);
        std::string line;
        // The counter goes up only for lines that are kept, so up to three useful lines are
        // gathered however many others lie between them.
        for (int kept = 0; kept < 3 && std::getline(lines, line);) {
            if (!line.starts_with("npm error") || line.find(" at ") != std::string::npos)
                continue;
            // Joined on one line for the skip message, as in "npm error code X | npm error network
            // Y".
            why += (why.empty() ? "" : " | ") + line;
            ++kept;
        }
        return {std::nullopt,
                fmt::format("npm could not install {} (exit {}{}): {}", kOpenAiPackage, r.exit_code,
                            r.timed_out ? ", timed out" : "", why)};
    }
    return {cache / "node_modules", {}};
}

// Prints one JSON line: what the chat completion and the streamed one gave,
// or how the call that must fail failed.
constexpr std::string_view kScript = R"js(
const OpenAI = require('openai');
const [baseURL, mode] = process.argv.slice(2);
const client = new OpenAI({ baseURL, apiKey: 'unused', maxRetries: 0, timeout: 20000 });
const messages = [{ role: 'user', content: 'Say hello' }];
async function main() {
  if (mode === 'complete') {
    const chat = await client.chat.completions.create({ model: 'm', messages });
    const stream = await client.chat.completions.create({ model: 'm', messages, stream: true });
    let streamed = '';
    let chunks = 0;
    for await (const chunk of stream) {
      chunks += 1;
      streamed += chunk.choices[0]?.delta?.content ?? '';
    }
    console.log(JSON.stringify({
      chat: chat.choices[0].message.content,
      finish: chat.choices[0].finish_reason,
      tokens: chat.usage.total_tokens,
      streamed,
      chunks,
    }));
    return;
  }
  try {
    await client.chat.completions.create({ model: 'm', messages });
    console.log(JSON.stringify({ failed: false }));
  } catch (e) {
    console.log(JSON.stringify({
      failed: true,
      api_error: e instanceof OpenAI.APIError,
      status: e.status ?? null,
      type: e.type ?? null,
      message: e.message,
      retry_after: e.headers?.get?.('retry-after') ?? null,
    }));
  }
}
main().catch((e) => { console.error(String(e && e.stack || e)); process.exit(1); });
)js";

// The text differs from the streamed "Hello", so the test can tell which of the two answers the
// client took for which call.
constexpr std::string_view kChatAnswer =
    R"({"id":"chatcmpl-1","object":"chat.completion","created":1,"model":"m",)"
    R"("choices":[{"index":0,"message":{"role":"assistant","content":"Hello from the pool"},)"
    R"("finish_reason":"stop"}],"usage":{"prompt_tokens":3,"completion_tokens":4,"total_tokens":7}})";

// Both arguments are inserted as raw JSON, so a finish reason must bring its own quotes: "null"
// gives null, while R"("stop")" gives "stop". Doubled braces are literal ones for fmt. The blank
// line that ends an event stands in an ordinary literal, because \n is not an escape in a raw
// string.
std::string stream_event(std::string_view delta, std::string_view finish) {
    return fmt::format(
        R"(data: {{"id":"chatcmpl-2","object":"chat.completion.chunk","created":1,"model":"m",)"
        R"("choices":[{{"index":0,"delta":{},"finish_reason":{}}}]}})"
        "\n\n",
        delta, finish);
}

// The tools and the package are checked before the head is started, so a skipped run does no
// further work. After that the client runs twice against the same node: once with a route and a
// scripted engine, once with the route taken away.
TEST_F(ChatNode, TheOpenAiClientLibraryCompletesAndStreamsAndSeesThePoolUnavailable) {
    const auto node_js = find_on_path("node");
    const auto npm = find_on_path("npm");
    if (!node_js || !npm)
        GTEST_SKIP() << "Node.js and npm are needed to run the openai client library";
    const Install install = install_openai(*npm);
    if (!install.modules)
        GTEST_SKIP() << install.why_not;

    run_head();
    route_to_self();
    // The answers are queued in the order in which the script calls: first the plain completion,
    // then the streamed one. Swapping them would give each call the wrong form.
    engine->then(EngineScript::json(200, std::string(kChatAnswer)));
    // Three events carry "Hel", "lo" and an empty delta with the finish reason. The [DONE] line
    // ends the stream and is not handed to the caller as a chunk, hence "Hello" in 3 chunks below.
    engine->then(EngineScript::sse({
        EngineStep::chunk(stream_event(R"({"role":"assistant","content":"Hel"})", "null")),
        EngineStep::chunk(stream_event(R"({"content":"lo"})", "null")),
        EngineStep::chunk(stream_event("{}", R"("stop")")),
        EngineStep::chunk("data: [DONE]\n\n"),
    }));

    const fs::path script = dir.path / "client.js";
    // The unnamed stream is destroyed at the end of the statement, so the script is flushed and
    // closed before Node.js opens it.
    std::ofstream(script) << kScript;
    velnor::testing::ChildOptions o;
    // The script lies in a temporary folder with no node_modules above it, so require('openai')
    // finds the package through this variable.
    o.env = {{"NODE_PATH", install.modules->string()}};
    o.timeout = 60s;
    const std::string base_url = fmt::format("http://127.0.0.1:{}/v1", port);
    // A lambda that returns a value cannot use ASSERT, so failures are recorded with EXPECT and an
    // empty result is returned, which each caller then asserts on.
    auto run = [&](std::string_view mode) -> std::optional<json::Value> {
        const auto r =
            velnor::testing::run_child(*node_js, {script.string(), base_url, std::string(mode)}, o);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        auto parsed = json::parse(r.out);
        EXPECT_TRUE(parsed) << r.out << r.err;
        if (!parsed)
            return std::nullopt;
        return std::move(*parsed);
    };

    const auto completed = run("complete");
    ASSERT_TRUE(completed);
    EXPECT_EQ(completed->find("chat")->as_string(), "Hello from the pool");
    EXPECT_EQ(completed->find("finish")->as_string(), "stop");
    EXPECT_EQ(completed->find("tokens")->as_u64(), 7u);
    EXPECT_EQ(completed->find("streamed")->as_string(), "Hello");
    EXPECT_EQ(completed->find("chunks")->as_u64(), 3u);
    // One request for each call of the script. The client is built with maxRetries 0, so a
    // repeated call cannot blur this count.
    ASSERT_EQ(engine->requests().size(), 2u);
    for (const auto& seen : engine->requests()) {
        EXPECT_EQ(seen.target, "/v1/chat/completions");
        // The client was given the key "unused", so the node must have put the engine's own key in
        // its place.
        EXPECT_EQ(seen.header("authorization"), "Bearer " + std::string(kKey));
        auto body = json::parse(seen.body);
        ASSERT_TRUE(body);
        // The script sends no max_tokens; the value the engine sees was added on the way.
        EXPECT_EQ(body->find("max_tokens")->as_u64(), head::completion_token_cap);
    }
    EXPECT_TRUE(json::parse(engine->requests()[1].body)->find("stream")->as_bool());

    // The hub's answer: the pool serves no model.
    ASSERT_TRUE(hub.command("route"));
    // The route used by the first run may still be cached. Without this the second run could be
    // served from it and never see the hub's new answer.
    clear_cached_routes(local_api::route_lookup(ctx));
    const auto refused = run("unavailable");
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->find("failed")->as_bool());
    EXPECT_TRUE(refused->find("api_error")->as_bool());
    EXPECT_EQ(refused->find("status")->as_u64(), 503u);
    EXPECT_EQ(refused->find("type")->as_string(), "pool_unavailable");
    EXPECT_EQ(refused->find("retry_after")->as_string(), "30");
    // The library puts the status in front of the server's message, which is where the leading 503
    // comes from.
    EXPECT_EQ(refused->find("message")->as_string(),
              "503 the pool is not serving a model right now");
    // Still the two requests of the first run: the refused call did not reach the engine.
    EXPECT_EQ(engine->requests().size(), 2u);
}

}  // namespace
}  // namespace velnor::node::pool::chat_testing
