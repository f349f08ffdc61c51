/*
 * Checks how a machine's RAM and accelerator are written, read back and detected. There are two
 * written forms with different member orders, one streamed through a Writer and one built as a
 * document value, and both must read back to an equal Machine. Read faults are compared with their
 * full text, column included. The last tests turn the output of nvidia-smi into a byte count and
 * then into an accelerator, with anything unreadable ending as none.
 */
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "protocol/json.hpp"
#include "protocol/machine.hpp"

namespace velnor::protocol {
namespace {

constexpr std::uint64_t kGiB = 1ull << 30;

Accelerator cuda(std::uint64_t vram_bytes) {
    return Accelerator{Accelerator::Cuda{vram_bytes}};
}

// Streams the machine straight into compact text without building a document, so the member order
// seen is that of to_json itself.
std::string compact(const Machine& m) {
    json::Writer w;
    to_json(w, m);
    return w.take();
}

TEST(Machine, HubMessageFormPutsRamFirstAndKindFirst) {
    EXPECT_EQ(
        compact(Machine{64 * kGiB, cuda(24 * kGiB)}),
        R"({"total_ram_bytes":68719476736,"accelerator":{"kind":"cuda","vram_bytes":25769803776}})");
    EXPECT_EQ(compact(Machine{16 * kGiB, Accelerator{Accelerator::None{}}}),
              R"({"total_ram_bytes":17179869184,"accelerator":{"kind":"none"}})");
    EXPECT_EQ(compact(Machine{32 * kGiB, Accelerator{Accelerator::AppleUnified{}}}),
              R"({"total_ram_bytes":34359738368,"accelerator":{"kind":"apple_unified"}})");
}

// The order comes from how the value is built: accelerator precedes total_ram_bytes, the reverse
// of the streamed form. Within the accelerator both forms agree, since kind also sorts before
// vram_bytes.
TEST(Machine, DocumentValueKeepsMembersSortedByName) {
    const Machine m{64 * kGiB, cuda(24 * kGiB)};
    // Written as built, without asking the writer to sort.
    EXPECT_EQ(
        json::to_text(machine_to_value(m)),
        R"({"accelerator":{"kind":"cuda","vram_bytes":25769803776},"total_ram_bytes":68719476736})");
    EXPECT_EQ(json::to_text(accelerator_to_value(Accelerator{})), R"({"kind":"none"})");
    EXPECT_EQ(json::to_text(accelerator_to_value(Accelerator{Accelerator::AppleUnified{}})),
              R"({"kind":"apple_unified"})");
}

TEST(Machine, DebugFormOfTheAccelerator) {
    EXPECT_EQ(debug_text(Accelerator{Accelerator::AppleUnified{}}), "AppleUnified");
    EXPECT_EQ(debug_text(Accelerator{Accelerator::None{}}), "None");
    EXPECT_EQ(debug_text(cuda(25769803776)), "Cuda { vram_bytes: 25769803776 }");
    EXPECT_EQ(debug_text(cuda(0)), "Cuda { vram_bytes: 0 }");
}

TEST(Machine, WrittenFormReadsBack) {
    // Zero RAM and an accelerator without members are included because they must come back as
    // themselves and not count as missing.
    for (const Machine& m : {Machine{64 * kGiB, cuda(24 * kGiB)}, Machine{1, Accelerator{}},
                             Machine{0, Accelerator{Accelerator::AppleUnified{}}}}) {
        auto back = json::read<Machine>(compact(m));
        // Stops the test here on failure, since the next line dereferences the result.
        ASSERT_TRUE(back) << back.error().text();
        EXPECT_EQ(*back, m);
        auto from_doc = json::from_value<Machine>(machine_to_value(m));
        ASSERT_TRUE(from_doc) << from_doc.error().text();
        EXPECT_EQ(*from_doc, m);
    }
}

TEST(Machine, ReadFaults) {
    struct Case {
        std::string_view text;
        std::string_view fault;
    };
    // Columns count from 1 and name the last character read. A missing accelerator is noticed at
    // the closing brace, column 21, and an unknown kind at the end of its string, column 49.
    // Faults in vram_bytes carry the position of the outer brace instead: the accelerator without
    // it ends at column 50, yet the fault says 51.
    const Case cases[] = {
        {R"({"total_ram_bytes":1})", "missing field `accelerator` at line 1 column 21"},
        {R"({"total_ram_bytes":1,"accelerator":{}})", "missing field `kind` at line 1 column 37"},
        {R"({"total_ram_bytes":1,"accelerator":{"kind":"rocm"}})",
         "unknown variant `rocm`, expected one of `apple_unified`, `cuda`, `none` at line 1 "
         "column 49"},
        {R"({"total_ram_bytes":1,"accelerator":{"kind":"cuda"}})",
         "missing field `vram_bytes` at line 1 column 51"},
        {R"({"total_ram_bytes":1,"accelerator":{"kind":"cuda","vram_bytes":-1}})",
         "invalid value: integer `-1`, expected u64 at line 1 column 67"},
        {R"({"total_ram_bytes":1.5,"accelerator":{"kind":"none"}})",
         "invalid type: floating point `1.5`, expected u64 at line 1 column 22"},
    };
    for (const auto& c : cases) {
        auto r = json::read<Machine>(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().text(), c.fault) << c.text;
    }
    // Members of other names are skipped, the tag found anywhere.
    auto r = json::read<Machine>(
        R"({"x":1,"accelerator":{"vram_bytes":2,"kind":"cuda","y":[]},"total_ram_bytes":3,"x":2})");
    ASSERT_TRUE(r) << r.error().text();
    // The size comes before its kind in this text, so it must be kept until the kind is known. The
    // unknown member x appears twice, and that is no fault either.
    EXPECT_EQ(*r, (Machine{3, cuda(2)}));
}

TEST(Machine, NvidiaSmiOutputGivesTheFirstCardsMemory) {
    struct Case {
        std::string_view output;
        std::optional<std::uint64_t> vram_bytes;
    };
    // The tool's number counts MiB, so 24576 * 1048576 = 25769803776 bytes. The largest count that
    // fits is 17592186044415, which gives 2^64 - 1048576; one more would be exactly 2^64 and gives
    // no value. Spaces and a single plus sign are accepted, but a unit, a fraction or a hex prefix
    // is not. A reading of 0 is a value, distinct from no reading.
    const Case cases[] = {
        {"24576\n", 25769803776},
        {"24576", 25769803776},
        {"24576\r\n", 25769803776},
        {"  8192 \n", 8589934592},
        {"+8192\n", 8589934592},
        {"24576\n8192\n", 25769803776},  // two cards: the first line only
        {"8192\n24576\n", 8589934592},
        {"0\n", 0},
        {"", std::nullopt},
        {"\n", std::nullopt},
        {"\n24576\n", std::nullopt},  // the first line is empty
        {"N/A\n", std::nullopt},
        {"[N/A]\n", std::nullopt},
        {"-1\n", std::nullopt},
        {"24576 MiB\n", std::nullopt},
        {"24576.0\n", std::nullopt},
        {"++1\n", std::nullopt},
        {"0x10\n", std::nullopt},
        // The count fits 64 bits but its bytes do not.
        {"17592186044416\n", std::nullopt},
        {"17592186044415\n", 18446744073708503040ull},
        {"18446744073709551616\n", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vram_bytes_from_nvidia_smi(c.output), c.vram_bytes) << '"' << c.output << '"';
}

// Empty output and no output at all are different inputs with the same outcome, so a failed run
// never yields a cuda entry with zero memory.
TEST(Machine, NvidiaSmiRunDecidesTheAccelerator) {
    EXPECT_EQ(accelerator_from_nvidia_smi("24576\n"), cuda(25769803776));
    EXPECT_EQ(accelerator_from_nvidia_smi("N/A\n"), Accelerator{Accelerator::None{}});
    EXPECT_EQ(accelerator_from_nvidia_smi(""), Accelerator{Accelerator::None{}});
    // Could not run, or ended with failure.
    EXPECT_EQ(accelerator_from_nvidia_smi(std::nullopt), Accelerator{Accelerator::None{}});
    // A machine without a card shows no vram_bytes at all.
    json::Writer w;
    to_json(w, accelerator_from_nvidia_smi(std::nullopt));
    EXPECT_EQ(w.text(), R"({"kind":"none"})");
}

}  // namespace
}  // namespace velnor::protocol
