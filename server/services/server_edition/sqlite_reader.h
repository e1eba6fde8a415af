// The read-only reader of a SQLite database on a saved server: one validated SELECT against one
// database file, run by a fixed Python program on the target as www-data or root, the database opened
// read-only and immutable (no journal or WAL file appears), extension loading and fts3_tokenizer refused
// by an authorizer, the statement interrupted at its deadline. The path and the SQL reach the target
// only as Base64 in the program's environment. Reached through `Services::server_sqlite`.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "lockwyn/lockwyn.h"
#include "services/remote/connections.h"
#include "services/remote/ssh_executor.h"

namespace zom::server_edition {

using json = nlohmann::ordered_json;

inline constexpr size_t kMaxSqlChars = 20000;
inline constexpr int kMaxReaderRows = 2000;

// The trimmed statement without its final ";", or std::invalid_argument: "query is required", "query
// exceeds the 20000-character limit", "SQL comments are not allowed", "only one SQL statement is
// allowed", "only SELECT queries are allowed".
std::string validate_select_sql(const std::string& query);
// The trimmed path, or std::invalid_argument: "database_path must be an absolute path",
// "database_path cannot contain NUL bytes or parent-directory segments", "database_path must point to
// a SQLite database file" (.db, .sqlite, .sqlite3).
std::string validate_database_path(const std::string& database_path);

// env PATH_B64=… SQL_B64=… ROW_LIMIT=… TIMEOUT_SECONDS=… python3 -c '<reader>'; both inputs validated,
// `max_rows` kept within 1..2000, `query_timeout` within 1..60 seconds.
remote::Command build_sqlite_reader_command(const std::string& database_path, const std::string& query,
                                            int max_rows = 500, int query_timeout = 20);

// How the reader runs for an SSH user and a target account: as it is when they are the same; else
// behind `runuser -u <account> --`, through sudo unless the SSH user is root.
struct ReaderInvocation {
  remote::Command command;
  bool sudo = false;
};
ReaderInvocation reader_invocation(const std::string& ssh_user, const std::string& run_as,
                                   const remote::Command& reader);

struct ReaderOptions {
  std::optional<std::string> run_as;  // "www-data" (default) or "root"
  int max_rows = 500;
  int timeout = 30;                          // seconds; the query gets 5 s less, within 1..60
  std::optional<std::string> sudo_password;  // else the connection's stored one
};

class SqliteReader {
 public:
  // `connections`: the context's saved connections, whose keyring opens the connection's stored secrets.
  SqliteReader(const remote::Executor& executor, const remote::SavedConnections& connections)
      : executor_(executor), connections_(connections) {}

  // One query on a saved connection's stored record: {status "ok", database_path, columns, rows,
  // row_count, truncated, run_as, exit_code 0}, or {status "error", error, exit_code, run_as[, stdout]}.
  // Invalid input throws std::invalid_argument before anything is sent; SSH errors (remote::SshError)
  // pass through. Blocking; one SSH command, never repeated.
  json query(const json& connection, const std::string& database_path, const std::string& query,
             const ReaderOptions& options = {}) const;

 private:
  const remote::Executor& executor_;
  const remote::SavedConnections& connections_;
};

}  // namespace zom::server_edition
