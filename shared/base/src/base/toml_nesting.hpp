// A look at a TOML text before the TOML reader parses it. The reader, the
// tree it builds (freed recursively) and our conversions of that tree all
// recurse once per level of nesting, so a small file of one long dotted table
// header, or of brackets opened a few thousand times, would run them off the
// end of the stack. The scan counts those levels without recursing and refuses
// the text first.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velnor::toml_nesting {

// Far more than any configuration or catalog needs, and far less than the
// stack allows.
inline constexpr std::size_t kMaxDepth = 128;

// The error text for a table or array nested deeper than kMaxDepth, at a
// place given as the TOML reader gives its own: 1-based line and column.
// "tables and arrays nested deeper than 128 levels at line 1 column 258"
std::string too_deep_text(std::size_t line, std::size_t column);

// too_deep_text at the first table or array (a table header's key, a dotted
// key's table, an array, an inline table) that opens more than kMaxDepth
// levels deep; nothing when the text stays within them. A table header
// `[a.b]` opens two levels, `[[a.b]]` three (the array and its table), the
// key `a.b.c = 1` two in the current table, `x = [{y = []}]` three. Brackets in
// strings and comments do not count. Text that is not TOML is scanned all the
// same, to its end; the TOML reader refuses it afterwards.
//
// The count is of the text: a header part that names an array of tables from
// an earlier header (`[[a]]`, then `[[a.b]]`) stands for two levels of the
// tree, so a tree can be up to twice as deep as the count allows. That is
// still shallow for the reader; our own conversions keep their own bound.
std::optional<std::string> fault(std::string_view toml_text);

}  // namespace velnor::toml_nesting
