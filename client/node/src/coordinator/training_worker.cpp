/*
 * Turns claimed jobs into uploaded adapters, one at a time, until shutdown. The loop checks for
 * model weights once, then alternates a wait with one cycle of claim, shard download, training and
 * submit, each step needing the result of the one before. Training happens inside a private folder
 * that is gone before the upload starts, so the adapter travels on as bytes in the outcome, not as
 * a path. Bulk file work and packing go through run_blocking to keep them out of the coroutine's
 * own thread. Failures move upwards as text and are logged in the cycle, which leaves the loop
 * running.
 */
#include "coordinator/training_worker.hpp"

#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/platform.hpp"
#include "base/text.hpp"
#include "coordinator/http_exchange.hpp"
#include "net/http_text.hpp"
#include "protocol/json_read.hpp"
#include "runtime/blocking.hpp"
#include "runtime/process.hpp"
#include "runtime/race.hpp"

namespace velnor::node::coordinator {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "velnor_node::layer_worker";

bool is_success(int status) {
    return status >= 200 && status <= 299;
}

// The routes begin with a slash, so a base ending in one would give a doubled slash; an address
// ending in "//" loses both.
std::string strip_trailing_slashes(std::string s) {
    while (s.ends_with('/'))
        s.pop_back();
    return s;
}

// Anything the file system can report attributes for, links followed.
bool path_exists(const std::string& path) {
    return static_cast<bool>(platform::file_metadata(fs::path(path)));
}

// The job's private folder and its two files. The folder is made anew for
// each job and removed with everything in it when the job ends.
struct JobFiles {
    fs::path dir;
    std::string data_file;
    std::string adapter_file;
};

// Creates only the folder; the two paths are just names for files written later, the data file by
// train_in and the adapter by the script. Layers 4 to 7 give velnor_shard_4_7.jsonl and
// velnor_adapter_4_7.safetensors. Two jobs on the same layers get the same file names, and the
// separate folders keep them apart.
Result<JobFiles, std::string> make_job_files(const fs::path& temp_root,
                                             const LayerAssignment& job) {
    auto dir = platform::make_private_dir(temp_root, "velnor_job_");
    if (!dir)
        return Err(platform::display(dir.error()));
    JobFiles files;
    files.dir = std::move(*dir);
    files.data_file =
        (files.dir / fmt::format("velnor_shard_{}_{}.jsonl", job.layer_start, job.layer_end))
            .string();
    files.adapter_file = (files.dir / fmt::format("velnor_adapter_{}_{}.safetensors",
                                                  job.layer_start, job.layer_end))
                             .string();
    return files;
}

// The error code overload does not throw for file system errors, and the code is dropped: a folder
// that cannot be removed does not change the job's outcome.
void remove_job_files(const fs::path& dir) {
    std::error_code ec;
    fs::remove_all(dir, ec);
}

// Writes 1 as "Some(1)" and a missing exit code as "None", for the failure text of
// read_script_result.
std::string exit_code_debug(const std::optional<int>& code) {
    return code ? fmt::format("Some({})", *code) : std::string("None");
}

// Fetches the tokenizer into the model folder. A missing tokenizer that the
// coordinator cannot supply fails the job; a short or unstorable one does not.
boost::asio::awaitable<Status<std::string>> fetch_tokenizer(
    const std::string& base_address, const std::string& model_folder,
    const TrainingWorkerSettings& settings) {
    LOG_INFO(kTarget, "Downloading tokenizer from coordinator...");
    // A client of its own; requests named: g++ 12 destroys an aggregate
    // temporary built in a co_await twice.
    auto client = std::make_shared<net::HttpClient>(net::HttpClientSettings());
    ExchangeRequest request{"GET", base_address + std::string(kTokenizerRoute), "",
                            settings.request_limit};
    auto answer = co_await http_exchange(std::move(client), std::move(request));
    std::string body;
    if (answer) {
        if (!is_success(answer->status))
            co_return Err(std::string("Cannot download tokenizer from coordinator"));
        body = std::move(answer->body);
    } else if (!answer.error().answered || !is_success(answer.error().status)) {
        // Status 500 fails here whether or not its body arrived. Status 200 with a broken body
        // passes on with an empty text, which is below the size limit, so the job continues with
        // nothing stored.
        co_return Err(std::string("Cannot download tokenizer from coordinator"));
    }
    // An answer whose body broke off counts as an empty one.
    if (body.size() < kSmallestTokenizer)
        co_return Ok{};
    // Taken now because the next statement moves the body into the lambda, and the log line below
    // still needs the size.
    const std::size_t size = body.size();
    auto store = [model_folder, body = std::move(body)] {
        std::error_code ec;
        // A failure to make the folder is ignored here, as is the result of the write after it.
        fs::create_directories(fs::path(model_folder), ec);
        (void)platform::replace_file_atomic(fs::path(model_folder + "/tokenizer.json"), body);
    };
    co_await runtime::run_blocking(store);
    LOG_INFO(kTarget, "Tokenizer downloaded", log::kv("size", size));
    co_return Ok{};
}

// What the script's run says, once it ended on its own.
Result<TrainingOutcome, std::string> read_script_result(const runtime::CapturedOutput& run,
                                                        const std::string& adapter_file) {
    const std::string out = text::utf8_lossy(run.out);
    // A failed script is asked for its own reason first: {"error":"no memory"} on stdout gives
    // "Training failed: no memory". When stdout is no JSON object with a text under "error", the
    // message falls back to the exit code and stderr.
    if (!run.status.success()) {
        if (auto parsed = json::parse(out); parsed && parsed->is_object()) {
            if (const json::Value* error = parsed->find("error"); error && error->is_string())
                return Err(fmt::format("Training failed: {}", error->as_string()));
        }
        return Err(fmt::format("Training script exited with code {}: {}",
                               exit_code_debug(run.status.code), text::utf8_lossy(run.err)));
    }
    auto parsed = json::parse(text::trim(out));
    if (!parsed)
        return Err(fmt::format("Failed to parse training result: {}\nstdout: {}",
                               parsed.error().text(), out));
    // From here on a missing member or one of the wrong type is no error and leaves the default.
    // {"loss":1.5,"steps":-3} gives loss 1.5, steps 0 and device "unknown", since steps must be an
    // unsigned integer.
    TrainingOutcome outcome;
    outcome.device = "unknown";
    if (const json::Value* loss = parsed->find("loss"); loss && loss->is_number())
        outcome.loss = static_cast<float>(loss->number());
    if (const json::Value* steps = parsed->find("steps");
        steps && steps->kind() == json::Kind::unsigned_integer)
        outcome.steps = steps->as_u64();
    if (const json::Value* device = parsed->find("device"); device && device->is_string())
        outcome.device = device->as_string();
    LOG_INFO(kTarget, "PyTorch training complete", log::kv("loss", outcome.loss),
             log::kv("steps", outcome.steps), log::kv("device", outcome.device));
    // The bytes must be in memory before this returns, because train_layer_job removes the folder
    // next. A script that reports success but leaves no readable adapter still fails the job.
    auto adapter = platform::read_file(fs::path(adapter_file));
    if (!adapter)
        return Err(fmt::format("Failed to read adapter: {}", platform::display(adapter.error())));
    outcome.adapter = std::move(*adapter);
    return outcome;
}

// Runs the steps inside a folder that the caller made and will remove, so every early return here
// can leave files behind. The data file comes first, then the tokenizer, then the script that is
// given both places.
boost::asio::awaitable<Result<TrainingOutcome, std::string>> train_in(
    const std::string& base_address, const std::string& model_folder, const LayerAssignment& job,
    const std::vector<TrainingExample>& examples, const TrainingWorkerSettings& settings,
    const JobFiles& files) {
    std::string data = training_data_text(examples);
    // The lambda owns its path and text, so the write does not reach into this coroutine's frame.
    auto write_data = [path = files.data_file, data = std::move(data)] {
        return platform::write_file(fs::path(path), data, platform::Access::OwnerOnly);
    };
    if (auto written = co_await runtime::run_blocking(write_data); !written)
        co_return Err(platform::display(written.error()));

    // Looked up on disk for each job. A tokenizer that was too short or could not be stored is
    // therefore asked for again by the next job, while this one goes on to the script without it.
    if (!path_exists(model_folder + "/tokenizer.json")) {
        if (auto fetched = co_await fetch_tokenizer(base_address, model_folder, settings); !fetched)
            co_return Err(std::move(fetched.error()));
    }

    auto script = find_training_script(settings.places);
    if (!script)
        co_return Err(std::move(script.error()));
    // Unlike the script lookup, this one has no failure to check; an interpreter that cannot be
    // started shows up as a failed run below.
    const std::string python = find_training_python(settings.places);

    runtime::ProcessOptions options;
    options.program = python;
    options.args =
        training_arguments(*script, model_folder, job, files.data_file, files.adapter_file);
    if (!settings.places.working_dir.empty())
        options.cwd = settings.places.working_dir;
    // The child is killed and reaped when the limit passes or when this task
    // is dropped at shutdown.
    auto run = co_await runtime::run_captured(std::move(options), settings.script_limit);
    // Only a run that did not end on its own lands here; a non-zero exit code is judged later by
    // read_script_result. The limit is printed in whole seconds, rounded down: 90000 ms gives 90
    // and 1500 ms gives 1.
    if (!run) {
        if (run.error().kind == runtime::RunFailure::Kind::timed_out)
            co_return Err(fmt::format(
                "Training timed out after {} seconds",
                std::chrono::duration_cast<std::chrono::seconds>(settings.script_limit).count()));
        co_return Err(
            fmt::format("Failed to run training script: {}. Is python3 + torch installed?",
                        platform::display(run.error().error)));
    }
    // Stderr is logged whether the script succeeded or not, and before the captured run is moved
    // away below. The lines are views into this string, so it has to outlive the loop.
    const std::string err = text::utf8_lossy(run->err);
    for (std::string_view line : text::split_lines(err))
        LOG_INFO(kTarget, line);
    // Parsing the result and reading the adapter file are done together in the blocking call,
    // which takes over the captured output.
    auto read = [captured = std::move(*run), adapter = files.adapter_file] {
        return read_script_result(captured, adapter);
    };
    co_return co_await runtime::run_blocking(read);
}

// Packs and uploads the adapter; the error is the failure text.
boost::asio::awaitable<Status<std::string>> submit_adapter(
    const std::shared_ptr<net::HttpClient>& http, const std::string& base_address,
    const LayerAssignment& job, const TrainingOutcome& outcome,
    const TrainingWorkerSettings& settings) {
    // Copies the adapter, since the outcome belongs to the caller and its raw size is logged after
    // the packing.
    auto pack = [adapter = outcome.adapter] { return pack_adapter(adapter); };
    auto packed = co_await runtime::run_blocking(pack);
    if (!packed)
        co_return Err(std::move(packed.error()));
    LOG_INFO(kTarget, "Uploading adapter (compressed)", log::kv("raw_size", outcome.adapter.size()),
             log::kv("compressed_size", packed->compressed_size),
             log::kv("b64_size", packed->base64.size()));
    ExchangeRequest request{
        "POST", base_address + std::string(kAdapterSubmitRoute),
        adapter_submit_body(packed->base64, job.assignment_id, outcome.loss, outcome.steps),
        settings.request_limit};
    auto answer = co_await http_exchange(http, std::move(request));
    // Three cases hide in a failed exchange. Without an answer, the transport's text is the error.
    // With a bad status but no whole body, the message ends after "Submit failed: " because there
    // is no text to add. With a success status the upload counts as done, though the answer's body
    // was lost.
    if (!answer) {
        if (!answer.error().answered)
            co_return Err(std::move(answer.error().text));
        if (!is_success(answer.error().status))
            co_return Err(std::string("Submit failed: "));
        co_return Ok{};
    }
    if (!is_success(answer->status))
        co_return Err(fmt::format("Submit failed: {}", text::utf8_lossy(answer->body)));
    co_return Ok{};
}

// One cycle: claim, download, train, submit. Every failure ends it with at
// most one error line.
boost::asio::awaitable<void> work_one_job(const std::shared_ptr<net::HttpClient>& http,
                                          const std::string& base_address,
                                          const NodeIdentity& node_id,
                                          const std::string& model_folder,
                                          const TrainingWorkerSettings& settings) {
    // The node id is read afresh for each claim. The later requests of the cycle name only the
    // shard or the assignment, so an id replaced during a job does not affect them.
    ExchangeRequest claim{"POST", base_address + std::string(kClaimRoute),
                          claim_body(node_id.get()), settings.request_limit};
    auto claimed = co_await http_exchange(http, std::move(claim));
    // This return and the two below log nothing: an unreachable coordinator, an unreadable answer
    // and an answer without a job all just end the cycle until the next wait is over.
    if (!claimed || !is_success(claimed->status))
        co_return;
    auto answer = json::parse(claimed->body);
    if (!answer)
        co_return;
    const std::optional<LayerAssignment> job = read_claim_answer(*answer);
    if (!job)
        co_return;
    LOG_INFO(kTarget, "Claimed layer assignment", log::kv("assignment_id", job->assignment_id),
             log::kv("layers", fmt::format("{}-{}", job->layer_start, job->layer_end)),
             log::kv("data_size", job->data_shard_size));

    ExchangeRequest download{
        "GET", base_address + shard_route(job->data_shard_start, job->data_shard_size), "",
        settings.request_limit};
    auto shard = co_await http_exchange(http, std::move(download));
    if (!shard) {
        LOG_ERROR(kTarget, fmt::format("Failed to download data shard: {}", shard.error().text));
        co_return;
    }
    const std::vector<TrainingExample> examples = parse_shard_text(net::http_body_text(*shard));
    LOG_INFO(kTarget, "Downloaded training data", log::kv("examples", examples.size()));

    auto trained = co_await train_layer_job(base_address, model_folder, *job, examples, settings);
    if (!trained) {
        LOG_ERROR(kTarget, fmt::format("Training failed: {}", trained.error()));
        co_return;
    }
    LOG_INFO(kTarget, "Layer training complete", log::kv("loss", trained->loss),
             log::kv("steps", trained->steps), log::kv("adapter_size", trained->adapter.size()));

    // The job's folder is already gone and the adapter exists only in memory, so a failed upload
    // loses the trained result; it is not sent again.
    if (auto sent = co_await submit_adapter(http, base_address, *job, *trained, settings); !sent)
        LOG_ERROR(kTarget, fmt::format("Failed to submit adapter: {}", sent.error()));
    else
        LOG_INFO(kTarget, "Adapter submitted successfully",
                 log::kv("assignment_id", job->assignment_id));
}

}  // namespace

