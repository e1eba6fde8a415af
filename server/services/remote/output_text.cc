/*
 * Plain scans over captured command output; each function returns a new string and leaves its
 * input unchanged.
 */
#include "services/remote/output_text.h"

#include "base/strings.h"

namespace zom::remote {

// The pairs go first: the other order would turn "a\r\nb" into "a\n\nb".
std::string no_carriage_returns(const std::string& text) {
  return str::replace_all(str::replace_all(text, "\r\n", "\n"), "\r", "\n");
}

std::string marked_section(const std::string& text, const std::string& start, const std::string& end) {
  auto at = text.find(start);
  if (at == std::string::npos) return "";
  at += start.size();
  // The search starts after the start marker, so equal markers also work.
  auto stop = text.find(end, at);
  return text.substr(at, stop == std::string::npos ? std::string::npos : stop - at);
}

std::string last_nonblank_line(const std::string& text) {
  std::string last;
  for (const auto& l : str::split(text, '\n'))
    if (!str::trim(l).empty()) last = str::trim(l);
  return last;
}

}  // namespace zom::remote
