// The front-matter Markdown format of the Knowledge Base, chunk and command files: a "---" line, a
// YAML mapping, a "---" line, then the body.
//
//   FrontMatter fm = parse_front_matter(text);   // fm.header {} and the whole text without one
//   std::string out = dump_front_matter(fm.header) + fm.body;
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace zom::knowledge {

using json = nlohmann::ordered_json;

struct FrontMatter {
  json header = json::object();
  std::string body;
  bool has_header = false;  // the text began with a header that parsed as a mapping
};

// A text that does not begin with "---" has none. Otherwise the text is cut at the first two "---",
// wherever they stand: the part between them (trimmed) is the YAML header, the rest (leading line
// breaks removed) the body. No second "---", a header that does not parse, or one that is no mapping:
// no front matter, the whole text the body.
FrontMatter parse_front_matter(const std::string& text);

// "---\n", the mapping in block style (keys in their order, Unicode as such), "\n---\n".
std::string dump_front_matter(const json& header);

// Whether the text may be rewritten as dump_front_matter(header) + body without losing anything:
// true without a leading "---"; with one, only when the header parses and ends at a "---" line of its
// own (a value holding "---" would otherwise push part of the header into the body).
bool safe_to_rewrite(const std::string& text);

}  // namespace zom::knowledge
