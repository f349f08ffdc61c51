/*
 * Keeps a byte stream in fixed 16 KiB blocks, located by head_ (where the first byte sits in the
 * front block) and size_. Appending fills the last block and adds blocks on demand, peeking hands
 * out pointers straight into them, and removal moves head_ forward and recycles one emptied block
 * through spare_. Stored bytes are not relocated, so a peeked piece stays valid until its bytes
 * are popped or the queue is cleared.
 */
#include "pool/quic/core_buffer.hpp"

#include <algorithm>
#include <cstring>

namespace velnor::node::pool::quic::core {

ByteQueue::Block ByteQueue::new_block() {
    if (spare_) {
        return std::move(spare_);
    }
    return Block(new std::uint8_t[kBlock]);
}

void ByteQueue::release_front() {
    if (!spare_) {
        spare_ = std::move(blocks_.front());
    }
    blocks_.pop_front();
    head_ = 0;
}

void ByteQueue::append(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const std::size_t end = head_ + size_;  // offset of the end from the first block
        // True with no block at all or with the last one exactly full: head_ 100 and size_ 16284
        // end at 16384, the edge of a single block.
        if (end == blocks_.size() * kBlock) {
            blocks_.push_back(new_block());
        }
        const std::size_t at = end % kBlock;
        const std::size_t n = std::min(bytes.size(), kBlock - at);
        std::memcpy(blocks_.back().get() + at, bytes.data(), n);
        size_ += n;
        bytes = bytes.subspan(n);
    }
}

std::size_t ByteQueue::peek(std::size_t offset,
                            std::span<std::span<const std::uint8_t>> out) const {
    std::size_t filled = 0;
    std::size_t pos = offset;
    while (filled < out.size() && pos < size_) {
        const std::size_t abs = head_ + pos;
        const std::size_t block = abs / kBlock;
        const std::size_t at = abs % kBlock;
        // A piece stops at its block's edge: head_ 16000 and size_ 1000 give pieces of 384 and 616
        // bytes.
        const std::size_t n = std::min(kBlock - at, size_ - pos);
        out[filled++] = std::span<const std::uint8_t>(blocks_[block].get() + at, n);
        pos += n;
    }
    return filled;
}

std::size_t ByteQueue::take(std::span<std::uint8_t> into) {
    std::size_t done = 0;
    while (done < into.size() && size_ > 0) {
        const std::size_t n = std::min({into.size() - done, kBlock - head_, size_});
        std::memcpy(into.data() + done, blocks_.front().get() + head_, n);
        done += n;
        pop(n);
    }
    return done;
}

void ByteQueue::pop(std::size_t n) {
    n = std::min(n, size_);
    while (n > 0) {
        const std::size_t step = std::min(n, kBlock - head_);
        head_ += step;
        size_ -= step;
        n -= step;
        if (head_ == kBlock) {
            release_front();
        }
    }
    if (size_ == 0 && !blocks_.empty()) {
        // Start the next append at the block's beginning instead of its
        // middle; the block stays for it.
        head_ = 0;
        while (blocks_.size() > 1) {
            release_front();
        }
    }
}

void ByteQueue::clear() {
    blocks_.clear();
    head_ = 0;
    size_ = 0;
    spare_.reset();
}

}  // namespace velnor::node::pool::quic::core
