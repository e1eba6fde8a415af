// The template renderer as a table: substitution, blocks with Jinja's block trimming, loops, and the
// errors that name their line.
#include "base/template.h"

#include <gtest/gtest.h>

namespace zom::tmpl {
namespace {

using json = nlohmann::ordered_json;

struct Case {
  const char* name;
  const char* text;
  const char* want;
};

TEST(TemplateRender, RendersTheGrammar) {
  const json ctx = {{"name", "shop"},      {"on", true},
                    {"off", false},        {"empty", ""},
                    {"port", 8080},        {"kind", "node"},
                    {"list", {"a", "b"}},  {"none", json::array()},
                    {"inner", {{"x", 1}}}, {"braces", "{{ name }} {% if on %}"}};
  const Case cases[] = {
      {"plain text and the final line feed", "a\nb\n", "a\nb\n"},
      {"a name, blanks optional", "{{ name }}/{{name}}\n", "shop/shop\n"},
      {"a number", "port {{ port }}", "port 8080"},
      {"a dotted name", "{{ inner.x }}", "1"},
      {"values are never read again", "{{ braces }}", "{{ name }} {% if on %}"},
      {"if true, block lines trimmed", "a\n{% if on %}\nyes\n{% endif %}\nb\n", "a\nyes\nb\n"},
      {"if false leaves no empty line", "a\n{% if off %}\nyes\n{% endif %}\nb\n", "a\nb\n"},
      {"else", "{% if empty %}\nx\n{% else %}\ny\n{% endif %}\n", "y\n"},
      {"if not", "{% if not none %}\nnothing\n{% endif %}\n", "nothing\n"},
      {"equality with a quoted text", "{% if kind == \"node\" %}\nN\n{% endif %}\n", "N\n"},
      {"inequality", "{% if kind != 'node' %}\nN\n{% else %}\nM\n{% endif %}\n", "M\n"},
      {"indented block tags are left-stripped", "x:\n    {% if on %}\n  - y\n    {% endif %}\n", "x:\n  - y\n"},
      {"a loop", "{% for v in list %}\n- {{ v }}\n{% endfor %}\n", "- a\n- b\n"},
      {"an empty loop", "[\n{% for v in none %}\n{{ v }}\n{% endfor %}\n]\n", "[\n]\n"},
      {"nested loop and if; the line feed after the last tag goes",
       "{% for v in list %}{% if v == \"b\" %}{{ v }}{% endif %}{% endfor %}\nz", "bz"},
      {"inline tags keep the text around them", "a {% if on %}b{% endif %} c\n", "a b c\n"},
      {"a lone brace is text", "{ x } }}", "{ x } }}"},
  };
  for (const Case& c : cases) EXPECT_EQ(render(c.text, ctx), c.want) << c.name;
}

TEST(TemplateRender, RefusesWhatItDoesNotKnowNamingTheLine) {
  const json ctx = {{"name", "shop"}, {"list", {1}}};
  const Case cases[] = {
      {"unknown name", "a\n\n{{ missing }}", "line 3: unknown name 'missing'"},
      {"unknown name in an if", "{% if nope %}{% endif %}", "line 1: unknown name 'nope'"},
      {"unknown tag", "x\n{% include 'a' %}", "line 2: unknown tag: {% include 'a' %}"},
      {"unclosed if", "\n{% if name %}\nx\n", "line 2: unclosed {% if %}"},
      {"unclosed for", "{% for x in list %}x", "line 1: unclosed {% for %}"},
      {"stray endif", "x\n{% endif %}", "line 2: unexpected {% endif %}"},
      {"unclosed placeholder", "a\n{{ name", "line 2: unclosed {{"},
      {"not a name", "{{ name | upper }}", "line 1: not a name: {{ name | upper }}"},
      {"loop over a text", "{% for c in name %}{% endfor %}", "line 1: 'name' is not a list"},
      {"malformed if", "{% if name = \"x\" %}{% endif %}", "line 1: malformed if: if name = \"x\""},
  };
  for (const Case& c : cases) {
    try {
      render(c.text, ctx);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const TemplateError& e) {
      EXPECT_EQ(std::string(e.what()), c.want) << c.name;
    }
  }
}

TEST(TemplateRender, KeepUnknownIsThePlainOnePassSubstitution) {
  const json ctx = {{"a", "{{b}}"}, {"b", "B"}};
  RenderOptions keep{.keep_unknown = true};
  EXPECT_EQ(render("{{a}} {{b}} {{c}} {{ b }} {{{b}} {% if %}", ctx, keep), "{{b}} B {{c}} {{ b }} {B {% if %}");
}

}  // namespace
}  // namespace zom::tmpl
