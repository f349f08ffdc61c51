// What the tasks of coordinator mode share: the node id the coordinator
// gave (the HTTP side and the training worker read it at every request),
// the model the node serves and its folder, the has-GPU reading of the
// hardware text, and what the websocket worker is handed when the run
// starts it.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "runtime/cancellation.hpp"
#include "runtime/task.hpp"

namespace velnor::node::coordinator {

// The one model coordinator mode offers and trains.
inline constexpr std::string_view kModelName = "qwen2.5-7b";

// The node's id at the coordinator. Registration sets it; a re-registration
// after the coordinator lost the node replaces it, and every request made
// afterwards carries the new one. Safe from any thread.
class NodeIdentity {
  public:
    explicit NodeIdentity(std::string id) : id_(std::move(id)) {}
    std::string get() const {
        std::lock_guard lock(mutex_);
        return id_;
    }
    void set(std::string id) {
        std::lock_guard lock(mutex_);
        id_ = std::move(id);
    }

  private:
    mutable std::mutex mutex_;
    std::string id_;
};

// True when the hardware description names a GPU: one of "Metal", "NVIDIA",
// "RTX", "GTX", "M1", "M2", "M3", "M4" anywhere in it, case-sensitively.
bool hardware_has_gpu(std::string_view hardware_info);

// The model folder as text: the home folder, ".velnor", then the model
// name; without a home folder the relative path ".velnor/qwen2.5-7b".
std::string model_folder_text(const std::optional<std::filesystem::path>& home);

// What the websocket worker starts with.
struct WsWorkerInputs {
    std::string base_address;  // the coordinator address after the address rule
    std::string node_name;
    std::string hardware_info;
    std::string model_folder;
    bool has_gpu = false;
};

// Starts the websocket worker as a task of its own on `executor`'s runtime
// and returns at once; the worker ends when `shutdown` is cancelled (after
// stopping its layer server), and the run waits for that through the handle.
using WsWorkerStarter =
    std::function<runtime::TaskHandle(const boost::asio::any_io_executor& executor,
                                      WsWorkerInputs inputs, runtime::CancellationToken shutdown)>;

}  // namespace velnor::node::coordinator
