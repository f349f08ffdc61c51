// QUIC streams as the link byte streams: reads and writes go through the
// connection core under its driver's lock and wait on the stream's waiters.
#include <utility>

#include "pool/quic/endpoint_driver.hpp"

namespace velnor::node::pool::quic {

namespace asio = boost::asio;

namespace {

// The same memory seen as bytes, not a copy: the result is valid only as long as the caller's
// buffer is.
std::span<std::uint8_t> as_bytes(std::span<char> s) {
    return {reinterpret_cast<std::uint8_t*>(s.data()), s.size()};
}

std::span<const std::uint8_t> as_bytes(std::span<const char> s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// What both halves share. Each half owns a reference to the connection's state, so dropping one
// half leaves the connection to the other. Members go in reverse order, so conn_ is let go last,
// after the derived destructor has used the driver.
class StreamHalf {
  public:
    StreamHalf(std::shared_ptr<Connection::State> conn, std::shared_ptr<core::Stream> stream,
               std::shared_ptr<StreamWaiters> waiters)
        : conn_(std::move(conn)), stream_(std::move(stream)), waiters_(std::move(waiters)) {}

  protected:
    ConnectionDriver& driver() const { return *conn_->driver; }

    std::shared_ptr<Connection::State> conn_;
    std::shared_ptr<core::Stream> stream_;
    std::shared_ptr<StreamWaiters> waiters_;
};

class QuicReader final : public net::ByteReader, StreamHalf {
  public:
    using StreamHalf::StreamHalf;

    ~QuicReader() override {
        {
            // The lock ends with this block, before the strand is asked to run the core and act on
            // the release.
            std::lock_guard lock(driver().mutex);
            driver().core.release_reader(*stream_);
        }
        driver().schedule();
    }

    asio::awaitable<net::IoCount> read_some(std::span<char> into) override {
        // Answered before the core is asked. A count of 0 is also how the end of the stream is
        // reported, so callers should not take the 0 of an empty buffer for the end.
        if (into.empty()) {
            co_return std::size_t{0};
        }
        // A wake-up is only a hint that something changed. Each round asks the core again, and
        // only a blocked read goes on to wait.
        for (;;) {
            core::ReadOutcome r;
            {
                // Scoped so that the lock is gone before co_await: the coroutine may resume on
                // another thread, and a std::mutex must be unlocked by the thread that locked it.
                std::lock_guard lock(driver().mutex);
                r = driver().core.stream_read(*stream_, as_bytes(into));
            }
            switch (r.kind) {
                case core::ReadOutcome::bytes:
                    // Credit worth announcing goes out with a turn of the
                    // driver; smaller amounts ride along with the next one.
                    if (r.announce) {
                        driver().schedule();
                    }
                    co_return r.count;
                case core::ReadOutcome::end:
                    co_return std::size_t{0};
                case core::ReadOutcome::failed:
                    co_return Err(std::move(r.error));
                case core::ReadOutcome::blocked:
                    break;
            }
            co_await waiters_->readable.notified();
        }
    }
};

class QuicWriter final : public net::ByteWriter, StreamHalf {
  public:
    using StreamHalf::StreamHalf;

    ~QuicWriter() override {
        {
            std::lock_guard lock(driver().mutex);
            driver().core.release_writer(*stream_);
        }
        driver().schedule();
    }

    asio::awaitable<net::IoCount> write_some(std::span<const char> bytes) override {
        if (bytes.empty()) {
            co_return std::size_t{0};
        }
        for (;;) {
            core::WriteOutcome w;
            {
                // Must be released before drive_now_or_schedule below, which may run the core in
                // this very call; the mutex is not recursive.
                std::lock_guard lock(driver().mutex);
                w = driver().core.stream_write(*stream_, as_bytes(bytes));
            }
            switch (w.kind) {
                case core::WriteOutcome::taken:
                    // A pump on the connection's strand sends its bytes in
                    // this turn; any other writer hands them to the strand.
                    driver().drive_now_or_schedule();
                    // The count the core took, which may be less than was offered; the caller
                    // offers the remainder again.
                    co_return w.count;
                case core::WriteOutcome::failed:
                    co_return Err(std::move(w.error));
                case core::WriteOutcome::full:
                    break;
            }
            co_await waiters_->writable.notified();
        }
    }

    // Everything taken has reached the peer: its acknowledgement came.
    asio::awaitable<net::IoStatus> flush() override {
        for (;;) {
            // The starting false is overwritten under the lock. The result has three cases: an
            // error ends the flush, true completes it, and false means wait and ask again.
            Result<bool, platform::IoError> flushed = false;
            {
                std::lock_guard lock(driver().mutex);
                flushed = driver().core.stream_flushed(*stream_);
            }
            if (!flushed) {
                co_return Err(std::move(flushed).error());
            }
            if (*flushed) {
                co_return Ok{};
            }
            // The same waiter write_some uses, so a wake-up meant for writing room may also end
            // this wait; the loop then finds false again and goes back to waiting.
            co_await waiters_->writable.notified();
        }
    }

    // Returns once the core has recorded the finish, without waiting for the peer; flush does that
    // waiting. The driver is scheduled whether or not the finish succeeded.
    asio::awaitable<net::IoStatus> shutdown() override {
        Status<platform::IoError> finished = Ok{};
        {
            std::lock_guard lock(driver().mutex);
            finished = driver().core.stream_finish(*stream_);
        }
        driver().schedule();
        co_return finished;
    }
};

}  // namespace

net::ByteStreamHalves stream_halves(std::shared_ptr<Connection::State> conn,
                                    std::shared_ptr<core::Stream> stream) {
    // The cast is unchecked: whoever created the stream must have stored a StreamWaiters in it.
    // Both halves share this one object.
    auto waiters = std::static_pointer_cast<StreamWaiters>(stream->waiters);
    net::ByteStreamHalves halves;
    // The reader takes copies and must be built first, since the writer's construction moves the
    // same pointers away.
    halves.reader = std::make_unique<QuicReader>(conn, stream, waiters);
    halves.writer =
        std::make_unique<QuicWriter>(std::move(conn), std::move(stream), std::move(waiters));
    return halves;
}

}  // namespace velnor::node::pool::quic
