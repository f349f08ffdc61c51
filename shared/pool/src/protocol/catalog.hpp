// The model catalog: the models this node is willing to serve, with the
// numbers placement and the engines need and the GGUF files with their sizes,
// digests and download sources.
//
// A catalog is a TOML text of [[model]] tables with [[model.files]] tables;
// the same ModelSpec and ModelFile records travel as JSON in the hub's
// `assign` and `prefetch` orders and in the hello's running role. Both forms
// are read by one set of field rules (the JSON mapper's), so they never
// differ in member names, types or defaults. Only catalog texts are checked
// by validate_catalog; models that come in hub messages are compared with
// the catalog entry by same_model_files before anything is done with them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "protocol/json.hpp"

namespace velnor::protocol {

// One GGUF file of a model.
struct ModelFile {
    std::string name;  // a plain file name inside the model's folder
    std::uint64_t bytes = 0;
    std::string sha256;             // 64 lower-case hexadecimal digits
    std::vector<std::string> urls;  // download sources, tried in this order

    bool operator==(const ModelFile&) const = default;
};

// One model of the catalog. Members in declared order, which is also the
// order the JSON writer emits them in.
struct ModelSpec {
    std::string id;  // key of the model; names its folder in the model store
    std::string name;
    std::uint32_t rank = 0;  // the loaded catalog is ordered by it, highest first
    std::string license;
    float params_total_b = 0;
    float params_active_b = 0;
    std::uint32_t context = 0;            // tokens of one engine slot
    std::uint32_t parallel = 0;           // slots of the serving engine
    std::uint32_t overhead_pct = 0;       // memory beyond the layer weights, in percent of them
    std::uint64_t head_bytes = 0;         // kept on the head outside the layer split
    std::uint64_t head_mapped_bytes = 0;  // of the head's part, left mapped from the file
    std::vector<ModelFile> files;

    // Field by field; floats by float equality (a NaN is never equal).
    bool operator==(const ModelSpec&) const = default;
};

// The root of a catalog text.
struct CatalogFile {
    std::vector<ModelSpec> model;

    bool operator==(const CatalogFile&) const = default;
};

// Why a catalog text was refused.
struct CatalogError {
    // A model failed a check: "catalog entry `{id}`: {reason}".
    struct Invalid {
        std::string id;  // as written, possibly empty
        std::string reason;
        bool operator==(const Invalid&) const = default;
    };
    // The TOML reader refused the text or its shape: "catalog parse error: {message}".
    struct Parse {
        std::string message;
        bool operator==(const Parse&) const = default;
    };
    std::variant<Invalid, Parse> value;

    bool operator==(const CatalogError&) const = default;
};

std::string fmt_catalog_error(const CatalogError& e);

// Reasons of CatalogError::Invalid, in the order the checks run.
namespace catalog_reason {
inline constexpr std::string_view bad_id = "id must be non-empty [A-Za-z0-9._-]";
inline constexpr std::string_view duplicate_id = "duplicate id";
inline constexpr std::string_view no_files = "no files";
inline constexpr std::string_view zero_context = "context and parallel must be positive";
inline constexpr std::string_view head_too_large =
    "head_bytes and head_mapped_bytes must be less than the weights";
// The sizes of a model's files add up beyond 64 bits.
inline constexpr std::string_view weights_overflow = "file bytes add up beyond 64 bits";
inline constexpr std::string_view zero_bytes = "file with zero bytes";
inline constexpr std::string_view bad_sha256 = "sha256 must be 64 lowercase hex chars";
inline constexpr std::string_view bad_file_name = "file name must be a plain name";
}  // namespace catalog_reason

// Reads a catalog text (TOML) and runs validate_catalog on its models.
Result<std::vector<ModelSpec>, CatalogError> parse_catalog(std::string_view toml_text);

// Checks the models in the order of the text (the first failing check
// refuses the whole catalog), then sorts them: higher rank first, equal ranks
// by id in byte order.
Result<std::vector<ModelSpec>, CatalogError> validate_catalog(std::vector<ModelSpec> models);

// The catalog compiled into the program, loaded (checked and sorted). Its
// file digests and source hosts are settings of the build.
std::vector<ModelSpec> builtin_catalog();
// The built-in catalog text, with the build's digests and hosts filled in.
std::string builtin_catalog_text();

// The catalog of a pool run: the file named by VELNOR_CATALOG when that is set
// to a non-empty text, the built-in catalog otherwise. A named file that
// cannot be read or is refused gives "VELNOR_CATALOG {path}: {error}"; the
// built-in catalog never stands in for it.
Result<std::vector<ModelSpec>, std::string> load_catalog(
    const std::optional<std::string>& velnor_catalog);

// The first model whose id equals `id` byte for byte.
const ModelSpec* find_model(const std::vector<ModelSpec>& catalog, std::string_view id);

// The same id and the same files (name, bytes and sha256, position by
// position). Nothing else is compared: not the urls, so a hub cannot change
// where a node downloads from.
bool same_model_files(const ModelSpec& a, const ModelSpec& b);

// The total size of the model's files; 0 without files. Saturates at the
// largest u64 (a checked catalog never gets there, a hub's model might).
std::uint64_t weight_bytes(const ModelSpec& model);

// ---- JSON -------------------------------------------------------------------

json::ReadStatus from_json(const json::Value& v, ModelFile& out, json::ReadContext& ctx);
json::ReadStatus from_json(const json::Value& v, ModelSpec& out, json::ReadContext& ctx);
json::ReadStatus from_json(const json::Value& v, CatalogFile& out, json::ReadContext& ctx);

// `head_bytes` and `head_mapped_bytes` are left out when 0; `files` and each
// file's `urls` are always written.
void to_json(json::Writer& w, const ModelFile& file);
void to_json(json::Writer& w, const ModelSpec& model);

// Diagnostic text: `ModelSpec { id: "x", ..., files: [ModelFile { ... }] }`.
std::string debug_text(const ModelFile& file);
std::string debug_text(const ModelSpec& model);

}  // namespace velnor::protocol
