/*
 * Holds what the database adapters share: running one statement in a session of its own, shaping
 * health answers, and choosing the engine. Each statement call takes a fresh session from the
 * virtual get_session(), so the engine's subclass decides how connections are obtained. Failures
 * are logged masked; execute_query rethrows them, while execute_action and health_answer turn them
 * into an answer with success false.
 */
#include "db/adapter.h"

#include <mutex>

#include "base/log.h"
#include "base/redact.h"
#include "base/strings.h"
#include "db/mysql_adapter.h"
#include "db/postgres_adapter.h"
#include "db/sqlite_adapter.h"

namespace zom::db {

namespace {

auto& logger() { return log::named<"zom.database">(); }

}  // namespace

json Adapter::execute_query(const std::string& query, const json& params) {
  try {
    auto session = get_session();
    return session->fetch_all(query, params.is_null() ? json::object() : params);
    // The session closes here without a commit: the statement changes nothing.
  } catch (const std::exception& e) {
    logger()->error("Query execution failed: {}", redact::safe_error_message(e));
    throw;
  }
}

json Adapter::execute_action(const std::string& action, const json& data) {
  // The upper-case copy serves only to classify the statement, and the original text is what runs.
  // " insert into t ..." is thus recognised as an INSERT.
  std::string kind = str::upper(str::trim(action));
  const char* message = nullptr;
  if (str::starts_with(kind, "INSERT")) message = "Record created successfully";
  else if (str::starts_with(kind, "UPDATE")) message = "Record updated successfully";
  else if (str::starts_with(kind, "DELETE")) message = "Record deleted successfully";
  // Decided before a session is opened, so an unsupported statement never reaches the database.
  if (!message) return json{{"success", false}, {"message", "Unsupported action type"}};
  // Declared outside the try so that the handler can roll it back; it is still null there when
  // get_session() itself threw.
  std::unique_ptr<Session> session;
  try {
    session = get_session();
    session->execute(action, data.is_null() ? json::object() : data);
    session->commit();
    return json{{"success", true}, {"message", message}};
  } catch (const std::exception& e) {
    logger()->error("Action execution failed: {}", redact::safe_error_message(e));
    if (session) {
      // An exception from rollback() is dropped, so the caller still receives the answer about the
      // original failure.
      try {
        session->rollback();
      } catch (...) {
      }
    }
    return json{{"success", false}, {"message", e.what()}};
  }
}

json Adapter::health_answer(const std::function<json()>& probe) {
  try {
    json answer{{"success", true}, {"status", "healthy"}};
    // Fields from the probe are merged over the defaults, so one with the same name replaces them.
    answer.update(probe());
    return answer;
  } catch (const std::exception& e) {
    std::string msg = redact::mask_sensitive_str(e.what());
    logger()->error("Health check failed: {}", msg);
    return json{{"success", false}, {"status", "unhealthy"}, {"error", msg}};
  }
}

std::string Adapter::version_of(const json& rows) {
  // Takes the first column of the first row by position, because its name may differ between
  // servers.
  if (!rows.empty() && !rows[0].empty() && rows[0].begin()->is_string()) return rows[0].begin()->get<std::string>();
  return "unknown";
}

std::shared_ptr<Adapter> create_adapter(const std::string& database_type, const std::string& database_uri,
                                        const DatabaseTuning& tuning, MigrationRecord record,
                                        const DatabaseFiles& files, std::shared_ptr<StatementLimit> limit) {
  // The record and limit arguments matter only to SQLite; the server adapters do not receive them.
  if (database_type == "postgresql") return std::make_shared<PostgresAdapter>(database_uri, tuning, files);
  if (database_type == "mysql") return std::make_shared<MysqlAdapter>(database_uri, tuning, files);
  if (database_type == "sqlite")
    return std::make_shared<SqliteAdapter>(database_uri, tuning, record, files, std::move(limit));
  throw std::invalid_argument("Unsupported database type: " + database_type);
}

}  // namespace zom::db
