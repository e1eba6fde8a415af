// Translates ":name" parameters in SQL text into a dialect's placeholders, skipping quotes, comments and casts.
#pragma once

#include <string>
#include <vector>

#include "db/tables.h"

namespace zom::db {

struct TranslatedSql {
  // The text with each ":name" replaced: "$1".. (PostgreSQL, one number per distinct name),
  // "?" (MySQL, one per occurrence) or left as ":name" (SQLite binds names itself).
  std::string sql;
  // Parameter names in placeholder order (PostgreSQL: distinct names; MySQL: every occurrence).
  std::vector<std::string> names;
  // MySQL: offset of each "?" in `sql`, so values can be spliced in as escaped literals.
  std::vector<size_t> positions;
};

TranslatedSql translate_named_params(const std::string& sql, Dialect d);

// True when the text after the first statement holds another statement (not just blanks, comments or ';').
bool has_trailing_statement(const std::string& tail);

}  // namespace zom::db
