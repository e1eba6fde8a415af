// The raw SQL API for agents and scripts under /agents: read and write statements on the main
// database, tables and their columns, plugin and recent metric rows.
#include <chrono>
#include <optional>

#include "auth/current_user.h"
#include "auth/instance_mode.h"
#include "base/local_time.h"
#include "base/log.h"
#include "base/redact.h"
#include "base/strings.h"
#include "base/version.h"
#include "db/sqlite_adapter.h"
#include "db/sqlite_direct.h"
#include "features/agent_sql/statements.h"
#include "http/http_error.h"
#include "services/feature_module.h"

namespace zom::agent_sql {

using json = nlohmann::ordered_json;

namespace {

auto& logger() { return log::named<"zom.agents">(); }

constexpr const char* kDbErrorText = "database error (details in the server log)";

double seconds_since(local_time::local_us start) {
  return std::chrono::duration<double>(local_time::now_local() - start).count();
}

// The start of a statement for the log. A good stretch is masked before the cut to 100 characters, so
// the cut never uncovers the start of a secret whose key it separated from it.
std::string log_head(const std::string& sql) {
  return redact::mask_sensitive_sql(sql.substr(0, 1000)).substr(0, 100) + "...";
}

// Whether the caller may manage users (read secret columns, write account tables).
bool can_manage_users(Services& s, http::Request& req) {
  try {
    s.auth.require_admin(req);
    return true;
  } catch (const http::HttpError&) {
    return false;
  }
}

[[noreturn]] void refuse_manage() {
  throw http::HttpError(403, "Insufficient permissions. Required: can_manage_users");
}

json query_failed(const std::string& text, local_time::local_us start) {
  return json{{"success", false},
              {"data", nullptr},
              {"message", "Query execution failed: " + text},
              {"execution_time", seconds_since(start)}};
}

// A self-host caller who may not manage users reads the account tables of the own organisation only.
bool organisation_scoped(Services& s, bool manager) { return !manager && s.instance_mode.self_host(); }

// A self-host administrator reads the administration registry with its credentials masked.
bool masked_registry(Services& s, bool manager) { return manager && s.instance_mode.self_host(); }

void log_sqlite_error(const char* what, const std::string& text) {
  if (!text.empty()) logger()->error("{}: {}", what, redact::mask_sensitive_str(text));
}

json run_query(Services& s, http::Request& req, db::Adapter& adapter, const std::string& sql, const json& params) {
  auto start = local_time::now_local();
  bool manager = can_manage_users(s, req);
  bool scoped = organisation_scoped(s, manager);
  try {
    json rows;
    if (adapter.type() == "sqlite") {
      db::direct::Conn conn(db::direct::sqlite_file_of(adapter), db::sqlite_vec_path(s.paths.backend_root),
                            s.database.statement_limit().get());
      if (scoped) scope_to_organisation(conn.get(), s.auth.tenant(req).org_id());
      if (masked_registry(s, manager)) mask_admin_secrets(conn.get());  // a view not made refuses its table
      std::string sqlite_error;
      auto checked = check_sqlite(conn.get(), sql, true, manager, scoped, &sqlite_error, masked_registry(s, manager));
      log_sqlite_error("Query could not be prepared", sqlite_error);
      if (checked.info.needs_manager) refuse_manage();
      if (!checked.info.refusal.empty()) {
        logger()->error("Query execution failed: {}", redact::mask_sensitive_str(checked.info.refusal));
        return query_failed(redact::mask_sensitive_str(checked.info.refusal), start);
      }
      if (sqlite3_column_count(checked.stmt.get()) == 0) return query_failed("the statement returns no rows", start);
      db::direct::bind_named(checked.stmt.get(), params);
      rows = db::direct::fetch_rows(conn.get(), checked.stmt.get());
    } else {
      if (!single_statement(sql)) return query_failed("only one statement is allowed", start);
      if (!manager && mentions_account_data(sql, false, s.instance_mode.self_host())) refuse_manage();
      auto session = adapter.get_session();
      // An administrator of a self-host instance reads the registry's credentials masked.
      std::optional<MaskedRegistry> masked;
      if (masked_registry(s, manager)) masked.emplace(*session, adapter.dialect());
      session->execute("SET TRANSACTION READ ONLY");
      if (masked)
        if (std::string why = masked->refusal(sql, params); !why.empty()) {
          logger()->error("Query execution failed: {}", why);
          return query_failed(why, start);
        }
      rows = session->fetch_all(sql, params);
      session->rollback();
    }
    size_t n = rows.size();
    return json{{"success", true},
                {"data", std::move(rows)},
                {"message", "Query executed successfully. " + std::to_string(n) + " rows returned."},
                {"execution_time", seconds_since(start)}};
  } catch (const http::HttpError&) {
    throw;
  } catch (const std::exception& e) {
    logger()->error("Query execution failed: {}", redact::safe_error_message(e));
    return query_failed(kDbErrorText, start);
  }
}

json run_action(Services& s, http::Request& req, db::Adapter& adapter, const std::string& sql, const json& data) {
  auto start = local_time::now_local();
  auto failed = [&](const std::string& text) {
    return json{{"success", false},
                {"message", "Action execution failed: " + text},
                {"affected_rows", nullptr},
                {"execution_time", seconds_since(start)}};
  };
  std::string kind = str::upper(str::trim(sql));
  bool writes =
      str::starts_with(kind, "INSERT") || str::starts_with(kind, "UPDATE") || str::starts_with(kind, "DELETE");
  bool manager = can_manage_users(s, req);
  try {
    if (writes) {
      if (adapter.type() == "sqlite") {
        db::direct::Conn conn(db::direct::sqlite_file_of(adapter), db::sqlite_vec_path(s.paths.backend_root),
                              s.database.statement_limit().get());
        std::string sqlite_error;
        auto checked = check_sqlite(conn.get(), sql, false, manager, organisation_scoped(s, manager), &sqlite_error);
        log_sqlite_error("Action could not be prepared", sqlite_error);
        if (checked.info.needs_manager) refuse_manage();
        if (!checked.info.refusal.empty()) return failed(redact::mask_sensitive_str(checked.info.refusal));
        if (!manager) {
          if (checked.info.secret_read) refuse_manage();
          for (const auto& t : checked.info.written_tables)
            if (account_tables().count(t) || admin_tables().count(t)) refuse_manage();
        }
      } else {
        if (!single_statement(sql)) return failed("only one statement is allowed");
        if (!manager && mentions_account_data(sql, true)) refuse_manage();
      }
    }
    json result = adapter.execute_action(sql, data);
    bool ok = result.value("success", false);
    std::string message = result.value("message", "");
    if (!ok && message != "Unsupported action type") message = "Action execution failed: " + std::string(kDbErrorText);
    return json{
        {"success", ok}, {"message", message}, {"affected_rows", nullptr}, {"execution_time", seconds_since(start)}};
  } catch (const http::HttpError&) {
    throw;
  } catch (const std::exception& e) {
    logger()->error("Action execution failed: {}", redact::safe_error_message(e));
    return failed(kDbErrorText);
  }
}

// A listing route's failure: 500 with its fixed prefix; the database's own text goes to the log.
template <typename F>
http::Response listing(const char* failure, F&& f) {
  try {
    return http::Response::json_body(f());
  } catch (const http::HttpError&) {
    throw;
  } catch (const std::exception& e) {
    logger()->error("{}{}", failure, redact::safe_error_message(e));
    throw http::HttpError(500, std::string(failure) + kDbErrorText);
  }
}

http::Response health(Services& s, http::Request&) {
  auto a = s.database.require();
  json hc = a->health_check();
  bool ok = hc.value("success", false);
  return http::Response::json_body(json{{"status", ok ? "healthy" : "unhealthy"},
                                        {"timestamp", local_time::iso(local_time::now_local())},
                                        {"database", hc.value("status", "unhealthy")},
                                        {"version", s.product.version()}});
}

using Runner = json (*)(Services& s, http::Request& req, db::Adapter& adapter, const std::string& sql,
                        const json& args);

// A statement route: the body's statement (member `field`) logged as the caller's; answered `dry_run`
// when the body asks for a dry run, else by `run` with the body's member `args`.
http::Response statement(Services& s, http::Request& req, const char* field, const char* args, const json& dry_run,
                         Runner run) {
  auto user = s.auth.get_current_user(req);
  auto a = s.database.require();
  json body = req.valid_body();
  std::string sql = body[field].get<std::string>();
  logger()->info("User {} executing {}: {}", user.username, field, log_head(sql));
  if (body["dry_run"].get<bool>()) return http::Response::json_body(dry_run);
  return http::Response::json_body(run(s, req, *a, sql, body[args]));
}

http::Response query(Services& s, http::Request& req) {
  return statement(s, req, "query", "params",
                   json{{"success", true},
                        {"data", nullptr},
                        {"message", "Query validated successfully (dry run)"},
                        {"execution_time", 0.001}},
                   run_query);
}

http::Response execute(Services& s, http::Request& req) {
  return statement(s, req, "action", "data",
                   json{{"success", true},
                        {"message", "Action validated successfully (dry run)"},
                        {"affected_rows", nullptr},
                        {"execution_time", 0.001}},
                   run_action);
}

http::Response list_tables(Services& s, http::Request& req) {
  auto a = s.database.require();
  return listing("Failed to list tables: ", [&] {
    auto session = a->get_session();
    // SQLite has no information_schema: its own catalogue, without SQLite's internal tables.
    json rows = a->dialect() == db::Dialect::kSqlite
                    ? session->fetch_all(
                          "SELECT name AS table_name FROM sqlite_master WHERE type = 'table' "
                          "AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY name")
                    : session->fetch_all(
                          "SELECT table_name FROM information_schema.tables WHERE table_schema = 'public' "
                          "ORDER BY table_name");
    json names = json::array();
    for (const auto& row : rows)
      for (const auto& [k, v] : row.items()) {
        names.push_back(v);
        break;
      }
    size_t n = names.size();
    return json{{"success", true}, {"tables", std::move(names)}, {"count", n}};
  });
}

http::Response table_schema(Services& s, http::Request& req) {
  auto a = s.database.require();
  const std::string table = req.param("table_name");
  json columns;
  try {
    auto session = a->get_session();
    columns = a->dialect() == db::Dialect::kSqlite
                  ? session->fetch_all(
                        "SELECT name AS column_name, type AS data_type, "
                        "CASE WHEN \"notnull\" THEN 'NO' ELSE 'YES' END AS is_nullable, dflt_value AS column_default "
                        "FROM pragma_table_info(:t) ORDER BY cid",
                        {{"t", table}})
                  : session->fetch_all(
                        "SELECT column_name, data_type, is_nullable, column_default FROM information_schema.columns "
                        "WHERE table_name = :t ORDER BY ordinal_position",
                        {{"t", table}});
  } catch (const std::exception& e) {
    logger()->error("Failed to get table schema: {}", redact::safe_error_message(e));
    throw http::HttpError(500, std::string("Failed to get table schema: ") + kDbErrorText);
  }
  if (columns.empty()) throw http::HttpError(404, "Table '" + table + "' not found");
  return http::Response::json_body(json{{"success", true}, {"table_name", table}, {"columns", columns}});
}

http::Response list_plugins(Services& s, http::Request& req) {
  auto a = s.database.require();
  return listing("Failed to list plugins: ", [&] {
    auto session = a->get_session();
    json rows = session->fetch_all("SELECT * FROM plugins ORDER BY name");
    size_t n = rows.size();
    return json{{"success", true}, {"plugins", std::move(rows)}, {"count", n}};
  });
}

http::Response recent_metrics(Services& s, http::Request& req) {
  auto a = s.database.require();
  return listing("Failed to get metrics: ", [&] {
    auto session = a->get_session();
    json rows = session->fetch_all(
        "SELECT name, value, labels, timestamp FROM metrics WHERE timestamp > datetime('now', '-1 hour') "
        "ORDER BY timestamp DESC");
    size_t n = rows.size();
    return json{{"success", true}, {"metrics", std::move(rows)}, {"count", n}};
  });
}

void add_routes(http::Router& r, Services& s) {
  using namespace http;
  r.get("/health", with(s, health)).describe("Database health for agents").tag("agents");
  r.post("/query", with(s, query))
      .body(make_schema("QueryRequest", {str_field("query").required(), obj_field("params").def(json::object()),
                                         bool_field("dry_run").def(false)}))
      .describe("Run one read-only statement")
      .tag("agents")
      .guarded(http::Scope::Read);
  r.post("/execute", with(s, execute))
      .body(make_schema("ExecuteRequest",
                        {str_field("action").required(), str_field("table").required().max_len(kMaxNameChars),
                         obj_field("data").def(json::object()), bool_field("dry_run").def(false)}))
      .describe("Run one INSERT, UPDATE or DELETE statement")
      .tag("agents")
      .guarded(http::Scope::Write);
  r.get("/tables", with(s, list_tables))
      .describe("Tables of the main database")
      .tag("agents")
      .guarded(http::Scope::Read);
  r.get("/tables/{table_name}/schema", with(s, table_schema))
      .describe("Columns of one table")
      .tag("agents")
      .guarded(http::Scope::Read);
  r.get("/plugins", with(s, list_plugins))
      .describe("Rows of the plugins table")
      .tag("agents")
      .guarded(http::Scope::Read);
  r.get("/metrics", with(s, recent_metrics))
      .describe("Metric rows of the last hour")
      .tag("agents")
      .guarded(http::Scope::Read);
}

}  // namespace

FeatureModule module() {
  return {.name = "agent_sql", .prefix = "/agents", .order = router_order::agent_sql, .add_routes = add_routes};
}

}  // namespace zom::agent_sql
