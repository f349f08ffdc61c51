// Feeds arbitrary bytes to the JSON reader. Anything it accepts must write
// back to a text that reads to the same value, in both writing styles.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "protocol/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velnor::json;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto v = parse(text);
    if (!v) {
        (void)v.error().text();
        return 0;
    }
    for (Style style : {Style::compact, Style::pretty}) {
        WriteOptions options;
        options.style = style;
        const std::string written = to_text(*v, options);
        auto again = parse(written);
        if (!again || !(*again == *v))
            std::abort();
    }
    return 0;
}
