/*
 * Reads an SQLite file over a read-only connection of its own and translates between JSON and
 * SQLite values. A caller finds the file through sqlite_file_of, opens a Conn on it and prepares a
 * statement on the handle from get(). It then fills the parameters with bind_named and collects
 * the result with fetch_rows. Both helpers work on a statement they do not own, so finalizing it
 * stays with the caller.
 */
#include "db/sqlite_direct.h"

#include "db/db_config.h"
#include "db/sqlite_adapter.h"

namespace zom::db::direct {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

fs::path sqlite_file_of(const Adapter& adapter) {
  if (auto* s = dynamic_cast<const SqliteAdapter*>(&adapter)) return s->path();
  return sqlite_file_path(adapter.database_uri(), fs::path());
}

Conn::Conn(const fs::path& file, const fs::path& vec, const StatementLimit* limit) {
  // SQLITE_OPEN_NOMUTEX leaves out the per-connection lock, so one Conn must not be used by two
  // threads at once.
  int rc = sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle that holds the message, so the text is copied
    // before the close; without a handle only the code can be described. The destructor does not
    // run when a constructor throws, hence the close here.
    std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    sqlite3_close(db_);
    db_ = nullptr;
    throw DbError("cannot open SQLite database: " + msg);
  }
  restrict_sqlite_connection(db_, limit);
  // A statement that meets a lock retries for up to 10 seconds before it fails as busy.
  sqlite3_busy_timeout(db_, 10000);
  std::error_code ec;
  if (!vec.empty() && fs::exists(vec, ec)) {
    // Extension loading is enabled for this C call only, never for SQL's load_extension().
    sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 1, nullptr);
    char* err = nullptr;
    sqlite3_load_extension(db_, vec.c_str(), "sqlite3_vec_init", &err);
    sqlite3_free(err);
    sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  }
}

Conn::~Conn() {
  // The v2 close waits for statements not yet finalized, so a StmtPtr may outlive its Conn.
  if (db_) sqlite3_close_v2(db_);
}

void bind_named(sqlite3_stmt* stmt, const json& params) {
  int n = sqlite3_bind_parameter_count(stmt);
  for (int i = 1; i <= n; ++i) {
    const char* name = sqlite3_bind_parameter_name(stmt, i);
    if (!name || !params.is_object()) continue;
    // Skips the prefix character, so ":id" looks up the key "id".
    auto it = params.find(std::string(name + 1));
    if (it == params.end()) continue;
    const json& v = *it;
    if (v.is_null()) {
      sqlite3_bind_null(stmt, i);
    } else if (v.is_boolean()) {
      sqlite3_bind_int(stmt, i, v.get<bool>() ? 1 : 0);
    } else if (v.is_number_integer()) {
      sqlite3_bind_int64(stmt, i, v.get<long long>());
    } else if (v.is_number()) {
      sqlite3_bind_double(stmt, i, v.get<double>());
    } else if (v.is_string()) {
      const auto& s = v.get_ref<const std::string&>();
      sqlite3_bind_text(stmt, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    } else {
      std::string s = v.dump();
      sqlite3_bind_text(stmt, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    }
  }
}

json fetch_rows(sqlite3* db, sqlite3_stmt* stmt) {
  json rows = json::array();
  int cols = sqlite3_column_count(stmt);
  for (;;) {
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) break;
    // An error midway discards the rows gathered so far.
    if (rc != SQLITE_ROW) throw DbError(sqlite3_errmsg(db));
    json row = json::object();
    for (int c = 0; c < cols; ++c) {
      // Rows are keyed by column name, so of two result columns with one name the later value
      // wins.
      std::string name = sqlite3_column_name(stmt, c);
      switch (sqlite3_column_type(stmt, c)) {
        case SQLITE_INTEGER: row[name] = static_cast<long long>(sqlite3_column_int64(stmt, c)); break;
        case SQLITE_FLOAT: row[name] = sqlite3_column_double(stmt, c); break;
        case SQLITE_TEXT:
          row[name] = std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, c)),
                                  static_cast<size_t>(sqlite3_column_bytes(stmt, c)));
          break;
        case SQLITE_BLOB: {
          // Blobs (vectors, for instance) travel as lists of byte values.
          const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(stmt, c));
          int len = sqlite3_column_bytes(stmt, c);
          json bytes = json::array();
          for (int i = 0; i < len; ++i) bytes.push_back(p[i]);
          row[name] = bytes;
          break;
        }
        default: row[name] = nullptr;
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace zom::db::direct
