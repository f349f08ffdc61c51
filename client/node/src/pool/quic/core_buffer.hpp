// A byte queue in blocks that never move once written, for the data of QUIC
// streams: ngtcp2 keeps pointers into sent data until the peer acknowledges
// it, so a send buffer may grow and shrink but its bytes must stay put.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>

namespace velnor::node::pool::quic::core {

class ByteQueue {
  public:
    // Small enough that a stream with little traffic holds little memory,
    // large enough that a bulk transfer touches the allocator rarely.
    static constexpr std::size_t kBlock = 16 * 1024;

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    // Copies `bytes` to the end.
    void append(std::span<const std::uint8_t> bytes);

    // Fills `out` with up to out.size() contiguous pieces of the bytes from
    // `offset` (counted from the front) to the end: how many were filled.
    std::size_t peek(std::size_t offset, std::span<std::span<const std::uint8_t>> out) const;

    // Copies up to into.size() bytes from the front into `into` and drops
    // them: how many.
    std::size_t take(std::span<std::uint8_t> into);

    // Drops `n` bytes (at most size()) from the front.
    void pop(std::size_t n);

    void clear();

  private:
    using Block = std::unique_ptr<std::uint8_t[]>;

    Block new_block();
    void release_front();

    std::deque<Block> blocks_;
    std::size_t head_ = 0;  // offset of the first byte in blocks_.front()
    std::size_t size_ = 0;
    Block spare_;  // one emptied block kept for the next append
};

}  // namespace velnor::node::pool::quic::core
