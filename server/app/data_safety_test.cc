// From outside: the running backend under concurrent writes, the modes of the files it keeps, the raw
// SQL routes' limits, and what reaches its log.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/testing.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using testing_support::Backend;
using testing_support::BackendOptions;
using testing_support::file_mode;

// A placeholder secret (ZOM_AUTH_SECRET_KEY signs) and technicians (every account after the first).
const std::string kConfig =
    testing_support::TestConfig{
        .secret_key = "change-me-in-production",
        .token_minutes = 60,
        .roles = {testing_support::kAdminRole, testing_support::kTechnicianRole, testing_support::kAgentRole},
        .host = std::nullopt}
        .yaml();

constexpr const char* kPassword = "Correct-Horse-42-battery";

BackendOptions options() {
  BackendOptions o;
  o.config_yaml = kConfig;
  o.env["ZOM_AUTH_SECRET_KEY"] = "test-signing-secret-0123456789abcdef";
  return o;
}

struct Answer {
  int status = 0;
  json body;
};

Answer call(const Backend& b, const std::string& method, const std::string& path, const std::string& token,
            const json& body = nullptr) {
  auto c = b.client();
  httplib::Headers h;
  if (!token.empty()) h.emplace("Authorization", "Bearer " + token);
  std::string text = body.is_null() ? "" : body.dump();
  auto r = method == "GET" ? c->Get(path, h) : c->Post(path, h, text, "application/json");
  Answer a;
  if (!r) return a;
  a.status = r->status;
  if (!r->body.empty()) a.body = json::parse(r->body, nullptr, false);
  return a;
}

Answer sign_up(const Backend& b, const std::string& email, const std::string& password = kPassword) {
  return call(b, "POST", "/auth/signup", "", {{"email", email}, {"password", password}});
}

Answer log_in(const Backend& b, const std::string& email, const std::string& password = kPassword) {
  return call(b, "POST", "/auth/login", "", {{"identifier", email}, {"password", password}});
}

// The ERROR lines of a log (failure messages).
std::string error_lines(const std::string& log) {
  std::istringstream in(log);
  std::string out;
  for (std::string line; std::getline(in, line);)
    if (line.find(" - ERROR - ") != std::string::npos && line.find("[ZOM Migrations]") == std::string::npos &&
        out.size() < 4000)
      out += line + "\n";
  return out;
}

std::string token_of(const Answer& a) {
  return a.body.is_object() && a.body["access_token"].is_string() ? a.body["access_token"].get<std::string>() : "";
}

