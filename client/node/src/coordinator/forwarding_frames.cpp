/*
 * Builds and takes apart the byte layouts and texts of split-layer inference, as functions that
 * share no state. The coordinator's frames pass through split_hidden_state_frame on the way in and
 * make_hidden_state_frame on the way out. For the TCP path, fast_request_header makes the JSON
 * that fast_request_frame puts behind two lengths. On an answer, read_fast_prefix comes first, as
 * it says how many bytes belong to the header that read_fast_answer_header parses. The rest serves
 * the layer range, the end tokens and the HTTP headers.
 */
#include "coordinator/forwarding_frames.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/text.hpp"
#include "protocol/json.hpp"

namespace velnor::node::coordinator {

std::optional<HiddenStateFrame> split_hidden_state_frame(std::string_view payload) {
    if (payload.size() < kRequestIdBytes)
        return std::nullopt;
    std::string id = text::utf8_lossy(payload.substr(0, kRequestIdBytes));
    while (!id.empty() && id.back() == '\0')
        id.pop_back();
    // The states are a view into payload, so the caller must keep payload alive. A payload of
    // exactly 36 bytes gives empty states.
    return HiddenStateFrame{std::move(id), payload.substr(kRequestIdBytes)};
}

std::string make_hidden_state_frame(std::string_view request_id, std::string_view hidden_states) {
    std::string frame(kRequestIdBytes, '\0');
    // A shorter id leaves the zeros already in place as padding, which split_hidden_state_frame
    // strips again; a longer one is cut.
    std::copy_n(request_id.begin(), std::min(request_id.size(), kRequestIdBytes), frame.begin());
    frame.append(hidden_states);
    return frame;
}

LayerRange parse_layer_range(std::string_view layer_folder) {
    const std::size_t slash = layer_folder.rfind('/');
    const std::string_view name =
        slash == std::string_view::npos ? layer_folder : layer_folder.substr(slash + 1);
    std::vector<std::string_view> parts;
    std::size_t from = 0;
    for (;;) {
        const std::size_t cut = name.find('_', from);
        parts.push_back(name.substr(from, cut - from));
        if (cut == std::string_view::npos)
            break;
        from = cut + 1;
    }
    // inference_layers_14_28 splits into four parts, the last two giving (14, 28). layers_14_28
    // has only three and gets the default, as does a folder ending in "/", whose name is empty.
    // With four or more parts, an unreadable number is replaced on its own: a_b_x_20 gives (0,
    // 20).
    if (parts.size() < 4)
        return {0, kLastLayer};
    const auto first = text::parse_u64(parts[parts.size() - 2]);
    const auto last = text::parse_u64(parts.back());
    return {first.value_or(0), last.value_or(kLastLayer)};
}

bool is_eos(std::uint32_t token) {
    return std::find(kEosTokens.begin(), kEosTokens.end(), token) != kEosTokens.end();
}

std::string f32_display(float f) {
    if (std::isnan(f))
        return "NaN";
    if (std::isinf(f))
        return f > 0 ? "inf" : "-inf";
    // Without an exponent, the largest float takes 39 digits and the smallest ones about 50
    // characters, so 64 are enough and the conversion cannot run out of room.
    char buffer[64];
    const auto done = std::to_chars(buffer, buffer + sizeof buffer, f, std::chars_format::fixed);
    return std::string(buffer, done.ptr);
}

void add_sampling_headers(std::vector<net::HttpHeader>& headers, const SamplingParams& params) {
    if (params.temperature)
        headers.push_back({"X-Temperature", f32_display(*params.temperature)});
    if (params.top_p)
        headers.push_back({"X-Top-P", f32_display(*params.top_p)});
    if (params.top_k)
        headers.push_back({"X-Top-K", fmt::format("{}", *params.top_k)});
}

std::vector<std::uint64_t> shape_from_header(std::optional<std::string_view> value) {
    std::string_view text = "[]";
    if (value) {
        const bool plain = std::all_of(value->begin(), value->end(), [](char c) {
            const auto b = static_cast<unsigned char>(c);
            return b == '\t' || (b >= 0x20 && b <= 0x7e);
        });
        if (plain)
            text = *value;
    }
    auto sizes = read_size_list(text);
    return sizes ? std::move(*sizes) : std::vector<std::uint64_t>{};
}

// ---- Fast path -------------------------------------------------------------------

std::string fast_request_header(std::string_view mode, std::string_view request_id,
                                std::uint64_t positions, const SamplingParams& params) {
    json::Writer w;
    w.begin_object();
    w.member("mode", mode);
    w.member("request_id", request_id);
    w.key("shape");
    w.begin_array();
    w.uint_value(1);
    w.uint_value(positions);
    w.uint_value(kHiddenSize);
    w.end_array();
    // Widened to double, as the layer server reads them: 0.7 is 0.699999988079071.
    if (params.temperature)
        w.member("temperature", json::Value::from_f32(*params.temperature));
    if (params.top_k)
        w.member("top_k", *params.top_k);
    if (params.top_p)
        w.member("top_p", json::Value::from_f32(*params.top_p));
    w.end_object();
    return w.take();
}

namespace {

void put_u32_le(std::string& out, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

}  // namespace

std::optional<std::string> fast_request_frame(std::string_view header, std::string_view payload) {
    constexpr std::uint64_t max = std::numeric_limits<std::uint32_t>::max();
    // Summed in 64 bits so that the sum cannot wrap before it is compared with the 32-bit limit.
    // The 8 prefix bytes are not part of it.
    const std::uint64_t total = std::uint64_t{header.size()} + payload.size();
    if (total > max)
        return std::nullopt;
    std::string frame(kFastPrefixBytes + total, '\0');
    // A header of 100 bytes and a payload of 7168 give a total of 7268, written as 64 1c 00 00,
    // followed by 64 00 00 00 for the header length.
    put_u32_le(frame, 0, static_cast<std::uint32_t>(total));
    put_u32_le(frame, 4, static_cast<std::uint32_t>(header.size()));
    std::copy(header.begin(), header.end(), frame.begin() + kFastPrefixBytes);
    std::copy(payload.begin(), payload.end(),
              frame.begin() + static_cast<std::ptrdiff_t>(kFastPrefixBytes + header.size()));
    return frame;
}

FastPrefix read_fast_prefix(const std::array<unsigned char, kFastPrefixBytes>& prefix) {
    auto u32 = [&prefix](std::size_t at) {
        // Each byte is widened to unsigned 32 bits before the shift; as an int, a byte of 0x80 or
        // more shifted by 24 would reach the sign bit.
        return std::uint32_t{prefix[at]} | std::uint32_t{prefix[at + 1]} << 8 |
               std::uint32_t{prefix[at + 2]} << 16 | std::uint32_t{prefix[at + 3]} << 24;
    };
    const std::uint32_t total = u32(0);
    const std::uint32_t header = u32(4);
    // Guards the unsigned subtraction: a total of 10 with a header of 20 would wrap to 4294967286.
    return FastPrefix{header, total >= header ? total - header : 0};
}

Result<FastAnswer, std::string> read_fast_answer_header(std::string_view header) {
    auto parsed = json::parse(header);
    if (!parsed)
        return Err(parsed.error().text());
    // Starts from the defaults and overwrites only what is present with the right kind, so a
    // status of 500 without an error text is reported as "unknown error".
    FastAnswer answer;
    const json::Value& v = *parsed;
    if (const json::Value* status = v.find("status");
        status != nullptr && status->kind() == json::Kind::unsigned_integer)
        answer.status = static_cast<unsigned>(status->as_u64() & 0xffff);
    if (const json::Value* error = v.find("error"); error != nullptr && error->is_string())
        answer.error = error->as_string();
    if (const json::Value* shape = v.find("shape"); shape != nullptr && shape->is_array()) {
        for (const json::Value& dim : shape->as_array()) {
            if (dim.kind() == json::Kind::unsigned_integer)
                answer.shape.push_back(dim.as_u64());
        }
    }
    if (const json::Value* next = v.find("next_token");
        next != nullptr && next->kind() == json::Kind::unsigned_integer)
        answer.next_token = static_cast<std::uint32_t>(next->as_u64());
    return answer;
}

}  // namespace velnor::node::coordinator
