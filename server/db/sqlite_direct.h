// A direct read-only connection to the main SQLite file with a statement authorizer (the raw SQL
// API inspects statements this way before running them); parameters are always bound.
#pragma once

#include <sqlite3.h>

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <memory>
#include <string>

#include "db/adapter.h"
#include "db/statement_limit.h"

namespace zom::db::direct {

// The SQLite file behind a "sqlite" adapter (empty for an address of another kind).
std::filesystem::path sqlite_file_of(const Adapter& adapter);

// One open connection; closed on destruction.
class Conn {
 public:
  // Read-only; sqlite-vec is loaded when `vec_extension` is present (so vector tables can be read).
  // Its statements run under `limit` (the context's, so that shutdown cuts them short too; one of
  // kSqliteStatementLimit when null), which must outlive the connection.
  Conn(const std::filesystem::path& file, const std::filesystem::path& vec_extension,
       const StatementLimit* limit = nullptr);
  ~Conn();
  Conn(const Conn&) = delete;
  sqlite3* get() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

struct StmtDeleter {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using StmtPtr = std::unique_ptr<sqlite3_stmt, StmtDeleter>;

// Binds named parameters (":name", "@name", "$name") from a JSON object; missing names stay NULL.
void bind_named(sqlite3_stmt* stmt, const nlohmann::ordered_json& params);
// Steps through all rows: an array of objects in column order. Throws DbError.
nlohmann::ordered_json fetch_rows(sqlite3* db, sqlite3_stmt* stmt);

}  // namespace zom::db::direct
