// The system routes and the instance mode routes, from outside, against the built backend.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "base/device.h"
#include "db/peer_databases_testing.h"
#include "db/tables.h"
#include "support/testing.h"
#include "tessaryn_version.h"

namespace zom::system {
namespace {

using json = nlohmann::ordered_json;
using testing_support::Backend;
using testing_support::BackendOptions;

// Reads the table names over a connection of its own, past the backend, so the tests see what is
// really in the file. A file that cannot be opened gives an empty set, which makes the comparisons
// fail.
std::set<std::string> sqlite_tables(const std::filesystem::path& file) {
  sqlite3* db = nullptr;
  std::set<std::string> out;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type = 'table'", -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) out.insert(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
  }
  // Also needed after a failed open, since SQLite usually hands out a handle even then; closing a
  // null handle does nothing.
  sqlite3_close(db);
  return out;
}

// A request that got no answer becomes a null value. Looking up a key in it gives null again, so
// the expectation fails with a message instead of the test crashing on an empty result.
json body_of(const httplib::Result& r) { return r ? json::parse(r->body) : json(); }

// Every state folder in the backend's temporary folder, the instance settings file included.
BackendOptions options(std::map<std::string, std::optional<std::string>> env = {}) {
  BackendOptions o;
  o.env = std::move(env);
  return o;
}

// GoogleTest builds a new fixture object for each test, so each one gets its own temporary folder
// and no database or version file carries over.
class SystemRoutes : public ::testing::Test {
 protected:
  testing_support::TempDir tmp_;
};

// Goes through the system routes on one backend with a new database file. The order counts: the
// table names are read before the backup, which is then compared with them.
TEST_F(SystemRoutes, FreshSqliteStart) {
  auto db_file = tmp_.path() / "x.db";
  Backend b(options({{"ZOM_DB_PATH", db_file.string()}, {"TESSARYN_APP_VERSION", "9.9.9"}}));
  auto c = b.client();

  auto h = c->Get("/health");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 200);
  // Searches the raw text, not the parsed JSON, so the compact form without a space after the
  // colon is checked too.
  EXPECT_NE(h->body.find("\"version\":\"9.9.9\""), std::string::npos) << h->body;
  EXPECT_NE(h->body.find("\"migrations_ready\":true"), std::string::npos) << h->body;
  json health = json::parse(h->body);
  // ordered_json keeps the order of the text, so this comparison fixes the order of the keys as
  // well as their names.
  std::vector<std::string> keys;
  for (const auto& [k, v] : health.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "database", "timestamp", "version", "build_id", "migration_mode",
                                            "migration_status", "migrations_ready", "sqlite_path"}));
  EXPECT_EQ(health["status"], "healthy");
  EXPECT_EQ(health["migration_status"], "ok");
  // The backend reports a resolved path; without weakly_canonical a temporary folder behind a
  // symbolic link would make the two differ.
  EXPECT_EQ(health["sqlite_path"], std::filesystem::weakly_canonical(db_file).string());

  auto tables = sqlite_tables(db_file);
  for (const auto& t : db::core_table_names()) EXPECT_TRUE(tables.count(t)) << t;

  json status = body_of(c->Get("/api/system/database"));
  EXPECT_EQ(status["type"], "sqlite");
  // The backend's own connections' settings (the defaults of database.sqlite), not a fresh connection's.
  EXPECT_EQ(status["sqlite"]["pragmas"], json({{"journal_mode", "wal"},
                                               {"synchronous", 1},
                                               {"busy_timeout", 5000},
                                               {"foreign_keys", 1},
                                               {"wal_autocheckpoint", 1000}}))
      << status.dump();
  EXPECT_EQ(status["sqlite"]["pool"], json({{"mode", "default"}, {"class", "QueuePool"}}));
  EXPECT_EQ(status["migration_status"]["status"], "ok");
  EXPECT_TRUE(status["sqlite"]["table_counts"].contains("users"));

  json integrity = body_of(c->Post("/api/system/database/integrity", "", "application/json"));
  EXPECT_EQ(integrity["status"], "ok");
  EXPECT_EQ(integrity["integrity_check"], json::array({"ok"}));

  auto r = c->Post("/api/system/database/backup", "", "application/json");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  json backup = json::parse(r->body);
  std::filesystem::path copy = backup["path"].get<std::string>();
  // The options name no backup folder, so the copy is expected in "backups" beside the database
  // file.
  EXPECT_EQ(copy.parent_path(), std::filesystem::weakly_canonical(tmp_.path()) / "backups");
  // The name is the database file's stem x, then eight digits for the day and six for the time,
  // then the original extension.
  EXPECT_TRUE(std::regex_match(copy.filename().string(), std::regex(R"(x_\d{8}_\d{6}\.db)"))) << copy;
  EXPECT_EQ(sqlite_tables(copy), tables);
  EXPECT_EQ(backup["size_bytes"], static_cast<long long>(std::filesystem::file_size(copy)));

  json metrics = body_of(c->Get("/metrics"));
  // The total is 0 although several requests came before: it counts rows in audit_logs, and none
  // of the calls so far wrote one.
  EXPECT_EQ(metrics,
            json({{"zomwell_requests_total", 0}, {"zomwell_uptime_seconds", 0}, {"zomwell_database_status", 1}}));
  json version = body_of(c->Get("/api/system/version"));
  EXPECT_EQ(version["version"], "9.9.9");
  EXPECT_EQ(version["source"], "local");
  EXPECT_EQ(version["device"], device::device_name()) << "the name deploy records carry";
  EXPECT_EQ(body_of(c->Get("/agents/health"))["version"], "9.9.9");
  json info = body_of(c->Get("/api/system/info"));
  EXPECT_EQ(info["database"], "healthy");
  // Here migration_status is an object with its own mode and status, while /health gives the bare
  // status text.
  EXPECT_EQ(info["migration_status"]["mode"], "legacy");
}

