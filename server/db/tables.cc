/*
 * Describes the application's tables once and derives from that description both the SQL that
 * creates them and the statements that write their rows. The descriptions live in one process-wide
 * set that starts with the core tables, can be extended through register_table and is guarded by a
 * mutex. Readers get copies, so no lock is held while SQL is built or run. Writing goes through
 * insert_row and update_row, which look up the table, reject undeclared columns, serialize JSON
 * columns and bind the values as parameters. json_column turns stored JSON text back into a value
 * on the way out.
 */
#include "db/tables.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include "base/encoding.h"
#include "base/json_reader.h"
#include "base/local_time.h"
#include "base/log.h"
#include "db/adapter.h"

namespace zom::db {

using json = nlohmann::ordered_json;

namespace {

using namespace col_types;

// make_table puts id, created_at and updated_at in front of the columns listed here, which is why
// an index such as idx_generic_records_created_at can name a column that its table does not list.
std::vector<Table> core_tables() {
  std::vector<Table> t;
  t.push_back(make_table("users", {
                                      col("username", T).not_null().unique(),
                                      col("email", T).unique(),
                                      col("hashed_password", T).not_null(),
                                      col("is_active", B).def(true),
                                      col("is_admin", B).def(false),
                                      col("last_login", DT),
                                      col("user_metadata", J),
                                      col("token_version", I).def(1),
                                      col("password_changed_at", DT),
                                      col("email_verified", B).def(false),
                                      col("verification_token", T),
                                      col("verification_token_expires", DT),
                                      col("created_via_signup", B).def(false),
                                      col("signup_approved", B).not_null().def(true),
                                      col("deleted_at", DT),
                                  }));
  t.push_back(make_table("api_keys",
                         {
                             col("key_hash", T).not_null().unique(),
                             col("key_prefix", T),
                             col("name", T).not_null(),
                             col("user_id", T).not_null(),
                             col("org_id", T),
                             col("role", T).not_null(),
                             col("permissions", J),
                             col("scopes", J),
                             col("is_active", B).def(true),
                             col("expires_at", DT),
                             col("last_used", DT),
                             col("deleted_at", DT),
                         },
                         {
                             {"idx_api_keys_hash_active", {"key_hash", "is_active"}},
                             {"idx_api_keys_user_id", {"user_id"}},
                             {"idx_api_keys_org_id", {"org_id"}},
                         }));
  t.push_back(make_table("audit_logs",
                         {
                             col("user_id", T),
                             col("api_key_id", T),
                             col("action", T).not_null(),
                             col("resource_type", T).not_null(),
                             col("resource_id", T),
                             col("details", J),
                             col("ip_address", T),
                             col("user_agent", T),
                             col("timestamp", DT).def_now(),
                         },
                         {
                             {"idx_audit_resource", {"resource_type", "resource_id"}},
                             {"idx_audit_user_action", {"user_id", "action"}},
                             {"idx_audit_timestamp", {"timestamp"}},
                         }));
  t.push_back(make_table("plugins", {
                                        col("name", T).not_null().unique(),
                                        col("version", T).not_null(),
                                        col("description", LT),
                                        col("author", T),
                                        col("enabled", B).def(true),
                                        col("config", J),
                                        col("installed_at", DT).def_now(),
                                        col("deleted_at", DT),
                                    }));
  t.push_back(make_table("settings", {
                                         col("key", T).not_null().unique(),
                                         col("value", J).not_null(),
                                         col("description", LT),
                                         col("is_public", B).def(false),
                                     }));
  t.push_back(make_table("health_checks", {
                                              col("service", T).not_null(),
                                              col("status", T).not_null(),
                                              col("message", LT),
                                              col("response_time", I),
                                              col("checked_at", DT).def_now(),
                                          }));
  t.push_back(make_table("metrics", {
                                        col("name", T).not_null(),
                                        col("value", F).not_null(),
                                        col("labels", J),
                                        col("timestamp", DT).def_now(),
                                    }));
  t.push_back(make_table("generic_records",
                         {
                             col("table_name", T).not_null(),
                             col("user_id", T),
                             col("data", J).not_null(),
                             col("record_metadata", J),
                         },
                         {
                             {"idx_generic_records_table", {"table_name"}},
                             {"idx_generic_records_created_at", {"created_at"}},
                             {"idx_generic_records_user_id", {"user_id"}},
                         }));
  t.push_back(make_table("admin_projects", {
                                               col("slug", T).not_null().unique(),
                                               col("name", T).not_null(),
                                               col("description", LT),
                                               col("is_active", B).def(true),
                                               col("deployment_script", T),
                                               col("deployment_modes", J),
                                               col("frontend_path", T),
                                               col("backend_database_uri", T),
                                               col("database_scope", T).def("zom-managed"),
                                               col("shared_database_project", T),
                                               col("workspace_root", T),
                                               col("external_database_provider", T),
                                               col("primary_server_slug", T),
                                               col("repo_url", T),
                                               col("deploy_branch", T),
                                               col("env_file_path", T),
                                               col("install_commands", J),
                                               col("restart_commands", J),
                                               col("storage_root", T),
                                               col("backup_dir", T),
                                               col("artifact_bucket", T),
                                               col("monitoring_urls", J),
                                               col("file_mounts", J),
                                               col("tags", J),
                                               col("last_deploy_at", DT),
                                               col("last_backup_at", DT),
                                               col("org_id", T),
                                           }));
  t.push_back(make_table("admin_servers", {
                                              col("slug", T).not_null().unique(),
                                              col("display_name", T).not_null(),
                                              col("host", T).not_null(),
                                              col("port", I).def(22),
                                              col("ssh_user", T),
                                              col("ssh_key_path", T),
                                              col("ssh_key_secret_id", T),
                                              col("requires_sudo", B).def(false),
                                              col("base_path", T),
                                              col("python_path", T),
                                              col("log_paths", J),
                                              col("notes", LT),
                                              col("org_id", T),
                                          }));
  // The index over project_slug and server_slug is not unique, so the database accepts several
  // rows for the same pair.
  t.push_back(make_table("admin_project_targets",
                         {
                             col("project_slug", T).not_null(),
                             col("server_slug", T).not_null(),
                             col("deploy_path", T),
                             col("env_overrides", J),
                             col("install_commands_override", J),
                             col("pre_deploy_hooks", J),
                             col("post_deploy_hooks", J),
                             col("backup_strategy", J),
                             col("storage_quota_mb", I),
                             col("maintenance_windows", J),
                         },
                         {
                             {"idx_project_target_slugs", {"project_slug", "server_slug"}},
                             {"idx_admin_project_targets_server", {"server_slug"}},
                         }));
  t.push_back(make_table("admin_deployments",
                         {
                             col("project_slug", T).not_null(),
                             col("version", T).not_null(),
                             col("summary", LT),
                             col("triggered_by", T),
                             col("status", T).def("pending"),
                             col("artifact_path", T),
                             col("deploy_script", T),
                             col("deploy_mode", T).def("full"),
                             col("started_at", DT).def_now(),
                             col("completed_at", DT),
                             col("deployment_metadata", J),
                         },
                         {
                             {"idx_deployments_project_status", {"project_slug", "status"}},
                             {"idx_deployments_started_at", {"started_at"}},
                         }));
  t.push_back(make_table("organizations", {
                                              col("name", T).not_null(),
                                              col("slug", T).not_null().unique(),
                                              col("plan", T).def("free"),
                                              col("is_active", B).def(true),
                                              col("settings", J),
                                              col("deleted_at", DT),
                                          }));
  // The true on the first index makes it unique: one row per organization and user. A row whose
  // deleted_at is filled in still occupies its pair, so a second insert for that pair fails until
  // the old row is gone.
  t.push_back(make_table("organization_members",
                         {
                             col("org_id", T).not_null(),
                             col("user_id", T).not_null(),
                             col("org_role", T).def("owner"),
                             col("deleted_at", DT),
                         },
                         {
                             {"idx_org_members_org_user", {"org_id", "user_id"}, true},
                             {"idx_org_members_user_id", {"user_id"}},
                         }));
  // The unique pair allows one row per user and key, so changing a setting means updating its row.
  // Different users can hold the same key.
  t.push_back(make_table("user_settings",
                         {
                             col("user_id", T).not_null(),
                             col("key", T).not_null(),
                             col("value", J).not_null(),
                             col("description", LT),
                         },
                         {
                             {"idx_user_settings_user_id", {"user_id"}},
                             {"idx_user_settings_user_key", {"user_id", "key"}, true},
                         }));
  return t;
}

// The mutex guards the vector, and code that reads or changes the tables takes it first. The
// vector begins as a full copy of the core tables, so registering or replacing a table does not
// alter what core_tables() returns.
struct TableSet {
  std::mutex mu;
  std::vector<Table> tables = core_tables();
};

TableSet& set() {
  // The set is created on first use, which C++ makes thread-safe, and is not destroyed at exit.
  // Code that still runs while other static objects are torn down can therefore keep using it.
  static TableSet* s = new TableSet();
  return *s;
}

}  // namespace

// The match is exact and case-sensitive: "sqlite" is accepted, "SQLite" throws.
Dialect dialect_of(const std::string& type) {
  if (type == "sqlite") return Dialect::kSqlite;
  if (type == "postgresql") return Dialect::kPostgresql;
  if (type == "mysql") return Dialect::kMysql;
  throw std::invalid_argument("Unsupported database type: " + type);
}

// The pointer refers into this table's own column vector. It dangles once the Table is destroyed
// or its columns are reallocated, so the Table must be kept alive while the result is in use. An
// unknown name gives null.
const Column* Table::column(const std::string& n) const {
  for (const auto& c : columns)
    if (c.name == n) return &c;
  return nullptr;
}

ColumnBuilder col(std::string name, ColType type) {
  ColumnBuilder b;
  b.c.name = std::move(name);
  b.c.type = type;
  return b;
}

// The three standard columns come first, in this order, and the given ones follow; the order
// carries over to CREATE TABLE. The given columns must not repeat id, created_at or updated_at, as
// duplicates are not filtered out and a database refuses a table with two columns of one name.
Table make_table(std::string name, std::vector<Column> columns, std::vector<Index> indexes) {
  Table t;
  t.name = std::move(name);
  Column id = col("id", T);
  id.primary_key = true;
  id.not_null = true;
  // The id is generated by with_defaults when a row is inserted, not by the database.
  id.default_kind = DefaultKind::kUuid;
  t.columns.push_back(id);
  t.columns.push_back(col("created_at", DT).def_now());
  t.columns.push_back(col("updated_at", DT).def_now());
  for (auto& c : columns) t.columns.push_back(std::move(c));
  t.indexes = std::move(indexes);
  return t;
}

// The result is a snapshot: callers can walk it without the lock, and tables registered later do
// not appear in it.
std::vector<Table> table_set() {
  auto& s = set();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.tables;
}

// A table with a known name replaces the old description in place and keeps its position, while a
// new name goes to the end. Only the description in memory changes; no SQL runs here, so an
// existing database table keeps its columns.
void register_table(Table table) {
  auto& s = set();
  std::lock_guard<std::mutex> lock(s.mu);
  for (auto& t : s.tables) {
    if (t.name == table.name) {
      t = std::move(table);
      return;
    }
  }
  s.tables.push_back(std::move(table));
}

// Returns a copy, because a concurrent register_table could overwrite or move the element once the
// lock is released.
std::optional<Table> find_table(const std::string& name) {
  auto& s = set();
  std::lock_guard<std::mutex> lock(s.mu);
  for (const auto& t : s.tables)
    if (t.name == name) return t;
  return std::nullopt;
}

const std::vector<std::string>& core_table_names() {
  // The names are computed once from a fresh core_tables() rather than from the shared set, so
  // registered tables are not among them and no lock is needed. The returned reference stays valid
  // for later calls.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> n;
    for (const auto& t : core_tables()) n.push_back(t.name);
    return n;
  }();
  return names;
}

