// Hand-offs that follow on from the work running now.
//
// A plain post from a handler queues the work behind everything its loop
// has waiting, and a post to another loop wakes that loop's thread. For a
// wake-up in a chain of small steps (a datagram read, then its connection's
// turn, then the stream reader it woke) the step should run next, on the
// thread that is running now.
//
// `post_continuation` posts `fn` to `executor` as the continuation of the
// current handler: called on the thread of the executor's own loop, it runs
// there right after the current handler; called from any other thread it is
// an ordinary post. It never runs `fn` inline.
#pragma once

#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution/blocking.hpp>
#include <boost/asio/execution/relationship.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/require.hpp>

namespace velnor::runtime {

template <typename Fn>
void post_continuation(const boost::asio::any_io_executor& executor, Fn&& fn) {
    namespace execution = boost::asio::execution;
    boost::asio::prefer(boost::asio::require(executor, execution::blocking.never),
                        execution::relationship.continuation)
        .execute(std::forward<Fn>(fn));
}

}  // namespace velnor::runtime
