// The /api/remote-install routes through App::handle: validation before any job, the job reads, cancel,
// the history, the built-in install script and the administrator rule of self-host mode.
#include <gtest/gtest.h>

#include <tuple>

#include "base/tenant_testing.h"
#include "services/org_module_testing.h"
#include "services/server_edition/install_history.h"
#include "services/server_edition/install_history_testing.h"
#include "support/testing.h"

namespace zom {
namespace remote_install {
FeatureModule module();
}

namespace {

using json = nlohmann::ordered_json;
using module_testing::told;
namespace fs = std::filesystem;

class RemoteInstallRoutes : public module_testing::OrgModuleTest {
 protected:
  explicit RemoteInstallRoutes(bool self_host = false)
      : OrgModuleTest([self_host](Environment& env, const fs::path& tmp) {
          testing_support::write_file(tmp / "install.sh", "#!/bin/bash\necho install\n");
          env.mode = self_host ? "self-host" : "";
          env.settings_dir = tmp.string();
          env.install_sh_path = (tmp / "install.sh").string();
          env.remote_install["REMOTE_INSTALL_PROBE_TIMEOUT"] = "2";
        }) {
    mount(remote_install::module(), "remote-install-routes-secret");
  }
  json start_body(json extra = json::object()) {
    json b = {{"host", "203.0.113.10"}, {"username", "tsudo"}, {"password", "pw-secret"}};
    for (const auto& [k, v] : extra.items()) b[k] = v;
    return b;
  }
};

TEST_F(RemoteInstallRoutes, RefusalsBeforeAnyJob) {
  struct Case {
    json extra;
    int status;
  } cases[] = {
      {{{"install_dir", "opt/x"}}, 400},
      {{{"install_dir", "/opt/../etc"}}, 400},
      {{{"install_dir", "/"}}, 400},
      {{{"install_dir", "/etc/x"}}, 400},
      {{{"install_dir", "/usr"}}, 400},
      {{{"install_dir", "/opt"}}, 400},
      {{{"bootstrap_admin_email", "a@b.c"}, {"bootstrap_admin_password", "12345"}}, 422},
      {{{"bootstrap_admin_email", "a@b.c"}}, 422},
      {{{"db_type", " MySQL "}}, 422},
      {{{"install_script_url", "http://example.com/i.sh"}}, 422},
      {{{"host", "a\nb"}}, 422},
  };
  for (const auto& c : cases) {
    auto a = call("POST", "/api/remote-install/start", start_body(c.extra));
    EXPECT_EQ(a.status, c.status) << c.extra.dump() << a.body.dump();
  }
  auto dir = call("POST", "/api/remote-install/start", start_body({{"install_dir", "/usr"}}));
  EXPECT_EQ(dir.body["error"], "install_dir must not be '/' or a system folder (got: '/usr')") << dir.body.dump();
  auto db = call("POST", "/api/remote-install/start", start_body({{"db_type", " MySQL "}}));
  EXPECT_NE(db.body.dump().find("db_type must be 'sqlite' or 'postgresql', got 'mysql'"), std::string::npos);
  EXPECT_EQ(services.remote_install.table().size(), 0u);
  auto conn = call("POST", "/api/remote-install/repair", start_body({{"connection_id", "conn_missing"}}));
  EXPECT_EQ(conn.status, 400);
  EXPECT_EQ(conn.body["error"], "Connection not found: conn_missing");
}

TEST_F(RemoteInstallRoutes, UpdateAndRollbackRefusalsBeforeAnyJob) {
  struct Case {
    const char* path;
    json extra;
    int status;
  } cases[] = {
      {"/api/remote-install/update", {{"install_dir", "opt/tessaryn"}}, 400},
      {"/api/remote-install/update", {{"install_dir", "/etc"}}, 400},
      {"/api/remote-install/rollback", {}, 422},  // filename is required
      {"/api/remote-install/rollback", {{"filename", "a/b"}}, 400},
      {"/api/remote-install/rollback", {{"filename", "a\\b"}}, 400},
      {"/api/remote-install/rollback", {{"filename", ".."}}, 400},
      {"/api/remote-install/rollback", {{"filename", "."}}, 400},
      {"/api/remote-install/rollback", {{"filename", ""}}, 400},
      {"/api/remote-install/rollback", {{"filename", "x.txt"}}, 400},
      {"/api/remote-install/rollback", {{"filename", "tessaryn-code-..tar.gz"}}, 400},
      {"/api/remote-install/rollback", {{"filename", "tessaryn-code-1.tar.gz"}, {"install_dir", "/"}}, 400},
  };
  for (const auto& c : cases) {
    auto a = call("POST", c.path, start_body(c.extra));
    EXPECT_EQ(a.status, c.status) << c.path << " " << c.extra.dump() << a.body.dump();
  }
  EXPECT_EQ(services.remote_install.table().size(), 0u);
}

TEST_F(RemoteInstallRoutes, JobReadsCancelAndHistory) {
  auto unknown = call("GET", "/api/remote-install/progress/nope");
  EXPECT_EQ(unknown.status, 200);
  EXPECT_EQ(unknown.body, json({{"status", "unknown"}, {"progress", 0}, {"log", json::array()}}));
  EXPECT_EQ(call("GET", "/api/remote-install/active").body, json({{"status", "ok"}, {"active", false}}));
  EXPECT_EQ(call("GET", "/api/remote-install/last-finished").body, json({{"status", "ok"}, {"has_result", false}}));
  auto cancel = call("POST", "/api/remote-install/cancel/nope");
  EXPECT_EQ(cancel.status, 404);
  EXPECT_EQ(cancel.body["error"], "Unknown job");

  std::string done = services.remote_install.table().create({{"status", "completed"}, {"log", json::array()}});
  auto finished = call("POST", "/api/remote-install/cancel/" + done);
  EXPECT_EQ(finished.body, json({{"status", "ok"}, {"cancelled", false}, {"message", "Job is not active"}}));
  std::string running = services.remote_install.table().create({{"status", "installing"}, {"host", "h"}});
  auto active = call("GET", "/api/remote-install/active");
  EXPECT_EQ(active.body["api_status"], "ok");
  EXPECT_EQ(active.body["job_id"], running);
  EXPECT_EQ(active.body["status"], "installing");
  EXPECT_EQ(call("POST", "/api/remote-install/cancel/" + running).body, json({{"status", "ok"}, {"cancelled", true}}));

  services.remote_install.history().append(
      server_edition::build_finished_snapshot("j1", {{"status", "completed"},
                                                     {"host", "h"},
                                                     {"session_kind", "install"},
                                                     {"install_resolved", {{"backend_health_version", "1.2"}}}}));
  auto list = call("GET", "/api/remote-install/history");
  ASSERT_EQ(list.body["items"].size(), 1u);
  EXPECT_EQ(list.body["items"][0]["target_app_version"], "1.2");
  EXPECT_EQ(list.body["items"][0]["bootstrap_used"], false);
  EXPECT_EQ(call("GET", "/api/remote-install/history/j1").body["install_status"], "completed");
  auto missing = call("GET", "/api/remote-install/history/j2");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body["error"], "Install record not found");
}

TEST_F(RemoteInstallRoutes, HistoryListsTheSummaryOfEachFinishedJob) {
  server_edition::testing::store_cases(services.remote_install.history());
  auto list = call("GET", "/api/remote-install/history");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.body["items"].dump(), server_edition::testing::expected_summaries().dump());
}

