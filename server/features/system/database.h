// The main database as the system routes see it: its type and file, its status, an integrity check
// and a consistent backup of a SQLite file.
#pragma once

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "db/adapter.h"
#include "services/services.h"

namespace zom::system {

// "sqlite", "postgresql", "mysql" or "unknown", from the database address.
std::string database_type(const std::string& uri);
// Absolute SQLite file of an adapter (relative paths under the backend root, as it opened them);
// empty for other databases.
std::filesystem::path sqlite_path_of(const db::Adapter& a);

// Health, type and migrations of the database (null: none is open); for SQLite also the settings a
// fresh connection has and the row counts of up to 50 tables.
nlohmann::ordered_json database_status(const std::shared_ptr<db::Adapter>& a);
// integrity_check and foreign_key_check of the SQLite file; an "unsupported" answer for other
// databases, 404 when the file is missing.
nlohmann::ordered_json check_integrity(const std::shared_ptr<db::Adapter>& a);
// A consistent copy of the SQLite file, taken while it is in use, into `backup_dir` (ZOM_DB_BACKUP_DIR;
// when empty, a "backups" folder beside the file); an "unsupported" answer for other databases, 404
// when the file is missing.
nlohmann::ordered_json back_up_database(const std::shared_ptr<db::Adapter>& a, const std::string& backup_dir);

}  // namespace zom::system
