// Hand-offs that follow on from the work running now.
//
// A plain post to a multi-threaded io_context wakes an idle event thread
// for the handler, even when the posting thread is about to finish its own
// handler and could run it at once. For a wake-up in a chain of small steps
// (a datagram read, then its connection's turn, then the stream reader it
// woke) every such hop costs a thread switch on the hot path of a message.
//
// `post_continuation` posts `fn` to `executor` as the continuation of the
// current handler: called on an event thread of the same io_context, it is
// queued on that thread and runs there right after the current handler
// (other threads still take it from the shared queue if this one lingers);
// called from any other thread it is an ordinary post. It never runs `fn`
// inline.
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