TEST_F(RemoteInstallRoutes, ProbeTable) {
  EXPECT_EQ(call("POST", "/api/remote-install/probe-target-health", json{{"base_url", "ftp://x"}}).status, 400);
  EXPECT_EQ(call("POST", "/api/remote-install/probe-target-health", json{{"base_url", "http://u:p@x"}}).status, 400);
  int port = testing_support::free_port();
  auto closed = call("POST", "/api/remote-install/probe-target-health",
                     json{{"base_url", "127.0.0.1:" + std::to_string(port) + "/app"}});
  EXPECT_EQ(closed.status, 200);
  EXPECT_EQ(closed.body["ok"], false);
  EXPECT_TRUE(closed.body["version"].is_null());
}

TEST_F(RemoteInstallRoutes, BundledInstallScript) {
  http::Response r = request("GET", "/api/remote-install/bundled-install.sh");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "#!/bin/bash\necho install\n");
  EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
  bool cache = false;
  for (const auto& [k, v] : r.headers) cache = cache || (k == "Cache-Control" && v == "public, max-age=300");
  EXPECT_TRUE(cache);
}

class SelfHostRemoteInstallRoutes : public RemoteInstallRoutes {
 protected:
  SelfHostRemoteInstallRoutes() : RemoteInstallRoutes(true) {}
};