std::string quote_ident(const std::string& name, Dialect d) {
  char q = d == Dialect::kMysql ? '`' : '"';
  std::string out(1, q);
  for (char c : name) {
    out += c;
    // A quote character inside the name is doubled so that it cannot end the identifier. For
    // SQLite, a"b becomes "a""b"; for MySQL the same rule applies to backticks, and the double
    // quote passes through as it is.
    if (c == q) out += c;
  }
  out += q;
  return out;
}

std::string column_type_sql(ColType type, Dialect d) {
  switch (type) {
    // MySQL requires a length for VARCHAR. It also cannot index a LONGTEXT column without a prefix
    // length, so columns that are unique or appear in an index need this short type there.
    case ColType::kText: return d == Dialect::kMysql ? "VARCHAR(255)" : "VARCHAR";
    case ColType::kLongText: return d == Dialect::kMysql ? "LONGTEXT" : "TEXT";
    case ColType::kInteger: return "INTEGER";
    case ColType::kBoolean: return "BOOLEAN";
    case ColType::kFloat: return d == Dialect::kSqlite ? "FLOAT" : "DOUBLE PRECISION";
    case ColType::kDateTime:
      if (d == Dialect::kPostgresql) return "TIMESTAMP WITHOUT TIME ZONE";
      // A plain DATETIME in MySQL keeps whole seconds; the 6 keeps microseconds.
      if (d == Dialect::kMysql) return "DATETIME(6)";
      return "DATETIME";
    // SQLite keeps JSON as plain text so values never change affinity.
    case ColType::kJson: return d == Dialect::kSqlite ? "TEXT" : "JSON";
  }
  return "TEXT";
}