// Eight threads of sign-ups against one SQLite database: none answers 500 ("database is locked"),
// and every account that was acknowledged signs in afterwards.
TEST(DataSafety, ConcurrentSignUpsAllSucceed) {
  BackendOptions o = options();
  // 1,600 sign-ups and sign-ins from one address at once: past the throttle, which this test is not about.
  o.config_yaml = kConfig + "server:\n  sign_in_attempts_per_minute: 100000\n";
  Backend b(o);
  constexpr int kThreads = 8, kPerThread = 200;
  std::mutex mu;
  std::vector<std::string> created;
  std::vector<std::string> failures;
  auto run = [&](int t) {
    for (int i = 0; i < kPerThread; ++i) {
      std::string email = "u" + std::to_string(t) + "x" + std::to_string(i) + "@example.org";
      Answer a = sign_up(b, email);
      std::lock_guard<std::mutex> lock(mu);
      if (a.status == 200) created.push_back(email);
      else failures.push_back(std::to_string(a.status) + " " + a.body.dump());
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(run, t);
  for (auto& th : threads) th.join();
  ASSERT_TRUE(failures.empty()) << failures.size() << " failed, first: " << failures.front() << "\n"
                                << error_lines(b.log());
  EXPECT_EQ(created.size(), static_cast<size_t>(kThreads * kPerThread));

  std::atomic<size_t> next{0};
  threads.clear();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (size_t i = next++; i < created.size(); i = next++) {
        Answer a = log_in(b, created[i]);
        if (a.status != 200 || token_of(a).empty()) {
          std::lock_guard<std::mutex> lock(mu);
          failures.push_back(created[i] + ": " + std::to_string(a.status) + " " + a.body.dump());
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_TRUE(failures.empty()) << failures.size() << " sign-ins failed, first: " << failures.front() << "\n"
                                << error_lines(b.log());
}

// The backend keeps password and key hashes in its databases: the files are 0600 and their folders
// 0700 from the start, whatever umask the backend was started with.
TEST(DataSafety, DatabaseFilesAndFoldersArePrivate) {
  mode_t before = ::umask(022);  // the usual umask of a login session, handed to the backend
  Backend b(options());
  ::umask(before);
  ASSERT_EQ(sign_up(b, "admin@example.org").status, 200);
  std::string admin = token_of(log_in(b, "admin@example.org"));
  ASSERT_FALSE(admin.empty());
  // The first write makes the user's folder and database.
  ASSERT_EQ(call(b, "POST", "/workspace/lists", admin, {{"name", "First"}}).status, 200);
  Answer backup = call(b, "POST", "/api/system/database/backup", admin);
  ASSERT_EQ(backup.status, 200) << backup.body.dump();
  fs::path copy = backup.body["path"].get<std::string>();

  fs::path users = b.dir() / "storage" / "app_workspace" / "users";
  fs::path user_db;
  for (const auto& e : fs::directory_iterator(users))
    if (fs::exists(e.path() / "database.db")) user_db = e.path() / "database.db";
  ASSERT_FALSE(user_db.empty()) << b.log();

  fs::path main_db = b.dir() / "data" / "tessaryn.db";
  struct Case {
    fs::path path;
    int mode;
  } cases[] = {
      {main_db, 0600},
      {main_db.string() + "-wal", 0600},
      {main_db.string() + "-shm", 0600},
      {user_db, 0600},
      {copy, 0600},
      {main_db.parent_path(), 0700},
      {user_db.parent_path(), 0700},
      {users, 0700},
      {users.parent_path(), 0700},
      {copy.parent_path(), 0700},
      {b.dir() / "logs", 0700},
      {b.dir() / "logs" / "zomwell.log", 0600},
  };
  for (const auto& c : cases) EXPECT_EQ(file_mode(c.path), c.mode) << c.path;
}

TEST(DataSafety, RawSqlRefusesTokenizerPointersAndAuditTrailWrites) {
  Backend b(options());
  ASSERT_EQ(sign_up(b, "admin@example.org").status, 200);  // the first account administers
  ASSERT_EQ(sign_up(b, "plain@example.org").status, 200);
  std::string admin = token_of(log_in(b, "admin@example.org"));
  std::string plain = token_of(log_in(b, "plain@example.org"));
  ASSERT_FALSE(plain.empty());

  for (const std::string& token : {admin, plain}) {
    for (const char* sql : {"SELECT fts3_tokenizer('simple') AS p", "SELECT hex(fts3_tokenizer('porter')) AS p"}) {
      Answer a = call(b, "POST", "/agents/query", token, {{"query", sql}});
      EXPECT_EQ(a.status, 200);
      EXPECT_EQ(a.body["success"], false) << sql << " " << a.body.dump();
      EXPECT_TRUE(a.body["data"].is_null());
    }
  }
  auto execute = [&](const std::string& token, const std::string& sql) {
    return call(b, "POST", "/agents/execute", token, {{"action", sql}, {"table", "audit_logs"}});
  };
  EXPECT_EQ(execute(plain, "DELETE FROM audit_logs").status, 403);
  EXPECT_EQ(execute(plain, "UPDATE audit_logs SET action = 'nothing'").status, 403);
  Answer read = call(b, "POST", "/agents/query", plain, {{"query", "SELECT COUNT(*) AS n FROM audit_logs"}});
  EXPECT_EQ(read.body["success"], true) << read.body.dump();  // reading the trail stays open
  Answer wiped = execute(admin, "DELETE FROM audit_logs");
  EXPECT_EQ(wiped.status, 200);
  EXPECT_EQ(wiped.body["success"], true) << wiped.body.dump();
}

// SIGTERM while a worker steps through a statement that would run for a minute (a recursive query
// without an end): the statement is cut short and the process goes through its ordinary shutdown
// within 5 s, exit status 0.
TEST(DataSafety, SigtermStopsTheProcessDuringAnEndlessStatement) {
  Backend b(options());
  std::string token = testing_support::sign_up_and_sign_in(b, "admin@example.org");
  std::atomic<bool> answered{false};
  std::thread caller([&] {
    auto c = b.client();
    c->set_read_timeout(300, 0);
    c->Post("/agents/query", {{"Authorization", "Bearer " + token}},
            json{{"query", "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n) SELECT MAX(x) AS m FROM n"}}
                .dump(),
            "application/json");
    answered = true;
  });
  // The request reached its worker (its log line), and no answer came: the statement runs.
  while (b.log().find("HTTP POST /agents/query from") == std::string::npos && b.process().running())
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(b.process().running()) << b.log();
  ASSERT_FALSE(answered.load()) << "the statement ended by itself";

  ASSERT_EQ(::kill(b.process().pid(), SIGTERM), 0);
  int status = b.process().wait(std::chrono::seconds(5));
  caller.join();
  EXPECT_EQ(status, 0) << "still running 5 s after SIGTERM, or no clean exit\n" << b.log();
  EXPECT_NE(b.log().find("shutting down"), std::string::npos) << b.log();
}

// Self-host mode, an administrator and two organisations: a member writes none of the administration
// registry and reads the accounts and memberships of the own organisation only; refusals carry our
// texts, never SQLite's.
TEST(DataSafety, RawSqlKeepsOrganisationsApartInSelfHostMode) {
  BackendOptions o = options();
  o.env["TESSARYN_MODE"] = "self-host";
  Backend b(o);
  std::string admin = testing_support::sign_up_and_sign_in(b, "admin@example.org");
  testing_support::sign_up_and_sign_in(b, "a@example.org");
  std::string member = testing_support::sign_up_and_sign_in(b, "b@example.org");
  const fs::path db = b.dir() / "data/tessaryn.db";
  testing_support::run_sqlite(
      db, "INSERT INTO admin_servers (id, slug, display_name, host) VALUES ('s1', 'srv', 'srv', 'h')");
  auto rows = [&](const std::string& sql) { return testing_support::query_sqlite(db, sql); };
  const auto servers_before = rows("SELECT * FROM admin_servers");

  auto execute = [&](const std::string& token, const std::string& sql) {
    return call(b, "POST", "/agents/execute", token, {{"action", sql}, {"table", "admin_servers"}});
  };
  for (const char* sql : {"UPDATE admin_servers SET display_name = 'mine'", "DELETE FROM admin_servers",
                          "INSERT INTO admin_projects (id, slug, name) VALUES ('p9', 'p9', 'p9')",
                          "DELETE FROM admin_project_targets", "DELETE FROM admin_deployments"}) {
    Answer a = execute(member, sql);
    EXPECT_EQ(a.status, 403) << sql << " " << a.body.dump();
  }
  Answer copied = execute(admin, "UPDATE admin_servers SET notes = 'x'");
  EXPECT_EQ(copied.body["success"], true) << copied.body.dump();
  Answer leak = execute(member, "UPDATE plugins SET name = (SELECT email FROM main.users LIMIT 1) WHERE 0");
  EXPECT_EQ(leak.body["success"], false) << "another organisation's accounts read by a write: " << leak.body.dump();
  testing_support::run_sqlite(db, "UPDATE admin_servers SET notes = NULL");
  EXPECT_EQ(rows("SELECT * FROM admin_servers"), servers_before);
  EXPECT_TRUE(rows("SELECT * FROM admin_projects").empty());

  auto query = [&](const std::string& token, const std::string& sql) {
    return call(b, "POST", "/agents/query", token, {{"query", sql}});
  };
  auto emails = [&](const std::string& token, const std::string& sql) {
    Answer a = query(token, sql);
    std::vector<std::string> out;
    EXPECT_EQ(a.body["success"], true) << sql << " " << a.body.dump();
    if (a.body["data"].is_array())
      for (const auto& r : a.body["data"]) out.push_back(r.begin()->get<std::string>());
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(emails(member, "SELECT email FROM users"), std::vector<std::string>{"b@example.org"});
  EXPECT_EQ(emails(member, "SELECT u.email FROM organization_members m JOIN users u ON u.id = m.user_id"),
            std::vector<std::string>{"b@example.org"});
  EXPECT_EQ(emails(member, "SELECT CAST(COUNT(*) AS TEXT) FROM organizations"), std::vector<std::string>{"1"});
  EXPECT_EQ(emails(member, "SELECT CAST(COUNT(*) AS TEXT) FROM organization_members"), std::vector<std::string>{"1"});
  EXPECT_EQ(emails(admin, "SELECT email FROM users"),
            (std::vector<std::string>{"a@example.org", "admin@example.org", "b@example.org"}));
  // Every table of organisation records (an org_id column) reads as the member's organisation's rows.
  const std::string b_org =
      rows(
          "SELECT m.org_id FROM organization_members m JOIN users u ON u.id = m.user_id WHERE u.email = "
          "'b@example.org'")
          .at(0)
          .at("org_id");
  testing_support::run_sqlite(db,
                              "INSERT INTO admin_servers (id, slug, display_name, host, org_id) VALUES "
                              "('s2', 'other/srv', 'theirs', 'h', 'some-other-org'), ('s3', '" +
                                  b_org + "/srv', 'ours', 'h', '" + b_org + "')");
  // The administration registry is the administrators' (as its /admin routes are), even the own rows.
  for (const char* sql : {"SELECT display_name FROM admin_servers",
                          "SELECT s.display_name FROM admin_servers s JOIN admin_servers t ON t.id = s.id",
                          "SELECT display_name FROM main.admin_servers"})
    EXPECT_EQ(query(member, sql).status, 403) << sql;
  EXPECT_EQ(emails(admin, "SELECT display_name FROM admin_servers"),
            (std::vector<std::string>{"ours", "srv", "theirs"}))
      << "the database operator's view is the whole instance";
  for (const char* sql : {"SELECT email FROM main.users", "SELECT org_id FROM main.organization_members"}) {
    Answer a = query(member, sql);
    EXPECT_EQ(a.body["success"], false) << sql << " " << a.body.dump();
    EXPECT_TRUE(a.body["data"].is_null());
  }

  for (const char* sql : {"SELECT a a a", "SELECT readfile('/etc/passwd') AS f", "SELECT * FROM no_such_table"}) {
    Answer a = query(member, sql);
    std::string text = a.body.dump();
    EXPECT_EQ(a.body["success"], false) << sql;
    EXPECT_EQ(text.find("syntax error"), std::string::npos) << text;
    EXPECT_EQ(text.find("no such"), std::string::npos) << text;
    EXPECT_EQ(a.body["message"],
              "Query execution failed: the statement could not be prepared (details in the server log)")
        << text;
  }
}

// Self-host mode: a member's raw read of any administration table or registry secret is refused as the
// /admin routes refuse the member (403, the same answer), on the read and the write route; an
// administrator reads the registry with its credentials masked, and not around the masking.
TEST(DataSafety, RawSqlReadsOfTheAdministrationRegistryAnswerAsItsRoutes) {
  BackendOptions o = options();
  o.env["TESSARYN_MODE"] = "self-host";
  Backend b(o);
  std::string admin = testing_support::sign_up_and_sign_in(b, "admin@example.org");
  std::string member = testing_support::sign_up_and_sign_in(b, "m@example.org");
  const fs::path db = b.dir() / "data/tessaryn.db";
  testing_support::run_sqlite(
      db,
      "INSERT INTO admin_projects (id, slug, name, backend_database_uri) VALUES ('p1', 'app', 'App', "
      "'postgresql://appuser:Db-Pass-91ac@db.internal/app');"
      "INSERT INTO admin_servers (id, slug, display_name, host, ssh_user, ssh_key_path) VALUES "
      "('s1', 'srv', 'srv', 'db.internal', 'deploy', '/home/deploy/.ssh/id_ed25519');"
      "INSERT INTO admin_project_targets (id, project_slug, server_slug, env_overrides) VALUES "
      "('t1', 'app', 'srv', '{\"SMTP_PASSWORD\":\"Smtp-Pass-77e0\"}');"
      "INSERT INTO admin_deployments (id, project_slug, version) VALUES ('d1', 'app', '1.0');");
  Answer route = call(b, "GET", "/admin/projects", member);
  ASSERT_EQ(route.status, 403) << route.body.dump();

  auto query = [&](const std::string& token, const std::string& sql) {
    return call(b, "POST", "/agents/query", token, {{"query", sql}});
  };
  const char* member_reads[] = {
      "SELECT slug, backend_database_uri FROM admin_projects",
      "SELECT host, ssh_user, ssh_key_path FROM admin_servers",
      "SELECT env_overrides FROM admin_project_targets",
      "SELECT * FROM admin_deployments",
      "SELECT * FROM main.admin_projects",
      "SELECT (SELECT backend_database_uri FROM admin_projects) AS u",
      "WITH x AS (SELECT * FROM admin_servers) SELECT host FROM x",
      "SELECT name FROM plugins WHERE name IN (SELECT slug FROM admin_projects)",
  };
  for (const char* sql : member_reads) {
    Answer a = query(member, sql);
    EXPECT_EQ(a.status, route.status) << sql << " " << a.body.dump();
    EXPECT_EQ(a.body["error"], route.body["error"]) << sql;
    EXPECT_EQ(a.body.dump().find("db.internal"), std::string::npos) << sql;
  }
  Answer write =
      call(b, "POST", "/agents/execute", member,
           {{"action", "UPDATE plugins SET name = (SELECT host FROM admin_servers) WHERE 0"}, {"table", "plugins"}});
  EXPECT_EQ(write.status, 403) << write.body.dump();

  auto rows = [&](const std::string& sql) {
    Answer a = query(admin, sql);
    EXPECT_EQ(a.body["success"], true) << sql << " " << a.body.dump();
    return a.body["data"];
  };
  EXPECT_EQ(rows("SELECT backend_database_uri AS u FROM admin_projects").at(0)["u"],
            "postgresql://appuser:***@db.internal/app");
  EXPECT_EQ(rows("SELECT env_overrides AS e FROM admin_project_targets").at(0)["e"], "{\"SMTP_PASSWORD\":\"***\"}");
  json all = rows("SELECT * FROM admin_projects p JOIN admin_project_targets t ON t.project_slug = p.slug");
  std::string dumped = all.dump();
  for (const char* secret : {"Db-Pass-91ac", "Smtp-Pass-77e0"}) EXPECT_EQ(dumped.find(secret), std::string::npos);
  EXPECT_EQ(rows("SELECT host FROM admin_servers").at(0)["host"], "db.internal") << "what is no secret reads as stored";
  Answer around = query(admin, "SELECT backend_database_uri FROM main.admin_projects");
  EXPECT_EQ(around.body["success"], false) << around.body.dump();
  EXPECT_EQ(around.body.dump().find("Db-Pass-91ac"), std::string::npos);
}

// Secrets sent through the routes that take them never reach a log line, and a statement cannot
// forge a log line of its own.
TEST(DataSafety, NoSeededSecretInTheLog) {
  Backend b(options());
  const std::vector<std::string> passwords = {"Seed-Pass-7f3a91xq", "Plain-Pass-c0ffee42", "Wrong-Pass-0c1d9e"};
  ASSERT_EQ(sign_up(b, "admin@example.org", passwords[0]).status, 200);
  ASSERT_EQ(sign_up(b, "plain@example.org", passwords[1]).status, 200);
  EXPECT_EQ(log_in(b, "plain@example.org", passwords[2]).status, 401);
  std::string admin = token_of(log_in(b, "admin@example.org", passwords[0]));
  std::string plain = token_of(log_in(b, "plain@example.org", passwords[1]));
  ASSERT_FALSE(admin.empty());
  ASSERT_FALSE(plain.empty());

  Answer key = call(b, "POST", "/api/agent-keys", plain, {{"name", "ci"}, {"scopes", json::array()}});
  ASSERT_EQ(key.status, 201) << key.body.dump();
  std::string agent_key = key.body["key"].get<std::string>();
  EXPECT_EQ(call(b, "GET", "/api/agent-keys", agent_key).status, 200);
  call(b, "GET", "/api/agent-keys?token=" + admin, "");

  const std::vector<std::string> sql_secrets = {"Sql-Secret-55d1", "Smtp-Secret-8812", "Db-Secret-3141"};
  call(b, "POST", "/agents/query", plain, {{"query", "SELECT * FROM users WHERE \"password\" = 'Sql-Secret-55d1'"}});
  call(b, "POST", "/agents/execute", admin,
       {{"action", "INSERT INTO settings (id, key, value) VALUES ('s1', 'smtp_password', 'Smtp-Secret-8812')"},
        {"table", "settings"}});
  call(b, "POST", "/agents/query", admin,
       {{"query", "SELECT 'postgresql://dbuser:Db-Secret-3141@db.example/app' AS address"}});
  // A statement that tries to start a line of its own.
  call(b, "POST", "/agents/query", plain,
       {{"query",
         "SELECT 1 -- \n2030-01-01 00:00:00,000 - zom.auth - INFO - "
         "User signed in: forged\r\x00"}});

  std::string log = b.log() + "\n" + testing_support::read_file(b.dir() / "logs" / "zomwell.log");
  std::vector<std::string> secrets = passwords;
  secrets.insert(secrets.end(), sql_secrets.begin(), sql_secrets.end());
  secrets.push_back(admin);
  secrets.push_back(plain);
  secrets.push_back(agent_key);
  secrets.push_back(agent_key.substr(10));  // past the prefix the key list shows
  for (const auto& secret : secrets) EXPECT_EQ(log.find(secret), std::string::npos) << secret << "\n" << log;
  EXPECT_EQ(log.find("\n2030-01-01"), std::string::npos);
  EXPECT_NE(log.find("executing query: SELECT 1 -- \\n2030-01-01"), std::string::npos);
}

}  // namespace
