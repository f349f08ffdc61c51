// The layer training worker in-process against a test coordinator, with a
// stand-in training script (Python, standard library only) whose behaviour
// a file in its working folder chooses.
#include <signal.h>

#include <cerrno>
#include <filesystem>
#include <functional>

#include <zlib.h>

#include <gtest/gtest.h>
#include <boost/asio/this_coro.hpp>

#include "child_process.hpp"
#include "coordinator/training_worker.hpp"
#include "coordinator_test_support.hpp"
#include "protocol/crypto.hpp"
#include "protocol/json_read.hpp"
#include "runtime/blocking.hpp"

namespace velnor::node::coordinator {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace testing;

// Records its command line, the data file and its pid, then acts as the
// file "mode" in its working folder says.
constexpr const char* kStandinScript = R"PY(import json, os, shutil, sys, time
args = sys.argv
opts = dict(zip(args[1::2], args[2::2]))
with open("record.json", "w") as f:
    json.dump({"argv": args, "cwd": os.getcwd()}, f)
shutil.copyfile(opts["--data-file"], "data_seen.jsonl")
with open("pid.tmp", "w") as f:
    f.write(str(os.getpid()))
os.rename("pid.tmp", "pid")
mode = open("mode").read().strip()
sys.stderr.write("loading layers\r\n\nstep 1 done\n")
if mode == "ok":
    with open(opts["--output"], "wb") as f:
        f.write(bytes(range(256)) * 40)
    print(json.dumps({"loss": 0.1, "steps": 12, "device": "cpu"}))
elif mode == "error":
    print(json.dumps({"error": "CUDA out of memory"}))
    sys.exit(1)
elif mode == "exit2":
    sys.stderr.write("boom")
    sys.exit(2)
elif mode == "noisy":
    print("progress 50%")
    print(json.dumps({"loss": 1}))
elif mode == "sleep":
    time.sleep(600)
)PY";

// Everything one worker run needs, set up so that a job succeeds; a test then changes a file, a
// setting or a route before it calls run(). The temporary folder is declared first and so
// destroyed last, after the server.
struct TrainingFixture {
    velnor::testing::TempDir tmp;
    TestHttpServer coord;
    TrainingWorkerSettings settings;
    fs::path work() const { return tmp.path / "work"; }
    fs::path model() const { return tmp.path / "model"; }
    fs::path temp_root() const { return tmp.path / "t"; }

    explicit TrainingFixture(const std::string& mode) {
        write_text(work() / "training" / "train_layer_lora.py", kStandinScript);
        write_text(work() / "mode", mode);
        // The presence of this index is what lets the worker start; "{}" is enough content.
        // Without it the worker ends before it claims anything.
        write_text(model() / "model.safetensors.index.json", "{}");
        // The system's interpreter as the working folder's virtual
        // environment: found first, and it starts faster than a shim.
        if (fs::exists("/usr/bin/python3")) {
            fs::create_directories(work() / ".venv" / "bin");
            fs::create_symlink("/usr/bin/python3", work() / ".venv" / "bin" / "python3");
        }
        // The folder must exist from the start, because the tests call fs::is_empty on it and that
        // throws for a missing path.
        fs::create_directories(temp_root());
        settings.claim_wait = std::chrono::milliseconds(10);
        // Ample for a script that ends by itself. The "sleep" mode lasts 600 seconds, so the
        // timeout test lowers this limit.
        settings.script_limit = std::chrono::seconds(60);
        settings.temp_root = temp_root();
        // The script opens "mode" and writes "record.json" and "pid" by relative path, so it has
        // to run in this folder for the tests to find them.
        settings.places.working_dir = work();
        // Only the first claim gets a job: layers 4 to 7 and the shard at 1200 of size 3. Later
        // claims are told there is no work, so a run has one job at most. The count is atomic and
        // shared because each connection has its own thread and copies of the handler must count
        // together.
        coord.on("/api/v1/layer-training/claim",
                 TestHttpServer::Handler([n = std::make_shared<std::atomic<int>>(0)](const Seen&) {
                     return ++*n == 1 ? Reply{200, R"({"assignment":["a1",4,7,1200,3]})"}
                                      : Reply{200, R"({"error":"no work"})"};
                 }));
        // Four lines, of which the blank one and "garbage" are dropped. The job therefore has a
        // data size of 3 but 2 examples.
        Reply shard{200,
                    "{\"instruction\":\"caf\xe9\",\"response\":\"r1\",\"x\":1}\r\n"
                    "\r\n"
                    "garbage\r\n"
                    "[\"two\\nlines\",\"r2\"]"};
        // The charset decides how the shard is decoded: the single byte e9 is an accented letter
        // in Latin-1 but not valid UTF-8 here.
        shard.headers.push_back({"Content-Type", "text/plain; charset=iso-8859-1"});
        coord.on("/api/v1/layer-training/shard/1200/3", shard);
        // One byte more than the 1000 that the worker drops, so this is the smallest tokenizer
        // known here to be kept.
        coord.on("/api/v1/layer-training/tokenizer", Reply{200, std::string(1001, 't')});
        coord.on("/api/v1/layer-training/submit", Reply{200, "{}"});
    }

