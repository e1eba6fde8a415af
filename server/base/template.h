// The one template renderer of the code base: a small, strict subset of Jinja for the files the
// backend generates (deploy sites and units, infrastructure exports).
//
// Grammar: {{ name }} (a dotted name reaches into objects: {{ item.port }}); {% if name %},
// {% if not name %}, {% if name == "text" %} and != ; {% else %}; {% endif %};
// {% for x in list %}…{% endfor %}. Block lines are trimmed as Jinja's trim_blocks and lstrip_blocks
// do (the line feed after a block tag goes, and blanks before it on its line); the final line feed is
// kept. Values go in as they are and are never read again as template text. False are: false, null,
// 0, "" and empty lists and objects.
#pragma once

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>
#include <string_view>

namespace zom::tmpl {

// "line N: …": an unknown name or tag, an unclosed or stray block, a malformed expression.
class TemplateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct RenderOptions {
  // Leave "{{name}}" of a name the context lacks as written (and any "{{" that opens no placeholder),
  // instead of failing: the plain substitution of the deploy templates, which hold no blocks.
  bool keep_unknown = false;
};

std::string render(std::string_view text, const nlohmann::ordered_json& context, const RenderOptions& options = {});

}  // namespace zom::tmpl
