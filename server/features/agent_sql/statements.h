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
CheckedStatement check_sqlite(sqlite3* db, const std::string& sql, bool for_read, bool can_read_secrets);
// The same check, for its findings only: the statement is finalized and the authorizer removed.
Inspection inspect_sqlite(sqlite3* db, const std::string& sql, bool for_read, bool can_read_secrets);

// Server databases: whether the text holds one statement (the first ends at the first ";" outside
// quotes and comments, and only blanks and comments may follow it).
bool single_statement(const std::string& sql);
// Server databases: whether the text names an account table, a secret column or a function that runs
// SQL built from text (so a caller without can_manage_users cannot reach secret columns there);
// `writing` counts the audit trail too.
bool mentions_account_data(const std::string& sql, bool writing = false);

}  // namespace zom::agent_sql
