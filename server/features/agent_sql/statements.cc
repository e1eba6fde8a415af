/*
 * Decides whether an SQL statement given as text may run, and narrows what it can read. For
 * SQLite, temporary views are laid over the stored tables first (the organisation's rows, masked
 * secrets); then check_sqlite prepares the statement under an authorizer that refuses reads going
 * round those views and records what the statement touches. For PostgreSQL and MariaDB,
 * MaskedRegistry puts masked temporary copies in place of the administration tables, and its
 * refusal() looks at the text and, on PostgreSQL, the plan. single_statement and
 * mentions_account_data work on the text alone and need no connection.
 */
#include "features/agent_sql/statements.h"

#include <cctype>
#include <vector>

#include "base/json_reader.h"
#include "base/redact.h"
#include "base/strings.h"
#include "db/named_params.h"

namespace zom::agent_sql {

// Authorizer state for one statement.
struct CheckedStatement::Authorizer {
  // Set from check_sqlite's arguments before the prepare; authorize() only reads these flags.
  bool for_read = false;
  bool can_read_secrets = false;
  bool organisation_scoped = false;
  std::set<std::string> scoped_tables;  // organisation_tables(db) when organisation_scoped
  bool admin_masked = false;            // the administration tables read through their masked views
  // The first reason for a denial. Once it is non-empty, check_sqlite reports it instead of
  // SQLite's own error.
  std::string refusal;
  bool needs_manager = false;
  // Set when a secret column is named, even if its value is then replaced by NULL.
  bool secret_read = false;
  // Lower-cased names of the tables the statement inserts into, updates or deletes from.
  std::set<std::string> written;
};

// These three are defined here because unique_ptr needs the complete Authorizer to delete it.
// Moving a CheckedStatement leaves the Authorizer at its heap address, so the pointer given to
// sqlite3_set_authorizer stays valid as long as the object that now owns it lives.
CheckedStatement::CheckedStatement() : authorizer(std::make_unique<Authorizer>()) {}
CheckedStatement::CheckedStatement(CheckedStatement&&) noexcept = default;
CheckedStatement::~CheckedStatement() = default;

namespace {

bool allowed_pragma(const char* name) {
  static const std::set<std::string> ok = {"table_info",  "table_xinfo",      "index_list", "index_info",
                                           "index_xinfo", "foreign_key_list", "table_list", "collation_list"};
  return name && ok.count(str::lower(name));
}

int authorize(void* p, int action, const char* a1, const char* a2, const char* database, const char* view) {
  auto* c = static_cast<CheckedStatement::Authorizer*>(p);
  auto deny = [&](const std::string& why) {
    // One statement can bring several calls, so the first reason is kept and later ones don't
    // overwrite it.
    if (c->refusal.empty()) c->refusal = why;
    return SQLITE_DENY;
  };
  switch (action) {
    case SQLITE_READ:
      // The administration registry is for those who manage users, as its /admin routes are.
      if (c->organisation_scoped && a1 && admin_tables().count(str::lower(a1))) {
        // Lets the caller tell a missing permission from a statement that nobody may run here.
        c->needs_manager = true;
        return deny("the table " + str::lower(a1) + " needs can_manage_users");
      }
      // An administrator reads the registry's secrets masked: only through the masking views (what is
      // no secret, a count included, reads as stored).
      if (c->admin_masked && a1 && a2 && is_admin_secret_column(a1, a2) &&
          (!database || std::string(database) != "temp") && !(view && admin_tables().count(str::lower(view))))
        return deny("the table " + str::lower(a1) + " is readable only through its masked view");
      // Another organisation's accounts: only the organisation's own views reach the main tables.
      if (c->organisation_scoped && a1 && c->scoped_tables.count(str::lower(a1)) &&
          (!database || std::string(database) != "temp") && !(view && c->scoped_tables.count(str::lower(view))))
        return deny("the table " + str::lower(a1) + " is readable only for your organization");
      // Comes after the masking rule, so a read of an administration secret that gets this far is
      // through the masked view; it still counts as a secret read.
      if (a1 && a2 && is_secret_column(a1, a2)) {
        c->secret_read = true;
        // SQLITE_IGNORE keeps the statement valid, so a SELECT * over such a table still works and
        // only the secret is blanked.
        if (!c->can_read_secrets) return SQLITE_IGNORE;  // the column reads as NULL
      }
      return SQLITE_OK;
    case SQLITE_FUNCTION:
      // fts3_tokenizer('name') answers a tokenizer's memory address; with a second argument it
      // installs a pointer of the caller's choosing.
      if (a2 && str::iequals(a2, "fts3_tokenizer")) return deny("the function fts3_tokenizer is not allowed");
      return SQLITE_OK;
    case SQLITE_SELECT:
    case SQLITE_RECURSIVE: return SQLITE_OK;
    case SQLITE_INSERT:
    case SQLITE_UPDATE:
    case SQLITE_DELETE:
      if (c->for_read) return deny("only read-only statements are allowed on this route");
      // Noted for the caller, which gets the set as info.written_tables; no table name is judged
      // here.
      if (a1) c->written.insert(str::lower(a1));
      return SQLITE_OK;
    case SQLITE_PRAGMA:
      if (allowed_pragma(a1)) return SQLITE_OK;
      return deny("PRAGMA " + std::string(a1 ? a1 : "") + " is not allowed");
    case SQLITE_ATTACH:
    case SQLITE_DETACH: return deny("ATTACH and DETACH are not allowed");
    case SQLITE_TRANSACTION:
    case SQLITE_SAVEPOINT: return deny("transaction control is not allowed");
    // Whatever has no case above is refused, CREATE, DROP and ALTER included. An action that
    // should be allowed needs its own case.
    default: return deny("schema changes are not allowed");
  }
}

}  // namespace

const std::set<std::string>& account_tables() {
  static const std::set<std::string> t = {"users", "api_keys", "organizations", "organization_members", "audit_logs"};
  return t;
}

// Entries must be lower case, since callers compare lower-cased names with them. The authorizer,
// the masking and the word lists of mentions_account_data all draw on this set; a table added here
// needs its secret columns named in is_admin_secret_column too.
const std::set<std::string>& admin_tables() {
  static const std::set<std::string> t = {"admin_projects", "admin_servers", "admin_project_targets",
                                          "admin_deployments"};
  return t;
}

// The tables with hand-written views in scope_to_organisation. Others, audit_logs among them, are
// scoped only if they have an org_id column.
const std::set<std::string>& organisation_tables() {
  static const std::set<std::string> t = {"users", "organization_members", "organizations", "api_keys"};
  return t;
}

namespace {

// The main tables beside the account tables that hold organisation records: those with an org_id column.
std::vector<std::string> tables_with_owner(sqlite3* db) {
  std::vector<std::string> out;
  sqlite3_stmt* raw = nullptr;
  const char* sql =
      "SELECT m.name FROM main.sqlite_master m WHERE m.type = 'table' AND EXISTS (SELECT 1 FROM "
      "pragma_table_info(m.name) p WHERE p.name = 'org_id') ORDER BY m.name";
  // A failed prepare gives an empty list, the same as a database with no such table.
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) {
    sqlite3_finalize(raw);
    return out;
  }
  while (sqlite3_step(raw) == SQLITE_ROW)
    if (const unsigned char* name = sqlite3_column_text(raw, 0)) {
      std::string t = str::lower(reinterpret_cast<const char*>(name));
      // The fixed four are left out because they already have views of their own; a second view of
      // the same name would fail.
      if (!organisation_tables().count(t)) out.push_back(t);
    }
  sqlite3_finalize(raw);
  return out;
}

// A quote inside the name is doubled: a"b becomes "a""b".
std::string quoted_name(const std::string& name) { return "\"" + str::replace_all(name, "\"", "\"\"") + "\""; }

}  // namespace

