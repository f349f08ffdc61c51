/*
 * Makes the files of a model present one after another, letting only the holder of the store's
 * fetch_lock do the work. ensure_model_file checks the paths and picks one of two ways to take the
 * lock, and both end in make_files_present, which verifies or downloads each file. A role queues
 * and keeps the lock until it is done. A background fetch races its work against the role_asked
 * signal and starts over when a role turns up. roles_waiting and role_asked together carry that
 * request, and their order of use matters on both sides.
 */
#include "pool/models/ensure.hpp"

#include <limits>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "pool/models/copies.hpp"
#include "pool/models/download.hpp"
#include "pool/models/paths.hpp"

namespace velnor::node::pool::models {

namespace {

namespace asio = boost::asio;
using asio::awaitable;
using Paths = std::vector<fs::path>;

// Adds without wrapping: max - b cannot underflow, and if a lies above it the result is the
// maximum. With a = max - 1 and b = 5 the answer is max, not 3, so oversized catalog sizes cannot
// make progress jump back.
std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b
               ? std::numeric_limits<std::uint64_t>::max()
               : a + b;
}

// Counts a role as waiting for the store from before it queues until it
// holds the lock (or gives up waiting).
class RoleWaiting {
  public:
    // The count goes up before the signal is sent. The other way round, a background fetch
    // subscribing between the two steps would miss the signal and still read a count of 0. The
    // value sent means nothing; the change itself is the message.
    explicit RoleWaiting(FetchTurns& turns) : turns_(turns) {
        turns_.roles_waiting.fetch_add(1);
        turns_.role_asked.send(0);
    }
    RoleWaiting(const RoleWaiting&) = delete;
    RoleWaiting& operator=(const RoleWaiting&) = delete;
    ~RoleWaiting() { done(); }
    // Runs both explicitly, once the lock is held, and from the destructor, which covers a
    // cancelled wait. done_ keeps the count from being lowered twice.
    void done() {
        if (!done_) {
            done_ = true;
            turns_.roles_waiting.fetch_sub(1);
        }
    }

