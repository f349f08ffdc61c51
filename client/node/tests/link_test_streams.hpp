// In-memory link byte streams for tests: a reader that hands out scripted
// chunks (so a test decides where the reads break a message) and then ends
// or fails, and a writer that records what it was given, with faults on
// purpose. Both keep their record in shared state, so a test can read it
// after the code under test has taken and dropped the stream.
//
//   auto reader = std::make_unique<ScriptedReader>(split_at(bytes, {5, 9}));
//   auto record = std::make_shared<WriterRecord>();
//   auto writer = std::make_unique<RecordingWriter>(record);
//   ... run the code under test with both ...
//   EXPECT_EQ(record->bytes, bytes);
//   EXPECT_EQ(record->shutdowns, 1);
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/platform.hpp"
#include "net/byte_stream.hpp"

namespace velnor::net::testing {

// `bytes` cut at the given offsets (ascending, within the text); an offset
// of 0 or at the end makes no empty chunk.
inline std::vector<std::string> split_at(const std::string& bytes,
                                         const std::vector<std::size_t>& cuts) {
    std::vector<std::string> out;
    std::size_t from = 0;
    for (const std::size_t cut : cuts) {
        if (cut > from && cut < bytes.size()) {
            out.push_back(bytes.substr(from, cut - from));
            from = cut;
        }
    }
    if (from < bytes.size())
        out.push_back(bytes.substr(from));
    return out;
}

// `bytes` in chunks of `n` (the last one shorter).
inline std::vector<std::string> chunks_of(const std::string& bytes, std::size_t n) {
    std::vector<std::string> out;
    for (std::size_t at = 0; at < bytes.size(); at += n)
        out.push_back(bytes.substr(at, n));
    return out;
}

// Hands out the chunks in order, never more than one chunk per read (a
// chunk larger than the reader's room takes several reads). After the last
// chunk: the end of the stream, or `end_error` when one is given.
class ScriptedReader final : public net::ByteReader {
  public:
    // Called before each read with the number of bytes handed out so far,
    // for a test that looks at the world at a given point of the stream.
    using ReadHook = std::function<void(std::size_t delivered)>;

    explicit ScriptedReader(std::vector<std::string> chunks,
                            std::optional<platform::IoError> end_error = std::nullopt,
                            ReadHook before_read = {})
        : chunks_(std::move(chunks)),
          end_error_(std::move(end_error)),
          before_read_(std::move(before_read)) {}

    boost::asio::awaitable<net::IoCount> read_some(std::span<char> into) override {
        if (before_read_)
            before_read_(delivered_);
        if (into.empty())
            co_return std::size_t{0};
        while (chunk_ < chunks_.size() && at_ == chunks_[chunk_].size()) {
            ++chunk_;
            at_ = 0;
        }
        if (chunk_ == chunks_.size()) {
            if (end_error_)
                co_return Err(*end_error_);
            co_return std::size_t{0};
        }
        const std::string& chunk = chunks_[chunk_];
        const std::size_t n = std::min(into.size(), chunk.size() - at_);
        std::memcpy(into.data(), chunk.data() + at_, n);
        at_ += n;
        delivered_ += n;
        co_return n;
    }

  private:
    std::vector<std::string> chunks_;
    std::optional<platform::IoError> end_error_;
    ReadHook before_read_;
    std::size_t chunk_ = 0;
    std::size_t at_ = 0;
    std::size_t delivered_ = 0;
};

// What a RecordingWriter was given.
struct WriterRecord {
    std::string bytes;
    std::vector<std::size_t> write_sizes;  // bytes taken by each write
    int shutdowns = 0;
    bool wrote_after_shutdown = false;
};

// Faults of a RecordingWriter.
struct WriterFaults {
    std::size_t max_take = SIZE_MAX;  // bytes taken per write at most
    // Once this many bytes are taken, every write fails with `error`, or
    // takes nothing when there is no error.
    std::optional<std::size_t> fail_at{};
    std::optional<platform::IoError> error{};
    std::optional<platform::IoError> shutdown_error{};
};

class RecordingWriter final : public net::ByteWriter {
  public:
    // Called before a write is taken, with the bytes already taken and the
    // bytes offered.
    using WriteHook = std::function<void(const std::string& taken, std::span<const char> offered)>;

    explicit RecordingWriter(std::shared_ptr<WriterRecord> record, WriterFaults faults = {},
                             WriteHook before_write = {})
        : record_(std::move(record)),
          faults_(std::move(faults)),
          before_write_(std::move(before_write)) {}

    boost::asio::awaitable<net::IoCount> write_some(std::span<const char> bytes) override {
        if (record_->shutdowns > 0)
            record_->wrote_after_shutdown = true;
        if (before_write_)
            before_write_(record_->bytes, bytes);
        std::size_t room = std::min(bytes.size(), faults_.max_take);
        if (faults_.fail_at) {
            const std::size_t left = *faults_.fail_at > record_->bytes.size()
                                         ? *faults_.fail_at - record_->bytes.size()
                                         : 0;
            if (left == 0 && faults_.error)
                co_return Err(*faults_.error);
            room = std::min(room, left);
        }
        record_->bytes.append(bytes.data(), room);
        record_->write_sizes.push_back(room);
        co_return room;
    }

    boost::asio::awaitable<net::IoStatus> flush() override { co_return Ok{}; }

    boost::asio::awaitable<net::IoStatus> shutdown() override {
        ++record_->shutdowns;
        if (faults_.shutdown_error)
            co_return Err(*faults_.shutdown_error);
        co_return Ok{};
    }

  private:
    std::shared_ptr<WriterRecord> record_;
    WriterFaults faults_;
    WriteHook before_write_;
};

}  // namespace velnor::net::testing