// The script comes first because the interpreter takes it as its first argument. Flags and values
// are separate elements, so layers 4 to 7 give "--layer-start", "4", "--layer-end", "7". The rank,
// epoch and length values are fixed here and do not depend on the job.
std::vector<std::string> training_arguments(const std::string& script,
                                            const std::string& model_folder,
                                            const LayerAssignment& job,
                                            const std::string& data_file,
                                            const std::string& adapter_file) {
    return {script,
            "--model-dir",
            model_folder,
            "--layer-start",
            std::to_string(job.layer_start),
            "--layer-end",
            std::to_string(job.layer_end),
            "--data-file",
            data_file,
            "--output",
            adapter_file,
            "--lora-rank",
            "16",
            "--epochs",
            "1",
            "--max-seq-len",
            "256"};
}

// Brackets train_in with the making and removing of the job's folder. If the folder cannot be
// made, nothing has been started and the error goes straight back.
boost::asio::awaitable<Result<TrainingOutcome, std::string>> train_layer_job(
    const std::string& base_address, const std::string& model_folder, const LayerAssignment& job,
    const std::vector<TrainingExample>& examples, const TrainingWorkerSettings& settings) {
    LOG_INFO(kTarget, "Starting real LoRA training (PyTorch)",
             log::kv("layer_start", job.layer_start), log::kv("layer_end", job.layer_end),
             log::kv("examples", examples.size()));
    auto files = make_job_files(settings.temp_root, job);
    if (!files)
        co_return Err(std::move(files.error()));
    // The result is kept instead of returned at once, so that the removal below runs after a
    // failed training as well as after a good one.
    auto outcome = co_await train_in(base_address, model_folder, job, examples, settings, *files);
    auto remove = [dir = files->dir] { remove_job_files(dir); };
    co_await runtime::run_blocking(remove);
    co_return outcome;
}

