/*
 * Turns catalog text into a checked, ordered list of models, and also reads, writes and compares
 * the model records. parse_catalog scans the text for nesting depth, parses it as TOML, converts
 * the tree to JSON values with TomlToJson, maps those through the from_json readers and ends in
 * validate_catalog, which checks the models and sorts them. load_catalog feeds it the text of a
 * file or falls back to the built-in list. The from_json readers check the shape of single records
 * only; the rules that tie members or models together are in check_model, so a spec read on its
 * own has not passed them.
 */
#include "protocol/catalog.hpp"

#include <algorithm>
#include <limits>
#include <sstream>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "base/platform.hpp"
#include "base/text.hpp"
#include "base/toml_nesting.hpp"
#include "protocol/crypto.hpp"
#include "protocol/debug_text.hpp"

namespace velnor::protocol {

namespace {

CatalogError invalid(std::string_view id, std::string reason) {
    return CatalogError{CatalogError::Invalid{std::string(id), std::move(reason)}};
}

// Explicit ASCII ranges instead of std::isalnum, whose answer depends on the locale and which must
// not be given a negative char. No byte of a multi-byte UTF-8 character matches.
bool is_id_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
}

// Ids name folders under the models folder: "." and ".." would name the
// models folder itself or its parent.
bool valid_id(std::string_view id) {
    // The test for empty is needed because all_of is true for an empty range. Only the exact names
    // "." and ".." are refused here; dots inside an id such as "qwen3.6-35b-a3b-q8" are allowed.
    if (id.empty() || id == "." || id == "..")
        return false;
    return std::all_of(id.begin(), id.end(), is_id_char);
}

// A C0 or C1 control character, or DEL (C1 characters as UTF-8: C2 80..C2 9F).
bool has_control_char(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        // char may be signed; without the cast, bytes from 0x80 up would be negative there and
        // count as below 0x20, so all non-ASCII names would be refused.
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x20 || b == 0x7F)
            return true;
        // The lead byte C2 also starts printable characters, so the second byte decides: C2 85 is
        // a control character, C2 A0 (no-break space) is not. A C2 as the last byte has no second
        // byte to look at and passes.
        if (b == 0xC2 && i + 1 < s.size()) {
            const auto next = static_cast<unsigned char>(s[i + 1]);
            if (next >= 0x80 && next <= 0x9F)
                return true;
        }
    }
    return false;
}

// File names are joined to the model's folder as one path part: no
// separators of either system, no drive or stream colon, nothing hidden or
// relative, nothing empty, no control characters.
bool plain_file_name(std::string_view name) {
    // The test for empty must come first, since front() on an empty view is undefined. "a.gguf"
    // passes; ".part", "a/b" and "c:x" do not.
    return !name.empty() && name.front() != '.' && name.find_first_of("/\\:") == name.npos &&
           !has_control_char(name);
}

// Part numbers count from 1 and both numbers are padded to five digits: i = 2, n = 4 gives
// "-00002-of-00004.gguf".
std::string split_suffix(std::size_t i, std::size_t n) {
    return fmt::format("-{:05}-of-{:05}.gguf", i, n);
}

// Returns the fault text, or nullopt when the names form one complete split in order. The first
// file fixes the base name and every file must then be exactly base plus its own suffix, so a
// missing, swapped or foreign part is found. With four files, "m-00001-of-00004.gguf" gives the
// base "m", and the second must be "m-00002-of-00004.gguf". `files` must not be empty.
std::optional<std::string> check_split_names(const std::vector<ModelFile>& files) {
    const std::size_t n = files.size();
    const std::string first_suffix = split_suffix(1, n);
    const std::string& first = files.front().name;
    if (!first.ends_with(first_suffix))
        return fmt::format("split file {} must end in {}", first, first_suffix);
    const std::string base = first.substr(0, first.size() - first_suffix.size());
    for (std::size_t i = 1; i <= n; ++i) {
        const std::string suffix = split_suffix(i, n);
        if (files[i - 1].name != base + suffix)
            return fmt::format("split file {} must be {}{}", files[i - 1].name, base, suffix);
    }
    return std::nullopt;
}

// Sum of the file sizes, or nullopt when it does not fit in 64 bits. The builtin reports the
// overflow instead of letting the sum wrap to a small number that would pass later comparisons.
std::optional<std::uint64_t> checked_weights(const ModelSpec& m) {
    std::uint64_t total = 0;
    for (const ModelFile& f : m.files) {
        if (__builtin_add_overflow(total, f.bytes, &total))
            return std::nullopt;
    }
    return total;
}