// Without TESSARYN_APP_VERSION every answer that names the product names the build's version: the
// desktop program of the same build reuses a backend only when /health carries its own version.
TEST_F(SystemRoutes, EveryRouteNamesTheBuildVersion) {
  // The nullopt takes the variable out of the backend's environment, so a value set where the
  // tests run cannot decide the result.
  Backend b(options({{"TESSARYN_APP_VERSION", std::nullopt}}));
  auto c = b.client();
  auto h = c->Get("/health");
  ASSERT_TRUE(h);
  EXPECT_NE(h->body.find(std::string("\"version\":\"") + TESSARYN_VERSION + "\""), std::string::npos) << h->body;
  EXPECT_EQ(body_of(c->Get("/"))["version"], TESSARYN_VERSION);
  EXPECT_EQ(body_of(c->Get("/agents/health"))["version"], TESSARYN_VERSION);
  EXPECT_EQ(body_of(c->Get("/api/system/version"))["version"], TESSARYN_VERSION);
  EXPECT_EQ(body_of(c->Get("/openapi.json"))["info"]["version"], TESSARYN_VERSION);
}

// A rollback or update replaces the VERSION file under the running backend: /health names the same
// version as / and /api/system/version, also for a file of the same size and time stamp.
TEST_F(SystemRoutes, HealthFollowsTheVersionFile) {
  // ZOM_ROOT points the backend at this folder, so the test can swap the VERSION file without
  // touching the source tree.
  const auto bin = tmp_.path() / "install" / "bin";
  testing_support::write_file(bin / "VERSION", "3.0.0\n");
  BackendOptions o = options({{"TESSARYN_APP_VERSION", std::nullopt}, {"ZOM_ROOT", bin.string()}});
  o.config_yaml = testing_support::test_config_yaml();
  Backend b(o);
  auto c = b.client();
  // Asks all three routes anew at each call, so one comparison shows when any of them lags behind
  // the others.
  auto versions = [&] {
    return std::vector<json>{body_of(c->Get("/health"))["version"], body_of(c->Get("/"))["version"],
                             body_of(c->Get("/api/system/version"))["version"]};
  };
  EXPECT_EQ(versions(), std::vector<json>(3, "3.0.0"));
  // Must be read before the file is written again, because it is put back afterwards.
  const auto stamp = std::filesystem::last_write_time(bin / "VERSION");
  // "3.0.0" and "2.9.0" have the same length and the old time stamp is restored, so neither size
  // nor time gives the change away; the new content itself has to be noticed.
  testing_support::write_file(bin / "VERSION", "2.9.0\n");
  std::filesystem::last_write_time(bin / "VERSION", stamp);
  EXPECT_EQ(versions(), std::vector<json>(3, "2.9.0"));
}

