// Repository and working-copy names made from what a user typed ("My Repo" -> "My-Repo").
#pragma once

#include <cctype>
#include <string>

namespace zom::git {

// Every run of characters other than ASCII letters, digits, ".", "_" and "-" becomes one "-"; leading
// and trailing "-", "." and "_" are removed. Empty when nothing is left.
inline std::string clean_name(const std::string& raw) {
  std::string out;
  bool run = false;
  for (unsigned char c : raw) {
    if (std::isalnum(c) || c == '.' || c == '_' || c == '-') {
      out += static_cast<char>(c);
      run = false;
    } else if (!run) {
      out += '-';
      run = true;
    }
  }
  size_t b = out.find_first_not_of("-._");
  if (b == std::string::npos) return "";
  return out.substr(b, out.find_last_not_of("-._") - b + 1);
}

}  // namespace zom::git
