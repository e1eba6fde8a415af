/*
 * Splits text into owned strings: one function cuts off only the line ending, the other trims each
 * piece and drops empty ones.
 */
#include "base/lines.h"

#include "base/strings.h"

namespace zom::str {

std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.emplace_back(line);
    // For "a\n" this gives 2, the text's size, so the loop ends without an empty last line.
    start = end + 1;
  }
  return out;
}

std::vector<std::string> trimmed_lines(std::string_view text) {
  std::vector<std::string> out;
  for (const auto& line : split(text, '\n')) {
    std::string t = trim(line);
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

}  // namespace zom::str