// The set the authorizer guards. It has to cover the same tables that scope_to_organisation gives
// views, so both build on tables_with_owner.
std::set<std::string> organisation_tables(sqlite3* db) {
  std::set<std::string> t = organisation_tables();
  for (auto& name : tables_with_owner(db)) t.insert(std::move(name));
  return t;
}

// SQLite looks up an unqualified name in temp before main, so these views hide the stored tables
// for this connection. Call it before check_sqlite installs the authorizer, which refuses CREATE.
void scope_to_organisation(sqlite3* db, const std::string& org_id) {
  // A view's text can't hold bound parameters, so the id goes in as a literal with its quotes
  // doubled: o'x becomes 'o''x'.
  std::string org = "'" + str::replace_all(org_id, "'", "''") + "'";
  const std::string views[] = {
      "CREATE TEMP VIEW users AS SELECT * FROM main.users WHERE id IN (SELECT user_id FROM "
      "main.organization_members WHERE org_id = " +
          org + " AND deleted_at IS NULL)",
      "CREATE TEMP VIEW organization_members AS SELECT * FROM main.organization_members WHERE org_id = " + org,
      "CREATE TEMP VIEW organizations AS SELECT * FROM main.organizations WHERE id = " + org,
      "CREATE TEMP VIEW api_keys AS SELECT * FROM main.api_keys WHERE org_id = " + org,
  };
  // Results are not looked at. If a view is missing, its name resolves to the main table, and a
  // check made with organisation_scoped denies that read.
  for (const auto& v : views) sqlite3_exec(db, v.c_str(), nullptr, nullptr, nullptr);
  // Every other table of organisation records reads as the organisation's rows.
  for (const auto& table : tables_with_owner(db)) {
    std::string v = "CREATE TEMP VIEW " + quoted_name(table) + " AS SELECT * FROM main." + quoted_name(table) +
                    " WHERE org_id = " + org;
    sqlite3_exec(db, v.c_str(), nullptr, nullptr, nullptr);
  }
}

