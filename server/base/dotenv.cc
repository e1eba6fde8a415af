/*
 * Parses .env text into a map and puts the result into the process environment. Each line is
 * trimmed, split at its first '=' and stripped of quotes or a trailing comment; lines without a
 * '=' or a key are skipped.
 */
#include "base/dotenv.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/strings.h"

namespace zom::dotenv {

std::map<std::string, std::string> parse(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::string s = str::trim(line);
    if (s.empty() || s[0] == '#') continue;
    if (str::starts_with(s, "export ")) s = str::trim(s.substr(7));
    // Only the first '=' separates, so A=b=c gives the value "b=c".
    auto eq = s.find('=');
    if (eq == std::string::npos) continue;
    std::string key = str::trim(s.substr(0, eq));
    std::string val = str::trim(s.substr(eq + 1));
    if (key.empty()) continue;
    if (!val.empty() && (val[0] == '"' || val[0] == '\'')) {
      char q = val[0];
      auto end = val.find(q, 1);
      // Text after the closing quote is dropped, so "a" # note gives a. Without a closing quote
      // the rest of the line is the value.
      std::string inner = val.substr(1, end == std::string::npos ? std::string::npos : end - 1);
      if (q == '"') {
        inner = str::replace_all(inner, "\\n", "\n");
        inner = str::replace_all(inner, "\\\"", "\"");
      }
      val = inner;
    } else {
      // A '#' starts a comment only after a blank: a#b stays whole, a #b becomes a.
      auto hash = val.find(" #");
      if (hash != std::string::npos) val = str::trim(val.substr(0, hash));
    }
    // A key given twice keeps its last value.
    out[key] = val;
  }
  return out;
}

void load(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) return;
  std::stringstream ss;
  ss << in.rdbuf();
  // The final 0 tells setenv to leave a variable that already exists as it is.
  for (const auto& [k, v] : parse(ss.str())) ::setenv(k.c_str(), v.c_str(), 0);
}

}  // namespace zom::dotenv
