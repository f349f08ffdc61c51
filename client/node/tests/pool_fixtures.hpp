// Texts the pool tests share: catalog entries and sample assignments.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "protocol/identity.hpp"

namespace velnor::testing {

// One `[[model]]` entry with a single file "{id}.gguf", for a catalog given
// through VELNOR_CATALOG; `urls` are the file's download addresses.
inline std::string catalog_model_toml(std::string_view id, int rank, std::uint64_t bytes,
                                      std::string_view sha256,
                                      const std::vector<std::string>& urls = {}) {
    const std::string name(id);
    std::string url_list;
    for (const std::string& url : urls)
        url_list += (url_list.empty() ? "\"" : ", \"") + url + "\"";
    return "[[model]]\nid = \"" + name + "\"\nname = \"" + name +
           "\"\nrank = " + std::to_string(rank) +
           "\nlicense = \"MIT\"\nparams_total_b = 1\nparams_active_b = 1\ncontext = 4096\n"
           "parallel = 1\noverhead_pct = 10\n\n[[model.files]]\nname = \"" +
           name + ".gguf\"\nbytes = " + std::to_string(bytes) + "\nsha256 = \"" +
           std::string(sha256) + "\"\n" + (urls.empty() ? "" : "urls = [" + url_list + "]\n") +
           "\n";
}

// A worker share of generation 7, and a head role of generation 8, of the
// same small model.
inline constexpr std::string_view kWorkerAssignment =
    R"({"generation":7,"model":{"id":"m","name":"M","rank":1,"license":"MIT",)"
    R"("params_total_b":0.3,"params_active_b":1,"context":4096,"parallel":1,"overhead_pct":10,)"
    R"("files":[{"name":"m.gguf","bytes":10,"sha256":"aa"}]},"role":{"role":"worker",)"
    R"("mem_limit_bytes":1}})";
inline constexpr std::string_view kHeadAssignment =
    R"({"generation":8,"model":{"id":"m","name":"M","rank":1,"license":"MIT",)"
    R"("params_total_b":0.3,"params_active_b":1,"context":4096,"parallel":1,"overhead_pct":10,)"
    R"("files":[{"name":"m.gguf","bytes":10,"sha256":"aa"}]},"role":{"role":"head",)"
    R"("peers":[],"split_bytes":[1]}})";

// A hub order as the hub sends it: `body` signed with `key` and carried as
// a JSON string; `corrupt` spoils the signature's first digit.
inline std::string signed_envelope(const protocol::SigningKey& key, const std::string& body,
                                   bool corrupt = false) {
    std::string sig = protocol::sign_hex(key, body);
    if (corrupt)
        sig[0] = sig[0] == '0' ? '1' : '0';
    std::string escaped;
    for (char c : body) {
        if (c == '"' || c == '\\')
            escaped += '\\';
        escaped += c;
    }
    return fmt::format(R"({{"type":"signed","body":"{}","sig":"{}"}})", escaped, sig);
}

}  // namespace velnor::testing
