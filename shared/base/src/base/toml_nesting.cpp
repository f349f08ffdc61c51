#include "base/toml_nesting.hpp"

#include <vector>

#include <fmt/format.h>

namespace velnor::toml_nesting {

namespace {

// Characters of a bare key. Bytes of non-ASCII characters count too: a key
// the reader would refuse is refused anyway, and a key it took must not slip
// past the count.
bool is_key_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || static_cast<unsigned char>(c) >= 0x80;
}

// Counts levels in one pass with an explicit stack of open brackets, so that
// the scan itself never recurses. It only has to agree with the reader on
// valid TOML: where the text breaks the grammar, the reader stops at the break
// and never reaches what follows.
class Scanner {
  public:
    explicit Scanner(std::string_view s) : s_(s) {}

    // The offset of the first level too many.
    std::optional<std::size_t> run() {
        while (i_ < s_.size() && !fault_) {
            switch (mode_) {
                case Mode::line_start:
                    line_start();
                    break;
                case Mode::key:
                    key();
                    break;
                case Mode::value:
                    value();
                    break;
            }
        }
        return fault_;
    }

  private:
    enum class Mode { line_start, key, value };

    struct Bracket {
        char kind;                 // '[' or '{'
        std::size_t depth;         // the level the bracket opened
        std::size_t outer_values;  // value_depth_ outside the bracket
    };

    char at(std::size_t k) const { return k < s_.size() ? s_[k] : '\0'; }

    void open_level(std::size_t depth, std::size_t offset) {
        if (depth > kMaxDepth && !fault_)
            fault_ = offset;
    }

    void start_key(bool header, std::size_t depth) {
        mode_ = Mode::key;
        header_ = header;
        key_depth_ = depth;
        previous_part_.reset();
    }

    void line_start() {
        const char c = s_[i_];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            ++i_;
        } else if (c == '#') {
            skip_comment();
        } else if (c == '[') {
            // `[[name]]` is an array of tables: the array and the table in it.
            const bool array = at(i_ + 1) == '[';
            i_ += array ? 2 : 1;
            start_key(true, array ? 1 : 0);
        } else {
            start_key(false, table_depth_);
        }
    }

    // A table header's key or the key of a key/value pair, part by part. Every
    // part of a header names a table; in a pair, every part but the last.
    void key() {
        const char c = s_[i_];
        const std::size_t part = i_;
        if (c == ' ' || c == '\t' || c == '\r' || c == '.') {
            ++i_;
        } else if (c == '"' || c == '\'') {
            skip_string();
            key_part(part);
        } else if (is_key_char(c)) {
            while (i_ < s_.size() && is_key_char(s_[i_]))
                ++i_;
            key_part(part);
        } else if (c == ']' && header_) {
            ++i_;
            table_depth_ = key_depth_;
            value_depth_ = key_depth_;
            mode_ = Mode::value;  // the rest of the line: `]` of `]]`, a comment
        } else if (c == '=' && !header_) {
            ++i_;
            value_depth_ = key_depth_;
            mode_ = Mode::value;
        } else if (c == '\n' && open_.empty()) {
            mode_ = Mode::line_start;
        } else if (c == '\n') {
            ++i_;  // a line break in an inline table: the key goes on
        } else if (c == '#') {
            skip_comment();
        } else {
            // Not a key after all (`{}`, `{ }`, a stray character): the value
            // scan takes the character from here.
            value_depth_ = key_depth_;
            mode_ = Mode::value;
        }
    }

    void key_part(std::size_t offset) {
        if (header_) {
            open_level(++key_depth_, offset);
            return;
        }
        if (previous_part_)
            open_level(++key_depth_, *previous_part_);
        previous_part_ = offset;
    }

    void value() {
        const char c = s_[i_];
        switch (c) {
            case '\n':
                ++i_;
                if (open_.empty())
                    mode_ = Mode::line_start;
                break;
            case '#':
                skip_comment();
                break;
            case '"':
            case '\'':
                skip_string();
                break;
            case '[':
            case '{': {
                const std::size_t depth = value_depth_ + 1;
                open_level(depth, i_);
                open_.push_back(Bracket{c, depth, value_depth_});
                value_depth_ = depth;  // an array's elements
                ++i_;
                if (c == '{')
                    start_key(false, depth);
                break;
            }
            case ']':
            case '}':
                if (!open_.empty()) {
                    value_depth_ = open_.back().outer_values;
                    open_.pop_back();
                }
                ++i_;
                break;
            case ',':
                ++i_;
                if (!open_.empty() && open_.back().kind == '{')
                    start_key(false, open_.back().depth);
                break;
            default:
                ++i_;
        }
    }

    void skip_comment() {
        while (i_ < s_.size() && s_[i_] != '\n')
            ++i_;
    }

    // From an opening quote to past the closing one, or to the end of the line
    // for a single-line string that does not close. Only basic strings ("...")
    // have escapes.
    void skip_string() {
        const char quote = s_[i_];
        const bool basic = quote == '"';
        if (at(i_ + 1) == quote && at(i_ + 2) == quote) {
            i_ += 3;
            while (i_ < s_.size()) {
                if (basic && s_[i_] == '\\') {
                    i_ += 2;
                } else if (s_[i_] == quote && at(i_ + 1) == quote && at(i_ + 2) == quote) {
                    // Up to two quotes more belong to the text: `"""a""""` is `a"`.
                    std::size_t run = 3;
                    while (run < 5 && at(i_ + run) == quote)
                        ++run;
                    i_ += run;
                    return;
                } else {
                    ++i_;
                }
            }
            return;
        }
        ++i_;
        while (i_ < s_.size() && s_[i_] != '\n') {
            if (basic && s_[i_] == '\\') {
                i_ += 2;
            } else if (s_[i_] == quote) {
                ++i_;
                return;
            } else {
                ++i_;
            }
        }
    }

    std::string_view s_;
    std::size_t i_ = 0;
    Mode mode_ = Mode::line_start;
    bool header_ = false;
    std::size_t table_depth_ = 0;  // of the table the last header opened
    std::size_t key_depth_ = 0;    // of the table the key read so far names
    std::size_t value_depth_ = 0;  // of the table or array a value sits in
    std::optional<std::size_t> previous_part_;
    std::vector<Bracket> open_;
    std::optional<std::size_t> fault_;
};

}  // namespace

std::string too_deep_text(std::size_t line, std::size_t column) {
    return fmt::format("tables and arrays nested deeper than {} levels at line {} column {}",
                       kMaxDepth, line, column);
}

std::optional<std::string> fault(std::string_view toml_text) {
    const std::optional<std::size_t> offset = Scanner(toml_text).run();
    if (!offset)
        return std::nullopt;
    // Columns count characters, as the TOML reader counts them.
    std::size_t line = 1;
    std::size_t column = 1;
    for (std::size_t k = 0; k < *offset; ++k) {
        const auto b = static_cast<unsigned char>(toml_text[k]);
        if (b == '\n') {
            ++line;
            column = 1;
        } else if ((b & 0xC0) != 0x80) {
            ++column;
        }
    }
    return too_deep_text(line, column);
}

}  // namespace velnor::toml_nesting