// The refused values come first, while no settings file exists yet; after the accepted change its
// absence could no longer be checked.
TEST_F(SystemRoutes, InstanceModeRoutes) {
  Backend b(options());
  const auto settings_file = b.dir() / "settings" / "tessaryn_settings.json";
  auto c = b.client();
  auto g = c->Get("/api/app/mode");
  ASSERT_TRUE(g);
  // Compared as text, which also fixes the order of the keys.
  EXPECT_EQ(g->body, R"({"mode":"local","has_users":false,"auth_required":false,"can_revert_to_local":false})");

  struct Case {
    std::string body;
    int status;
    std::string detail;
  } bad[] = {
      {R"({"mode":"x"})", 400, "mode must be 'local' or 'self-host'"},
      {R"({"mode":""})", 400, "mode must be 'local' or 'self-host'"},
  };
  for (const auto& cs : bad) {
    auto r = c->Put("/api/app/mode", cs.body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, cs.status) << cs.body;
    EXPECT_NE(r->body.find(cs.detail), std::string::npos) << r->body;
  }
  // A refused mode must leave nothing behind on disk.
  EXPECT_FALSE(std::filesystem::exists(settings_file));

  // Blanks and capitals are accepted: " Self-Host " is stored and answered as "self-host".
  auto p = c->Put("/api/app/mode", R"({"mode":" Self-Host "})", "application/json");
  ASSERT_TRUE(p);
  EXPECT_EQ(body_of(p),
            json({{"mode", "self-host"}, {"message", "Instance mode updated. Refresh the page to apply."}}));
  EXPECT_EQ(json::parse(testing_support::read_file(settings_file)), json({{"mode", "self-host"}}));
  json after = body_of(c->Get("/api/app/mode"));
  EXPECT_EQ(after["mode"], "self-host");
  EXPECT_EQ(after["can_revert_to_local"], true);
  // Still listening on loopback only with no real users: anyone may switch back.
  auto back = c->Put("/api/app/mode", R"({"mode":"local"})", "application/json");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->status, 200) << back->body;
}

// The client sends no login, so in self-host mode each database route must answer 403, while the
// version route stays open and reports "server" as its source, where a local instance reports
// "local".
TEST_F(SystemRoutes, SelfHostGuardsTheDatabaseRoutes) {
  Backend b(options({{"TESSARYN_MODE", "self-host"}}));
  auto c = b.client();
  for (const char* path : {"/api/system/database/backup", "/api/system/database/integrity"}) {
    auto r = c->Post(path, "", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403) << path;
    EXPECT_NE(r->body.find("Administrator access is required"), std::string::npos) << r->body;
  }
  auto r = c->Get("/api/system/database");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(body_of(c->Get("/api/system/version"))["source"], "server");
  // Listening on every interface: switching to local mode without an administrator is refused.
  auto m = c->Put("/api/app/mode", R"({"mode":"local"})", "application/json");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->status, 403);
  EXPECT_NE(m->body.find("Only admins can change instance mode in self-host."), std::string::npos);
  // The mode came from the environment, so a settings file here would mean that the refused change
  // was written after all.
  EXPECT_FALSE(std::filesystem::exists(b.dir() / "settings" / "tessaryn_settings.json"));
}

// Start-up, migrations and health on a server database (the peer fixtures provide the servers).
void start_on_server_database(const std::string& type) {
  // Declared before the backend and therefore destroyed after it, so this object outlives the
  // backend that uses its address.
  db::testing::FreshDatabase fresh(type);
  // GTEST_SKIP returns from this helper only; the tests below call it as their last statement, so
  // nothing runs after a skip.
  if (!fresh.available()) GTEST_SKIP() << type << " peer not available (run through ctest)";
  Backend b(options({{"ZOM_DB_PATH", std::nullopt}, {"ZOM_DB_TYPE", type}, {"ZOM_DB_URI", fresh.uri()}}));
  auto c = b.client();
  json h = body_of(c->Get("/health"));
  EXPECT_EQ(h["status"], "healthy") << h;
  EXPECT_EQ(h["migrations_ready"], true);
  EXPECT_TRUE(h["sqlite_path"].is_null());
  json integrity = body_of(c->Post("/api/system/database/integrity", "", "application/json"));
  // Another kind of database is no failure: the route answers in the normal way and says what it
  // cannot do.
  EXPECT_EQ(integrity["status"], "unsupported");
  EXPECT_EQ(integrity["type"], type);
  EXPECT_EQ(integrity["message"], "Integrity check is currently implemented for SQLite databases.");
  json status = body_of(c->Get("/api/system/database"));
  EXPECT_EQ(status["type"], type);
  EXPECT_FALSE(status.contains("sqlite"));
  EXPECT_NE(b.log().find("Database adapter (" + type + ") initialized successfully"), std::string::npos);
  // The password never reaches the log.
  auto at = fresh.uri().find('@');
  std::string password = fresh.uri().substr(fresh.uri().rfind(':', at) + 1, at - fresh.uri().rfind(':', at) - 1);
  EXPECT_EQ(b.log().find(password), std::string::npos);
}

TEST(SystemRoutesOnServerDb, StartsOnPostgres) { start_on_server_database("postgresql"); }
TEST(SystemRoutesOnServerDb, StartsOnMysql) { start_on_server_database("mysql"); }

}  // namespace
}  // namespace zom::system
