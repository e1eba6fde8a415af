// Reports and the audit export from outside, on SQLite and on the PostgreSQL and MariaDB peers: the
// exact CSV, date bounds, the JSON form, bad dates answered 422, the instance summary (database
// address without its password, the storage walk that follows no link) and the per-list report.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>

#include "db/adapter.h"
#include "db/migrations.h"
#include "db/peer_databases_testing.h"
#include "support/json_caller.h"
#include "support/testing.h"

namespace zom::admin {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using testing_support::Backend;
using testing_support::BackendOptions;
using testing_support::JsonAnswer;
using testing_support::JsonCaller;
using testing_support::TempDir;

// The parameter is the engine name; it picks the database, the adapter and the last part of the
// test's name.
class AdminReports : public ::testing::TestWithParam<std::string> {};

// The test works on one database from two sides: rows go in through its own adapter, and the
// answers come back over HTTP from the backend `b`. The phases share that data, so another list or
// task added anywhere would change the counts expected at the end.
TEST_P(AdminReports, AuditExportSummaryAndListReport) {
  const std::string engine = GetParam();
  db::testing::FreshDatabase fresh(engine);
  if (!fresh.available()) GTEST_SKIP() << engine << " peer not available (run through ctest)";
  BackendOptions o;
  fresh.use_in(o);
  Backend b(o);
  auto [admin, admin_id] = testing_support::new_account(b, "root@example.com");
  // Both sides must open the same database: for SQLite the file under the backend's data
  // directory, for the peers the address of the fresh database.
  std::string uri = engine == "sqlite" ? "sqlite:///" + (b.dir() / "data" / "tessaryn.db").string() : fresh.uri();
  db::reset_migrations_for_testing();
  auto adapter = db::create_adapter(engine, uri);
  {
    auto s = adapter->get_session();
    // A null `details` or `agent` goes in as SQL NULL, while an empty object is stored as the text
    // {}. The JSON export keeps the two apart; the CSV leaves both blank.
    struct Row {
      const char* id;
      const char* at;
      const char* action;
      json details;
      const char* agent;
    } rows[] = {
        {"a1", "2026-03-01 09:00:00.000000", "login", json::object(), "curl/8"},
        {"a2", "2026-03-02 10:30:00.500000", "update", {{"note", "a, \"quoted\" text"}}, "Mozilla/5.0 (X11, Linux)"},
        {"a3", "2026-03-03 00:00:00.000000", "login", nullptr, nullptr},
        {"a4", "2026-03-03 12:00:00.000000", "delete", json::array(), "agent"},
    };
    for (const auto& r : rows)
      s->execute(
          "INSERT INTO audit_logs (id, created_at, updated_at, user_id, action, resource_type, resource_id, details, "
          "ip_address, user_agent, timestamp) VALUES (:id, :t, :t, 'u1', :action, 'project', 'p1', :details, "
          "'10.0.0.1', :agent, :t)",
          {{"id", r.id},
           {"t", r.at},
           {"action", r.action},
           {"details", r.details.is_null() ? json(nullptr) : json(r.details.dump())},
           {"agent", r.agent ? json(r.agent) : json(nullptr)}});
    // Without the commit the backend, on its own connection, would not see the rows.
    s->commit();
  }

  auto c = b.client();
  httplib::Headers auth = {{"Authorization", "Bearer " + admin.token}};
  // A failure here does not stop the test: the lambda returns an empty string, and the caller's
  // comparison of ids then fails too.
  auto csv = [&](const std::string& query) {
    auto r = c->Get(("/admin/audit/export" + query).c_str(), auth);
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
    return r ? r->body : "";
  };
  const std::string header =
      "id,timestamp,user_id,api_key_id,action,resource_type,resource_id,ip_address,user_agent,details\r\n";
  auto r = c->Get("/admin/audit/export", auth);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->get_header_value("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(r->get_header_value("Content-Disposition"), "attachment; filename=\"audit_export.csv\"");
  // Rows come newest first. The details of a2 pass through two layers of escaping: JSON puts a
  // backslash before each inner quote, and CSV then doubles every quote and keeps the backslash.
  EXPECT_EQ(r->body, header +
                         "a4,2026-03-03T12:00:00.000000,u1,,delete,project,p1,10.0.0.1,agent,\r\n"
                         "a3,2026-03-03T00:00:00.000000,u1,,login,project,p1,10.0.0.1,,\r\n"
                         "a2,2026-03-02T10:30:00.500000,u1,,update,project,p1,10.0.0.1,\"Mozilla/5.0 (X11, Linux)\","
                         "\"{\"\"note\"\":\"\"a, \\\"\"quoted\\\"\" text\"\"}\"\r\n"
                         "a1,2026-03-01T09:00:00.000000,u1,,login,project,p1,10.0.0.1,curl/8,\r\n");

  // Ids are expected newest first. In the second window .5 equals the stored .500000, so a2 is in;
  // a3 at exactly midnight is in and a4 at noon is out. In the third an unknown format still
  // answers CSV.
  struct Window {
    std::string query;
    std::vector<std::string> ids;
  } windows[] = {
      {"?from_date=2026-03-02T10:30:00.500000", {"a4", "a3", "a2"}},  // a bound equal to a timestamp includes it
      {"?from_date=2026-03-02%2010:30:00.5&to_date=2026-03-03", {"a3", "a2"}},  // a date alone is midnight
      {"?action=login&format=xml", {"a3", "a1"}},
      {"?to_date=2026-03-01T09:00:00Z", {"a1"}},
  };
  for (const auto& w : windows) {
    std::string body = csv(w.query);
    std::vector<std::string> ids;
    // The header's line end starts the walk; each CRLF with text after it opens a row, whose id
    // runs to the first comma. The final CRLF has nothing behind it and ends the loop. This works
    // only while no field holds a line break.
    for (size_t at = body.find("\r\n"); at != std::string::npos && at + 2 < body.size(); at = body.find("\r\n", at + 2))
      ids.push_back(body.substr(at + 2, body.find(',', at + 2) - at - 2));
    EXPECT_EQ(ids, w.ids) << w.query;
  }

  JsonAnswer as_json = admin.get("/admin/audit/export?format=json&action=login");
  ASSERT_EQ(as_json.status, 200) << as_json.raw;
  ASSERT_EQ(as_json.body.size(), 2u);
  EXPECT_EQ(as_json.body[0]["id"], "a3");
  EXPECT_EQ(as_json.body[0]["details"], nullptr);
  EXPECT_EQ(as_json.body[1]["details"], json::object()) << "an empty object stays one in JSON";
  EXPECT_EQ(as_json.body[1]["timestamp"], "2026-03-01T09:00:00.000000");
  // The first is no date at all; the second has the shape of one but a thirteenth month.
  for (const char* bad : {"?from_date=yesterday", "?to_date=2026-13-01"}) {
    JsonAnswer a = admin.get(std::string("/admin/audit/export") + bad);
    EXPECT_EQ(a.status, 422) << bad << ": " << a.raw;
  }

  // The summary: stored bytes of regular files below user_ folders only, no link followed.
  JsonAnswer before = admin.get("/admin/metrics/summary");
  ASSERT_EQ(before.status, 200) << before.raw;
  fs::path users = b.dir() / "storage" / "app_workspace" / "users";
  // Only these 1000 bytes may add to the total: following the link would make it 6000, and
  // counting the folder without the user_ prefix 1700.
  testing_support::write_file(users / ("user_" + admin_id) / "notes" / "n.txt", std::string(1000, 'n'));
  testing_support::write_file(b.dir() / "outside.bin", std::string(5000, 'o'));
  fs::create_symlink(b.dir() / "outside.bin", users / ("user_" + admin_id) / "link.bin");
  testing_support::write_file(users / "not_a_user" / "x.bin", std::string(700, 'x'));
  JsonAnswer after = admin.get("/admin/metrics/summary");
  // The difference is compared, so bytes stored before this point do not matter.
  EXPECT_EQ(after.body["storage_bytes"].get<long long>() - before.body["storage_bytes"].get<long long>(), 1000);
  EXPECT_EQ(after.body["queue_depth"], nullptr);
  EXPECT_TRUE(after.body["uptime_seconds"].get<double>() > 0);
  EXPECT_EQ(after.body["user_count"].get<long long>(),
            static_cast<long long>(adapter->execute_query("SELECT id FROM users").size()));
  std::string shown = after.body["database_uri"];
  if (engine != "sqlite") {
    auto settings = *db::testing::peer_settings(engine == "postgresql" ? "TESSARYN_TEST_POSTGRES_ENV"
                                                                       : "TESSARYN_TEST_MARIADB_ENV");
    EXPECT_EQ(shown.find(settings["PEER_PASSWORD"]), std::string::npos) << shown;
    EXPECT_NE(shown.find("***"), std::string::npos) << shown;
  }
  JsonAnswer snapshot = admin.get("/admin/metrics");
  EXPECT_TRUE(snapshot.body["data"]["total_users"].is_number_float()) << snapshot.raw;

  // Tasks per list of the main database's workspace tables, oldest list first.
  {
    auto s = adapter->get_session();
    // l2 goes in first although it is the later one, so the order l1, l2 in the report cannot come
    // from insertion order.
    for (auto [id, at] : {std::pair{"l2", "2026-02-02 00:00:00.000000"}, {"l1", "2026-02-01 00:00:00.000000"}})
      s->execute(
          "INSERT INTO app_workspace_lists (id, created_at, updated_at, name, color) VALUES (:id, :t, :t, :id, NULL)",
          {{"id", id}, {"t", at}});
    int n = 0;
    // l1 gets t0, t1 and t2, two of them completed; l2 gets none and must still be listed, with a
    // total of 0.
    for (auto [list, done] : {std::pair{"l1", true}, {"l1", false}, {"l1", true}})
      s->execute(
          "INSERT INTO app_workspace_tasks (id, created_at, updated_at, title, list_id, completed) "
          "VALUES (:id, :t, :t, 'task', :l, :c)",
          {{"id", "t" + std::to_string(n++)}, {"t", "2026-02-03 00:00:00.000000"}, {"l", list}, {"c", done}});
    s->commit();
  }
  json report = admin.get("/admin/reports/lists").body["data"];
  ASSERT_EQ(report.size(), 2u) << report.dump();
  EXPECT_EQ(report[0]["list_id"], "l1");
  EXPECT_EQ(report[0]["total_tasks"], 3);
  EXPECT_EQ(report[0]["completed_tasks"], 2);
  EXPECT_EQ(report[0]["color"], nullptr);
  EXPECT_EQ(report[1]["total_tasks"], 0);
  JsonAnswer summary = admin.get("/admin/metrics/summary");
  EXPECT_EQ(summary.body["list_count"], 2);
  EXPECT_EQ(summary.body["task_count"], 3);
  EXPECT_EQ(summary.body["completed_task_count"], 2);
}

// The name generator returns the engine, so a single one can be picked with a test filter ending
// in, say, /sqlite.
INSTANTIATE_TEST_SUITE_P(Engines, AdminReports, ::testing::Values("sqlite", "postgresql", "mysql"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace zom::admin