// Takes names in any letter case. It includes the administration secrets, so the authorizer
// handles both kinds in one place.
bool is_secret_column(const std::string& table, const std::string& column) {
  std::string t = str::lower(table), c = str::lower(column);
  if (t == "users") return c == "hashed_password" || c == "verification_token";
  if (t == "api_keys") return c == "key_hash";
  return is_admin_secret_column(t, c);
}

bool is_admin_secret_column(const std::string& table, const std::string& column) {
  std::string t = str::lower(table), c = str::lower(column);
  if (t == "admin_projects") return c == "backend_database_uri";
  if (t == "admin_project_targets") return c == "env_overrides";
  return false;
}

// Hides the secret but keeps its shape where that is useful. A URI keeps what redact leaves of it;
// a JSON object keeps its keys, so {"A":"1"} becomes {"A":"***"}; anything else, an array or plain
// text, becomes ***. An empty value stays empty, which shows that nothing is set.
std::string masked_secret(const std::string& value) {
  if (value.empty()) return value;
  if (value.find("://") != std::string::npos) {
    std::string m = redact::mask_uri_password(value);
    // An unchanged result means no password was found to mask, so the value goes on to the
    // stricter forms below instead of being returned as it is.
    if (m != value) return m;
  }
  json_reader::Result r = json_reader::read(value, {.max_bytes = 1 << 20});
  if (r.ok() && r.value.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& item : r.value.items()) out[item.key()] = "***";
    return out.dump();
  }
  return "***";
}

namespace {

// The SQL face of masked_secret. NULL stays NULL, so IS NULL tests give the same answer through
// the view as on the stored table.
void masked_function(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  const unsigned char* text = sqlite3_value_text(argv[0]);
  std::string v = text ? reinterpret_cast<const char*>(text) : "";
  std::string m = masked_secret(v);
  // SQLITE_TRANSIENT makes SQLite copy the text, as m is gone when this returns.
  sqlite3_result_text(ctx, m.c_str(), static_cast<int>(m.size()), SQLITE_TRANSIENT);
}

std::vector<std::string> column_names(sqlite3* db, const std::string& table) {
  std::vector<std::string> out;
  sqlite3_stmt* raw = nullptr;
  // The 'main' argument asks for the stored table, not for a temporary view of the same name.
  if (sqlite3_prepare_v2(db, "SELECT name FROM pragma_table_info(?1, 'main')", -1, &raw, nullptr) != SQLITE_OK) {
    sqlite3_finalize(raw);
    return out;
  }
  sqlite3_bind_text(raw, 1, table.c_str(), -1, SQLITE_TRANSIENT);
  while (sqlite3_step(raw) == SQLITE_ROW)
    if (const unsigned char* name = sqlite3_column_text(raw, 0)) out.emplace_back(reinterpret_cast<const char*>(name));
  sqlite3_finalize(raw);
  return out;
}

}  // namespace

