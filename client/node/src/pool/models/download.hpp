// Bringing one file of a catalog model into its model folder: the file's
// usable sources in order, resume of a part file with an open range, pauses
// and new tries after a break, giving a source up when it refuses or serves
// something else, SHA-256 computed while the bytes stream in, the finished
// file moved into place and recorded as verified.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "pool/models/attempt_rules.hpp"
#include "pool/models/fetch_error.hpp"
#include "pool/models/store.hpp"
#include "protocol/catalog.hpp"

namespace velnor::node::pool::models {

// Told the bytes of this file that are on disk: at most once per progress
// interval while a body streams, and once more when the file is complete and
// correct. Called on the download's own task.
using ProgressSink = std::function<void(std::uint64_t)>;

// The final path, or why the file could not be had. On success the file has
// its catalog size and digest, the part file is gone and the file is in
// "verified.json". Dropping the operation (cancellation) stops it at once,
// also in the middle of a back-off pause; the part file keeps what reached
// it, for a later resume.
boost::asio::awaitable<Result<std::filesystem::path, ModelFetchError>> download_model_file(
    std::shared_ptr<ModelStore> store, protocol::ModelSpec model, protocol::ModelFile file,
    ProgressSink sink);

// ---- One attempt, apart from its task (for tests) ------------------------------

struct AttemptInput {
    std::string url;
    std::filesystem::path part;
    std::uint64_t bytes = 0;  // the catalog size
    std::string sha256;       // the catalog digest
    DownloadTiming timing;
};

struct AttemptOutcome {
    bool complete = false;      // the part file holds the file with its digest
    AttemptFailure failure;     // when not complete
    bool stopped = false;       // ended by the stop flag; nobody waits for it
    std::uint64_t written = 0;  // bytes on disk at the end
};

// One attempt, blocking: the part file's state, the room check against
// `limits`, the request and the body. `written_now` follows the bytes written while the body
// streams. Everything happens under the claim on the part file: a transfer
// that its task abandoned may still be writing it, and this one waits for it
// before it even reads the part's size.
AttemptOutcome run_attempt(const AttemptInput& input, const StoreLimits& limits,
                           PartWriters& writers, const std::atomic<bool>& stop,
                           std::atomic<std::uint64_t>& written_now);

}  // namespace velnor::node::pool::models
