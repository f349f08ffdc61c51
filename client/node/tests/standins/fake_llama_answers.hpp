// The stand-in llama-server's answers in the OpenAI form, apart from its
// HTTP serving (see fake_llama_server.cpp): deterministic echoes of the
// request, counted in words.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/json_value.hpp"

namespace fake_llama {

namespace json = velnor::json;

// What a request asks for, reduced to the echo answer.
struct Completion {
    std::vector<std::string> answer;  // the words of the answer
    std::string finish_reason;
    std::uint64_t prompt_tokens = 0;
    bool stream = false;
    bool include_usage = false;
};

std::vector<std::string> words(const std::string& text);
std::string joined(const std::vector<std::string>& ws);
json::Value error_body(int code, const std::string& message, const std::string& type);
std::optional<std::uint64_t> token_limit(const json::Value& body);
Completion complete(const json::Value& body, bool chat);
json::Value usage(const Completion& c);
// The members every answer and chunk starts with.
json::Value envelope(const std::string& alias, std::uint64_t id, bool chat, bool chunk);
json::Value choice(bool chat, bool chunk, const std::string& content,
                   std::optional<std::string> finish_reason, bool first);

}  // namespace fake_llama
