// Feeds arbitrary bytes to the character set decoder under every set: what
// comes out must be well-formed UTF-8, whatever came in.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/charset.hpp"
#include "base/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velnor::text;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    for (Charset set : {Charset::utf8, Charset::utf16le, Charset::utf16be, Charset::windows1252}) {
        if (!is_valid_utf8(decode_to_utf8(bytes, set)))
            std::abort();
    }
    (void)charset_for_label(bytes);
    return 0;
}
