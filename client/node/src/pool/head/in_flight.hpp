// The in-flight mark of a request to the head engine: while it lives, the
// engine's `requests_in_flight` counts the request, so the updater lets the
// answer finish before it restarts the node.
#pragma once

#include <memory>
#include <utility>

#include "pool/head/head_engine.hpp"

namespace velnor::node::pool::head {

class InFlightMark {
  public:
    // Counts one more request sent to the engine and one more in flight.
    explicit InFlightMark(std::shared_ptr<HeadEngine> head) : head_(std::move(head)) {
        head_->requests_total.fetch_add(1);
        head_->requests_in_flight.fetch_add(1);
    }
    InFlightMark(InFlightMark&& other) noexcept : head_(std::move(other.head_)) {}
    InFlightMark& operator=(InFlightMark&& other) noexcept {
        if (this != &other) {
            release();
            head_ = std::move(other.head_);
        }
        return *this;
    }
    InFlightMark(const InFlightMark&) = delete;
    InFlightMark& operator=(const InFlightMark&) = delete;
    ~InFlightMark() { release(); }

    // Ends the count now; later calls (and the destructor) do nothing.
    void release() {
        if (head_) {
            head_->requests_in_flight.fetch_sub(1);
            head_.reset();
        }
    }

  private:
    std::shared_ptr<HeadEngine> head_;
};

}  // namespace velnor::node::pool::head
