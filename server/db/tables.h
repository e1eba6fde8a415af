// The core table set: every table's columns, types, defaults and indexes, and its DDL per SQL dialect.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace zom::db {

class Session;

enum class Dialect { kSqlite, kPostgresql, kMysql };

// Dialect of an adapter type ("sqlite", "postgresql", "mysql"); throws std::invalid_argument otherwise.
Dialect dialect_of(const std::string& type);

enum class ColType {
  kText,      // short text (VARCHAR)
  kLongText,  // unbounded text
  kInteger,
  kBoolean,
  kFloat,
  kDateTime,  // zone-less local time, "YYYY-MM-DD HH:MM:SS.ffffff"
  kJson,      // JSON text
};

// What the data layer fills in when a row is created without the column.
enum class DefaultKind {
  kNone,
  kValue,  // default_value
  kUuid,   // a new random UUID (version 4)
  kNow,    // now_local()
};

struct Column {
  std::string name;
  ColType type = ColType::kText;
  bool not_null = false;
  bool unique = false;
  bool primary_key = false;
  DefaultKind default_kind = DefaultKind::kNone;
  nlohmann::ordered_json default_value;  // for kValue
};

struct Index {
  std::string name;
  std::vector<std::string> columns;
  bool unique = false;
};

struct Table {
  std::string name;
  std::vector<Column> columns;  // common columns (id, created_at, updated_at) first
  std::vector<Index> indexes;

  const Column* column(const std::string& name) const;
  bool has_column(const std::string& name) const { return column(name) != nullptr; }
};

// Builds a table with the common columns (id, created_at, updated_at) in front of `columns`.
Table make_table(std::string name, std::vector<Column> columns, std::vector<Index> indexes = {});

// Column shorthands for declarations: col("email", ColType::kText).unique() ...
struct ColumnBuilder {
  Column c;
  ColumnBuilder& not_null() {
    c.not_null = true;
    return *this;
  }
  ColumnBuilder& unique() {
    c.unique = true;
    return *this;
  }
  ColumnBuilder& def(nlohmann::ordered_json v) {
    c.default_kind = DefaultKind::kValue;
    c.default_value = std::move(v);
    return *this;
  }
  ColumnBuilder& def_now() {
    c.default_kind = DefaultKind::kNow;
    return *this;
  }
  operator Column() const { return c; }
};
ColumnBuilder col(std::string name, ColType type);

// Short names of the column types for table declarations: `using namespace db::col_types;` then
// col("email", T).unique().
namespace col_types {
inline constexpr ColType T = ColType::kText;
inline constexpr ColType LT = ColType::kLongText;
inline constexpr ColType I = ColType::kInteger;
inline constexpr ColType B = ColType::kBoolean;
inline constexpr ColType F = ColType::kFloat;
inline constexpr ColType DT = ColType::kDateTime;
inline constexpr ColType J = ColType::kJson;
}  // namespace col_types

// The shared table set: the core tables, then tables other modules registered (in registration order).
std::vector<Table> table_set();
// Adds a table to the shared set (the per-user workspace tables join this way); replaces one of the same name.
void register_table(Table table);
// The table of that name in the set, or nullopt.
std::optional<Table> find_table(const std::string& name);
// Names of the core tables, in declaration order.
const std::vector<std::string>& core_table_names();

// DDL. Identifiers are always quoted (MySQL: backticks; others: double quotes).
std::string quote_ident(const std::string& name, Dialect d);
std::string column_type_sql(ColType type, Dialect d);
// CREATE TABLE (MySQL: indexes inline); no database-side defaults.
std::string create_table_sql(const Table& t, Dialect d);
// CREATE INDEX statements (empty on MySQL, whose indexes are part of CREATE TABLE).
std::vector<std::string> create_index_sql(const Table& t, Dialect d);

// Current local time as stored in core tables: "YYYY-MM-DD HH:MM:SS.ffffff".
std::string now_db();
// A new random UUID, 36-character text form.
std::string new_uuid();

// Row helpers: fill in the data layer's defaults and write one row through a session.
// Returns the row with the defaults filled in (id, created_at, updated_at, declared defaults).
nlohmann::ordered_json with_defaults(const Table& t, nlohmann::ordered_json row);
// JSON columns take JSON values (objects, arrays, numbers, text) and store their JSON text; pass the
// value itself, not text already encoded.
// INSERT of one row (defaults filled in); unknown columns are refused with std::invalid_argument.
nlohmann::ordered_json insert_row(Session& s, Dialect d, const std::string& table, nlohmann::ordered_json row);
// UPDATE of the row with this id; moves updated_at. Returns the number of rows changed.
long long update_row(Session& s, Dialect d, const std::string& table, const std::string& id,
                     nlohmann::ordered_json changes);

// A JSON column's value as JSON: text is parsed (kept as text when it is not JSON), other values pass.
nlohmann::ordered_json json_column(const nlohmann::ordered_json& stored);

}  // namespace zom::db
