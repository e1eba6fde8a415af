// Nesting limit for JSON text from outside (request bodies, stored values, tokens).
//
// Parsing deep text is safe, but copying, comparing, printing or validating the parsed value recurses
// once per level, so a body of a few hundred kilobytes of "[" overflows the stack. Text is checked
// here, without recursion, before it is parsed.
#pragma once

#include <cstddef>
#include <string_view>

namespace zom::json_limits {

inline constexpr size_t kMaxDepth = 64;

// True when arrays and objects in `text` nest deeper than `max_depth` levels. Brackets inside strings
// do not count; text that is not JSON is left to the parser to refuse.
bool too_deep(std::string_view text, size_t max_depth = kMaxDepth);

}  // namespace zom::json_limits
