// Shared by the tests of the shard index fetch, the fetch after serving and
// the prefetch: a model mirror on the loopback file server that serves small
// GGUF model files under "/models/" with their shard indexes, signed with a
// release key made for the test, and a model store on a stand-in volume.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gguf_writer.hpp"
#include "models_test_support.hpp"
#include "pool/models/store.hpp"
#include "pool/seed/shard_index.hpp"
#include "pool/session/session_context.hpp"
#include "protocol/catalog.hpp"
#include "protocol/crypto.hpp"
#include "protocol/manifest.hpp"

namespace velnor::node::pool::testing {

namespace fs = std::filesystem;
using models::testing::FakeVolume;
using models::testing::FileServer;
using models::testing::LogCapture;
using models::testing::random_bytes;
using models::testing::read_bytes;
using models::testing::write_bytes;

// A GGUF file of `layers` blocks of two tensors each, with the token
// embedding before them and the output tensors after them, every tensor
// `tensor_bytes` of data distinct from all the others.
inline std::string gguf_model(unsigned layers, unsigned seed, std::size_t tensor_bytes = 4096) {
    seed::testing::GgufWriter w;
    unsigned n = 0;
    auto add = [&](const std::string& name) {
        w.tensor(name, seed::testing::kF32, {tensor_bytes / 4},
                 random_bytes(tensor_bytes, seed * 1000 + n++));
    };
    add("token_embd.weight");
    for (unsigned layer = 0; layer < layers; ++layer) {
        add("blk." + std::to_string(layer) + ".attn_q.weight");
        add("blk." + std::to_string(layer) + ".ffn_up.weight");
    }
    add("output_norm.weight");
    add("output.weight");
    return w.bytes();
}

struct MirrorTest : ::testing::Test {
    velnor::testing::TempDir tmp;
    fs::path served = tmp.path / "served";
    fs::path models_dir = tmp.path / "models";
    FakeVolume volume{tmp.path, 1'000'000'000'000, 500'000'000'000};
    LogCapture logs;
    std::unique_ptr<FileServer> server;
    crypto::Ed25519Seed release_secret{};
    std::string release_key;
    std::shared_ptr<models::ModelStore> store;

    void SetUp() override {
        fs::create_directories(served / "models");
        server = std::make_unique<FileServer>(served);
        for (std::size_t i = 0; i < release_secret.size(); ++i)
            release_secret[i] = static_cast<std::uint8_t>(i * 5 + 3);
        release_key = protocol::release_public_key_hex(release_secret);
        models::StoreOptions options;
        options.home = tmp.path / "home";
        options.timing =
            models::DownloadTiming{std::chrono::milliseconds(5000), std::chrono::milliseconds(5000),
                                   std::chrono::milliseconds(1), std::chrono::milliseconds(10)};
        options.limits = volume.limits();
        auto opened = models::open_model_store(models_dir, {}, options);
        ASSERT_TRUE(opened);
        store = *opened;
    }

    seed::ShardIndexSource source() const {
        return seed::ShardIndexSource{server->url("/models/"), release_key};
    }

    // The mirror path of a served file: "/models/<name>".
    static std::string mirror_path(const std::string& name) { return "/models/" + name; }

    // Serves `bytes` as `name` on the mirror, with its shard index and the
    // index's signature; the catalog record names the mirror alone.
    protocol::ModelFile publish(const std::string& name, const std::string& bytes) {
        const fs::path path = served / "models" / name;
        write_bytes(path, bytes);
        auto index = seed::build_shard_index(path, name);
        EXPECT_TRUE(index);
        const std::string json = seed::write_shard_index(*index);
        write_bytes(fs::path(path.string() + ".shards.json"), json);
        write_bytes(fs::path(path.string() + ".shards.json.sig"),
                    seed::sign_shard_index(release_secret, json));
        protocol::ModelFile file;
        file.name = name;
        file.bytes = bytes.size();
        file.sha256 = crypto::sha256_hex(bytes);
        file.urls = {server->url(mirror_path(name))};
        return file;
    }

    // Replaces the index document of a served file, signed or with the
    // given signature text.
    void put_index(const std::string& name, const std::string& json) {
        put_index(name, json, seed::sign_shard_index(release_secret, json));
    }
    void put_index(const std::string& name, const std::string& json, const std::string& signature) {
        write_bytes(served / "models" / (name + ".shards.json"), json);
        write_bytes(served / "models" / (name + ".shards.json.sig"), signature);
    }
    std::string index_json(const std::string& name) const {
        return read_bytes(served / "models" / (name + ".shards.json"));
    }

    static protocol::ModelSpec model_of(const std::string& id,
                                        std::vector<protocol::ModelFile> files) {
        protocol::ModelSpec model;
        model.id = id;
        model.name = id;
        model.files = std::move(files);
        return model;
    }

    // A model of one GGUF file served on the mirror.
    protocol::ModelSpec served_model(const std::string& id, unsigned layers, unsigned seed) {
        return model_of(id, {publish(id + ".gguf", gguf_model(layers, seed))});
    }

    // Requests for the shard index documents and the file itself.
    std::size_t index_requests(const std::string& name) const {
        return server->count(mirror_path(name) + ".shards.json") +
               server->count(mirror_path(name) + ".shards.json.sig");
    }
    std::size_t file_requests(const std::string& name) const {
        return server->count(mirror_path(name));
    }
};

}  // namespace velnor::node::pool::testing
