// Read-only figures of the instance for the administration console, and the audit log export.
#include <algorithm>
#include <chrono>
#include <filesystem>

#include "auth/accounts.h"
#include "base/json_access.h"
#include "base/local_time.h"
#include "base/log.h"
#include "base/redact.h"
#include "base/strings.h"
#include "db/tables.h"
#include "features/admin/handlers.h"
#include "http/http_error.h"
#include "services/admin_projects/admin_projects.h"
#include "services/storage/file_storage_manager.h"
#include "services/storage/workspace_tables.h"

namespace zom::admin {

namespace acc = auth::accounts;

namespace {

// A value that loose_integer cannot read as an integer counts as 0, so one odd column does not
// spoil a whole report.
long long number_of(const json& v) { return json_access::loose_integer(v).value_or(0); }

// The statement must name its result "n", because a missing column reads as 0 just like an empty
// result. Database errors are passed on, and the caller decides whether a figure may be left out.
long long count(db::Session& s, const std::string& sql, const json& params = json::object()) {
  json rows = s.query(sql, params);
  return rows.empty() ? 0 : number_of(rows[0].value("n", json()));
}

// Bytes of every regular file below the users' folders; links are neither counted nor followed.
long long stored_bytes(Services& s) {
  // One try surrounds the whole walk. A missing users folder or a file that vanishes midway drops
  // the partial sum and gives 0 with a warning, so the summary can still be answered.
  try {
    fs::path users = s.storage.files().users_dir();
    unsigned long long total = 0;
    for (const auto& entry : fs::directory_iterator(users)) {
      // The link test is needed on its own because is_directory follows links: a link to a
      // directory would otherwise pass as a user's folder.
      if (entry.is_symlink() || !entry.is_directory() || !str::starts_with(entry.path().filename().string(), "user_"))
        continue;
      // The iterator does not descend into linked directories by default, but is_regular_file and
      // file_size do follow a link to a file, hence the explicit test for links.
      for (auto it = fs::recursive_directory_iterator(entry.path()); it != fs::recursive_directory_iterator(); ++it)
        if (!it->is_symlink() && it->is_regular_file()) total += it->file_size();
    }
    return static_cast<long long>(total);
  } catch (const std::exception& e) {
    logger()->warn("Storage walk failed: {}", redact::safe_error_message(e));
    return 0;
  }
}

storage::WorkspaceTableNames main_workspace_tables(const Services& s) {
  return storage::workspace_table_names(storage::table_prefix_from(s.env.table_prefix));
}

// One CSV cell: quoted only when it holds a comma, a quote or a line break (quotes doubled).
std::string csv_cell(const std::string& v) {
  if (v.find_first_of(",\"\r\n") == std::string::npos) return v;
  // For example, a "b" is written as "a ""b""", while a plain word is returned unchanged by the
  // line above.
  return "\"" + str::replace_all(v, "\"", "\"\"") + "\"";
}

// Strings come out without JSON quotes, null as empty text and anything else as JSON, so 42 gives
// 42. list_report also builds its map keys with this, so the number 7 and the string "7" name the
// same list.
std::string cell_text(const json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

// A date or date and time bound; 422 for anything else.
std::optional<local_time::local_us> bound(const json& query, const char* name) {
  const json& v = query.value(name, json());
  // A missing, non-text or blank value means no bound on that side, not an error.
  if (!v.is_string() || str::trim(v.get<std::string>()).empty()) return std::nullopt;
  try {
    return local_time::parse_local_datetime(v.get<std::string>());
  } catch (const std::exception&) {
    // The field is reported with its place in the request, such as "query.from_date", so the
    // caller can tell which bound was wrong.
    throw http::ValidationError(std::string("query.") + name, "Input should be an ISO 8601 date or date and time");
  }
}

}  // namespace

Response metrics_summary(Services& s, Request& req, Clock::Monotonic::time_point loaded) {
  auto adapter = admin_projects::require_ready(s.database);
  auto d = adapter->dialect();
  auto session = adapter->get_read_session();
  // Measured on the monotonic clock, so changing the system time does not move it, and never
  // answered below zero.
  double uptime = std::max(0.0, std::chrono::duration<double>(s.clock.monotonic() - loaded).count());
  auto t = main_workspace_tables(s);
  long long lists = 0, tasks = 0, completed = 0;
  // The figures start at 0 and are set one by one: if counting the tasks fails, the list count is
  // kept and the other two stay 0. The user count further down is outside this try, so its failure
  // is not turned into a 0.
  try {
    lists = count(*session, "SELECT COUNT(*) AS n FROM " + db::quote_ident(t.lists, d));
    tasks = count(*session, "SELECT COUNT(*) AS n FROM " + db::quote_ident(t.tasks, d));
    completed = count(*session, "SELECT COUNT(*) AS n FROM " + db::quote_ident(t.tasks, d) + " WHERE completed = :t",
                      {{"t", true}});
  } catch (const std::exception& e) {
    logger()->warn("Workspace counts of the main database unavailable: {}", redact::safe_error_message(e));
  }
  // queue_depth is answered as null, not as 0. The database URI goes through redact_database_uri
  // before it leaves the server.
  return Response::json_body(json{{"uptime_seconds", uptime},
                                  {"user_count", count(*session, "SELECT COUNT(*) AS n FROM users")},
                                  {"list_count", lists},
                                  {"task_count", tasks},
                                  {"completed_task_count", completed},
                                  {"storage_bytes", stored_bytes(s)},
                                  {"queue_depth", nullptr},
                                  {"database_uri", redact::redact_database_uri(adapter->database_uri())}});
}

Response metrics_snapshot(Services& s, Request& req) {
  auto adapter = admin_projects::require_ready(s.database);
  json users;
  {
    // The session lives only in this block, so it is released before the loop below asks the
    // storage about one user after another.
    auto session = adapter->get_read_session();
    users = session->query("SELECT id FROM users");
  }
  // Both figures are sent as floating-point numbers, so three users appear as 3.0.
  double bytes = 0;
  for (const auto& u : users) {
    // The try is inside the loop, so a failure leaves out the bytes of that one user and the
    // others still add up. The user stays in total_users, which is the number of rows read.
    try {
      json info = s.storage.files().get_user_storage_info(acc::text(u, "id"));
      if (info.is_object() && info.contains("total_size_bytes")) bytes += number_of(info["total_size_bytes"]);
    } catch (const std::exception& e) {
      logger()->warn("Storage figures skipped: {}", redact::safe_error_message(e));
    }
  }
  return Response::json_body(
      json{{"success", true},
           {"data", {{"total_users", static_cast<double>(users.size())}, {"total_storage_bytes", bytes}}}});
}

Response list_report(Services& s, Request& req) {
  auto adapter = admin_projects::require_ready(s.database);
  auto d = adapter->dialect();
  auto t = main_workspace_tables(s);
  auto session = adapter->get_read_session();
  // Task counts by list id, total and completed. Grouping in two queries and joining here avoids
  // running a query per list.
  std::map<std::string, long long> totals, done;
  std::string tasks = db::quote_ident(t.tasks, d);
  for (const auto& r : session->query("SELECT list_id, COUNT(*) AS n FROM " + tasks + " GROUP BY list_id"))
    totals[cell_text(r["list_id"])] = number_of(r["n"]);
  for (const auto& r : session->query(
           "SELECT list_id, COUNT(*) AS n FROM " + tasks + " WHERE completed = :t GROUP BY list_id", {{"t", true}}))
    done[cell_text(r["list_id"])] = number_of(r["n"]);
  json data = json::array();
  // The lists drive the report, oldest first. A list without tasks is in neither map and shows 0
  // and 0, and counts whose list does not exist are left out.
  for (const auto& l : session->query("SELECT id, name, color, created_at, updated_at FROM " +
                                      db::quote_ident(t.lists, d) + " ORDER BY created_at")) {
    std::string id = cell_text(l["id"]);
    data.push_back({{"list_id", id},
                    {"name", l.value("name", json())},
                    {"color", l.value("color", json())},
                    {"total_tasks", totals.count(id) ? totals[id] : 0},
                    {"completed_tasks", done.count(id) ? done[id] : 0},
                    {"created_at", admin_projects::iso_time(l.value("created_at", json()))},
                    {"updated_at", admin_projects::iso_time(l.value("updated_at", json()))}});
  }
  return Response::json_body(json{{"success", true}, {"data", data}});
}

namespace {

using LocalTime = std::optional<local_time::local_us>;

// An audit row with its parsed time. The time is empty when the stored one is missing or
// unreadable, and filter, sort order and output all go by it, not by the raw text.
struct AuditRecord {
  LocalTime at;
  json row;
};

// Sets the CSV header, the order of its cells and the keys of the JSON export together. Columns
// the table has beyond these are not exported, and one missing from a row reads as null.
constexpr const char* kAuditColumns[] = {"id",         "timestamp",     "user_id",     "api_key_id",
                                         "action",     "resource_type", "resource_id", "ip_address",
                                         "user_agent", "details"};

// The audit rows of the user, action and resource type the query names (each when given).
json audit_rows(db::Adapter& adapter, const json& q) {
  auto d = adapter.dialect();
  std::string where;
  json params = json::object();
  // Column names come from this fixed list and values are bound as parameters, so no request text
  // enters the SQL. With user_id and action given, the clause is WHERE user_id = :user_id AND
  // action = :action, with the names quoted for the dialect.
  for (const char* f : {"user_id", "action", "resource_type"}) {
    const json& v = q.value(f, json());
    if (!v.is_string() || v.get<std::string>().empty()) continue;
    where += std::string(where.empty() ? " WHERE " : " AND ") + db::quote_ident(f, d) + " = :" + f;
    params[f] = v;
  }
  auto session = adapter.get_read_session();
  // Neither the dates nor an order are part of the query. records_between handles both once the
  // stored times are parsed, so all rows matching the other filters are held in memory.
  return session->query("SELECT * FROM " + db::quote_ident("audit_logs", d) + where, params);
}

// The rows inside [from, to] (with either bound, only rows with a readable time), newest first;
// records without a time last.
std::vector<AuditRecord> records_between(json& rows, const LocalTime& from, const LocalTime& to) {
  std::vector<AuditRecord> records;
  for (auto& row : rows) {
    LocalTime at;
    const json& ts = row.value("timestamp", json());
    if (ts.is_string() && !ts.get<std::string>().empty()) {
      try {
        at = local_time::parse_local_datetime(ts.get<std::string>());
      } catch (const std::exception&) {
      }
    }
    // Must come before the two comparisons, which read the time without checking that there is
    // one. Both bounds are inclusive: a record exactly at from or to is kept.
    if ((from || to) && !at) continue;
    if (from && *at < *from) continue;
    if (to && *at > *to) continue;
    // Moves the row out of the caller's array, which must not be used for its contents afterwards.
    records.push_back({at, std::move(row)});
  }
  // Records with equal times, and those without one, keep the order the query returned them in,
  // because the sort is stable and the comparison treats them as equal.
  std::stable_sort(records.begin(), records.end(), [](const AuditRecord& a, const AuditRecord& b) {
    if (a.at && b.at) return *a.at > *b.at;
    return a.at.has_value() && !b.at.has_value();
  });
  return records;
}

Response audit_json(const std::vector<AuditRecord>& records) {
  json out = json::array();
  for (const auto& r : records) {
    json item = json::object();
    // Copies the plain columns first; the timestamp and details are then replaced by their
    // processed forms. An unreadable time becomes null instead of showing the stored text.
    for (const char* c : kAuditColumns) item[c] = r.row.value(c, json());
    item["timestamp"] = r.at ? json(local_time::iso(*r.at)) : json(nullptr);
    item["details"] = db::json_column(r.row.value("details", json()));
    out.push_back(std::move(item));
  }
  return Response::json_body(out);
}

std::string audit_cell(const AuditRecord& r, const std::string& column) {
  if (column == "timestamp") return r.at ? local_time::iso(*r.at) : "";
  if (column == "details") {
    json details = db::json_column(r.row.value("details", json()));
    // Null, {}, [] and "" all give an empty cell. Other details are written as JSON, which
    // csv_cell then quotes: {"a":1} ends up as "{""a"":1}".
    bool empty = details.is_null() || (details.is_structured() && details.empty()) ||
                 (details.is_string() && details.get<std::string>().empty());
    return empty ? "" : details.dump();
  }
  return cell_text(r.row.value(column, json()));
}

Response audit_csv(const std::vector<AuditRecord>& records) {
  std::string csv;
  // The comma goes before each name but the first. The header is written even without records, so
  // an empty export is still a valid table.
  for (size_t i = 0; i < std::size(kAuditColumns); ++i) csv += (i ? "," : "") + std::string(kAuditColumns[i]);
  csv += "\r\n";
  for (const auto& r : records) {
    std::string line;
    for (size_t i = 0; i < std::size(kAuditColumns); ++i)
      line += (i ? "," : "") + csv_cell(audit_cell(r, kAuditColumns[i]));
    csv += line + "\r\n";
  }
  Response res = Response::text(std::move(csv), "text/csv; charset=utf-8");
  // Makes browsers save the export under this name, and the header after it keeps them from
  // guessing a type other than CSV.
  res.set_header("Content-Disposition", "attachment; filename=\"audit_export.csv\"");
  res.set_header("X-Content-Type-Options", "nosniff");
  return res;
}

}  // namespace

Response audit_export(Services& s, Request& req) {
  auto adapter = admin_projects::require_ready(s.database);
  json q = req.valid_query();
  // The bounds are parsed before the table is read, so a malformed date is answered 422 without
  // running the query.
  auto from = bound(q, "from_date");
  auto to = bound(q, "to_date");
  json rows = audit_rows(*adapter, q);
  std::vector<AuditRecord> records = records_between(rows, from, to);
  // Case and surrounding spaces do not matter, so " JSON " selects JSON. A missing format, or any
  // other value that gets this far, gives CSV.
  std::string format = str::lower(str::trim(cell_text(q.value("format", json("csv")))));
  return format == "json" ? audit_json(records) : audit_csv(records);
}

}  // namespace zom::admin
