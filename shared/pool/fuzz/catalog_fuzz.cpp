// Feeds arbitrary text to the catalog reader (TOML, then the catalog's own
// checks): it must give a catalog or a catalog error, never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "protocol/catalog.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto catalog = velnor::protocol::parse_catalog(text);
    if (!catalog)
        (void)velnor::protocol::fmt_catalog_error(catalog.error());
    return 0;
}
