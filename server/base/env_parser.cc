/*
 * Turns the text of an environment file into a name-to-value map and compares two such maps by
 * name. The text is cut into lines, and each line passes a chain of checks with one index moving
 * left to right; the first check that fails drops the line without an error. No state is kept
 * between calls.
 */
#include "base/env_parser.h"

#include "base/strings.h"

namespace zom::env_parser {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }
bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_name_char(char c) { return is_letter(c) || (c >= '0' && c <= '9') || c == '_'; }

// Splits at \n, \r\n, \r and the other line breaks a text may carry (\v, \f, \x1c-\x1e).
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == '\x1c' || c == '\x1d' || c == '\x1e') {
      // Steps over the \n of a \r\n pair, so that the pair ends one line instead of adding an
      // empty one.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  out.push_back(std::move(cur));
  return out;
}

}  // namespace

std::map<std::string, std::string> parse_env_content(const std::string& content) {
  std::map<std::string, std::string> out;
  for (const auto& raw : lines_of(content)) {
    std::string line = str::trim(raw);
    if (line.empty() || line[0] == '#') continue;
    size_t i = 0;
    // "export" counts as the keyword only when blanks follow it; "exportX=1" names exportX.
    if (line.compare(0, 6, "export") == 0 && line.size() > 6 && is_blank(line[6])) {
      i = 6;
      while (i < line.size() && is_blank(line[i])) ++i;
    }
    // In "export =1" the index now stands on "=", which cannot start a name, so the line is
    // dropped.
    if (i >= line.size() || !(is_letter(line[i]) || line[i] == '_')) continue;
    size_t start = i;
    while (i < line.size() && is_name_char(line[i])) ++i;
    std::string name = line.substr(start, i - start);
    while (i < line.size() && is_blank(line[i])) ++i;
    if (i >= line.size() || line[i] != '=') continue;
    std::string value = str::trim(line.substr(i + 1));
    if (!value.empty() && value.front() == '\'' && value.back() == '\'') {
      // A lone quote is both front and back; without the size check, size() - 2 would wrap around.
      // It gives an empty value.
      value = value.size() >= 2 ? value.substr(1, value.size() - 2) : "";
    } else if (!value.empty() && value.front() == '"' && value.back() == '"') {
      value = value.size() >= 2 ? value.substr(1, value.size() - 2) : "";
    }
    out[name] = value;
  }
  return out;
}

EnvDrift calculate_env_drift(const std::map<std::string, std::string>& example,
                             const std::map<std::string, std::string>& actual) {
  // std::map orders its keys by byte, which for UTF-8 is code point order.
  EnvDrift d;
  // Each example name goes into exactly one of the two lists, in the map's sorted order.
  for (const auto& [name, _] : example) (actual.count(name) ? d.matched_keys : d.missing_keys).push_back(name);
  for (const auto& [name, _] : actual)
    if (!example.count(name)) d.extra_keys.push_back(name);
  return d;
}

}  // namespace zom::env_parser