    // Runs the worker until `script` returns, then stops it.
    void run(const std::function<void()>& script) {
        // The lambda captures nothing and takes its values as parameters, because a coroutine
        // keeps its parameters in its own frame while captures stay in the lambda object. The
        // settings are copied here, so changes made before run() count.
        run_async([](std::string base, std::string model, TrainingWorkerSettings settings,
                     std::function<void()> script) -> asio::awaitable<void> {
            runtime::CancellationToken shutdown;
            auto ex = co_await asio::this_coro::executor;
            // The cancel comes after the script, so the worker stays alive while the script waits
            // for its log line. A failed EXPECT does not leave the function, and the waits have a
            // limit, so the cancel is still reached and the run ends.
            auto job = [script, shutdown] {
                script();
                shutdown.cancel();
            };
            auto driver = [](decltype(job) job) -> asio::awaitable<void> {
                // The script blocks on a condition variable; on the blocking threads it does not
                // hold up the threads that drive the worker's coroutines.
                co_await runtime::run_blocking(job);
            };
            // This must be started before the worker is awaited: the worker normally returns only
            // on shutdown, and the driver is what asks for it.
            runtime::spawn(ex, driver(job));
            auto id = std::make_shared<NodeIdentity>("n1");
            std::string address = base + "//";  // trailing slashes are dropped
            co_await layer_worker_task(std::move(address), std::move(id), std::move(model),
                                       shutdown, std::move(settings));
        }(coord.base(), model().string(), settings, script));
    }

    // Empty text gives 0, which callers must refuse before signalling, since kill() takes pid 0 as
    // the caller's own process group. The script renames a finished file to "pid", so a
    // half-written number is never read.
    int script_pid() const {
        const std::string pid = read_text(work() / "pid");
        return pid.empty() ? 0 : std::stoi(pid);
    }
};

// Here a bad stream is reported on the spot and the bytes inflated so far are returned, so the
// comparison in the caller still runs.
std::string gunzip(const std::string& gz) {
    z_stream z{};
    EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
    z.avail_in = static_cast<uInt>(gz.size());
    std::string out;
    char buffer[4096];
    int rc;
    do {
        z.next_out = reinterpret_cast<Bytef*>(buffer);
        z.avail_out = sizeof buffer;
        rc = inflate(&z, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - z.avail_out);
    } while (rc == Z_OK);
    EXPECT_EQ(rc, Z_STREAM_END);
    inflateEnd(&z);
    return out;
}

