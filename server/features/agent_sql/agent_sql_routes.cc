#include "features/agent_sql/agent_sql_routes.h"

#include <chrono>
#include <mutex>

#include "http/http_error.h"
#include "auth/current_user.h"
#include "db/named_params.h"
#include "db/sqlite_direct.h"
#include "base/local_time.h"
#include "base/log.h"
#include "base/redact.h"
#include "base/strings.h"

namespace zom::agent_sql {

using json = nlohmann::ordered_json;

namespace {

auto& logger() {
  static auto l = log::get("zom.agents");
  return l;
}

std::mutex g_mu;

constexpr const char* kDbErrorText = "database error (details in the server log)";


double seconds_since(local_time::local_us start) {
  return std::chrono::duration<double>(local_time::now_local() - start).count();
}

std::string log_head(const std::string& sql) {
  return redact::mask_sensitive_str(sql.substr(0, 100)) + "...";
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

// Authorizer state for one statement.
struct AuthCtx {
  bool for_read = false;
  bool can_read_secrets = false;
  std::string refusal;
  bool secret_read = false;
  std::set<std::string> written;
};

bool allowed_pragma(const char* name) {
  static const std::set<std::string> ok = {"table_info",  "table_xinfo",      "index_list", "index_info",
                                           "index_xinfo", "foreign_key_list", "table_list", "collation_list"};
  return name && ok.count(str::lower(name));
}

int authorize(void* p, int action, const char* a1, const char* a2, const char*, const char*) {
  auto* c = static_cast<AuthCtx*>(p);
  auto deny = [&](const std::string& why) {
    if (c->refusal.empty()) c->refusal = why;
    return SQLITE_DENY;
  };
  switch (action) {
    case SQLITE_READ:
      if (a1 && a2 && is_secret_column(a1, a2)) {
        c->secret_read = true;
        if (!c->can_read_secrets) return SQLITE_IGNORE;  // the column reads as NULL
      }
      return SQLITE_OK;
    case SQLITE_SELECT:
    case SQLITE_FUNCTION:
    case SQLITE_RECURSIVE:
      return SQLITE_OK;
    case SQLITE_INSERT:
    case SQLITE_UPDATE:
    case SQLITE_DELETE:
      if (c->for_read) return deny("only read-only statements are allowed on this route");
      if (a1) c->written.insert(str::lower(a1));
      return SQLITE_OK;
    case SQLITE_PRAGMA:
      if (allowed_pragma(a1)) return SQLITE_OK;
      return deny("PRAGMA " + std::string(a1 ? a1 : "") + " is not allowed");
    case SQLITE_ATTACH:
    case SQLITE_DETACH:
      return deny("ATTACH and DETACH are not allowed");
    case SQLITE_TRANSACTION:
    case SQLITE_SAVEPOINT:
      return deny("transaction control is not allowed");
    default:
      return deny("schema changes are not allowed");
  }
}

// A statement prepared under the authorizer on a read-only connection; the authorizer stays in
// force while it runs.
struct Checked {
  std::unique_ptr<AuthCtx> ctx = std::make_unique<AuthCtx>();
  db::direct::StmtPtr stmt;
  Inspection info;
  std::string prepare_error;  // SQLite's own text about the statement (syntax, unknown names)
};

Checked check_sqlite(sqlite3* db, const std::string& sql, bool for_read, bool can_read_secrets) {
  Checked out;
  out.ctx->for_read = for_read;
  out.ctx->can_read_secrets = can_read_secrets;
  sqlite3_set_authorizer(db, authorize, out.ctx.get());
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &raw, &tail);
  out.stmt.reset(raw);
  if (!out.ctx->refusal.empty()) {
    out.info.refusal = out.ctx->refusal;
    return out;
  }
  if (rc != SQLITE_OK) {
    out.prepare_error = sqlite3_errmsg(db);
    out.info.refusal = out.prepare_error;
    return out;
  }
  if (!raw) {
    out.info.refusal = "the statement is empty";
    return out;
  }
  if (tail && db::has_trailing_statement(tail)) {
    out.info.refusal = "only one statement is allowed";
    return out;
  }
  out.info.read_only = sqlite3_stmt_readonly(raw) != 0;
  if (for_read && !out.info.read_only) out.info.refusal = "only read-only statements are allowed on this route";
  out.info.written_tables = out.ctx->written;
  return out;
}

// Server databases: the text of the first statement ends at the first ";" outside quotes and comments.
bool single_statement(const std::string& sql) {
  char quote = 0;
  for (size_t i = 0; i < sql.size(); ++i) {
    char c = sql[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"' || c == '`') {
      quote = c;
    } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
      size_t e = sql.find('\n', i);
      i = e == std::string::npos ? sql.size() : e;
    } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
      size_t e = sql.find("*/", i + 2);
      i = e == std::string::npos ? sql.size() : e + 1;
    } else if (c == ';') {
      return !db::has_trailing_statement(sql.substr(i + 1));
    }
  }
  return true;
}

