// A raw HTTP/1.1 client for the head proxy tests: it writes requests byte
// for byte as the test builds them and reads answers piece by piece, so a
// test sees each chunk as it arrives and an answer cut off before its end.
// Every read fails after a few seconds without data instead of hanging.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velnor::testing {

struct AnswerHead {
    unsigned status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    std::optional<std::string> header(const std::string& name) const;
};

struct ChunkRead {
    enum class Kind { chunk, end, cut };
    Kind kind = Kind::cut;
    std::string data;
};

struct WholeAnswer {
    AnswerHead head;
    std::string body;
    bool cut = false;  // the connection ended before the body did
};

class TestClient {
  public:
    // A receive buffer of `receive_buffer` bytes when given (set before
    // connecting), so that little waits in the socket for a slow reader.
    explicit TestClient(std::uint16_t port, std::optional<int> receive_buffer = std::nullopt);
    ~TestClient();
    TestClient(const TestClient&) = delete;
    TestClient& operator=(const TestClient&) = delete;

    // Writes the bytes (from a thread of its own when `in_background`, so
    // a large body may go out while the answer is read); false on a failure.
    bool send(std::string bytes, bool in_background = false);
    // A POST with "content-length" and the extra header lines given.
    bool post(std::string_view target, std::string_view body,
              const std::vector<std::string>& header_lines = {}, bool in_background = false);

    AnswerHead read_head();                   // status 0 when the connection ended first
    ChunkRead read_chunk();                   // of a chunked body
    std::string read_exactly(std::size_t n);  // fewer bytes when the connection ended
    WholeAnswer read_answer();                // head and the whole body
    // True when the server has ended its side (nothing more to read).
    bool at_end();
    void close();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Request text: "POST {target} HTTP/1.1" with host, content-length and the
// extra header lines, then the body.
std::string post_request(std::string_view target, std::string_view body,
                         const std::vector<std::string>& header_lines = {});

}  // namespace velnor::testing
