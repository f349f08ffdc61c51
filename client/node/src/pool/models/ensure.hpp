// Making every file of a model present, under the store's fetch lock: for
// each file in catalog order a trusted or freshly verified copy, else a
// download. Split parts must end up side by side in the model's folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "pool/models/fetch_error.hpp"
#include "pool/models/store.hpp"
#include "protocol/catalog.hpp"

namespace velnor::node::pool::models {

// Told (bytes done, bytes total) of the whole model.
using ProgressReporter = std::function<void(std::uint64_t, std::uint64_t)>;

// Who is asking for the store.
//   Role: a role start that needs the files to run its engine.
//   Background: a fetch that nothing waits for (a model fetched to disk
//     after a copy has started serving from its share). A download that
//     keeps failing retries without end; held by such a fetch, the lock
//     would keep every later role from its files. So a background fetch
//     gives the lock up as soon as a role asks for it, and queues again
//     behind the role; its part files stay for the resume.
enum class FetchPriority { Role, Background };

// The paths of the model's files, in catalog order. Holds `fetch_lock`
// while it runs; dropping the operation (cancellation) releases it at once.
boost::asio::awaitable<Result<std::vector<std::filesystem::path>, ModelFetchError>>
ensure_model_file(std::shared_ptr<ModelStore> store, protocol::ModelSpec model,
                  ProgressReporter reporter, FetchPriority priority = FetchPriority::Role);

// ensure_model_file, then the path of the model's first file.
boost::asio::awaitable<Result<std::filesystem::path, ModelFetchError>> ensure_model_for_role(
    std::shared_ptr<ModelStore> store, protocol::ModelSpec model, ProgressReporter reporter,
    FetchPriority priority = FetchPriority::Role);

}  // namespace velnor::node::pool::models