// Column defaults are not written into the SQL, since with_defaults supplies them. A statement
// that bypasses insert_row must therefore provide the NOT NULL columns itself, even one with a
// declared default such as signup_approved.
std::string create_table_sql(const Table& t, Dialect d) {
  std::string sql = "CREATE TABLE " + quote_ident(t.name, d) + " (\n";
  // Columns, keys and indexes are gathered as separate pieces first, so that the commas can be
  // placed between them at the end.
  std::vector<std::string> parts;
  for (const auto& c : t.columns) {
    std::string line = "  " + quote_ident(c.name, d) + " " + column_type_sql(c.type, d);
    if (c.not_null) line += " NOT NULL";
    parts.push_back(line);
  }
  // Each flagged column yields its own PRIMARY KEY clause, and SQL permits one per table. A table
  // must therefore flag a single column, as make_table does with id.
  for (const auto& c : t.columns)
    if (c.primary_key) parts.push_back("  PRIMARY KEY (" + quote_ident(c.name, d) + ")");
  for (const auto& c : t.columns)
    if (c.unique && !c.primary_key) parts.push_back("  UNIQUE (" + quote_ident(c.name, d) + ")");
  // MySQL gets its indexes inside CREATE TABLE, because create_index_sql returns nothing for it.
  // The two functions have to stay in step, or indexes would be created twice or not at all.
  if (d == Dialect::kMysql) {
    for (const auto& ix : t.indexes) {
      std::vector<std::string> cols;
      for (const auto& c : ix.columns) cols.push_back(quote_ident(c, d));
      std::string line = std::string("  ") + (ix.unique ? "UNIQUE INDEX " : "INDEX ") + quote_ident(ix.name, d) + " (";
      for (size_t i = 0; i < cols.size(); ++i) line += (i ? ", " : "") + cols[i];
      parts.push_back(line + ")");
    }
  }
  // The last piece gets no comma: three pieces give two lines ending in a comma and one without.
  for (size_t i = 0; i < parts.size(); ++i) sql += parts[i] + (i + 1 < parts.size() ? ",\n" : "\n");
  sql += ")";
  // In MySQL, utf8mb4 covers all of Unicode, including the four-byte characters that its older
  // utf8 set rejects.
  if (d == Dialect::kMysql) sql += " ENGINE=InnoDB DEFAULT CHARSET=utf8mb4";
  return sql;
}