// Hides the administration tables behind temporary views of the same names. It must run before the
// authorizer is installed, which refuses CREATE. False means that at least one view, or the
// masking function itself, is not in place.
bool mask_admin_secrets(sqlite3* db) {
  if (sqlite3_create_function_v2(db, "tessaryn_masked", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, masked_function,
                                 nullptr, nullptr, nullptr) != SQLITE_OK)
    return false;
  // A failure is remembered but the remaining tables still get their views.
  bool all = true;
  for (const auto& table : admin_tables()) {
    std::vector<std::string> columns = column_names(db, table);
    if (columns.empty()) continue;  // an older database without the table
    std::string select;
    for (const auto& c : columns) {
      if (!select.empty()) select += ", ";
      // The alias keeps the column's own name, so queries work unchanged. For columns id and
      // backend_database_uri the list is "id", tessaryn_masked("backend_database_uri") AS
      // "backend_database_uri".
      select += is_admin_secret_column(table, c) ? "tessaryn_masked(" + quoted_name(c) + ") AS " + quoted_name(c)
                                                 : quoted_name(c);
    }
    std::string v =
        "CREATE TEMP VIEW " + quoted_name(table) + " AS SELECT " + select + " FROM main." + quoted_name(table);
    if (sqlite3_exec(db, v.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) all = false;
  }
  return all;
}

namespace {

bool postgres(db::Dialect d) { return d == db::Dialect::kPostgresql; }

// A string is returned without the quotes that dump() would add; null becomes empty text.
std::string text_of(const db::json& v) {
  if (v.is_string()) return v.get<std::string>();
  return v.is_null() ? "" : v.dump();
}

// The functions of PostgreSQL that run SQL given as text (and so reach any table by a built name).
const std::vector<std::string>& sql_from_text_functions() {
  static const std::vector<std::string> f = {"query_to_xml",
                                             "query_to_json",
                                             "cursor_to_xml",
                                             "table_to_xml",
                                             "dblink",
                                             "database_to_xml",
                                             "schema_to_xml",
                                             "query_to_xml_and_xmlschema",
                                             "table_to_xml_and_xmlschema",
                                             "schema_to_xml_and_xmlschema",
                                             "database_to_xml_and_xmlschema"};
  return f;
}

// The planner statistics of PostgreSQL and MariaDB (and MySQL's histograms): they keep stored values
// of every column (the most common ones, histogram bounds, the smallest and largest).
const std::vector<std::string>& statistics_tables() {
  static const std::vector<std::string> t = {"pg_stats",           "pg_statistic",          "pg_stats_ext",
                                             "pg_stats_ext_exprs", "pg_statistic_ext_data", "column_stats",
                                             "column_statistics"};
  return t;
}

bool names_word(const std::string& low, const std::string& w) {
  auto is_word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  for (size_t pos = low.find(w); pos != std::string::npos; pos = low.find(w, pos + 1)) {
    bool left = pos == 0 || !is_word(low[pos - 1]);
    bool right = pos + w.size() >= low.size() || !is_word(low[pos + w.size()]);
    if (left && right) return true;
  }
  return false;
}

// The stored (not temporary) administration tables a PostgreSQL plan scans.
void stored_admin_scans(const db::json& plan, std::set<std::string>& out) {
  if (plan.is_object()) {
    auto rel = plan.find("Relation Name");
    if (rel != plan.end() && rel->is_string() && admin_tables().count(str::lower(rel->get<std::string>()))) {
      auto schema = plan.find("Schema");
      std::string in = schema != plan.end() && schema->is_string() ? schema->get<std::string>() : "";
      // PostgreSQL numbers its temporary schemas, as in pg_temp_3, hence the prefix test. A scan
      // without a Schema field counts as stored.
      if (!str::starts_with(in, "pg_temp")) out.insert(str::lower(rel->get<std::string>()));
    }
    // Goes into every value, whatever its key, so scans nested in joins and subplans are found
    // too.
    for (const auto& item : plan.items()) stored_admin_scans(item.value(), out);
  } else if (plan.is_array()) {
    for (const auto& item : plan) stored_admin_scans(item, out);
  }
}

}  // namespace

// Makes the masked copies in the session's current transaction. On PostgreSQL they vanish when it
// ends, so the checked statement has to run before any commit or rollback.
MaskedRegistry::MaskedRegistry(db::Session& session, db::Dialect dialect) : session_(session), dialect_(dialect) {
  const bool pg = postgres(dialect_);
  const std::string here = pg ? "current_schema()" : "DATABASE()";
  std::string schema;
  // Names the stored table's schema outright, since the unqualified name means the copy once that
  // exists.
  if (pg) schema = text_of(session_.query("SELECT current_schema() AS s").at(0).at("s"));
  for (const auto& table : admin_tables()) {
    db::json columns = session_.query(
        "SELECT column_name AS c FROM information_schema.columns WHERE table_schema = " + here + " AND table_name = :t",
        {{"t", table}});
    if (columns.empty()) continue;  // an older database without the table
    const std::string name = db::quote_ident(table, dialect_);
    // PostgreSQL: the copy is in pg_temp (searched first), and ends with the transaction; MariaDB: a
    // temporary table hides the stored one of its name, even under the database's own qualified name.
    if (pg)
      session_.execute("CREATE TEMP TABLE " + name + " ON COMMIT DROP AS SELECT * FROM " +
                       db::quote_ident(schema, dialect_) + "." + name);
    else session_.execute("CREATE TEMPORARY TABLE " + name + " AS SELECT * FROM " + name);
    // Only tables copied here are listed, so the destructor drops nothing else.
    copied_.push_back(table);
    const std::string copy = pg ? "pg_temp." + name : name;
    for (const auto& row : columns) {
      std::string column = text_of(row.begin().value());
      if (!is_admin_secret_column(table, column)) continue;
      const std::string c = db::quote_ident(column, dialect_);
      // Comparing as text lets DISTINCT and = work whatever the column's type, and the value read
      // is the same one the UPDATE looks for.
      const std::string as_text = "CAST(" + c + (pg ? " AS TEXT)" : " AS CHAR)");
      db::json values =
          session_.query("SELECT DISTINCT " + as_text + " AS v FROM " + copy + " WHERE " + c + " IS NOT NULL");
      // One UPDATE for each distinct value, covering all rows that share it. A value that equals
      // the mask of another, such as {"A":"***"}, masks to itself, so the order doesn't matter.
      for (const auto& v : values) {
        std::string stored = text_of(v.at("v"));
        session_.execute("UPDATE " + copy + " SET " + c + " = :m WHERE " + as_text + " = :v",
                         {{"m", masked_secret(stored)}, {"v", stored}});
      }
    }
  }
  // MariaDB: the read-only transaction of the statement starts only after this one ends (a temporary
  // table outlives it).
  if (!pg) session_.commit();
}

MaskedRegistry::~MaskedRegistry() {
  if (postgres(dialect_)) return;  // dropped with the transaction
  try {
    // Ends whatever transaction the statement left open, so that the drops start in a fresh one.
    // Exceptions are swallowed below because one leaving a destructor would end the process.
    session_.rollback();
    for (const auto& table : copied_)
      session_.execute("DROP TEMPORARY TABLE IF EXISTS " + db::quote_ident(table, dialect_));
    session_.commit();
  } catch (const std::exception&) {
  }
}

// Returns an empty string when nothing is refused. Call it on the session that holds the copies:
// the plan shows pg_temp only if the names resolve to them there.
std::string MaskedRegistry::refusal(const std::string& sql, const db::json& params) const {
  std::string low = str::lower(sql);
  // A match on words, so the name is refused even inside a string or a comment.
  for (const auto& t : statistics_tables())
    if (names_word(low, t)) return "the table " + t + " is not readable here (it holds stored values)";
  if (!postgres(dialect_)) return "";
  for (const auto& f : sql_from_text_functions())
    if (names_word(low, f)) return "the function " + f + " is not allowed";
  std::set<std::string> stored;
  try {
    // EXPLAIN without ANALYZE plans the statement but doesn't run it, and VERBOSE adds the Schema
    // field that stored_admin_scans needs. The prefix covers one statement, so sql has to be a
    // single one.
    db::json plan = session_.query("EXPLAIN (VERBOSE, FORMAT JSON) " + sql, params);
    for (const auto& row : plan)
      for (const auto& item : row.items()) {
        const db::json& v = item.value();
        // The plan may come as JSON text or already parsed. Text that can't be read within 16 MiB
        // is refused, since an unread plan proves nothing.
        if (v.is_string()) {
          auto r = json_reader::read<db::json>(v.get<std::string>(), {.max_bytes = 16 << 20});
          if (!r.ok()) return "the statement could not be checked (details in the server log)";
          stored_admin_scans(r.value, stored);
        } else {
          stored_admin_scans(v, stored);
        }
      }
  } catch (const std::exception&) {
    return "the statement could not be checked (details in the server log)";
  }
  if (!stored.empty())
    return "the table " + *stored.begin() + " is readable only through its masked copy (name it without a schema)";
  return "";
}

CheckedStatement check_sqlite(sqlite3* db, const std::string& sql, bool for_read, bool can_read_secrets,
                              bool organisation_scoped, std::string* sqlite_error, bool admin_masked) {
  // Holds the statement and the authorizer state together. The authorizer is still installed on
  // return, so the result must outlive its use by db, or the caller must remove it as
  // inspect_sqlite does.
  CheckedStatement out;
  auto& auth = *out.authorizer;
  auth.for_read = for_read;
  auth.can_read_secrets = can_read_secrets;
  auth.organisation_scoped = organisation_scoped;
  auth.admin_masked = admin_masked;
  // Done before the authorizer is set, as it runs a query of its own that must not be judged or
  // recorded as part of the statement.
  if (organisation_scoped) auth.scoped_tables = organisation_tables(db);
  sqlite3_set_authorizer(db, authorize, &auth);
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &raw, &tail);
  // Takes ownership at once, so the early returns below don't leak the statement. It can be
  // non-null beside a refusal; callers must look at info.refusal before running it.
  out.stmt.reset(raw);
  // Tested before rc: a denial also makes the prepare fail, and the general message would hide the
  // reason.
  if (!auth.refusal.empty()) {
    out.info.refusal = auth.refusal;
    out.info.needs_manager = auth.needs_manager;
    return out;
  }
  if (rc != SQLITE_OK) {
    // SQLite's own text (syntax, unknown names and functions) is for the server log only.
    if (sqlite_error) *sqlite_error = sqlite3_errmsg(db);
    out.info.refusal = "the statement could not be prepared (details in the server log)";
    return out;
  }
  // SQLite reports success with no statement for empty text or text holding only comments.
  if (!raw) {
    out.info.refusal = "the statement is empty";
    return out;
  }
  // The prepare compiles only the first statement; tail points at what follows it in sql.
  if (tail && db::has_trailing_statement(tail)) {
    out.info.refusal = "only one statement is allowed";
    return out;
  }
  // SQLite's own verdict on the compiled statement, a second test beside the authorizer's refusal
  // of writes.
  out.info.read_only = sqlite3_stmt_readonly(raw) != 0;
  if (for_read && !out.info.read_only) out.info.refusal = "only read-only statements are allowed on this route";
  out.info.secret_read = auth.secret_read;
  out.info.written_tables = auth.written;
  return out;
}

