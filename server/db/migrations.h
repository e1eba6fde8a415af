// Schema migrations run when an adapter is created, and the process-wide record of the latest run.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace zom::db {

class Adapter;

// Whose record a run changes: the main database's (the one /health and the database routes
// report), or none, for a database of its own (a user's workspace file), whose runs are only logged.
enum class MigrationRecord { kMain, kOwnFile };

// Brings the database's schema up to date: legacy column additions, recovery of missing core tables,
// then the registered plugin migrations. Throws when the run fails (status "failed").
void apply_schema_migrations(Adapter& adapter, MigrationRecord record = MigrationRecord::kMain);

// The schema a completed run leaves, as a number (never 0): it changes with this code's migrations,
// the table set and the registered plugin migrations. A database of its own keeps it in its file
// (SQLite's user_version) and is not migrated again while they match.
std::int32_t schema_version();

// The mode of the last run ("revisions", "legacy", "legacy (revisions-error-rescue)") or null.
nlohmann::ordered_json get_migration_mode();
// A copy of the status record: mode, status, revisions_configured, revisions_reason, legacy_reason,
// error, started_at, finished_at, plugin_migrations.
nlohmann::ordered_json get_migration_status();

// The two fields /health reports, as of the latest change of the main database's record: an
// immutable snapshot, taken without a lock. One exists per distinct pair (a handful), so a reader
// may keep the reference, and two readings of the same state give the same address.
struct MigrationSummary {
  nlohmann::ordered_json mode;    // as get_migration_mode()
  nlohmann::ordered_json status;  // the record's "status"
};
const MigrationSummary& migration_summary();

using PluginMigration = std::function<void(Adapter&)>;
// Adds a migration that every later run calls after the core migrations, in registration order.
void register_plugin_migrations(PluginMigration fn, const std::string& name = "plugin_migration");
// Tests: forget registered plugin migrations and reset the record to "not_run".
void reset_migrations_for_testing();

}  // namespace zom::db