// Gives one statement per index, to be run after the table exists. The statements carry no IF NOT
// EXISTS, so running them again on the same database fails.
std::vector<std::string> create_index_sql(const Table& t, Dialect d) {
  std::vector<std::string> out;
  if (d == Dialect::kMysql) return out;
  for (const auto& ix : t.indexes) {
    std::string sql = std::string("CREATE ") + (ix.unique ? "UNIQUE " : "") + "INDEX " + quote_ident(ix.name, d) +
                      " ON " + quote_ident(t.name, d) + " (";
    for (size_t i = 0; i < ix.columns.size(); ++i) sql += (i ? ", " : "") + quote_ident(ix.columns[i], d);
    out.push_back(sql + ")");
  }
  return out;
}

// Gives local time, not UTC, as text with a space where the ISO form has a T. Values written here
// carry the server's zone implicitly, so comparing them with UTC times would be off by the zone's
// offset.
std::string now_db() {
  std::string s = local_time::iso(local_time::now_local());
  auto pos = s.find('T');
  if (pos != std::string::npos) s[pos] = ' ';
  return s;
}

std::string new_uuid() {
  unsigned char b[16];
  auth::random_fill(b, sizeof b);
  // Marks the random bytes as a version 4 UUID. The upper half of byte 6 becomes 4, so 0xff turns
  // into 0x4f; the top two bits of byte 8 become 10, so 0xff turns into 0xbf. The other 122 bits
  // stay random.
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits, 36 characters
    // in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 0xf];
  }
  return out;
}

// Works on its own copy of the row and adds the columns the caller left out. A missing column
// without a default stays missing, so the database stores NULL or refuses the row if the column is
// NOT NULL. Keys that the table does not declare pass through untouched; insert_row is what
// rejects them.
json with_defaults(const Table& t, json row) {
  if (!row.is_object()) throw std::invalid_argument("row must be an object");
  std::string now;
  for (const auto& c : t.columns) {
    // A key that is present keeps its value even when that is null: {"is_active": null} stays null
    // instead of becoming true. The primary key is the exception, so {"id": null} still gets a
    // generated id.
    if (row.contains(c.name) && !(c.primary_key && row[c.name].is_null())) continue;
    switch (c.default_kind) {
      case DefaultKind::kNone: break;
      case DefaultKind::kValue: row[c.name] = c.default_value; break;
      case DefaultKind::kUuid: row[c.name] = new_uuid(); break;
      case DefaultKind::kNow:
        // The clock is read once per row, so created_at and updated_at of a new row are equal.
        if (now.empty()) now = now_db();
        row[c.name] = now;
        break;
    }
  }
  return row;
}

