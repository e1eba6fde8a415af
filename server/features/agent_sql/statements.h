// What the raw SQL routes let through: the account tables and their secret columns, and the checks a
// statement passes before it runs (an authorizer on SQLite, a look at the text on server databases).
#pragma once

#include <sqlite3.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "db/adapter.h"
#include "db/sqlite_direct.h"

namespace zom::agent_sql {

// Tables whose writes need can_manage_users (the account tables and the audit trail), and the columns
// only such callers may read.
const std::set<std::string>& account_tables();
// The administration console's registry (admin_projects, admin_servers, admin_project_targets,
// admin_deployments): its writes need can_manage_users too.
const std::set<std::string>& admin_tables();
// The tables a self-host caller without can_manage_users reads only for the own organisation:
// users, organization_members, organizations, api_keys.
const std::set<std::string>& organisation_tables();
// Those and every main table of organisation records (a table with an org_id column) of this database.
std::set<std::string> organisation_tables(sqlite3* db);
// The account tables' secrets (password hashes, verification tokens, key hashes) and the
// administration registry's (is_admin_secret_column).
bool is_secret_column(const std::string& table, const std::string& column);
// The registry's columns that hold credentials: admin_projects.backend_database_uri,
// admin_project_targets.env_overrides.
bool is_admin_secret_column(const std::string& table, const std::string& column);
// A secret as an administrator reads it: an address with its password as "***", a JSON object with
// every value "***", anything else "***" (empty stays empty).
std::string masked_secret(const std::string& value);

// What inspecting one SQLite statement found. `refusal` is empty when the statement may run.
struct Inspection {
  std::string refusal;
  bool read_only = false;
  bool secret_read = false;    // it reads a secret column
  bool needs_manager = false;  // refused because it reads the administration registry (answered 403)
  std::set<std::string> written_tables;
};

// A statement prepared under the authorizer; the authorizer, and the state it keeps, stays in force
// while the statement runs (so secret columns keep reading as NULL).
struct CheckedStatement {
  struct Authorizer;
  CheckedStatement();
  CheckedStatement(CheckedStatement&&) noexcept;
  ~CheckedStatement();

  std::unique_ptr<Authorizer> authorizer;
  db::direct::StmtPtr stmt;  // null when refused
  Inspection info;
};

// Prepares the statement on a read-only connection with an authorizer: one statement only; no
// ATTACH/DETACH, transaction control, schema changes, fts3_tokenizer() or PRAGMA other than read-only
// introspection;
// `for_read` also needs a read-only statement. Reads of secret columns are answered NULL unless
// `can_read_secrets` (applied when the statement later runs on the same connection).
// `organisation_scoped`: the organisation tables may be read only through the views of
// scope_to_organisation (a direct read of main.<table> is refused). A statement SQLite cannot prepare
// is refused with "the statement could not be prepared" (SQLite's own text goes to `sqlite_error`).
// `organisation_scoped` also refuses every read of the administration tables (`needs_manager`);
// `admin_masked` (after mask_admin_secrets) lets their secret columns be read only through their masking views.
CheckedStatement check_sqlite(sqlite3* db, const std::string& sql, bool for_read, bool can_read_secrets,
                              bool organisation_scoped = false, std::string* sqlite_error = nullptr,
                              bool admin_masked = false);
// The same check, for its findings only: the statement is finalized and the authorizer removed.
Inspection inspect_sqlite(sqlite3* db, const std::string& sql, bool for_read, bool can_read_secrets,
                          bool organisation_scoped = false, std::string* sqlite_error = nullptr);

// Makes the organisation tables, on this connection, read as the rows of one organisation: temporary
// views of the same names (found before the main tables) over the organisation's members, the
// organisation itself, its API keys and the rows of every table with an org_id column that are its own. A view that
// cannot be made is left out (its table then refuses every read under organisation_scoped).
void scope_to_organisation(sqlite3* db, const std::string& org_id);

// Makes the administration tables, on this connection, read with their secret columns masked
// (masked_secret): temporary views of the same names over the main tables, every other column as
// stored. False when a view could not be made (check_sqlite with `admin_masked` then refuses its secret columns).
bool mask_admin_secrets(sqlite3* db);

// Server databases: the same masking for one session. Temporary tables named as the administration tables,
// found before the stored tables, hold their rows with the secret columns masked
// (masked_secret); on PostgreSQL they end with the session's transaction, on MariaDB when this object
// ends. Made before the statement runs (PostgreSQL: in its transaction, before it turns read-only;
// MariaDB: committed, so the read-only transaction that follows may start). A table that could not
// be copied throws (the read then fails, nothing unmasked is answered).
class MaskedRegistry {
 public:
  MaskedRegistry(db::Session& session, db::Dialect dialect);
  ~MaskedRegistry();
  MaskedRegistry(const MaskedRegistry&) = delete;
  MaskedRegistry& operator=(const MaskedRegistry&) = delete;
  // Why `sql`, run in this session, would reach a stored administration table around its masked copy
  // (PostgreSQL: a name qualified with the stored table's schema, found in the statement's plan, or a
  // function that runs SQL built from text; both: the planner statistics, which keep stored values);
  // empty when it reads only the copies.
  std::string refusal(const std::string& sql, const db::json& params) const;

 private:
  db::Session& session_;
  db::Dialect dialect_;
  std::vector<std::string> copied_;
};

// Server databases: whether the text holds one statement (the first ends at the first ";" outside
// quotes and comments, and only blanks and comments may follow it).
bool single_statement(const std::string& sql);
// Server databases: whether the text names an account table, a secret column, the planner statistics
// (which keep stored values) or a function that runs SQL built from text (so a caller without can_manage_users cannot
// reach secret columns there); `writing` counts the audit trail and the administration tables too, `admin_registry` the
// administration tables (a self-host caller's read).
bool mentions_account_data(const std::string& sql, bool writing = false, bool admin_registry = false);

}  // namespace zom::agent_sql
