/*
 * Cleans one engine log line in three steps whose order matters: escape sequences go first, so
 * that none can split the mask text, and the cut comes last, so that a mask lying across the limit
 * is still replaced whole.
 */
#include "pool/engine/log_text.hpp"

#include "base/text.hpp"

namespace velnor::node::pool::engine {

namespace {

bool is_ascii_letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

std::string strip_ansi(std::string_view text, std::optional<std::string_view> mask) {
    std::string clean;
    clean.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\x1b') {
            clean += text[i];
            continue;
        }
        // Stops on the letter, which the outer loop's own step then skips: ESC[31mred leaves red.
        while (i < text.size() && !is_ascii_letter(text[i])) {
            ++i;
        }
    }
    if (mask && mask->size() > 1) {
        std::string masked;
        std::size_t from = 0;
        for (std::size_t at; (at = clean.find(*mask, from)) != std::string::npos;) {
            masked.append(clean, from, at - from);
            masked += '~';
            from = at + mask->size();
        }
        masked.append(clean, from, std::string::npos);
        clean = std::move(masked);
    }
    clean.resize(text::utf8_prefix(clean, kLogLineMaxChars).size());
    return clean;
}

}  // namespace velnor::node::pool::engine