// Server databases: whether the text names an account table or a function that runs SQL built from
// text (so a caller without can_manage_users cannot reach secret columns there).
bool mentions_account_data(const std::string& sql) {
  std::string low = str::lower(sql);
  static const std::vector<std::string> words = {"users",         "api_keys",      "organizations",  "organization_members",
                                                 "query_to_xml",  "query_to_json", "cursor_to_xml",  "table_to_xml",
                                                 "dblink",        "database_to_xml", "schema_to_xml", "hashed_password",
                                                 "key_hash",      "verification_token"};
  auto is_word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  for (const auto& w : words) {
    for (size_t pos = low.find(w); pos != std::string::npos; pos = low.find(w, pos + 1)) {
      bool left = pos == 0 || !is_word(low[pos - 1]);
      bool right = pos + w.size() >= low.size() || !is_word(low[pos + w.size()]);
      if (left && right) return true;
    }
  }
  return false;
}

json query_failed(const std::string& text, local_time::local_us start) {
  return json{{"success", false},
              {"data", nullptr},
              {"message", "Query execution failed: " + text},
              {"execution_time", seconds_since(start)}};
}

json run_query(Services& s, http::Request& req, db::Adapter& adapter, const std::string& sql, const json& params) {
  auto start = local_time::now_local();
  bool manager = can_manage_users(s, req);
  try {
    json rows;
    if (adapter.type() == "sqlite") {
      db::direct::Conn conn(db::direct::sqlite_file_of(adapter));
      auto checked = check_sqlite(conn.get(), sql, true, manager);
      if (!checked.info.refusal.empty()) {
        logger()->error("Query execution failed: {}", redact::mask_sensitive_str(checked.info.refusal));
        return query_failed(redact::mask_sensitive_str(checked.info.refusal), start);
      }
      if (sqlite3_column_count(checked.stmt.get()) == 0) return query_failed("the statement returns no rows", start);
      db::direct::bind_named(checked.stmt.get(), params);
      rows = db::direct::fetch_rows(conn.get(), checked.stmt.get());
    } else {
      if (!single_statement(sql)) return query_failed("only one statement is allowed", start);
      if (!manager && mentions_account_data(sql)) refuse_manage();
      auto s = adapter.get_session();
      s->execute("SET TRANSACTION READ ONLY");
      rows = s->fetch_all(sql, params);
      s->rollback();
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
  bool writes = str::starts_with(kind, "INSERT") || str::starts_with(kind, "UPDATE") || str::starts_with(kind, "DELETE");
  bool manager = can_manage_users(s, req);
  try {
    if (writes) {
      if (adapter.type() == "sqlite") {
        db::direct::Conn conn(db::direct::sqlite_file_of(adapter));
        auto checked = check_sqlite(conn.get(), sql, false, manager);
        if (!checked.info.refusal.empty()) return failed(redact::mask_sensitive_str(checked.info.refusal));
        if (!manager) {
          if (checked.ctx->secret_read) refuse_manage();
          for (const auto& t : checked.info.written_tables)
            if (account_tables().count(t)) refuse_manage();
        }
      } else {
        if (!single_statement(sql)) return failed("only one statement is allowed");
        if (!manager && mentions_account_data(sql)) refuse_manage();
      }
    }
    json result = adapter.execute_action(sql, data);
    bool ok = result.value("success", false);
    std::string message = result.value("message", "");
    if (!ok && message != "Unsupported action type") message = "Action execution failed: " + std::string(kDbErrorText);
    return json{{"success", ok},
                {"message", message},
                {"affected_rows", nullptr},
                {"execution_time", seconds_since(start)}};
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

}  // namespace


const std::set<std::string>& account_tables() {
  static const std::set<std::string> t = {"users", "api_keys", "organizations", "organization_members"};
  return t;
}

bool is_secret_column(const std::string& table, const std::string& column) {
  std::string t = str::lower(table), c = str::lower(column);
  if (t == "users") return c == "hashed_password" || c == "verification_token";
  if (t == "api_keys") return c == "key_hash";
  return false;
}

Inspection inspect_sqlite(sqlite3* db, const std::string& sql, bool for_read, bool can_read_secrets) {
  auto checked = check_sqlite(db, sql, for_read, can_read_secrets);
  sqlite3_set_authorizer(db, nullptr, nullptr);
  return checked.info;
}

void add_routes(http::Router& r, Services& s) {
  using namespace http;
  r.get("/health",
        [&s](Request&) {
          auto a = s.database.require();
          json hc = a->health_check();
          bool ok = hc.value("success", false);
          return Response::json_body(json{{"status", ok ? "healthy" : "unhealthy"},
                                          {"timestamp", local_time::iso(local_time::now_local())},
                                          {"database", hc.value("status", "unhealthy")},
                                          {"version", "0.2.0"}});
        })
      .describe("Database health for agents")
      .tag("agents");

  r.post("/query",
         [&s](Request& req) {
           auto user = s.auth.require_read(req);
           auto a = s.database.require();
           json body = req.valid_body();
           std::string sql = body["query"].get<std::string>();
           logger()->info("User {} executing query: {}", user.username, log_head(sql));
           if (body["dry_run"].get<bool>())
             return Response::json_body(json{{"success", true},
                                             {"data", nullptr},
                                             {"message", "Query validated successfully (dry run)"},
                                             {"execution_time", 0.001}});
           return Response::json_body(run_query(s, req, *a, sql, body["params"]));
         })
      .body(make_schema("QueryRequest", {str_field("query").required(), obj_field("params").def(json::object()),
                                         bool_field("dry_run").def(false)}))
      .describe("Run one read-only statement")
      .tag("agents");

  r.post("/execute",
         [&s](Request& req) {
           auto user = s.auth.require_write(req);
           auto a = s.database.require();
           json body = req.valid_body();
           std::string sql = body["action"].get<std::string>();
           logger()->info("User {} executing action: {}", user.username, log_head(sql));
           if (body["dry_run"].get<bool>())
             return Response::json_body(json{{"success", true},
                                             {"message", "Action validated successfully (dry run)"},
                                             {"affected_rows", nullptr},
                                             {"execution_time", 0.001}});
           return Response::json_body(run_action(s, req, *a, sql, body["data"]));
         })
      .body(make_schema("ExecuteRequest", {str_field("action").required(), str_field("table").required(),
                                           obj_field("data").def(json::object()), bool_field("dry_run").def(false)}))
      .describe("Run one INSERT, UPDATE or DELETE statement")
      .tag("agents");

  r.get("/tables",
        [&s](Request& req) {
          s.auth.require_read(req);
          auto a = s.database.require();
          return listing("Failed to list tables: ", [&] {
            auto s = a->get_session();
            json rows = s->fetch_all(
                "SELECT table_name FROM information_schema.tables WHERE table_schema = 'public' ORDER BY table_name");
            json names = json::array();
            for (const auto& row : rows)
              for (const auto& [k, v] : row.items()) {
                names.push_back(v);
                break;
              }
            size_t n = names.size();
            return json{{"success", true}, {"tables", std::move(names)}, {"count", n}};
          });
        })
      .describe("Tables of the main database")
      .tag("agents");

  r.get("/tables/{table_name}/schema",
        [&s](Request& req) {
          s.auth.require_read(req);
          auto a = s.database.require();
          const std::string table = req.param("table_name");
          json columns;
          try {
            auto s = a->get_session();
            columns = s->fetch_all(
                "SELECT column_name, data_type, is_nullable, column_default FROM information_schema.columns "
                "WHERE table_name = :t ORDER BY ordinal_position",
                {{"t", table}});
          } catch (const std::exception& e) {
            logger()->error("Failed to get table schema: {}", redact::safe_error_message(e));
            throw HttpError(500, std::string("Failed to get table schema: ") + kDbErrorText);
          }
          if (columns.empty()) throw HttpError(404, "Table '" + table + "' not found");
          return Response::json_body(json{{"success", true}, {"table_name", table}, {"columns", columns}});
        })
      .describe("Columns of one table")
      .tag("agents");

  r.get("/plugins",
        [&s](Request& req) {
          s.auth.require_read(req);
          auto a = s.database.require();
          return listing("Failed to list plugins: ", [&] {
            auto s = a->get_session();
            json rows = s->fetch_all("SELECT * FROM plugins ORDER BY name");
            size_t n = rows.size();
            return json{{"success", true}, {"plugins", std::move(rows)}, {"count", n}};
          });
        })
      .describe("Rows of the plugins table")
      .tag("agents");

  r.get("/metrics",
        [&s](Request& req) {
          s.auth.require_read(req);
          auto a = s.database.require();
          return listing("Failed to get metrics: ", [&] {
            auto s = a->get_session();
            json rows = s->fetch_all(
                "SELECT name, value, labels, timestamp FROM metrics WHERE timestamp > datetime('now', '-1 hour') "
                "ORDER BY timestamp DESC");
            size_t n = rows.size();
            return json{{"success", true}, {"metrics", std::move(rows)}, {"count", n}};
          });
        })
      .describe("Metric rows of the last hour")
      .tag("agents");
}

FeatureModule module() {
  return {.name = "agent_sql", .prefix = "/agents", .order = router_order::agent_sql, .add_routes = add_routes};
}

}  // namespace zom::agent_sql