// The first failing check of one model, in the order the checks run.
std::optional<std::string> check_model(const ModelSpec& m,
                                       std::unordered_set<std::string>& seen_ids) {
    namespace reason = catalog_reason;
    if (!valid_id(m.id))
        return std::string(reason::bad_id);
    // insert both tests and records the id, so the caller must pass the same set for all models of
    // one catalog.
    if (!seen_ids.insert(m.id).second)
        return std::string(reason::duplicate_id);
    if (m.files.empty())
        return std::string(reason::no_files);
    if (m.context == 0 || m.parallel == 0)
        return std::string(reason::zero_context);
    const std::optional<std::uint64_t> weights = checked_weights(m);
    if (!weights)
        return std::string(reason::weights_overflow);
    // The head's two parts together must leave some weight over. The built-in four-file model has
    // 2668955648 + 28800138240 = 31469093888 against weights of 83626438426 and passes. Equality
    // fails too, so a model whose files all have 0 bytes is refused here (0 >= 0), before the
    // zero_bytes check below.
    std::uint64_t head = 0;
    // A head part beyond 64 bits is certainly not below the weights.
    if (__builtin_add_overflow(m.head_bytes, m.head_mapped_bytes, &head) || head >= *weights)
        return std::string(reason::head_too_large);
    // A single file may have any plain name; the numbered form is demanded only from two files on.
    if (m.files.size() >= 2) {
        if (auto fault = check_split_names(m.files))
            return fault;
    }
    for (const ModelFile& f : m.files) {
        if (f.bytes == 0)
            return std::string(reason::zero_bytes);
        if (!crypto::is_lower_hex_64(f.sha256))
            return std::string(reason::bad_sha256);
        // Still needed after the split check, which compares the names with each other and would
        // accept a base name containing a separator.
        if (!plain_file_name(f.name))
            return std::string(reason::bad_file_name);
    }
    return std::nullopt;
}

// ---- TOML to the JSON mapper ---------------------------------------------------

template <class T>
std::string streamed(const T& value) {
    // Uses the stream operators that toml++ defines for its date and time types.
    std::ostringstream out;
    out << value;
    return out.str();
}

// TOML nodes as JSON values, so that catalog texts and hub messages are read
// by the same field rules. Table members keep the order of the text. The
// recursion stops past toml_nesting::kMaxDepth levels: the scan of the text
// bounds the tree only to twice that (arrays of tables extended by later
// headers).
class TomlToJson {
  public:
    // The node where the conversion stopped for being too deep.
    const toml::node* too_deep() const { return too_deep_; }

    // `level` counts the tables and arrays from the root (level 0) down to
    // `node`, when it is one.
    json::Value convert(const toml::node& node, std::size_t level) {
        // Only containers are stopped: a scalar one level below the deepest allowed table is still
        // converted, as it adds no further recursion.
        if ((node.is_table() || node.is_array()) && level > toml_nesting::kMaxDepth) {
            // Keeps the first such node for the error position. The null returned in its place is
            // only a filler and conversion goes on with the siblings, so the caller must ask
            // too_deep() before using the result.
            if (too_deep_ == nullptr)
                too_deep_ = &node;
            return json::Value();
        }
        switch (node.type()) {
            case toml::node_type::table:
                return table(*node.as_table(), level);
            case toml::node_type::array: {
                json::Value out = json::Value::array();
                for (const toml::node& element : *node.as_array())
                    out.push_back(convert(element, level + 1));
                return out;
            }
            case toml::node_type::string:
                return json::Value(std::string(node.as_string()->get()));
            case toml::node_type::integer:
                return json::Value(node.as_integer()->get());
            case toml::node_type::floating_point:
                return json::Value(node.as_floating_point()->get());
            case toml::node_type::boolean:
                return json::Value(node.as_boolean()->get());
            // No record member takes a date or time; the text names it in the fault.
            case toml::node_type::date:
                return json::Value(streamed(node.as_date()->get()));
            case toml::node_type::time:
                return json::Value(streamed(node.as_time()->get()));
            case toml::node_type::date_time:
                return json::Value(streamed(node.as_date_time()->get()));
            case toml::node_type::none:
                break;
        }
        return json::Value();
    }

  private:
    json::Value table(const toml::table& table, std::size_t level) {
        // Views and pointers into the parsed table, which has to stay alive and unchanged until
        // the loop below is done.
        std::vector<std::pair<std::string_view, const toml::node*>> members;
        members.reserve(table.size());
        for (auto&& [key, value] : table)
            members.emplace_back(key.str(), &value);
        std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) {
            const toml::source_position pa = a.second->source().begin;
            const toml::source_position pb = b.second->source().begin;
            return std::pair(pa.line, pa.column) < std::pair(pb.line, pb.column);
        });
        json::Value out = json::Value::object();
        for (const auto& [key, value] : members)
            out.append(key, convert(*value, level + 1));
        return out;
    }

    const toml::node* too_deep_ = nullptr;
};

