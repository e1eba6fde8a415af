// The deployed app's database during a deploy: the write-ahead-log checkpoint before files are copied,
// the migration run after the environment is in place (with backups first), the open-file check after
// start-up and the database step of the automatic rollback.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "services/deploy/engine_run.h"
#include "services/deploy_kit/site.h"

namespace zom::deploy {

// The database files of a folder as one pattern word: '<folder>/'*'.db'
remote::Word database_files(const std::string& folder);
// for db in <patterns>; do [ -f "$db" ] || continue; sqlite3 "$db" "PRAGMA wal_checkpoint(TRUNCATE);" ...
remote::Command sqlite_checkpoint_command(const std::vector<remote::Word>& patterns);

// The expected business database variables of a deploy: env_vars keys (trimmed) ending in _DB_URI or
// named DB_URI, MYSQL_URI, MYSQL_URL, DATABASE_URL, POSTGRES_URI, POSTGRES_URL; sorted.
std::vector<std::string> expected_business_vars(const deploy_kit::DeployOptions& options);

// True when the migration output says it ran in SQLite/no-op mode ("No ORDERS_DB_URI set",
// "SQLite mode, no schema migrations needed"), ignoring case.
bool reports_noop_mode(const std::string& output);

// The deploy template of the migration script.
inline constexpr const char* kMigrationTemplate = "migration.sh.j2";
// The migration script (bash, set -euo pipefail), rendered from migration.sh.j2: env file, SQLite
// backup (root 0600, a taken name gets -N), business database dump, then every migrate_*.py of the
// framework folder in name order with the database path (retried once without it). `backup_stem`
// is /var/backups/{slug}_{db_filename}.pre_migrate_{m}.
std::string migration_script(const deploy_kit::RemoteLayout& layout, const std::string& backup_stem,
                             const std::string& business_stem, const std::filesystem::path& templates);
// bash -lc '<script>'
remote::Command migration_command(const std::string& script);

// Runs the migrations (after the app files are written). Records the SQLite backup for the rollback. Nothing on
// success, else the error (logged).
std::optional<std::string> run_post_env_migrations(EngineRun& run);

// The open SQLite files of the service's main process (one path a line).
remote::Command open_files_command(const std::string& service);
// The sorted distinct lines holding ".db" or ".sqlite".
std::vector<std::string> open_sqlite_files(const std::string& output);
// Logs the open SQLite files and warns when `expected` is not among them (its -wal/-shm count).
void check_open_sqlite_files(EngineRun& run, const std::optional<std::string>& expected);

// The database step of the automatic rollback: the pre-migration copy back in place.
remote::Command restore_database_command(const std::string& backup, const deploy_kit::RemoteLayout& layout);

}  // namespace zom::deploy
