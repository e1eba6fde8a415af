// A text's lines, as command output and small files are read line by line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zom::str {

// The lines of `text` split at "\n", each without its "\r\n" or "\n"; a final line break adds no empty
// last line, and an empty text has none.
std::vector<std::string> lines(std::string_view text);

// The lines of `text` with their blanks trimmed (str::trim), blank ones left out.
std::vector<std::string> trimmed_lines(std::string_view text);

}  // namespace zom::str
