// What the raw SQL routes let through: the account tables and their secret columns, and the checks a
// statement passes before it runs (an authorizer on SQLite, a look at the text on server databases).
#pragma once

#include <sqlite3.h>

#include <memory>
#include <set>
#include <string>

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
bool is_secret_column(const std::string& table, const std::string& column);

// What inspecting one SQLite statement found. `refusal` is empty when the statement may run.
struct Inspection {
  std::string refusal;
  bool read_only = false;
  bool secret_read = false;  // it reads a secret column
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
CheckedStatement check_sqlite(sqlite3* db, const std::string& sql, bool for_read, bool can_read_secrets,
                              bool organisation_scoped = false, std::string* sqlite_error = nullptr);
// The same check, for its findings only: the statement is finalized and the authorizer removed.
Inspection inspect_sqlite(sqlite3* db, const std::string& sql, bool for_read, bool can_read_secrets,
                          bool organisation_scoped = false, std::string* sqlite_error = nullptr);

// Makes the organisation tables, on this connection, read as the rows of one organisation: temporary
// views of the same names (found before the main tables) over the organisation's members, the
// organisation itself, its API keys and the rows of every table with an org_id column that are its own. A view that
// cannot be made is left out (its table then refuses every read under organisation_scoped).
void scope_to_organisation(sqlite3* db, const std::string& org_id);

// Server databases: whether the text holds one statement (the first ends at the first ";" outside
// quotes and comments, and only blanks and comments may follow it).
bool single_statement(const std::string& sql);
// Server databases: whether the text names an account table, a secret column or a function that runs
// SQL built from text (so a caller without can_manage_users cannot reach secret columns there);
// `writing` counts the audit trail too.
bool mentions_account_data(const std::string& sql, bool writing = false);

}  // namespace zom::agent_sql
