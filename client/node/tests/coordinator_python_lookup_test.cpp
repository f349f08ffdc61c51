// The interpreter and script lookups against folder trees made for each case.
#include <filesystem>

#include <gtest/gtest.h>

#include "child_process.hpp"
#include "coordinator/python_lookup.hpp"
#include "coordinator_test_support.hpp"

namespace velnor::node::coordinator {
namespace {

namespace fs = std::filesystem;
using testing::write_text;

// A test adds files to one tree in steps. Nothing is removed between the steps, so each
// expectation sees the files of all earlier make calls as well.
struct Tree {
    velnor::testing::TempDir tmp;
    fs::path root() const { return tmp.path; }
    // Makes files (or, for names ending in "/", folders) below the root.
    void make(std::initializer_list<std::string> paths) const {
        // The slash at the end is what tells a folder from a file. write_text creates missing
        // parents, so "venv2/bin/python3" needs no entries for its folders.
        for (const std::string& p : paths) {
            if (p.ends_with('/'))
                fs::create_directories(root() / p);
            else
                write_text(root() / p, "#!/bin/sh\n");
        }
    }
};

// Candidates appear from the least preferred to the most preferred. Each new one has to win over
// all those already there, which adding them the other way round would not show.
TEST(PythonLookup, TrainingInterpreterCandidatesInOrder) {
    Tree t;
    t.make({"repo/sub/", "venv2/bin/python3", "plainvenv/"});
    ScriptPlaces p;
    p.working_dir = t.root() / "repo" / "sub";
    EXPECT_EQ(find_training_python(p), "python3");
    // The folder exists but holds no bin/python3, so a set virtual_env alone does not change the
    // fallback.
    p.virtual_env = (t.root() / "plainvenv").string();
    EXPECT_EQ(find_training_python(p), "python3");
    p.virtual_env = (t.root() / "venv2").string();
    EXPECT_EQ(find_training_python(p), (t.root() / "venv2").string() + "/bin/python3");
    // The doubled slash is expected: the value is joined as text, where fs::path would have put in
    // no second separator.
    p.virtual_env = (t.root() / "venv2").string() + "/";
    EXPECT_EQ(find_training_python(p), (t.root() / "venv2").string() + "//bin/python3");

    t.make({"repo/sub/python3/"});  // a folder counts as present
    // The text equals the fallback's, but virtual_env still points at a usable interpreter, so
    // this answer can only come from the entry in the working folder.
    EXPECT_EQ(find_training_python(p), "python3");
    t.make({"repo/.venv/bin/python3"});
    // Answers found from the working folder stay relative to it: from repo/sub, "../.venv" is
    // repo/.venv.
    EXPECT_EQ(find_training_python(p), "../.venv/bin/python3");
    t.make({"repo/sub/.venv/bin/python3"});
    EXPECT_EQ(find_training_python(p), ".venv/bin/python3");
}

TEST(PythonLookup, TrainingScriptCandidatesInOrder) {
    Tree t;
    t.make({"a/b/c/", "bin/velnor-node"});
    ScriptPlaces p;
    p.working_dir = t.root() / "a" / "b" / "c";
    // Unlike the interpreter, the training script has no fallback name: with no candidate the
    // caller gets an error.
    auto missing = find_training_script(p);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Training script not found. Expected: training/train_layer_lora.py");

    // The script beside the program comes back as a full path, since the program's folder has no
    // fixed relation to the working folder. It ranks below the three relative places tried next.
    p.program_path = t.root() / "bin" / "velnor-node";
    t.make({"bin/training/train_layer_lora.py"});
    EXPECT_EQ(find_training_script(p).value(),
              (t.root() / "bin" / "training" / "train_layer_lora.py").string());
    t.make({"a/training/train_layer_lora.py"});
    EXPECT_EQ(find_training_script(p).value(), "../../training/train_layer_lora.py");
    t.make({"a/b/training/train_layer_lora.py"});
    EXPECT_EQ(find_training_script(p).value(), "../training/train_layer_lora.py");
    t.make({"a/b/c/training/train_layer_lora.py"});
    EXPECT_EQ(find_training_script(p).value(), "training/train_layer_lora.py");
}

TEST(PythonLookup, WorkerInterpreterAndScript) {
    Tree t;
    t.make({"w/", "pathbin/python3"});
    // write_text sets no execute bit, so it is added here for a search that wants a runnable file.
    fs::permissions(t.root() / "pathbin" / "python3", fs::perms::owner_all);
    ScriptPlaces p;
    p.working_dir = t.root() / "w";
    p.path_var = (t.root() / "nowhere").string();
    EXPECT_EQ(find_worker_python(p), "python3");
    // The missing first folder is passed over and the search goes on after the colon.
    p.path_var = (t.root() / "nowhere").string() + ":" + (t.root() / "pathbin").string();
    EXPECT_EQ(find_worker_python(p), (t.root() / "pathbin" / "python3").string());
    t.make({"w/.venv/bin/python3"});
    EXPECT_EQ(find_worker_python(p), ".venv/bin/python3");

    // With no file anywhere the name comes back unchanged. The last expectation has the same text
    // but means a real hit, which wins over the "../" one.
    EXPECT_EQ(find_worker_script(p, "inference/node_forward.py"), "inference/node_forward.py");
    t.make({"inference/node_forward.py"});
    EXPECT_EQ(find_worker_script(p, "inference/node_forward.py"), "../inference/node_forward.py");
    t.make({"w/inference/node_forward.py"});
    EXPECT_EQ(find_worker_script(p, "inference/node_forward.py"), "inference/node_forward.py");
}

}  // namespace
}  // namespace velnor::node::coordinator