// Starts with a space so that it can be appended directly to a message. A node without a known
// position gives an empty string, and the message then simply ends earlier.
std::string position_text(const toml::source_region& region) {
    if (!region.begin)
        return {};
    return fmt::format(" at line {} column {}", region.begin.line, region.begin.column);
}

// "invalid type: string \"x\", expected u32 for key `model[0].rank` at line 4 column 8".
std::string mapping_fault(const json::Error& e, const toml::table& root) {
    if (e.path.empty())
        return e.message;
    std::string out = fmt::format("{} for key `{}`", e.message, e.path);
    // The JSON error path uses the syntax at_path understands, such as `model[0].rank`. When it
    // leads to no node in the tree, the message goes out without a position.
    if (auto node = root.at_path(e.path))
        out += position_text(node.node()->source());
    return out;
}

}  // namespace

std::string fmt_catalog_error(const CatalogError& e) {
    if (const auto* inv = std::get_if<CatalogError::Invalid>(&e.value))
        return fmt::format("catalog entry `{}`: {}", inv->id, inv->reason);
    return fmt::format("catalog parse error: {}", std::get<CatalogError::Parse>(e.value).message);
}

// Each stage reports its fault as a Parse error; only validate_catalog yields Invalid, which names
// the model. A text without any model is accepted and gives an empty list.
Result<std::vector<ModelSpec>, CatalogError> parse_catalog(std::string_view toml_text) {
    // Has to run before toml::parse, which descends recursively into nested values and should not
    // meet excessive depth.
    if (auto fault = toml_nesting::fault(toml_text))
        return Err(CatalogError{CatalogError::Parse{std::move(*fault)}});
    toml::table root;
    try {
        root = toml::parse(toml_text);
    } catch (const toml::parse_error& e) {
        return Err(CatalogError{
            CatalogError::Parse{fmt::format("{}{}", e.description(), position_text(e.source()))}});
    }
    TomlToJson converter;
    json::Value value = converter.convert(root, 0);
    // Must come before the mapping: a null left by a stopped conversion would otherwise be
    // reported as a wrong type, hiding the real cause. `deep` points into `root`.
    if (const toml::node* deep = converter.too_deep()) {
        const toml::source_position at = deep->source().begin;
        return Err(
            CatalogError{CatalogError::Parse{toml_nesting::too_deep_text(at.line, at.column)}});
    }
    auto file = json::from_value<CatalogFile>(value);
    if (!file)
        return Err(CatalogError{CatalogError::Parse{mapping_fault(file.error(), root)}});
    return validate_catalog(std::move(file->model));
}

// Stops at the first fault, going through the models in the order given, so the sort comes last
// and does not affect which model is reported. The result has the highest rank first: the built-in
// ranks 30, 25 and 40 come out as 40, 30, 25.
Result<std::vector<ModelSpec>, CatalogError> validate_catalog(std::vector<ModelSpec> models) {
    std::unordered_set<std::string> seen_ids;
    for (const ModelSpec& m : models) {
        if (auto reason = check_model(m, seen_ids))
            return Err(invalid(m.id, std::move(*reason)));
    }
    // Ids are unique now, so the order is total.
    std::sort(models.begin(), models.end(), [](const ModelSpec& a, const ModelSpec& b) {
        if (a.rank != b.rank)
            return a.rank > b.rank;
        return a.id < b.id;
    });
    return models;
}

// A named file replaces the built-in list entirely. If it cannot be read or is faulty, the caller
// gets the error with the path in it, not the built-in models.
Result<std::vector<ModelSpec>, std::string> load_catalog(
    const std::optional<std::string>& velnor_catalog) {
    // An empty setting counts as unset.
    if (!velnor_catalog || velnor_catalog->empty())
        return builtin_catalog();
    const std::string& path = *velnor_catalog;
    auto bytes = platform::read_file(path);
    if (!bytes)
        return Err(fmt::format("VELNOR_CATALOG {}: {}", path, platform::display(bytes.error())));
    if (!text::is_valid_utf8(*bytes))
        return Err(fmt::format("VELNOR_CATALOG {}: stream did not contain valid UTF-8", path));
    auto catalog = parse_catalog(*bytes);
    if (!catalog)
        return Err(fmt::format("VELNOR_CATALOG {}: {}", path, fmt_catalog_error(catalog.error())));
    return std::move(catalog).value();
}

// The pointer refers into `catalog` and is valid only while that vector lives and is not changed.
// The id must match exactly, case included; nullptr means no such model.
const ModelSpec* find_model(const std::vector<ModelSpec>& catalog, std::string_view id) {
    for (const ModelSpec& m : catalog) {
        if (m.id == id)
            return &m;
    }
    return nullptr;
}

