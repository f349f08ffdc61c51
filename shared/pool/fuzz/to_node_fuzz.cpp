// Feeds arbitrary text to the reader of hub messages: it must either give a
// message or an error text, never crash or hang.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "protocol/to_node.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto message = velnor::protocol::read_to_node(text);
    if (!message)
        (void)message.error().text();
    return 0;
}
