// The raw SQL API for agents and scripts under /agents: read and write statements on the main
// database, tables and their columns, plugin and recent metric rows.
#pragma once

#include <sqlite3.h>

#include <memory>
#include <set>
#include <string>

#include "services/feature_module.h"

namespace zom::agent_sql {

// Tables whose writes need can_manage_users, and the columns only such callers may read.
const std::set<std::string>& account_tables();
bool is_secret_column(const std::string& table, const std::string& column);

// What inspecting one SQLite statement found. `refusal` is empty when the statement may run.
struct Inspection {
  std::string refusal;
  bool read_only = false;
  std::set<std::string> written_tables;
};
// Prepares the statement on a read-only connection with an authorizer: one statement only; no
// ATTACH/DETACH, transaction control, schema changes or PRAGMA other than read-only introspection;
// `for_read` also needs a read-only statement. Reads of secret columns are answered NULL unless
// `can_read_secrets` (applied when the statement later runs on the same connection).
Inspection inspect_sqlite(sqlite3* db, const std::string& sql, bool for_read, bool can_read_secrets);

// The module: routes relative to /agents.
FeatureModule module();

}  // namespace zom::agent_sql
