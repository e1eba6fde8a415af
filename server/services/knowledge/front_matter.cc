/*
 * Splits a Markdown text into a YAML header and a body, and writes a header back as text.
 * parse_front_matter makes the cut and lets parses() judge the header part; dump_front_matter
 * gives the header alone, so the caller appends the body. Ask safe_to_rewrite about the same text
 * before writing it back, because parsing also accepts a cut in the middle of a value.
 */
#include "services/knowledge/front_matter.h"

#include "base/config.h"
#include "base/strings.h"

namespace zom::knowledge {

namespace {

bool parses(const std::string& header, json& out) {
  try {
    // A blank header and a YAML null both become an empty mapping, so "---\n---\nBody" still
    // counts as having a header.
    out = str::trim(header).empty() ? json::object() : config::yaml_to_json(header);
    if (out.is_null()) out = json::object();
    return out.is_object();
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

FrontMatter parse_front_matter(const std::string& text) {
  FrontMatter fm;
  fm.body = text;
  if (!str::starts_with(text, "---")) return fm;
  auto second = text.find("---", 3);
  if (second == std::string::npos) return fm;
  json header;
  if (!parses(text.substr(3, second - 3), header)) return fm;
  std::string body = text.substr(second + 3);
  std::size_t skip = 0;
  while (skip < body.size() && (body[skip] == '\n' || body[skip] == '\r')) ++skip;
  fm.header = std::move(header);
  fm.body = body.substr(skip);
  fm.has_header = true;
  return fm;
}

std::string dump_front_matter(const json& header) {
  std::string yaml;
  if (header.is_object() && !header.empty()) {
    yaml = config::json_to_yaml(header);
  }
  // Trailing white space of each line removed.
  std::string cleaned;
  for (const auto& line : str::split(yaml, '\n')) {
    std::string l = line;
    while (!l.empty() && (l.back() == ' ' || l.back() == '\t' || l.back() == '\r')) l.pop_back();
    if (!cleaned.empty()) cleaned += "\n";
    cleaned += l;
  }
  while (!cleaned.empty() && cleaned.back() == '\n') cleaned.pop_back();
  return "---\n" + cleaned + (cleaned.empty() ? "" : "\n") + "---\n";
}

bool safe_to_rewrite(const std::string& text) {
  if (!str::starts_with(text, "---")) return true;
  if (!parse_front_matter(text).has_header) return false;
  if (text.compare(0, 4, "---\n") != 0 && text.compare(0, 5, "---\r\n") != 0) return false;
  auto second = text.find("---", 3);
  // The search began at 3, so second - 1 is a valid index. In "---\ntitle: a --- b\n---\n" that
  // character is a space, and the answer is false.
  bool line_start = text[second - 1] == '\n';
  std::size_t after = second + 3;
  bool line_end = after == text.size() || text[after] == '\n' || text[after] == '\r';
  return line_start && line_end;
}

}  // namespace zom::knowledge
