/*
 * Checks the calculations that decide which part of a model each device and worker holds: counting
 * layers from tensor names, dividing them by memory, collecting the tensor hashes of a share,
 * testing a worker's memory parts against its budgets, and counting devices per peer. Layers are
 * numbered from 0 and the output takes the next number, so a model of n layers has n + 1
 * positions, 0 to n. The layer lists produced by the split have the same form as those the hash
 * selection takes. Most tests walk a table of inputs and expected results, and no state passes
 * between them.
 */
#include "pool/roles/layer_plan.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "roles_plan_support.hpp"

namespace {

using namespace velnor::node::pool;
using roles::check_worker_parts;
using roles::layer_count;
using roles::peer_device_counts;
using roles::share_tensor_hashes;
using roles::worker_layers;
using roles::testing::Entries;
using roles::testing::indexes;
using velnor::protocol::RpcPeer;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kGiB = 1024 * kMiB;

// Both ends are included, so range(0, 16) has 17 entries, and from above to gives an empty list.
// The end must stay below the largest 32-bit value, or the loop condition would never turn false.
std::vector<std::uint32_t> range(std::uint32_t from, std::uint32_t to) {
    std::vector<std::uint32_t> out;
    for (std::uint32_t i = from; i <= to; ++i)
        out.push_back(i);
    return out;
}

// The count is the highest layer number plus one, so "blk.7" gives 8. The number is the text
// between "blk." and the next dot or the end of the name; leading zeros and one plus sign are
// accepted, while a minus sign, an empty number or one beyond 32 bits makes the name count as no
// layer.
TEST(LayerPlanCount, ByNames) {
    const std::optional<std::uint32_t> none;
    const struct {
        std::vector<Entries> files;
        std::optional<std::uint32_t> want;
    } cases[] = {
        {{{{"blk.7", "1"}}}, 8},
        {{{{"blk.07.attn", "1"}}}, 8},
        {{{{"blk.+3.x", "1"}}}, 4},
        // Only names that are no layer tensors: no count at all.
        {{{{"blk.-1.x", "1"}, {"blk..x", "2"}, {"blk.x.y", "3"}, {"blk.4294967296.x", "4"}}}, none},
        {{{{"token_embd.weight", "1"}, {"output.weight", "2"}, {"BLK.3.x", "3"}}}, none},
        {{}, none},
        {{{}, {}}, none},
        // The highest over every file, wherever it stands.
        {{{{"blk.31.ffn_up.weight", "1"}, {"blk.2.attn_q.weight", "2"}},
          {{"output_norm.weight", "3"}, {"blk.40.x", "4"}}},
         41},
        {{{{"blk.0.x", "1"}}}, 1},
        // The largest layer number wraps in 32 bits.
        {{{{"blk.4294967295.x", "1"}}}, 0},
    };
    for (const auto& c : cases) {
        const auto files = indexes(c.files);
        EXPECT_EQ(layer_count(files), c.want) << testing::PrintToString(c.files);
    }
}

// Position i goes to the first device whose cumulative share of the weights is strictly above i /
// (n + 1). For 1, 1 and 2 GiB with n = 7 the shares end at 1/4, 1/2 and 1, and the positions are i
// / 8: 0 and 1 go to device 0, 2 and 3 to device 1, 4 to 7 to device 2. Position 2 equals 1/4
// exactly and so moves on to device 1. The call returns what falls on the given number of devices,
// counted from the first one.
TEST(LayerPlanWorkerLayers, SplitTable) {
    const struct {
        const char* what;
        std::vector<std::uint64_t> split;
        std::uint32_t n, first, devices;
        std::vector<std::uint32_t> want;
    } cases[] = {
        {"two equal halves, head side", {8 * kGiB, 8 * kGiB}, 32, 0, 1, range(0, 16)},
        {"two equal halves, worker side", {8 * kGiB, 8 * kGiB}, 32, 1, 1, range(17, 32)},
        {"both devices", {8 * kGiB, 8 * kGiB}, 32, 0, 2, range(0, 32)},
        {"single device holds all and the output", {4 * kGiB}, 10, 0, 1, range(0, 10)},
        {"single device, range past it", {4 * kGiB}, 10, 1, 1, {}},
        {"empty split", {}, 10, 0, 1, {}},
        {"no devices", {8 * kGiB, 8 * kGiB}, 32, 0, 0, {}},
        // 512 KiB weighs 1 MiB, so the split is 1 : 16: of 34 positions,
        // those below 1/17 (0 and 1) fall on device 0.
        {"under 1 MiB weighs 1, head", {512 * 1024, 16 * kMiB}, 33, 0, 1, range(0, 1)},
        {"under 1 MiB weighs 1, worker", {512 * 1024, 16 * kMiB}, 33, 1, 1, range(2, 33)},
        {"zero bytes weigh 1 too", {0, 0}, 3, 1, 1, range(2, 3)},
        // A head and a worker with GPU and CPU: devices 1 and 2 are the
        // worker's.
        {"worker with two devices", {1 * kGiB, 1 * kGiB, 2 * kGiB}, 7, 1, 2, range(2, 7)},
        {"middle device of three", {1 * kGiB, 1 * kGiB, 2 * kGiB}, 7, 1, 1, range(2, 3)},
        {"no layers: the output alone", {kGiB, kGiB}, 0, 0, 1, range(0, 0)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(worker_layers(c.split, c.n, c.first, c.devices), c.want) << c.what;
    }
}

// The bounds are compared in single precision, as the engine places layers.
// With weights 100,000,000 : 199,999,999 MiB, c[0] is 1/3 + 1.1e-9: above
// layer 1's position 1/3 in double precision, but both round to the same
// float, which is not strictly greater, so layer 1 goes to device 1.
TEST(LayerPlanWorkerLayers, SinglePrecisionBoundary) {
    // Floats near 1/3 lie about 3e-8 apart, far more than the gap of 1.1e-9, which is why the two
    // values become equal.
    const std::vector<std::uint64_t> split{100'000'000 * kMiB, 199'999'999 * kMiB};
    EXPECT_EQ(worker_layers(split, 2, 0, 1), range(0, 0));
    EXPECT_EQ(worker_layers(split, 2, 1, 1), range(1, 2));
    // Every layer lands on exactly one device, whatever the split.
    const std::vector<std::uint64_t> odd{3 * kMiB, 7 * kMiB, 11 * kMiB, 1};
    // The last device's single byte weighs 1, so the weights are 3 : 7 : 11 : 1 of 22. With n = 1
    // the positions are 0 and 1/2: device 0 takes the first, device 2 the second because 10/22 <
    // 1/2 < 21/22, and devices 1 and 3 get nothing.
    for (std::uint32_t n : {1U, 13U, 80U, 127U}) {
        std::vector<std::uint32_t> all;
        for (std::uint32_t d = 0; d < odd.size(); ++d) {
            const auto part = worker_layers(odd, n, d, 1);
            all.insert(all.end(), part.begin(), part.end());
        }
        // Joined in device order, the parts must give 0 to n exactly, so a gap, a duplicate or a
        // swapped layer fails here.
        EXPECT_EQ(all, range(0, n)) << n;
    }
}

// Hashes come out in the order of the files and their tensors, not in the order of the layer list.
// The token embedding is left out even when every layer is taken.
TEST(LayerPlanShareHashes, TakesTheLayersAndOutput) {
    const auto files = indexes({
        {{"token_embd.weight", "00000000000000a1"},
         {"blk.0.attn_q.weight", "00000000000000b0"},
         {"blk.1.attn_q.weight", "00000000000000b1"},
         {"blk.2.attn_q.weight", "00000000000000b2"}},
        {{"blk.2.ffn_up.weight", "00000000000000c2"},
         {"output_norm.weight", "00000000000000d0"},
         {"output.weight", "00000000000000d1"},
         {"blk.1.ffn_up.weight", "00000000000000b1"}},
    });
    const struct {
        const char* what;
        std::vector<std::uint32_t> layers;
        std::vector<std::uint64_t> want;
    } cases[] = {
        {"output layer included", {2, 3}, {0xb2, 0xc2, 0xd0, 0xd1}},
        {"walk order, duplicates kept", {1}, {0xb1, 0xb1}},
        {"head's layers, no output", {0, 1}, {0xb0, 0xb1, 0xb1}},
        {"none", {}, {}},
        {"all", {0, 1, 2, 3}, {0xb0, 0xb1, 0xb2, 0xc2, 0xd0, 0xd1, 0xb1}},
    };
    for (const auto& c : cases) {
        // The 3 is the layer count and also the output's number: a list holding 3 takes both
        // output_norm.weight and output.weight.
        EXPECT_EQ(share_tensor_hashes(c.layers, 3, files), c.want) << c.what;
    }
}

// A hash text is read as hexadecimal in either case, with at most one plus sign and any number of
// leading zeros. It must fit 64 bits: sixteen f digits do, a 1 followed by sixteen zeros does not.
// A tensor whose hash does not read is dropped without an error.
TEST(LayerPlanShareHashes, NamesAndHashTexts) {
    // With every layer and the output taken, only the names and hash texts
    // decide.
    const struct {
        std::string name;
        std::string hash;
        std::optional<std::uint64_t> want;
    } cases[] = {
        {"blk.5.x", "ff", 0xff},
        {"blk.5.x", "FF", 0xff},
        {"blk.5.x", "+1a", 0x1a},
        {"blk.5.x", "00000000000000000000000000ff", 0xff},
        {"blk.5.x", "ffffffffffffffff", UINT64_MAX},
        {"blk.5.x", "0", 0},
        {"blk.5.x", "10000000000000000", std::nullopt},
        {"blk.5.x", "", std::nullopt},
        {"blk.5.x", "+", std::nullopt},
        {"blk.5.x", "++1", std::nullopt},
        {"blk.5.x", "-1", std::nullopt},
        {"blk.5.x", "0x1f", std::nullopt},
        {"blk.5.x", "1g", std::nullopt},
        {"blk.5.x", " 1", std::nullopt},
        {"output", "2", 2},
        {"output.weight", "3", 3},
        {"output_norm.weight", "4", 4},
        {"token_embd.weight", "5", std::nullopt},
        {"Output.weight", "6", std::nullopt},
        {"out", "7", std::nullopt},
        {"", "8", std::nullopt},
        {"blk", "9", std::nullopt},
        {"blk.x.output", "10", std::nullopt},
        {"blk..x", "11", std::nullopt},
        {"blk.9.x", "12", std::nullopt},  // layer 9 is not in the list
    };
    // The layer count passed below is 6, so layers 0 to 5 are real ones and 6 stands for the
    // output.
    const std::vector<std::uint32_t> layers{0, 1, 2, 3, 4, 5, 6};
    for (const auto& c : cases) {
        const auto files = indexes({{{c.name, c.hash}}});
        const std::vector<std::uint64_t> want =
            c.want ? std::vector<std::uint64_t>{*c.want} : std::vector<std::uint64_t>{};
        EXPECT_EQ(share_tensor_hashes(layers, 6, files), want) << c.name << " " << c.hash;
    }
}

// The GPU part is the share less the RAM part: 100 - 40 = 60, which fails against a budget of 59
// and passes at 60, as equality fits. RAM is compared with the share first, so the unsigned
// subtraction cannot wrap when RAM is larger, as with 101 of 100.
TEST(LayerPlanWorkerParts, OrderAndTexts) {
    const std::optional<std::string> fits;
    const struct {
        std::uint64_t mem_limit, ram, budget, ram_budget;
        std::optional<std::string> want;
    } cases[] = {
        {8 * kGiB, 2 * kGiB, 6 * kGiB, 2 * kGiB, fits},
        {100, 100, 0, 100, fits},  // GPU part 0 fits a zero budget
        {0, 0, 0, 0, fits},
        // The first failing test decides, even when the later ones fail too.
        {100, 101, 0, 0, "RAM part 101 B exceeds share 100 B"},
        {100, 40, 59, 0, "GPU part 60 B exceeds local budget 59 B"},
        {100, 40, 60, 39, "RAM part 40 B exceeds local RAM budget 39 B"},
        {UINT64_MAX, 0, UINT64_MAX - 1, 0,
         "GPU part 18446744073709551615 B exceeds local budget 18446744073709551614 B"},
    };
    for (const auto& c : cases) {
        const auto result = check_worker_parts(c.mem_limit, c.ram, c.budget, c.ram_budget);
        // Success becomes an empty optional, so one comparison covers both the passing cases and
        // the exact error texts.
        const std::optional<std::string> got =
            result ? std::nullopt : std::optional<std::string>(result.error());
        EXPECT_EQ(got, c.want) << c.mem_limit << " " << c.ram;
    }
}

TEST(LayerPlanPeers, DeviceCounts) {
    auto peer = [](std::uint8_t devices) {
        RpcPeer p;
        p.node_id = "n" + std::to_string(devices);
        p.devices = devices;
        return p;
    };
    EXPECT_EQ(peer_device_counts(std::vector<RpcPeer>{}), std::vector<std::uint8_t>{});
    // A peer that reports 0 devices counts as having one. The other counts pass unchanged, up to
    // the largest 8-bit value, in peer order.
    EXPECT_EQ(peer_device_counts(std::vector<RpcPeer>{peer(2), peer(0), peer(1), peer(255)}),
              (std::vector<std::uint8_t>{2, 1, 1, 255}));
}

}  // namespace
