// server.sqliteQuery: one read-only SELECT against a SQLite database on a saved server, through the
// reader of services/server_edition/sqlite_reader.h (Services::server_sqlite).
#include <algorithm>
#include <cmath>

#include "base/json_access.h"
#include "base/log.h"
#include "base/redact.h"
#include "features/mcp/caller_scope.h"
#include "features/mcp/tool.h"
#include "http/error_bodies.h"
#include "services/remote/connections.h"

namespace zom::mcp {

namespace {

namespace ja = json_access;

// Settles who may ask, then which saved connection is meant, and only then runs the query through
// the reader. sqlite_query returns an error body at the first refusal, so the reader gets a
// permitted caller's own record and a time-out within range. The statement, the database path and
// run_as are passed on unchecked; what the reader throws about them becomes the error text.
// sqlite_tools publishes the function with its argument list and defaults.
json error(const std::string& text) { return http::status_error_body(text); }

// The time-out as whole seconds within 10..75; none for a value that is not a number.
std::optional<int> reader_timeout(const json& v) {
  double seconds = 0;
  if (v.is_number()) {
    seconds = v.get<double>();
  } else if (v.is_string()) {
    try {
      size_t used = 0;
      std::string t = v.get<std::string>();
      // stod stops at the first character it cannot use, so "30s" gives 30 with used 2 of 3;
      // comparing the lengths refuses it.
      seconds = std::stod(t, &used);
      if (used != t.size()) return std::nullopt;
    } catch (const std::exception&) {
      // stod throws for text without a number, such as "soon", and for one out of range, such as
      // "1e999".
      return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  // stod also reads "nan" and "inf". NaN would pass through the clamp, and converting it to int is
  // undefined.
  if (!std::isfinite(seconds)) return std::nullopt;
  // Clamping before the cast keeps large values within int: 9.9 becomes 10, 30.7 becomes 30 and
  // 1e12 becomes 75.
  return static_cast<int>(std::clamp(std::trunc(seconds), 10.0, 75.0));
}

json sqlite_query(const Call& c) {
  // Checked before any lookup, so a refused caller learns nothing about which ids exist.
  if (c.self_host && !c.is_admin) return error("Only administrators can use remote server install.");
  // The caller's organisation's connections only (administrators included); none without one.
  if (CallerScope scope = caller_scope(c); scope.refusal) return *scope.refusal;
  const tenant::Tenant tenant = c.tenant();
  std::string id = ja::written_text(c.args, "connection_id");
  // The lookup is bound to the tenant, so another organisation's id ends in the same "not found"
  // as one that does not exist.
  auto record = c.s.connections.record(id, tenant);
  if (!record) {
    json ids = json::array();
    json saved = c.s.connections.load_for_api(tenant);
    // Only the ids are copied; the rest of each saved record stays out of the answer.
    for (const auto& [key, _] : saved.items()) ids.push_back(key);
    return http::status_error_body("Connection '" + id + "' not found.", {{"available_connections", ids}});
  }
  auto timeout = reader_timeout(ja::member(c.args, "timeout"));
  if (!timeout) return error("timeout must be a number of seconds");
  server_edition::ReaderOptions options;
  options.run_as = ja::text(c.args, "run_as");
  auto rows = ja::integer(c.args, "max_rows");
  // Clamped as long long before narrowing, so 5000000000 becomes 100000 instead of wrapping; -20
  // becomes -1.
  options.max_rows = static_cast<int>(std::clamp<long long>(rows.value_or(500), -1, 100000));
  options.timeout = *timeout;
  // An absent or empty password leaves the option as ReaderOptions sets it.
  if (auto v = ja::nonempty_text(c.args, "sudo_password")) options.sudo_password = *v;
  std::string query = ja::written_text(c.args, "query");
  json answer;
  try {
    answer = c.s.server_sqlite.query(*record, ja::written_text(c.args, "database_path"), query, options);
  } catch (const std::invalid_argument& e) {
    // This handler must stand before the general one, which would also catch invalid_argument.
    // These messages go back as they are and are not logged.
    return error(e.what());
  } catch (const std::exception& e) {
    auto& logger = log::named<"zom.mcp">();
    // Masked once, before both uses, so the log line and the answer carry the same redacted text.
    std::string text = redact::mask_sensitive_str(e.what());
    logger->error("Read-only SQLite query failed: {}", text);
    return error(text);
  }
  json name = ja::value_or(*record, "name", id);
  // A record without a name, or with one that is not text, is shown by its id.
  answer["connection"] = name.is_string() ? name : json(id);
  answer["host"] = ja::written_text(*record, "host");
  answer["query"] = query;
  return answer;
}

}  // namespace

// timeout is declared kAny so that text such as "30" gets as far as reader_timeout, while the
// schema still asks clients for a number.
std::vector<Tool> sqlite_tools() {
  return {{.name = "server.sqliteQuery",
           .description =
               "Run one read-only SELECT against a SQLite database on a saved server (the supported way to inspect "
               "protected application databases and snapshots). The database is opened with SQLite's read-only and "
               "immutable modes; a single SELECT is allowed. Runs as www-data by default; use run_as \"root\" only "
               "for a root-owned snapshot when the connection has working sudo credentials. Find the connection id "
               "with server.listConnections.",
           .args = {{"connection_id", ArgType::kString, true, nullptr, "Saved server connection id."},
                    {"database_path", ArgType::kString, true, nullptr,
                     "Absolute path of the .db, .sqlite or .sqlite3 file."},
                    {"query", ArgType::kString, true, nullptr,
                     "One SELECT statement; writes and chained statements are rejected."},
                    {"run_as", ArgType::kString, false, "www-data",
                     "www-data by default; root only for protected read-only snapshots."},
                    {"max_rows", ArgType::kInteger, false, 500, "Maximum rows returned, capped by Tessaryn."},
                    {.name = "timeout",
                     .type = ArgType::kAny,
                     .default_value = 30,
                     .description = "Seconds for the whole read (10-75).",
                     .schema_type = ArgType::kNumber},
                    {"sudo_password", ArgType::kString, false, nullptr,
                     "Optional sudo password; used only for this request and never returned."}},
           .read_only = true,
           .run = sqlite_query}};
}

}  // namespace zom::mcp