  private:
    FetchTurns& turns_;
    bool done_ = false;
};

// The files of the model, one after the other; the caller holds fetch_lock.
awaitable<Result<Paths, ModelFetchError>> make_files_present(std::shared_ptr<ModelStore> store,
                                                             protocol::ModelSpec model,
                                                             ProgressReporter reporter) {
    std::uint64_t total = 0;
    for (const auto& f : model.files)
        total = add_sat(total, f.bytes);
    std::uint64_t done = 0;
    Paths paths;
    for (const protocol::ModelFile& file : model.files) {
        // Three results are possible: an error ends the whole model, a path means a good copy
        // exists, and an empty optional leads to the download below.
        auto verified = co_await verify_model_file(store, model, file);
        if (!verified)
            co_return Err(std::move(verified.error()));
        fs::path path;
        if (*verified) {
            path = std::move(**verified);
        } else {
            // The sink hears the count for one file, so the bytes of the files before it are
            // added. done is captured by value as it stands now: with files of 10 and 30 bytes, 5
            // bytes into the second gives (15, 40).
            ProgressSink sink = [reporter, done, total](std::uint64_t count) {
                if (reporter)
                    reporter(add_sat(done, count), total);
            };
            auto downloaded = co_await download_model_file(store, model, file, sink);
            if (!downloaded)
                co_return Err(std::move(downloaded.error()));
            path = std::move(*downloaded);
        }
        // Verified copies count with their full catalog size too, so the last report reaches the
        // total even if nothing was downloaded.
        done = add_sat(done, file.bytes);
        if (reporter)
            reporter(done, total);
        paths.push_back(std::move(path));
    }
    // A single file may lie wherever verification found it. The comparison below is of path text,
    // so another spelling of the same place does not match.
    if (model.files.size() >= 2) {
        // The engine finds the later parts by name beside the first.
        const fs::path folder = store->root / model.id;
        for (std::size_t i = 0; i < paths.size(); ++i) {
            if (paths[i] != folder / model.files[i].name) {
                co_return Err(fetch_io(platform::io_error(
                    platform::IoErrorKind::Other,
                    fmt::format("split part {} found at {} instead of beside the others in {}",
                                model.files[i].name, paths[i].string(), folder.string()))));
            }
        }
    }
    co_return paths;
}

awaitable<Result<Paths, ModelFetchError>> ensure_as_role(std::shared_ptr<ModelStore> store,
                                                         protocol::ModelSpec model,
                                                         ProgressReporter reporter) {
    // Must exist before the lock is requested, since its signal is what makes a background fetch
    // holding the lock let go.
    RoleWaiting waiting(store->turns);
    auto guard = co_await store->fetch_lock.lock();
    // Dropped only with the lock in hand: until then a background fetch that gets the lock first
    // must still see this role as waiting.
    waiting.done();
    co_return co_await make_files_present(store, std::move(model), std::move(reporter));
}

awaitable<Result<Paths, ModelFetchError>> ensure_in_background(std::shared_ptr<ModelStore> store,
                                                               protocol::ModelSpec model,
                                                               ProgressReporter reporter) {
    using namespace asio::experimental::awaitable_operators;
    for (;;) {
        auto guard = co_await store->fetch_lock.lock();
        // Subscribed before the check: a role that asks from here on is seen
        // as a change, one that asked earlier is counted as waiting.
        auto asked = store->turns.role_asked.subscribe();
        // Catches a role that asked before the subscription, whose signal asked.changed() would
        // not show. The lock is released before yielding so that the role can take it.
        if (store->turns.roles_waiting.load() > 0) {
            guard.unlock();
            // The role queued before us takes the lock first.
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            continue;
        }
        // Model and reporter are copied, not moved, because a later pass of the loop needs them
        // again.
        auto work = make_files_present(store, model, reporter);
        auto role = asked.changed();
        // If the role's signal wins, the work is cancelled and guard releases the lock at the end
        // of this pass. Files already finished are found by verification next time, and the
        // interrupted one resumes from its part.
        auto ended = co_await (std::move(work) || std::move(role));
        // Index 0 means the work itself ended, and its result is returned whether it holds paths
        // or an error.
        if (ended.index() == 0)
            co_return std::get<0>(std::move(ended));
        LOG_INFO(kLogTarget, "A role needs the model store; the background fetch waits its turn",
                 log::kv("model", model.id));
    }
}

}  // namespace

awaitable<Result<Paths, ModelFetchError>> ensure_model_file(std::shared_ptr<ModelStore> store,
                                                            protocol::ModelSpec model,
                                                            ProgressReporter reporter,
                                                            FetchPriority priority) {
    // All names are checked before queuing for the lock, so a bad entry late in the list fails
    // before anything is fetched or a background fetch is interrupted.
    for (const protocol::ModelFile& file : model.files) {
        if (!own_file_path(store->root, model, file)) {
            co_return Err(fetch_io(platform::io_error(
                platform::IoErrorKind::InvalidInput,
                fmt::format("model {} file {} does not name a path inside the models folder",
                            model.id, file.name))));
        }
    }
    if (priority == FetchPriority::Background)
        co_return co_await ensure_in_background(std::move(store), std::move(model),
                                                std::move(reporter));
    co_return co_await ensure_as_role(std::move(store), std::move(model), std::move(reporter));
}

awaitable<Result<fs::path, ModelFetchError>> ensure_model_for_role(
    std::shared_ptr<ModelStore> store, protocol::ModelSpec model, ProgressReporter reporter,
    FetchPriority priority) {
    auto paths = co_await ensure_model_file(std::move(store), std::move(model), std::move(reporter),
                                            priority);
    if (!paths)
        co_return Err(std::move(paths.error()));
    // A catalog model has at least one file; a model without any has no path.
    if (paths->empty())
        co_return Err(fetch_io(
            platform::io_error(platform::IoErrorKind::InvalidInput, "the model has no files")));
    // Paths were appended in catalog order, so the front one belongs to the model's first file.
    co_return std::move(paths->front());
}

}  // namespace velnor::node::pool::models
