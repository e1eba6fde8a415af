// Reading what remote commands print: line ends made plain, the part between two marker lines, the last line.
#pragma once

#include <string>

namespace zom::remote {

// "\r\n" and lone "\r" become "\n".
std::string no_carriage_returns(const std::string& text);

// The text between the start marker and the end marker (to the end when the end marker is missing;
// empty when the start marker is missing).
std::string marked_section(const std::string& text, const std::string& start, const std::string& end);

// The last line that is not blank, trimmed; "" when there is none.
std::string last_nonblank_line(const std::string& text);

}  // namespace zom::remote
