// The layouts of split-layer inference, without I/O: the hidden-state frame
// of the coordinator websocket, the layer range read from a layer folder,
// the fast path's frames and headers, and the HTTP headers the layer server
// is sent and answers with.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "coordinator/worker_state.hpp"
#include "net/http_client.hpp"

namespace velnor::node::coordinator {

// The one model coordinator mode serves: layers up to 28, 3584 values per
// token position, two bytes per value.
inline constexpr std::uint64_t kLastLayer = 28;
inline constexpr std::uint64_t kHiddenSize = 3584;
inline constexpr std::size_t kBytesPerPosition = kHiddenSize * 2;
inline constexpr std::array<std::uint32_t, 3> kEosTokens = {151643, 151644, 151645};

// Bytes of the request id at the head of a hidden-state frame.
inline constexpr std::size_t kRequestIdBytes = 36;

struct HiddenStateFrame {
    std::string request_id;          // the first 36 bytes as UTF-8, trailing NULs removed
    std::string_view hidden_states;  // the rest, inside the payload
};

// The payload of a binary frame taken apart; none when it is shorter than 36 bytes.
std::optional<HiddenStateFrame> split_hidden_state_frame(std::string_view payload);

// 36 bytes holding the request id's first 36 bytes (zero-padded), then the states.
std::string make_hidden_state_frame(std::string_view request_id, std::string_view hidden_states);

// (first, last) from the text after the last "/" of a layer folder such as
// ".../inference_layers_14_28"; (0, 28) when it does not name a range.
LayerRange parse_layer_range(std::string_view layer_folder);

bool is_eos(std::uint32_t token);

// A float as the shortest decimal that reads back to it, without exponent
// and without a trailing ".0": 0.7, 1, 0.95.
std::string f32_display(float f);

// The sampling headers of a generate request: X-Temperature, X-Top-P and
// X-Top-K, each when the request has it.
void add_sampling_headers(std::vector<net::HttpHeader>& headers, const SamplingParams& params);

// The output shape in an "X-Shape" answer header: empty when the header is
// missing, holds a byte other than tab and 0x20 to 0x7E, or is no list of sizes.
std::vector<std::uint64_t> shape_from_header(std::optional<std::string_view> value);

// ---- Fast path ---------------------------------------------------------------------
//
// Each frame: total length (header + payload) and header length, both
// unsigned 32-bit little-endian, then the header (compact JSON), then the
// payload.

inline constexpr std::size_t kFastPrefixBytes = 8;

// The request header: "mode", "request_id", "shape" [1, positions, 3584],
// then "temperature", "top_k", "top_p" when known (floats widened to double).
std::string fast_request_header(std::string_view mode, std::string_view request_id,
                                std::uint64_t positions, const SamplingParams& params);

// The whole request frame in one buffer; none when it does not fit the
// 32-bit lengths.
std::optional<std::string> fast_request_frame(std::string_view header, std::string_view payload);

struct FastPrefix {
    std::uint32_t header_bytes = 0;
    std::uint32_t payload_bytes = 0;  // 0 when the total is smaller than the header
};
FastPrefix read_fast_prefix(const std::array<unsigned char, kFastPrefixBytes>& prefix);

struct FastAnswer {
    unsigned status = 200;
    std::string error = "unknown error";
    std::vector<std::uint64_t> shape;
    std::optional<std::uint32_t> next_token;
};

// The answer header's members; members missing or of another kind take
// their defaults. Fails with the JSON reader's text when it is not JSON.
Result<FastAnswer, std::string> read_fast_answer_header(std::string_view header);

}  // namespace velnor::node::coordinator
