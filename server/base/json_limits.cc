/*
 * Measures bracket nesting in one pass with a counter and an in-string flag, so stack use does not
 * grow with depth.
 */
#include "base/json_limits.h"

namespace zom::json_limits {

bool too_deep(std::string_view text, size_t max_depth) {
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;  // the escaped character cannot end the string
      else if (c == '"') in_string = false;
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        if (++depth > max_depth) return true;
        break;
      case ']':
      case '}':
        // A stray closer at zero is ignored, as the unsigned counter would wrap to a huge depth.
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return false;
}

}  // namespace zom::json_limits