Inspection inspect_sqlite(sqlite3* db, const std::string& sql, bool for_read, bool can_read_secrets,
                          bool organisation_scoped, std::string* sqlite_error) {
  auto checked = check_sqlite(db, sql, for_read, can_read_secrets, organisation_scoped, sqlite_error);
  // The authorizer's state is freed with `checked` at the return, so db must let go of the pointer
  // first.
  sqlite3_set_authorizer(db, nullptr, nullptr);
  return checked.info;
}

// Skips quoted text and comments, then lets the first semicolon outside them decide. In SELECT
// 'a;b'; only the last semicolon counts.
bool single_statement(const std::string& sql) {
  char quote = 0;
  for (size_t i = 0; i < sql.size(); ++i) {
    char c = sql[i];
    if (quote) {
      // A doubled quote closes and reopens at once, so in 'a'';b' the semicolon is still inside.
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"' || c == '`') {
      quote = c;
    } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
      size_t e = sql.find('\n', i);
      i = e == std::string::npos ? sql.size() : e;
    } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
      size_t e = sql.find("*/", i + 2);
      // Stops on the closing slash and the loop's ++i steps past it. An unclosed comment runs to
      // the end of the text.
      i = e == std::string::npos ? sql.size() : e + 1;
    } else if (c == ';') {
      return !db::has_trailing_statement(sql.substr(i + 1));
    }
  }
  return true;
}

// Judges the text only, so a listed word inside a string literal counts as well. When writing is
// set, admin_registry makes no difference: the write list already holds the administration tables.
bool mentions_account_data(const std::string& sql, bool writing, bool admin_registry) {
  std::string low = str::lower(sql);
  static const std::vector<std::string> read_words = [] {
    std::vector<std::string> w = {"users",           "api_keys", "organizations",     "organization_members",
                                  "hashed_password", "key_hash", "verification_token"};
    for (const auto& f : sql_from_text_functions()) w.push_back(f);
    for (const auto& t : statistics_tables()) w.push_back(t);
    return w;
  }();
  static const std::vector<std::string> write_words = [] {
    auto w = read_words;
    // Only writing makes audit_logs count; reading it doesn't.
    w.push_back("audit_logs");
    for (const auto& t : admin_tables()) w.push_back(t);
    return w;
  }();
  static const std::vector<std::string> registry_words = [] {
    auto w = read_words;
    for (const auto& t : admin_tables()) w.push_back(t);
    return w;
  }();
  for (const auto& w : writing ? write_words : admin_registry ? registry_words : read_words)
    if (names_word(low, w)) return true;
  return false;
}

}  // namespace zom::agent_sql
