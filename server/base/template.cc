#include "base/template.h"

#include <cctype>
#include <memory>
#include <optional>
#include <vector>

namespace zom::tmpl {

using json = nlohmann::ordered_json;

namespace {

struct Node {
  enum Kind { kText, kVar, kIf, kFor } kind = kText;
  int line = 0;
  std::string text;  // kText: the text; kVar: the name
  // kIf: the condition; kFor: loop variable and list name
  bool negate = false;
  std::optional<std::string> compare_op, compare_to;
  std::string name, var;
  std::vector<Node> body, else_body;
};

[[noreturn]] void fail(int line, const std::string& what) {
  throw TemplateError("line " + std::to_string(line) + ": " + what);
}

bool is_name(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  if (!(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = s[i];
    if (!(std::isalnum(c) || c == '_' || c == '.')) return false;
    if (c == '.' && s[i + 1] == '.') return false;
  }
  return true;
}

std::string trim(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return std::string(s.substr(a, b - a));
}

std::vector<std::string> words(const std::string& s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    if (i >= s.size()) break;
    size_t j = i;
    if (s[i] == '"' || s[i] == '\'') {
      j = s.find(s[i], i + 1);
      j = j == std::string::npos ? s.size() : j + 1;
    } else {
      while (j < s.size() && s[j] != ' ') ++j;
    }
    out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

struct Token {
  enum Kind { kText, kVar, kTag } kind;
  std::string body;
  int line;
};

std::vector<Token> tokenize(std::string_view t, const RenderOptions& o) {
  std::vector<Token> out;
  std::string text;
  int line = 1;
  size_t i = 0;
  auto flush = [&] {
    if (!text.empty()) out.push_back({Token::kText, text, line});
    for (char c : text) line += c == '\n';
    text.clear();
  };
  while (i < t.size()) {
    if (t.compare(i, 2, "{{") == 0) {
      size_t close = t.find("}}", i + 2);
      std::string inner = close == std::string::npos ? "" : std::string(t.substr(i + 2, close - i - 2));
      if (o.keep_unknown) {
        if (close == std::string::npos || !is_name(inner)) {
          text += '{';
          ++i;
          continue;
        }
      } else if (close == std::string::npos) {
        flush();
        fail(line, "unclosed {{");
      }
      flush();
      out.push_back({Token::kVar, o.keep_unknown ? inner : trim(inner), line});
      for (char c : inner) line += c == '\n';
      i = close + 2;
      continue;
    }
    if (!o.keep_unknown && t.compare(i, 2, "{%") == 0) {
      size_t close = t.find("%}", i + 2);
      if (close == std::string::npos) {
        flush();
        fail(line, "unclosed {%");
      }
      // lstrip_blocks: blanks between the line start and the tag go.
      size_t nl = text.find_last_of('\n');
      size_t from = nl == std::string::npos ? 0 : nl + 1;
      if (text.find_first_not_of(" \t", from) == std::string::npos &&
          (nl != std::string::npos || out.empty() || out.back().kind == Token::kTag))
        text.erase(from);
      flush();
      std::string inner(t.substr(i + 2, close - i - 2));
      out.push_back({Token::kTag, trim(inner), line});
      for (char c : inner) line += c == '\n';
      i = close + 2;
      // trim_blocks: the line feed right after a tag goes.
      if (i < t.size() && t[i] == '\n') {
        ++i;
        ++line;
      }
      continue;
    }
    text += t[i++];
  }
  flush();
  return out;
}

class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

  std::vector<Node> parse_all() {
    std::vector<Node> nodes;
    std::string end = parse_into(nodes, {});
    if (!end.empty()) fail(tokens_[pos_ - 1].line, "unexpected {% " + end + " %}");
    return nodes;
  }

 private:
  // Parses until one of `ends` (answers it) or the end of input (answers "").
  std::string parse_into(std::vector<Node>& nodes, const std::vector<std::string>& ends) {
    while (pos_ < tokens_.size()) {
      const Token& tk = tokens_[pos_++];
      if (tk.kind == Token::kText) {
        nodes.push_back(Node{.kind = Node::kText, .line = tk.line, .text = tk.body});
        continue;
      }
      if (tk.kind == Token::kVar) {
        if (!is_name(tk.body)) fail(tk.line, "not a name: {{ " + tk.body + " }}");
        nodes.push_back(Node{.kind = Node::kVar, .line = tk.line, .text = tk.body});
        continue;
      }
      std::vector<std::string> w = words(tk.body);
      std::string head = w.empty() ? "" : w[0];
      if (head == "endif" || head == "endfor" || head == "else") {
        if (w.size() != 1) fail(tk.line, "unexpected words after " + head);
        for (const auto& e : ends)
          if (e == head) return head;
        fail(tk.line, "unexpected {% " + head + " %}");
      }
      if (head == "if") {
        Node n{.kind = Node::kIf, .line = tk.line};
        size_t k = 1;
        if (k < w.size() && w[k] == "not") {
          n.negate = true;
          ++k;
        }
        if (k >= w.size() || !is_name(w[k])) fail(tk.line, "malformed if: " + tk.body);
        n.name = w[k++];
        if (k < w.size()) {
          if (n.negate || k + 2 != w.size() || (w[k] != "==" && w[k] != "!=") || w[k + 1].size() < 2 ||
              (w[k + 1].front() != '"' && w[k + 1].front() != '\'') || w[k + 1].back() != w[k + 1].front())
            fail(tk.line, "malformed if: " + tk.body);
          n.compare_op = w[k];
          n.compare_to = w[k + 1].substr(1, w[k + 1].size() - 2);
        }
        std::string end = parse_into(n.body, {"else", "endif"});
        if (end.empty()) fail(tk.line, "unclosed {% if %}");
        if (end == "else" && parse_into(n.else_body, {"endif"}).empty()) fail(tk.line, "unclosed {% if %}");
        nodes.push_back(std::move(n));
        continue;
      }
      if (head == "for") {
        if (w.size() != 4 || w[2] != "in" || !is_name(w[1]) || w[1].find('.') != std::string::npos || !is_name(w[3]))
          fail(tk.line, "malformed for: " + tk.body);
        Node n{.kind = Node::kFor, .line = tk.line, .name = w[3], .var = w[1]};
        if (parse_into(n.body, {"endfor"}).empty()) fail(tk.line, "unclosed {% for %}");
        nodes.push_back(std::move(n));
        continue;
      }
      fail(tk.line, "unknown tag: {% " + tk.body + " %}");
    }
    return "";
  }

  std::vector<Token> tokens_;
  size_t pos_ = 0;
};

struct Scope {
  const json& context;
  std::vector<std::pair<std::string, const json*>> loop_vars;

  const json* find(const std::string& dotted) const {
    size_t dot = dotted.find('.');
    std::string first = dotted.substr(0, dot);
    const json* v = nullptr;
    for (auto it = loop_vars.rbegin(); it != loop_vars.rend() && !v; ++it)
      if (it->first == first) v = it->second;
    if (!v && context.is_object() && context.contains(first)) v = &context[first];
    while (v && dot != std::string::npos) {
      size_t next = dotted.find('.', dot + 1);
      std::string part = dotted.substr(dot + 1, next == std::string::npos ? std::string::npos : next - dot - 1);
      v = v->is_object() && v->contains(part) ? &(*v)[part] : nullptr;
      dot = next;
    }
    return v;
  }
};

const json& lookup(const Scope& s, const std::string& name, int line) {
  const json* v = s.find(name);
  if (!v) fail(line, "unknown name '" + name + "'");
  return *v;
}

std::string as_text(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return v.dump();
}

bool truthy(const json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_null()) return false;
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) return !v.get<std::string>().empty();
  return !v.empty();
}

void render_nodes(const std::vector<Node>& nodes, Scope& s, std::string& out) {
  for (const Node& n : nodes) {
    switch (n.kind) {
      case Node::kText: out += n.text; break;
      case Node::kVar: out += as_text(lookup(s, n.text, n.line)); break;
      case Node::kIf: {
        const json& v = lookup(s, n.name, n.line);
        bool yes = n.compare_op ? ((as_text(v) == *n.compare_to) == (*n.compare_op == "==")) : truthy(v) != n.negate;
        render_nodes(yes ? n.body : n.else_body, s, out);
        break;
      }
      case Node::kFor: {
        const json& list = lookup(s, n.name, n.line);
        if (!list.is_array() && !list.is_null()) fail(n.line, "'" + n.name + "' is not a list");
        if (list.is_null()) break;
        for (const json& item : list) {
          s.loop_vars.emplace_back(n.var, &item);
          render_nodes(n.body, s, out);
          s.loop_vars.pop_back();
        }
        break;
      }
    }
  }
}

}  // namespace

std::string render(std::string_view text, const json& context, const RenderOptions& options) {
  std::vector<Token> tokens = tokenize(text, options);
  if (options.keep_unknown) {
    std::string out;
    for (const Token& t : tokens) {
      if (t.kind == Token::kText) {
        out += t.body;
      } else {
        const json* v = context.is_object() && context.contains(t.body) ? &context[t.body] : nullptr;
        out += v ? as_text(*v) : "{{" + t.body + "}}";
      }
    }
    return out;
  }
  std::vector<Node> nodes = Parser(std::move(tokens)).parse_all();
  Scope scope{context, {}};
  std::string out;
  render_nodes(nodes, scope, out);
  return out;
}

}  // namespace zom::tmpl