namespace {

// JSON columns are written as JSON text; other values bind as they are.
json bind_value(const Column& c, const json& v) {
  // A string in a JSON column is serialized too: on is stored with its quotes as "on", which
  // json_column later reads back as on. A null stays null instead of turning into the text null,
  // so it still counts as a missing value for NOT NULL.
  if (c.type == ColType::kJson && !v.is_null()) return v.dump();
  return v;
}

}  // namespace

// Returns the row as completed by with_defaults, so the caller learns the generated id and times
// without reading it back. JSON columns in it keep their structured form; only the bound copies
// are text. An unknown table or column throws before anything is executed.
json insert_row(Session& s, Dialect d, const std::string& table, json row) {
  auto t = find_table(table);
  if (!t) throw std::invalid_argument("Unknown table: " + table);
  row = with_defaults(*t, std::move(row));
  std::string cols, vals;
  json params = json::object();
  int i = 0;
  for (const auto& [k, v] : row.items()) {
    const Column* c = t->column(k);
    // Column names cannot be bound as parameters and become part of the SQL text, so only names
    // the table declares get through.
    if (!c) throw std::invalid_argument("Unknown column " + table + "." + k);
    // Parameters are numbered instead of named after columns, since a column name need not be a
    // valid parameter name. A row with keys a and b gives the columns "a", "b" and the values :p0,
    // :p1, in the same order.
    std::string p = "p" + std::to_string(i++);
    cols += (cols.empty() ? "" : ", ") + quote_ident(k, d);
    vals += (vals.empty() ? ":" : ", :") + p;
    params[p] = bind_value(*c, v);
  }
  s.execute("INSERT INTO " + quote_ident(table, d) + " (" + cols + ") VALUES (" + vals + ")", params);
  return row;
}

// Changes only the columns named in changes and returns the count reported by execute. Defaults
// are not applied, so a column set to null is written as null. As in insert_row, an unknown table
// or column throws before the statement runs.
long long update_row(Session& s, Dialect d, const std::string& table, const std::string& id, json changes) {
  auto t = find_table(table);
  if (!t) throw std::invalid_argument("Unknown table: " + table);
  if (!changes.is_object()) throw std::invalid_argument("changes must be an object");
  // id and created_at are fixed once a row exists; they are dropped silently, so a caller may pass
  // back a whole row it has read.
  changes.erase("id");
  changes.erase("created_at");
  // Overrides a time sent by the caller. It also keeps the SET list from being empty: changes
  // holding nothing but an id still produce a valid statement that updates this one column.
  changes["updated_at"] = now_db();
  std::string sets;
  json params = json::object();
  int i = 0;
  for (const auto& [k, v] : changes.items()) {
    const Column* c = t->column(k);
    if (!c) throw std::invalid_argument("Unknown column " + table + "." + k);
    std::string p = "p" + std::to_string(i++);
    sets += (sets.empty() ? "" : ", ") + quote_ident(k, d) + " = :" + p;
    params[p] = bind_value(*c, v);
  }
  // The name row_id cannot collide with the numbered parameters p0, p1 and so on.
  params["row_id"] = id;
  return s.execute("UPDATE " + quote_ident(table, d) + " SET " + sets + " WHERE " + quote_ident("id", d) + " = :row_id",
                   params);
}

// Reverses bind_value for a value read from the database. Anything but a string is returned
// unchanged, which covers null and values that are already structured.
json json_column(const json& stored) {
  if (!stored.is_string()) return stored;
  const std::string& text = stored.get_ref<const std::string&>();
  // The depth is checked before parsing, so overly nested text never reaches the parser. The
  // caller gets null and cannot tell it from a stored null; the log warning is the only trace.
  if (json_reader::too_deep(text)) {
    log::get("zom.database")
        ->warn("A stored JSON value nests deeper than {} levels; it reads as null", json_reader::kMaxDepth);
    return nullptr;
  }
  json parsed = json_reader::parse_or_discarded<json>(text);
  // Text that is not valid JSON comes back as the original string instead of raising an error.
  // Text that happens to be valid is converted, so a stored 5 becomes the number 5.
  return parsed.is_discarded() ? stored : parsed;
}

}  // namespace zom::db