boost::asio::awaitable<void> layer_training_worker(const std::string& coordinator_address,
                                                   std::shared_ptr<NodeIdentity> node_id,
                                                   const std::string& model_folder,
                                                   runtime::CancellationToken shutdown,
                                                   const TrainingWorkerSettings& settings) {
    // One client serves the claims, shard downloads and submits of the worker's whole life; only
    // the tokenizer fetch makes its own.
    auto http = std::make_shared<net::HttpClient>(net::HttpClientSettings{});
    const std::string base = strip_trailing_slashes(coordinator_address);
    // Checked once, before the loop: weights that appear in the folder later are not noticed until
    // the worker is started again.
    if (!path_exists(model_folder + "/model.safetensors.index.json")) {
        LOG_INFO(kTarget,
                 fmt::format("No model weights found at {} — this node will do synthesis only, "
                             "not training",
                             model_folder));
        co_return;
    }
    LOG_INFO(kTarget, "Layer training worker started (model weights found)");
    while (true) {
        // Waiting before the claim, not after it, means that the first claim also comes one full
        // wait after the start and that a cycle which fails at once cannot turn into a busy loop.
        // A false result means that the wait was cut short by the shutdown.
        if (!co_await runtime::sleep_for(settings.claim_wait, shutdown)) {
            LOG_INFO(kTarget, "Layer worker shutting down");
            co_return;
        }
        // The cycle is not given the token, so a cancellation during a job is seen only at the
        // next wait, unless the whole task is dropped first.
        co_await work_one_job(http, base, *node_id, model_folder, settings);
    }
}

// The worker loop takes several inputs by reference and keeps using them across suspensions.
// Taking them by value here puts them in this coroutine's frame.
boost::asio::awaitable<void> layer_worker_task(std::string coordinator_address,
                                               std::shared_ptr<NodeIdentity> node_id,
                                               std::string model_folder,
                                               runtime::CancellationToken shutdown,
                                               TrainingWorkerSettings settings) {
    // Must be awaited here: handing the inner awaitable back to the caller would end this frame
    // and leave the loop with dangling references.
    co_await layer_training_worker(coordinator_address, std::move(node_id), model_folder,
                                   std::move(shutdown), settings);
}

}  // namespace velnor::node::coordinator
