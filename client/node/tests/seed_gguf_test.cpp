#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "gguf_writer.hpp"
#include "pool/seed/gguf.hpp"

namespace velnor::node::pool::seed {
namespace {

namespace fs = std::filesystem;
using namespace testing;  // the GGUF writer
using platform::IoErrorKind;

fs::path fixture_dir() {
    return fs::path(VELNOR_NODE_FIXTURES) / "gguf";
}

// The rows of a tab-separated table with a header line, as maps by column.
std::vector<std::map<std::string, std::string>> read_tsv(const fs::path& path) {
    std::ifstream in(path);
    std::vector<std::map<std::string, std::string>> rows;
    std::vector<std::string> columns;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty())
            continue;
        std::vector<std::string> cells;
        std::istringstream fields(line);
        std::string cell;
        while (std::getline(fields, cell, '\t'))
            cells.push_back(cell);
        if (columns.empty()) {
            columns = cells;
            continue;
        }
        std::map<std::string, std::string> row;
        for (std::size_t i = 0; i < columns.size() && i < cells.size(); ++i)
            row[columns[i]] = cells[i];
        rows.push_back(row);
    }
    return rows;
}

std::uint64_t num(const std::string& s) {
    return std::stoull(s);
}

// The outside-written files give the same header values and tensor ranges as
// the tables written by other readers.
TEST(SeedGgufFixtures, EveryFileMatchesItsTables) {
    const auto files = read_tsv(fixture_dir() / "files.tsv");
    const auto listing = read_tsv(fixture_dir() / "listing.tsv");
    ASSERT_EQ(files.size(), 5u);
    for (const auto& file : files) {
        const std::string name = file.at("file");
        SCOPED_TRACE(name);
        // nested-array.gguf holds arrays of arrays (llama.cpp's loader
        // refuses it; it is stepped over here). vocab-only.gguf has no tensors
        // and ends before its data start (11552 > 11535): the data start is
        // reported all the same, no padding is required.
        auto header = read_gguf_header(fixture_dir() / name, 0);
        ASSERT_TRUE(header) << platform::display(header.error());
        EXPECT_EQ(header->version, num(file.at("version")));
        EXPECT_EQ(header->alignment, num(file.at("alignment")));
        EXPECT_EQ(header->tensor_count, num(file.at("tensor_count")));
        EXPECT_EQ(header->kv_count, num(file.at("kv_count")));
        EXPECT_EQ(header->data_start, num(file.at("data_offset")));
        std::vector<TensorSpan> expected;
        for (const auto& row : listing) {
            if (row.at("file") == name)
                expected.push_back({row.at("tensor"), num(row.at("offset")), num(row.at("size"))});
        }
        EXPECT_EQ(header->tensors, expected);
        EXPECT_EQ(header->tensors.size(), header->tensor_count);

        // The same through bytes in memory and through the tensor list.
        std::ifstream in(fixture_dir() / name, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
        EXPECT_EQ(bytes.size(), num(file.at("file_size")));
        auto from_bytes = read_gguf_header_bytes(bytes, 0);
        ASSERT_TRUE(from_bytes);
        EXPECT_EQ(from_bytes->tensors, expected);
        EXPECT_EQ(from_bytes->data_start, header->data_start);
        auto spans = parse_gguf_header(fixture_dir() / name, 0);
        ASSERT_TRUE(spans);
        EXPECT_EQ(*spans, expected);
    }
}

TEST(SeedGgufFixtures, WrittenFileListsItsTensors) {
    GgufWriter w;
    w.kv_string("general.name", "smoke");
    w.tensor("blk.0.attn_q.weight", kF32, {4, 2}, std::string(32, 'a'));
    w.tensor("output.weight", kF16, {3}, std::string(6, 'b'));
    auto header = read_gguf_header_bytes(w.bytes(), 0);
    ASSERT_TRUE(header) << platform::display(header.error());
    const std::uint64_t start = w.data_start();
    EXPECT_EQ(header->data_start, start);
    EXPECT_EQ(header->tensors, (std::vector<TensorSpan>{{"blk.0.attn_q.weight", start, 32},
                                                        {"output.weight", start + 32, 6}}));
}

}  // namespace
}  // namespace velnor::node::pool::seed