bool process_gone(int pid) {
    // Signal 0 delivers nothing and only asks whether the process exists. ESRCH alone counts as
    // gone: another error, such as missing permission, means it is still there, and so does
    // success for a child that has ended but was not yet waited for.
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

TEST(TrainingWorker, RunsAJobFromClaimToSubmit) {
    LogCapture logs;
    TrainingFixture f("ok");
    // The submit message marks the end of the job. run() returns after the runtime has shut down,
    // so the requests, files and log lines checked below no longer change.
    f.run([&] { EXPECT_TRUE(logs.wait_for("Adapter submitted successfully assignment_id=a1")); });

    // Only the first claim is compared, because the worker may ask again before the shutdown
    // reaches it.
    EXPECT_EQ(
        f.coord.seen("/api/v1/layer-training/claim").at(0),
        (Seen{"POST", "/api/v1/layer-training/claim", "application/json", R"({"node_id":"n1"})"}));
    // The data file as the script saw it: the Latin-1 shard decoded, extra
    // members dropped, the array line written as an object.
    EXPECT_EQ(read_text(f.work() / "data_seen.jsonl"),
              "{\"instruction\":\"caf\xc3\xa9\",\"response\":\"r1\"}\n"
              "{\"instruction\":\"two\\nlines\",\"response\":\"r2\"}\n");
    auto record = json::parse(read_text(f.work() / "record.json"));
    ASSERT_TRUE(record);
    const json::Array& argv = record->find("argv")->as_array();
    // The script's path and eight pairs of option and value. Stopping on another size keeps the
    // fixed indexes below valid.
    ASSERT_EQ(argv.size(), 17u);
    // The job's folder is not known beforehand, so both paths are taken from the command line,
    // each from the place after its option. The loop below compares them with themselves; their
    // names and parent folders are checked after it.
    const std::string data_file = argv[8].as_string();
    const std::string adapter_file = argv[10].as_string();
    std::vector<std::string> expected = {"training/train_layer_lora.py",
                                         "--model-dir",
                                         f.model().string(),
                                         "--layer-start",
                                         "4",
                                         "--layer-end",
                                         "7",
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
    for (std::size_t i = 0; i < argv.size(); ++i)
        EXPECT_EQ(argv[i].as_string(), expected[i]) << i;
    EXPECT_EQ(fs::path(data_file).filename(), "velnor_shard_4_7.jsonl");
    EXPECT_EQ(fs::path(adapter_file).filename(), "velnor_adapter_4_7.safetensors");
    // The job's private folder sat in the temporary folder and is gone.
    EXPECT_EQ(fs::path(data_file).parent_path().parent_path(), f.temp_root());
    EXPECT_TRUE(fs::is_empty(f.temp_root()));
    // The tokenizer is stored beside the model's weights with the size the server sent.
    EXPECT_EQ(fs::file_size(f.model() / "tokenizer.json"), 1001u);

    const auto submits = f.coord.seen("/api/v1/layer-training/submit");
    ASSERT_EQ(submits.size(), 1u);
    auto body = json::parse(submits[0].body);
    ASSERT_TRUE(body);
    const json::Object& members = body->as_object();
    ASSERT_EQ(members.size(), 5u);
    const char* order[] = {"adapter_base64", "assignment_id", "compressed", "loss", "steps"};
    // The members are reached by position, so this checks the order in which they were sent as
    // well as their names.
    for (std::size_t i = 0; i < 5; ++i)
        EXPECT_EQ(members[i].key, order[i]);
    // The raw text is searched because parsing would lose the spelling of the number. The script's
    // 0.1 passes through a float and is sent as 0.10000000149011612, though the log lines below
    // show 0.1. The pattern starts at the quote that closes the adapter and ends at the closing
    // brace.
    EXPECT_NE(
        submits[0].body.find(
            R"(","assignment_id":"a1","compressed":true,"loss":0.10000000149011612,"steps":12})"),
        std::string::npos);
    auto gz = crypto::base64_decode(body->find("adapter_base64")->as_string());
    ASSERT_TRUE(gz);
    // Ten bytes are the fixed gzip header, of which bytes 8 and 9 are read below: 4 for the
    // fastest compression and 255 for an unknown system.
    ASSERT_GE(gz->size(), 10u);
    EXPECT_EQ(static_cast<unsigned char>((*gz)[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>((*gz)[1]), 0x8b);
    EXPECT_EQ(static_cast<unsigned char>((*gz)[8]), 4);
    EXPECT_EQ(static_cast<unsigned char>((*gz)[9]), 255);
    std::string adapter;
    // The same bytes the script writes in "ok" mode: 0 to 255, forty times over, 10240 in all,
    // which is also the adapter_size and raw_size in the log.
    for (int i = 0; i < 40; ++i)
        for (int b = 0; b < 256; ++b)
            adapter.push_back(static_cast<char>(b));
    EXPECT_EQ(gunzip(*gz), adapter);

    const std::string target = "INFO velnor_node::layer_worker: ";
    // Each text must be in exactly one captured line, so a step that is repeated fails as much as
    // one left out. data_size is the number from the claim, examples the number of usable shard
    // lines, and the two script lines show that its stderr is passed on to the log.
    for (const std::string& line :
         {target + "Layer training worker started (model weights found)",
          target + "Claimed layer assignment assignment_id=a1 layers=4-7 data_size=3",
          target + "Downloaded training data examples=2",
          target + "Starting real LoRA training (PyTorch) layer_start=4 layer_end=7 examples=2",
          target + "Downloading tokenizer from coordinator...",
          target + "Tokenizer downloaded size=1001", target + "loading layers",
          target + "step 1 done", target + "PyTorch training complete loss=0.1 steps=12 device=cpu",
          target + "Layer training complete loss=0.1 steps=12 adapter_size=10240",
          target + "Uploading adapter (compressed) raw_size=10240 compressed_size=" +
              std::to_string(gz->size()),
          target + "Layer worker shutting down"})
        EXPECT_EQ(logs.count(line), 1u) << line;
    // The expected size comes from the body the server received, which ties the logged figure to
    // what was really sent.
    EXPECT_EQ(
        logs.count("b64_size=" + std::to_string(body->find("adapter_base64")->as_string().size())),
        1u);
    // The script's empty stderr line is logged too.
    EXPECT_EQ(logs.count("INFO velnor_node::layer_worker: \n"), 1u);
    EXPECT_EQ(f.coord.seen("/api/v1/layer-training/tokenizer").size(), 1u);
}

TEST(TrainingWorker, FailuresEndTheJobWithOneErrorLine) {
    struct Case {
        std::string mode;
        std::string line;
    };
    // In "error" mode the error in the script's JSON is reported rather than its exit code 1. In
    // "exit2" there is no JSON, so the code and the whole stderr are quoted, carriage return
    // included. In "noisy" the script exits with 0, but all of stdout has to be one JSON value,
    // and the progress line breaks that at the first character.
    const Case cases[] = {
        {"error", "Training failed: Training failed: CUDA out of memory"},
        {"exit2",
         "Training failed: Training script exited with code Some(2): loading layers\r\n\nstep 1 "
         "done\nboom"},
        {"noisy",
         "Training failed: Failed to parse training result: expected value at line 1 "
         "column 1\nstdout: progress 50%\n{\"loss\": 1}\n"},
    };
    for (const Case& c : cases) {
        // A new capture and fixture for each mode, so that the counts start at zero and no folder
        // or claim carries over.
        LogCapture logs;
        TrainingFixture f(c.mode);
        // A tokenizer already there is not fetched again.
        write_text(f.model() / "tokenizer.json", "{}");
        // The wait looks for the common prefix only, so a wrong message fails at once in the full
        // comparison below instead of using up the time limit.
        f.run([&] { EXPECT_TRUE(logs.wait_for("Training failed: ")) << c.mode; });
        const auto failed = logs.with("ERROR velnor_node::layer_worker: Training failed: ");
        ASSERT_EQ(failed.size(), 1u) << c.mode;
        EXPECT_NE(failed[0].find(c.line), std::string::npos) << failed[0];
        EXPECT_TRUE(f.coord.seen("/api/v1/layer-training/submit").empty());
        EXPECT_TRUE(f.coord.seen("/api/v1/layer-training/tokenizer").empty());
        // The job's folder is removed after a failure as well as after a success.
        EXPECT_TRUE(fs::is_empty(f.temp_root())) << c.mode;
    }
}

TEST(TrainingWorker, AScriptPastItsLimitIsKilled) {
    LogCapture logs;
    TrainingFixture f("sleep");
    // Short against the script's 600 seconds, but long enough for the interpreter to start and
    // write its pid, which the checks below need.
    f.settings.script_limit = std::chrono::seconds(2);
    f.run(
        [&] { EXPECT_TRUE(logs.wait_for("Training failed: Training timed out after 2 seconds")); });
    const int pid = f.script_pid();
    ASSERT_GT(pid, 0) << "the script did not start within its limit";
    // run() has returned by now, so the script was not just signalled: it has ended and been
    // waited for.
    EXPECT_TRUE(process_gone(pid));
    EXPECT_TRUE(fs::is_empty(f.temp_root()));
}

TEST(TrainingWorker, MissingPiecesFailOrEndTheWorker) {
    {
        LogCapture logs;
        TrainingFixture f("ok");
        fs::remove(f.work() / "training" / "train_layer_lora.py");
        f.run([&] { EXPECT_TRUE(logs.wait_for("Training failed: ")); });
        EXPECT_EQ(logs.count("Training failed: Training script not found. Expected: "
                             "training/train_layer_lora.py"),
                  1u);
    }
    {
        LogCapture logs;
        TrainingFixture f("ok");
        // This replaces the fixture's answer for the same path. A refused download ends the job,
        // unlike the undersized tokenizer in the next block.
        f.coord.on("/api/v1/layer-training/tokenizer", Reply{404, "{}"});
        f.run([&] { EXPECT_TRUE(logs.wait_for("Training failed: ")); });
        EXPECT_EQ(logs.count("Training failed: Cannot download tokenizer from coordinator"), 1u);
        EXPECT_FALSE(fs::exists(f.model() / "tokenizer.json"));
    }
    {
        // A tokenizer of 1000 bytes is dropped and the job goes on.
        LogCapture logs;
        TrainingFixture f("ok");
        f.coord.on("/api/v1/layer-training/tokenizer", Reply{200, std::string(1000, 't')});
        f.coord.on("/api/v1/layer-training/submit", Reply{422, "bad adapter"});
        // Reaching the submit step shows that training ran without a tokenizer. The failure has
        // its own message, and the text of the 422 answer is carried into it.
        f.run([&] { EXPECT_TRUE(logs.wait_for("Failed to submit adapter: ")); });
        EXPECT_FALSE(fs::exists(f.model() / "tokenizer.json"));
        EXPECT_EQ(logs.count("Tokenizer downloaded"), 0u);
        EXPECT_EQ(logs.count("ERROR velnor_node::layer_worker: Failed to submit adapter: Submit "
                             "failed: bad adapter"),
                  1u);
    }
    {
        // An interpreter that cannot be started.
        LogCapture logs;
        TrainingFixture f("ok");
        // The link has to go first: writing to the path while it is a link would write to the
        // system's interpreter behind it.
        fs::remove(f.work() / ".venv" / "bin" / "python3");
        // The new file has no execute permission, so starting it fails with error 13. The expected
        // message also shows that the worker does not turn to another interpreter when this one
        // cannot be started.
        write_text(f.work() / ".venv" / "bin" / "python3", "not a program");
        f.run([&] { EXPECT_TRUE(logs.wait_for("Training failed: ")); });
        EXPECT_EQ(logs.count("Training failed: Failed to run training script: Permission denied "
                             "(os error 13). Is python3 + torch installed?"),
                  1u);
    }
    {
        LogCapture logs;
        TrainingFixture f("ok");
        fs::remove(f.model() / "model.safetensors.index.json");
        // There is nothing to wait for: without weights the worker ends by itself, and the log is
        // read only after run() has returned.
        f.run([] {});
        EXPECT_EQ(logs.count("No model weights found at " + f.model().string() +
                             " — this node will do synthesis only, not training"),
                  1u);
        // Asked without a path, this covers all requests, so the worker did not even try to claim
        // a job.
        EXPECT_TRUE(f.coord.seen().empty());
    }
}

}  // namespace
}  // namespace velnor::node::coordinator
