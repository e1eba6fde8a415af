/*
 * Lists the tables of a database, or the columns of one table, as a set of names. SQLite is asked
 * through its own catalogue, PostgreSQL and MySQL through information_schema, all on the caller's
 * session.
 */
#include "db/schema_catalog.h"

namespace zom::db {

std::set<std::string> table_names(Session& s, Dialect d) {
  std::string sql;
  switch (d) {
    case Dialect::kSqlite: sql = "SELECT name FROM sqlite_master WHERE type = 'table'"; break;
    case Dialect::kPostgresql:
      // Limited to the current schema and to base tables, so views and tables of other schemas are
      // left out.
      sql =
          "SELECT table_name AS name FROM information_schema.tables "
          "WHERE table_schema = current_schema() AND table_type = 'BASE TABLE'";
      break;
    case Dialect::kMysql:
      sql =
          "SELECT table_name AS name FROM information_schema.tables "
          "WHERE table_schema = DATABASE() AND table_type = 'BASE TABLE'";
      break;
  }
  std::set<std::string> out;
  // The query selects one column, so the string in each row is the name, whatever its key.
  for (const auto& row : s.query(sql)) {
    // Catalogue column names differ in case between servers; take the first value.
    for (const auto& [k, v] : row.items())
      if (v.is_string()) out.insert(v.get<std::string>());
  }
  return out;
}

// A table that does not exist gives an empty set, not an error.
std::set<std::string> column_names(Session& s, Dialect d, const std::string& table) {
  std::set<std::string> out;
  if (d == Dialect::kSqlite) {
    for (const auto& row : s.query("SELECT name FROM pragma_table_info(:t)", {{"t", table}}))
      out.insert(row["name"].get<std::string>());
    return out;
  }
  std::string sql = d == Dialect::kPostgresql ? "SELECT column_name AS name FROM information_schema.columns "
                                                "WHERE table_schema = current_schema() AND table_name = :t"
                                              : "SELECT column_name AS name FROM information_schema.columns "
                                                "WHERE table_schema = DATABASE() AND table_name = :t";
  for (const auto& row : s.query(sql, {{"t", table}}))
    for (const auto& [k, v] : row.items())
      if (v.is_string()) out.insert(v.get<std::string>());
  return out;
}

}  // namespace zom::db