// Compares what identifies the files on disk: id, then name, size and digest in list order. Rank,
// limits and urls take no part, so moving a model to another mirror leaves it the same, while
// listing the same files in another order does not.
bool same_model_files(const ModelSpec& a, const ModelSpec& b) {
    if (a.id != b.id || a.files.size() != b.files.size())
        return false;
    for (std::size_t i = 0; i < a.files.size(); ++i) {
        const ModelFile& x = a.files[i];
        const ModelFile& y = b.files[i];
        if (x.name != y.name || x.bytes != y.bytes || x.sha256 != y.sha256)
            return false;
    }
    return true;
}

// Saturates at the largest u64 instead of failing, because a spec that came through from_json
// alone may hold sizes whose sum overflows. Without files the result is 0.
std::uint64_t weight_bytes(const ModelSpec& model) {
    return checked_weights(model).value_or(std::numeric_limits<std::uint64_t>::max());
}

// ---- JSON ---------------------------------------------------------------------

json::ReadStatus from_json(const json::Value& v, ModelFile& out, json::ReadContext& ctx) {
    // The key may be absent, so the list is emptied first and a reused `out` cannot keep urls from
    // an earlier read.
    out.urls.clear();
    return json::ObjectReader(v, ctx, "struct ModelFile")
        .required("name", out.name)
        .required("bytes", out.bytes)
        .required("sha256", out.sha256)
        .defaulted("urls", out.urls)
        .finish();
}

// The two head sizes are optional and start from 0, matching to_json, which leaves them out when
// they are 0. Their relation to the file sizes is not checked here.
json::ReadStatus from_json(const json::Value& v, ModelSpec& out, json::ReadContext& ctx) {
    out.head_bytes = 0;
    out.head_mapped_bytes = 0;
    return json::ObjectReader(v, ctx, "struct ModelSpec")
        .required("id", out.id)
        .required("name", out.name)
        .required("rank", out.rank)
        .required("license", out.license)
        .required("params_total_b", out.params_total_b)
        .required("params_active_b", out.params_active_b)
        .required("context", out.context)
        .required("parallel", out.parallel)
        .required("overhead_pct", out.overhead_pct)
        .defaulted("head_bytes", out.head_bytes)
        .defaulted("head_mapped_bytes", out.head_mapped_bytes)
        .required("files", out.files)
        .finish();
}

json::ReadStatus from_json(const json::Value& v, CatalogFile& out, json::ReadContext& ctx) {
    out.model.clear();
    return json::ObjectReader(v, ctx, "struct CatalogFile").defaulted("model", out.model).finish();
}

void to_json(json::Writer& w, const ModelFile& file) {
    w.begin_object();
    w.member("name", file.name);
    w.member("bytes", file.bytes);
    w.member("sha256", file.sha256);
    w.key("urls");
    w.begin_array();
    for (const std::string& url : file.urls)
        w.string_value(url);
    w.end_array();
    w.end_object();
}

// The member order is the order of the written text. Head sizes of 0 are omitted and read back as
// 0, so writing and reading agree.
void to_json(json::Writer& w, const ModelSpec& model) {
    w.begin_object();
    w.member("id", model.id);
    w.member("name", model.name);
    w.member("rank", model.rank);
    w.member("license", model.license);
    w.member("params_total_b", model.params_total_b);
    w.member("params_active_b", model.params_active_b);
    w.member("context", model.context);
    w.member("parallel", model.parallel);
    w.member("overhead_pct", model.overhead_pct);
    if (model.head_bytes != 0)
        w.member("head_bytes", model.head_bytes);
    if (model.head_mapped_bytes != 0)
        w.member("head_mapped_bytes", model.head_mapped_bytes);
    w.key("files");
    w.begin_array();
    for (const ModelFile& f : model.files)
        to_json(w, f);
    w.end_array();
    w.end_object();
}

std::string debug_text(const ModelFile& file) {
    return debug::Fields("ModelFile")
        .field("name", file.name)
        .field("bytes", file.bytes)
        .field("sha256", file.sha256)
        .field("urls", file.urls)
        .done();
}

// Unlike to_json, this shows the head sizes even when they are 0.
std::string debug_text(const ModelSpec& model) {
    return debug::Fields("ModelSpec")
        .field("id", model.id)
        .field("name", model.name)
        .field("rank", model.rank)
        .field("license", model.license)
        .field("params_total_b", model.params_total_b)
        .field("params_active_b", model.params_active_b)
        .field("context", model.context)
        .field("parallel", model.parallel)
        .field("overhead_pct", model.overhead_pct)
        .field("head_bytes", model.head_bytes)
        .field("head_mapped_bytes", model.head_mapped_bytes)
        .field("files", model.files)
        .done();
}

}  // namespace velnor::protocol
