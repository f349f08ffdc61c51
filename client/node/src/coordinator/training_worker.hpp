// The layer training worker: while the node holds the weights of the served
// model it claims a training job every 10 seconds and runs it to its end:
// the data shard, the tokenizer when the model folder lacks one, the
// training script under a time limit, and the upload of the adapter.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "coordinator/python_lookup.hpp"
#include "coordinator/shared_state.hpp"
#include "coordinator/training_formats.hpp"
#include "runtime/cancellation.hpp"

namespace velnor::node::coordinator {

// The worker's waits and places; tests shorten and move them.
struct TrainingWorkerSettings {
    std::chrono::milliseconds claim_wait{10'000};      // before every claim
    std::chrono::milliseconds request_limit{120'000};  // each whole request
    std::chrono::milliseconds script_limit{90'000};    // one run of the script
    // Each job's files go in a private folder made inside this one.
    std::filesystem::path temp_root = "/tmp";
    ScriptPlaces places;
};

// Tokenizer answers of this many bytes or fewer are not stored.
inline constexpr std::size_t kSmallestTokenizer = 1001;

// What a successful run of the training script gives.
struct TrainingOutcome {
    std::string adapter;
    float loss = 0;
    std::uint64_t steps = 0;
    std::string device;
};

// The training script's command line after the interpreter.
std::vector<std::string> training_arguments(const std::string& script,
                                            const std::string& model_folder,
                                            const LayerAssignment& job,
                                            const std::string& data_file,
                                            const std::string& adapter_file);

// Trains one job: writes the data file, fetches the tokenizer when needed,
// runs the script and reads the adapter. The error is the failure text
// logged after "Training failed: ".
boost::asio::awaitable<Result<TrainingOutcome, std::string>> train_layer_job(
    const std::string& base_address, const std::string& model_folder, const LayerAssignment& job,
    const std::vector<TrainingExample>& examples, const TrainingWorkerSettings& settings);

// The worker loop: ends at once without the weights, else when `shutdown`
// is cancelled during a wait. Never fails.
boost::asio::awaitable<void> layer_training_worker(const std::string& coordinator_address,
                                                   std::shared_ptr<NodeIdentity> node_id,
                                                   const std::string& model_folder,
                                                   runtime::CancellationToken shutdown,
                                                   const TrainingWorkerSettings& settings);

// The task the run starts: the loop above with its inputs owned.
boost::asio::awaitable<void> layer_worker_task(std::string coordinator_address,
                                               std::shared_ptr<NodeIdentity> node_id,
                                               std::string model_folder,
                                               runtime::CancellationToken shutdown,
                                               TrainingWorkerSettings settings);

}  // namespace velnor::node::coordinator
