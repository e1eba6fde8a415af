/*
 * Rewrites ":name" parameters in one pass over the SQL text. Quoted sections and comments are
 * copied whole, so a colon inside them is not taken for a parameter. What replaces a parameter,
 * and what is recorded for binding, depends on the dialect. A second, simpler scan tells whether
 * the text after a statement holds anything but blanks, semicolons and comments.
 */
#include "db/named_params.h"

#include <cctype>

namespace zom::db {

namespace {

// The casts matter: passing a negative char to the ctype functions is undefined behaviour.
bool ident_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool ident_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Index just past a quoted section that starts at i (the opening quote).
size_t skip_quoted(const std::string& s, size_t i, char q, bool backslash_escapes) {
  size_t n = s.size();
  for (size_t j = i + 1; j < n; ++j) {
    if (backslash_escapes && s[j] == '\\') {
      // Steps over the escaped character, so \' does not end the section.
      ++j;
      continue;
    }
    if (s[j] == q) {
      // A doubled quote stands for one quote inside the section. In 'it''s' the quotes at 3 and 4
      // are passed over and the result is 7, just past the one at 6.
      if (j + 1 < n && s[j + 1] == q) {
        ++j;
        continue;
      }
      return j + 1;
    }
  }
  // An unclosed section runs to the end of the text.
  return n;
}

// PostgreSQL dollar quoting: $tag$ ... $tag$ (tag may be empty). Returns i when s[i..] is not one.
size_t skip_dollar_quoted(const std::string& s, size_t i) {
  // "$1" is a positional placeholder, since a tag cannot start with a digit.
  if (i + 1 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1]))) return i;
  size_t j = i + 1;
  while (j < s.size() && ident_char(s[j])) ++j;
  if (j >= s.size() || s[j] != '$') return i;
  // The tag keeps both dollar signs, so only an identical tag closes it. For "$a$:x$a$" the
  // closing one is found at 5 and the result is 8.
  std::string tag = s.substr(i, j - i + 1);
  size_t end = s.find(tag, j + 1);
  return end == std::string::npos ? s.size() : end + tag.size();
}

}  // namespace

TranslatedSql translate_named_params(const std::string& s, Dialect d) {
  TranslatedSql out;
  out.sql.reserve(s.size() + 8);
  size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    char c = s[i];
    if (c == '\'' || c == '"' || (c == '`' && d == Dialect::kMysql)) {
      bool bs = d == Dialect::kMysql && c != '`';
      // In PostgreSQL only E'...' strings treat a backslash as an escape. The E itself was already
      // copied as an ordinary character.
      if (d == Dialect::kPostgresql && c == '\'' && i > 0 && (s[i - 1] == 'E' || s[i - 1] == 'e')) bs = true;
      size_t e = skip_quoted(s, i, c, bs);
      out.sql.append(s, i, e - i);
      i = e;
    } else if (c == '-' && i + 1 < n && s[i + 1] == '-') {
      size_t e = s.find('\n', i);
      // The newline is left for the next turn, so it still ends the comment in the output.
      e = e == std::string::npos ? n : e;
      out.sql.append(s, i, e - i);
      i = e;
    } else if (c == '#' && d == Dialect::kMysql) {
      size_t e = s.find('\n', i);
      e = e == std::string::npos ? n : e;
      out.sql.append(s, i, e - i);
      i = e;
    } else if (c == '/' && i + 1 < n && s[i + 1] == '*') {
      size_t e = s.find("*/", i + 2);
      e = e == std::string::npos ? n : e + 2;
      out.sql.append(s, i, e - i);
      i = e;
    } else if (c == '$' && d == Dialect::kPostgresql && (i == 0 || !ident_char(s[i - 1]))) {
      size_t e = skip_dollar_quoted(s, i);
      // A "$" that opens no quoted section is copied alone, which also keeps the loop moving.
      if (e == i) e = i + 1;
      out.sql.append(s, i, e - i);
      i = e;
    } else if (c == ':' && i + 1 < n && s[i + 1] == ':') {
      out.sql += "::";  // a cast, never a parameter
      i += 2;
    } else if (c == ':' && i + 1 < n && ident_start(s[i + 1]) && (i == 0 || s[i - 1] != ':')) {
      size_t e = i + 1;
      while (e < n && ident_char(s[e])) ++e;
      std::string name = s.substr(i + 1, e - i - 1);
      if (d == Dialect::kSqlite) {
        out.sql.append(s, i, e - i);
        out.names.push_back(name);
      } else if (d == Dialect::kMysql) {
        // Taken before the "?" is added, so it is the offset of the mark itself. A "?" already in
        // the text is copied but not recorded, so callers must go by positions and not search for
        // marks.
        out.positions.push_back(out.sql.size());
        out.sql += '?';
        out.names.push_back(name);
      } else {
        // A repeated name reuses its number: ":a, :b, :a" becomes "$1, $2, $1" with names a and b.
        size_t k = 0;
        while (k < out.names.size() && out.names[k] != name) ++k;
        if (k == out.names.size()) out.names.push_back(name);
        out.sql += "$" + std::to_string(k + 1);
      }
      i = e;
    } else {
      out.sql += c;
      ++i;
    }
  }
  return out;
}

// Expects only the text after the first statement. The first character outside blanks, semicolons
// and comments decides, so quotes need no handling: "; -- done" gives false, "; SELECT 1" gives
// true.
bool has_trailing_statement(const std::string& s) {
  size_t n = s.size(), i = 0;
  while (i < n) {
    char c = s[i];
    if (std::isspace(static_cast<unsigned char>(c)) || c == ';') {
      ++i;
    } else if (c == '-' && i + 1 < n && s[i + 1] == '-') {
      size_t e = s.find('\n', i);
      i = e == std::string::npos ? n : e + 1;
    } else if (c == '/' && i + 1 < n && s[i + 1] == '*') {
      size_t e = s.find("*/", i + 2);
      i = e == std::string::npos ? n : e + 2;
    } else {
      return true;
    }
  }
  return false;
}

}  // namespace zom::db
