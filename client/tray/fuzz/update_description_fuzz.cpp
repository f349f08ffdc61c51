// Update descriptions arrive from the update server, unsigned. Whatever the
// bytes, reading must not crash; an update that is offered is newer than the
// running version, may be fetched, and carries a signature that reads.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/minisign.hpp"
#include "core/self_update.hpp"
#include "protocol/manifest.hpp"

using namespace velnor::tray;

namespace {

// A public key made for the fuzz target (its secret was thrown away).
constexpr std::string_view kKeyFile =
    "untrusted comment: minisign public key A1A7580F8AD6CC82\n"
    "RWSCzNaKD1inoXxSoYH7sdR5g9K8cil9YzAM2DwMrPZMAXNuqGGtCiop\n";

UpdaterConfig config() {
    UpdaterConfig c;
    c.current_version = "0.1.38";
    c.key = parse_minisign_public_key(kKeyFile).value();
    return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const UpdaterConfig c = config();
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)parse_minisign_signature(text);
    (void)trusted_comment_version(text);
    (void)check_update_address(text, true);
    auto offered = offered_update(c, text);
    if (!offered || !offered->has_value())
        return 0;
    const Update& u = **offered;
    if (!velnor::protocol::version_is_newer(u.version, c.current_version) ||
        !check_update_address(u.url, false))
        __builtin_trap();
    (void)verify_package(c, u, text);
    return 0;
}