TEST_F(SelfHostRemoteInstallRoutes, AdministratorsOnlyButTheScript) {
  auto anon = call("GET", "/api/remote-install/history");
  EXPECT_EQ(anon.status, 401);
  EXPECT_EQ(anon.body["error"], "Sign in required to use remote server install.");
  auto member = call("GET", "/api/remote-install/history", std::nullopt, token(alice));
  EXPECT_EQ(member.status, 403);
  EXPECT_EQ(member.body["error"], "Only administrators can use remote server install.");
  EXPECT_EQ(call("GET", "/api/remote-install/history", std::nullopt, admin_token(alice)).status, 200);
  EXPECT_EQ(request("GET", "/api/remote-install/bundled-install.sh").status, 200);
}

// Organisation A's install jobs and history are another organisation's unknown ids: B's administrator,
// B's member and an administrator without an organisation get exactly the unknown-id answers, and A's
// records stay as they were.
TEST_F(SelfHostRemoteInstallRoutes, AnotherOrganisationsJobsAndHistoryAnswerAsUnknownOnes) {
  const tenant::Tenant org_a = tenant::TenantTesting::organisation("org-a");
  auto& table = services.remote_install.table();
  std::string running = table.create({{"status", "installing"}, {"host", "a.example"}, {"log", json::array()}}, org_a);
  std::string done = table.create({{"status", "completed"}, {"host", "a.example"}}, org_a);
  json snap = server_edition::build_finished_snapshot("a-job", {{"status", "completed"}, {"host", "a.example"}});
  snap["org_id"] = "org-a";
  services.remote_install.history().append(snap);
  const json a_running = *table.get(running);

  const std::string a_admin = admin_token(alice);
  EXPECT_EQ(call("GET", "/api/remote-install/progress/" + running, std::nullopt, a_admin).body["host"], "a.example");
  ASSERT_EQ(call("GET", "/api/remote-install/history", std::nullopt, a_admin).body["items"].size(), 1u);
  EXPECT_EQ(call("GET", "/api/remote-install/active", std::nullopt, a_admin).body["job_id"], running);

  const std::string nobody = add_user_without_organisation();
  struct Caller {
    const char* who;
    std::string token;
  };
  const Caller others[] = {{"B's administrator", admin_token(bob)},
                           {"B's member", token(bob)},
                           {"an administrator without an organisation", admin_token(nobody)}};
  for (const auto& other : others) {
    SCOPED_TRACE(other.who);
    for (const auto& [method, foreign, unknown] :
         {std::tuple{"GET", "/api/remote-install/progress/" + running,
                     std::string("/api/remote-install/progress/nope")},
          std::tuple{"GET", "/api/remote-install/progress/" + done, std::string("/api/remote-install/progress/nope")},
          std::tuple{"POST", "/api/remote-install/cancel/" + running, std::string("/api/remote-install/cancel/nope")},
          std::tuple{"POST", "/api/remote-install/cancel/" + done, std::string("/api/remote-install/cancel/nope")},
          std::tuple{"GET", std::string("/api/remote-install/history/a-job"),
                     std::string("/api/remote-install/history/nope")}}) {
      auto theirs = call(method, foreign, std::nullopt, other.token);
      auto none = call(method, unknown, std::nullopt, other.token);
      EXPECT_EQ(theirs.status, none.status) << foreign;
      EXPECT_EQ(told(theirs.body), told(none.body)) << foreign;
    }
    auto active = call("GET", "/api/remote-install/active", std::nullopt, other.token);
    auto history = call("GET", "/api/remote-install/history", std::nullopt, other.token);
    auto last = call("GET", "/api/remote-install/last-finished", std::nullopt, other.token);
    if (active.status == 200) {
      EXPECT_EQ(active.body, json({{"status", "ok"}, {"active", false}}));
      EXPECT_EQ(history.body, json({{"status", "ok"}, {"items", json::array()}}));
      EXPECT_EQ(last.body, json({{"status", "ok"}, {"has_result", false}}));
    } else {
      EXPECT_EQ(active.status, 403);  // a member: refused before any record is read
    }
  }
  EXPECT_FALSE(table.cancel_requested(running));
  EXPECT_EQ(*table.get(running), a_running);
  EXPECT_EQ(call("GET", "/api/remote-install/history/a-job", std::nullopt, a_admin).body["install_status"],
            "completed");
  EXPECT_EQ(call("POST", "/api/remote-install/cancel/" + running, std::nullopt, a_admin).body,
            json({{"status", "ok"}, {"cancelled", true}}));

  // A caller without an organisation starts nothing.
  auto start = call("POST", "/api/remote-install/start", start_body(), admin_token(nobody));
  EXPECT_EQ(start.status, 401) << start.body;
  EXPECT_EQ(table.size(), 2u);
}

}  // namespace
}  // namespace zom
