/*
 * Turns a parsed completion request into a predictable echo answer and builds the JSON pieces that
 * carry it. The request body is first reduced to a Completion: the words to send back, the reason
 * they end, the prompt count and the stream flags. The usage counts are then derived from that
 * result, while the envelope and choice builders take plain values, so one set of helpers serves
 * whole answers and streamed chunks. Nothing is kept between calls, so equal arguments give equal
 * output.
 */
#include "fake_llama_answers.hpp"

#include <sstream>
#include <utility>

namespace fake_llama {

namespace {
constexpr std::int64_t kCreated = 1700000000;
}  // namespace

// Splits on runs of whitespace, so "a  b" gives two words and blank text gives none; the original
// spacing is lost.
std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string w;
    while (in >> w) {
        out.push_back(w);
    }
    return out;
}

json::Value error_body(int code, const std::string& message, const std::string& type) {
    json::Value inner = json::Value::object();
    inner.set("code", code);
    inner.set("message", message);
    inner.set("type", type);
    json::Value body = json::Value::object();
    body.set("error", std::move(inner));
    return body;
}

// The first key holding an unsigned integer wins. A key of another kind is passed over, so a
// string in max_completion_tokens still lets max_tokens apply.
std::optional<std::uint64_t> token_limit(const json::Value& body) {
    for (const char* key : {"max_completion_tokens", "max_tokens", "n_predict"}) {
        const json::Value* v = body.find(key);
        if (v != nullptr && v->kind() == json::Kind::unsigned_integer) {
            return v->as_u64();
        }
    }
    return std::nullopt;
}

Completion complete(const json::Value& body, bool chat) {
    Completion c;
    std::string last;
    if (chat) {
        if (const json::Value* messages = body.find("messages"); messages && messages->is_array()) {
            for (const json::Value& m : messages->as_array()) {
                const json::Value* content = m.find("content");
                if (content == nullptr || !content->is_string()) {
                    continue;
                }
                // Text of any role counts towards the prompt, but only the last user message is
                // echoed.
                c.prompt_tokens += words(content->as_string()).size();
                const json::Value* role = m.find("role");
                if (role != nullptr && role->is_string() && role->as_string() == "user") {
                    last = content->as_string();
                }
            }
        }
    } else if (const json::Value* prompt = body.find("prompt")) {
        if (prompt->is_string()) {
            last = prompt->as_string();
            c.prompt_tokens = words(last).size();
        } else if (prompt->is_array()) {
            // The counts of all string prompts add up, yet only the last one is echoed.
            for (const json::Value& p : prompt->as_array()) {
                if (p.is_string()) {
                    last = p.as_string();
                    c.prompt_tokens += words(last).size();
                }
            }
        }
    }
    // "echo:" is a word itself, so "hi there" yields three words and an empty prompt one.
    std::vector<std::string> all = words("echo: " + last);
    const auto limit = token_limit(body);
    c.finish_reason = "stop";
    // A limit equal to the length still ends with "stop". For three words, limit 2 keeps two and
    // reports "length"; limit 0 leaves no words.
    if (limit && *limit < all.size()) {
        all.resize(*limit);
        c.finish_reason = "length";
    }
    c.answer = std::move(all);
    if (const json::Value* s = body.find("stream"); s && s->is_bool()) {
        c.stream = s->as_bool();
    }
    if (const json::Value* o = body.find("stream_options")) {
        if (const json::Value* u = o->find("include_usage"); u && u->is_bool()) {
            c.include_usage = u->as_bool();
        }
    }
    return c;
}

json::Value usage(const Completion& c) {
    json::Value u = json::Value::object();
    // Counted after the cut, so usage matches the words actually sent.
    u.set("completion_tokens", c.answer.size());
    u.set("prompt_tokens", c.prompt_tokens);
    u.set("total_tokens", c.answer.size() + c.prompt_tokens);
    return u;
}

std::string joined(const std::vector<std::string>& ws) {
    std::string out;
    for (std::size_t i = 0; i < ws.size(); ++i) {
        out += (i > 0 ? " " : "") + ws[i];
    }
    return out;
}

json::Value envelope(const std::string& alias, std::uint64_t id, bool chat, bool chunk) {
    json::Value v = json::Value::object();
    v.set("id", (chat ? "chatcmpl-fake-" : "cmpl-fake-") + std::to_string(id));
    v.set("object",
          chat ? (chunk ? "chat.completion.chunk" : "chat.completion") : "text_completion");
    v.set("created", kCreated);
    v.set("model", alias);
    return v;
}

json::Value choice(bool chat, bool chunk, const std::string& content,
                   std::optional<std::string> finish_reason, bool first) {
    json::Value c = json::Value::object();
    c.set("index", 0);
    if (chat) {
        json::Value message = json::Value::object();
        if (!chunk || first) {
            message.set("role", "assistant");
        }
        // Content is left out only of a chunk that has a finish reason and no text, which leaves
        // the closing delta empty unless it is also the first.
        if (!chunk || !content.empty() || !finish_reason) {
            message.set("content", content);
        }
        c.set(chunk ? "delta" : "message", std::move(message));
    } else {
        c.set("text", content);
        c.set("logprobs", nullptr);
    }
    c.set("finish_reason", finish_reason ? json::Value(*finish_reason) : json::Value(nullptr));
    return c;
}

}  // namespace fake_llama
