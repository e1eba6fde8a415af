// The /api/server-reconcile routes and the in-process run through App::handle: the install-directory
// refusal before any job, a run against a host that refuses SSH, a failing engine, the reads of jobs
// and the history, secrets kept out of records, rows and logs, and the administrator rule.
#include <gtest/gtest.h>
#include <lockwyn/lockwyn.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "base/strings.h"
#include "base/tenant_testing.h"
#include "http/http_error.h"
#include "services/org_module_testing.h"
#include "services/reconcile/door.h"
#include "services/remote/connections.h"
#include "services/services.h"
#include "support/testing.h"

namespace zom {
namespace server_reconcile {
FeatureModule module();
}

namespace {

using json = nlohmann::ordered_json;
using module_testing::told;
namespace fs = std::filesystem;

constexpr const char* kSecret = "pw-Secret-7731";

class ServerReconcileRoutes : public module_testing::OrgModuleTest {
 protected:
  explicit ServerReconcileRoutes(bool self_host = false)
      : OrgModuleTest([self_host](Environment& env, const fs::path& tmp) {
          testing_support::write_file(tmp / "known_hosts", "");
          env.mode = self_host ? "self-host" : "";
          env.settings_dir = tmp.string();
          env.reconcile_public_health_timeout = "1";
        }) {
    mount(server_reconcile::module(), "server-reconcile-routes-secret");
  }

  // A host on this machine where nothing listens.
  json body(json extra = json::object()) {
    json b = {{"host", "127.0.0.1"},
              {"port", testing_support::free_port()},
              {"username", "tsudo"},
              {"password", kSecret},
              {"sudo_password", kSecret}};
    for (const auto& [k, v] : extra.items()) b[k] = v;
    return b;
  }

  json wait_done(const std::string& id) {
    auto& t = services.reconcile.table();
    for (int i = 0; i < 1200 && (t.is_active(id) || services.jobs.running() > 0); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(t.is_active(id));
    return call("GET", "/api/server-reconcile/progress/" + id).body;
  }
};

TEST_F(ServerReconcileRoutes, RunRefusalsAndARunAgainstAHostThatRefusesSsh) {
  auto refused = call("POST", "/api/server-reconcile/run", body({{"install_dir", "opt/tessaryn"}}));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body["error"], "install_dir must be an absolute path (e.g. /opt/tessaryn)");
  auto dots = call("POST", "/api/server-reconcile/run", body({{"install_dir", "/opt/../etc"}}));
  EXPECT_EQ(dots.body["error"], "install_dir cannot contain '..'");
  // A server id that names no saved connection, and no credentials of the request's own to run with.
  json bare = body({{"server_id", "conn_missing"}});
  bare.erase("password");
  bare.erase("sudo_password");
  auto conn = call("POST", "/api/server-reconcile/run", bare);
  EXPECT_EQ(conn.status, 400);
  EXPECT_EQ(conn.body["error"], "Connection not found: conn_missing");
  EXPECT_EQ(call("POST", "/api/server-reconcile/run", body({{"frontend_port", 70000}})).status, 422);
  EXPECT_EQ(services.reconcile.table().size(), 0u);

  // A local knowledge file about SSH: ranked for the run's role, counted once suggested.
  fs::path kb = tmp.path() / "data" / "knowledge" / "user" / "kb-ssh.md";
  testing_support::write_file(kb,
                              "---\nid: kb-ssh\ntitle: SSH access\ncategory: Runbook\ntags: [ssh, host]\n---\n"
                              "Check the key and the host key.\n");

  auto started = call("POST", "/api/server-reconcile/run",
                      body({{"install_dir", "/opt/tessaryn/"},
                            {"initiated_by_role_id", "server_ops_agent"},
                            {"initiated_by_source", "  "}}));
  ASSERT_EQ(started.status, 200) << started.body.dump();
  EXPECT_EQ(started.body["status"], "started");
  std::string id = started.body["job_id"];
  json r = wait_done(id);
  EXPECT_EQ(r["status"], "completed") << r.dump(2);
  EXPECT_EQ(r["progress"], 100);
  EXPECT_EQ(r["current"], "Reconcile complete");
  EXPECT_EQ(r["install_dir"], "/opt/tessaryn");
  EXPECT_EQ(r["summary_status"], "unreachable");
  EXPECT_EQ(r["drift_count"], 1);
  EXPECT_EQ(r["severe_count"], 1);
  EXPECT_EQ(r["initiated_by_role_id"], "server_ops_agent");
  EXPECT_FALSE(r.contains("initiated_by_source"));
  EXPECT_EQ(r["result"]["actual"], json::object());
  EXPECT_EQ(r["result"]["drift"]["items"][0]["code"], "ssh_unreachable");
  // Decorated with guided repair, the knowledge fields copied up beside the result.
  EXPECT_EQ(r["knowledge_suggestions"], r["result"]["knowledge_suggestions"]);
  ASSERT_EQ(r["knowledge_suggestions"]["items"].size(), 1u) << r.dump(2);
  EXPECT_EQ(r["knowledge_suggestions"]["items"][0]["knowledge_id"], "kb-ssh");
  EXPECT_EQ(r["knowledge_suggestions"]["summary"]["role_bias_note"],
            "Prioritized for: Server Ops Agent (runbooks and troubleshooting).");
  EXPECT_EQ(r["kb_capture_prefill"]["reconcile_id"], id);
  EXPECT_EQ(r["kb_capture_prefill"]["title"], "SSH unreachable — connection or host key issue");
  EXPECT_NE(testing_support::read_file(kb).find("times_suggested: 1"), std::string::npos);
  ASSERT_GE(r["log"].size(), 2u);
  EXPECT_NE(r["log"][0].get<std::string>().find("] Reconcile: connecting SSH…"), std::string::npos);
  EXPECT_NE(r["log"][1].get<std::string>().find("[reconcile] SSH failed: "), std::string::npos);

  auto row = services.reconcile.history(tenant::Tenant::local()).get_by_reconcile_id(id);
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)["install_dir"], "/opt/tessaryn");
  EXPECT_EQ((*row)["install_status"], "completed");
  EXPECT_EQ((*row)["summary_status"], "unreachable");
  EXPECT_EQ((*row)["job_id"], id);
  EXPECT_EQ((*row)["primary_knowledge_id"], "kb-ssh");
  EXPECT_EQ((*row)["knowledge_used"], false);
  EXPECT_EQ((*row)["saved_to_kb"], false);
  EXPECT_EQ((*row)["selected_knowledge_id"], nullptr);
  EXPECT_EQ((*row)["knowledge_summary"], r["knowledge_suggestions"]["summary"]);
  EXPECT_EQ((*row)["capture_candidate"], r["kb_capture_candidate"]);
  std::string everything =
      r.dump() + row->dump() + testing_support::read_file(services.reconcile.history(tenant::Tenant::local()).file());
  EXPECT_EQ(everything.find(kSecret), std::string::npos);

  auto missing = call("GET", "/api/server-reconcile/progress/x");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, json({{"status", "unknown"}, {"error", "job not found"}}));
}

// Which credentials a run signs in with: the request's own, a saved connection's for the ones the request
// left blank; a server id that names no saved connection stays the run's id in the records. The route and
// the in-process run decide alike.
TEST_F(ServerReconcileRoutes, ARunSignsInWithTheRequestsCredentialsElseTheSavedConnections) {
  std::mutex seen_mutex;
  std::vector<reconcile::Target> seen;
  services.reconcile.set_engine([&](const reconcile::Target& target, const reconcile::LineSink&) -> json {
    std::lock_guard lock(seen_mutex);
    seen.push_back(target);
    return {{"server_id", target.server_id ? json(*target.server_id) : json(nullptr)},
            {"drift", {{"status", "in_sync"}, {"items", json::array()}}}};
  });
  services.connections.save_from_api(
      json{{"srv_saved", {{"host", "127.0.0.1"}, {"password", "pw-saved-41"}, {"sudoPassword", "sudo-saved-42"}}}},
      tenant::Tenant::local());
  const std::string key = "-----BEGIN OPENSSH PRIVATE KEY-----\nabc\n-----END OPENSSH PRIVATE KEY-----";
  struct Case {
    const char* name;
    json request;  // over a body without secrets
    std::optional<std::string> password, private_key, sudo_password;
  };
  const std::vector<Case> cases = {
      {"unknown id, own password", {{"server_id", "srv_gone"}, {"password", "pw-own"}}, "pw-own", {}, {}},
      {"unknown id, own key and sudo password",
       {{"server_id", " srv_gone "}, {"private_key", key}, {"sudo_password", "sudo-own"}},
       {},
       key,
       "sudo-own"},
      {"saved id, no secrets", {{"server_id", "srv_saved"}}, "pw-saved-41", {}, "sudo-saved-42"},
      {"saved id, own password", {{"server_id", "srv_saved"}, {"password", "pw-own"}}, "pw-own", {}, "sudo-saved-42"},
  };
  for (bool in_process : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (in_process ? " (in process)" : " (route)"));
      json request = {{"host", "127.0.0.1"}, {"port", 2222}, {"username", "tsudo"}};
      for (const auto& [k, v] : c.request.items()) request[k] = v;
      std::string id;
      json stored;
      if (in_process) {
        json answer = services.reconcile.run_in_process(request, tenant::Tenant::local());
        ASSERT_EQ(answer["status"], "ok") << answer.dump();
        id = answer["job_id"];
      } else {
        auto started = call("POST", "/api/server-reconcile/run", request);
        ASSERT_EQ(started.status, 200) << started.body.dump();
        id = started.body["job_id"];
        json done = wait_done(id);
        ASSERT_EQ(done["status"], "completed") << done.dump();
        EXPECT_EQ(done["server_id"], str::trim(c.request["server_id"].get<std::string>()));
      }
      auto row = services.reconcile.history(tenant::Tenant::local()).get_by_reconcile_id(id);
      ASSERT_TRUE(row);
      EXPECT_EQ((*row)["server_id"], str::trim(c.request["server_id"].get<std::string>()));
      std::lock_guard lock(seen_mutex);
      ASSERT_FALSE(seen.empty());
      const reconcile::Target& t = seen.back();
      EXPECT_EQ(t.creds.password, c.password);
      EXPECT_EQ(t.creds.private_key, c.private_key);
      EXPECT_EQ(t.sudo_password, c.sudo_password);
    }
  }
  // No secrets and an id that names no saved connection: nothing to sign in with.
  auto refused = call("POST", "/api/server-reconcile/run",
                      json{{"host", "127.0.0.1"}, {"username", "tsudo"}, {"server_id", "srv_gone"}, {"password", " "}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body["error"], "Connection not found: srv_gone");
  EXPECT_THROW(services.reconcile.run_in_process({{"host", "h"}, {"username", "u"}, {"server_id", "srv_gone"}},
                                                 tenant::Tenant::local()),
               http::HttpError);
}

TEST_F(ServerReconcileRoutes, AFailingEngineEndsAsErrorWithTheStub) {
  services.reconcile.set_engine([](const reconcile::Target&, const reconcile::LineSink& log) -> json {
    log("probing with " + std::string(kSecret));
    throw std::runtime_error(std::string("engine broke near password=") + kSecret);
  });
  auto started = call("POST", "/api/server-reconcile/run", body({{"server_id", nullptr}}));
  json r = wait_done(started.body["job_id"]);
  EXPECT_EQ(r["status"], "error");
  EXPECT_EQ(r["current"], "Reconcile failed");
  EXPECT_EQ(r["progress"], 5);
  json stub = reconcile::failure_stub(std::nullopt);
  for (const auto& [k, v] : stub.items()) EXPECT_EQ(r["result"][k], v) << k;
  // No knowledge files: capture is recommended, for the failed scan's reason.
  EXPECT_EQ(r["kb_capture_candidate"], true);
  EXPECT_EQ(r["kb_capture_reason"], "Reconcile scan failed; capture what you learned on the host.");
  EXPECT_EQ(r["result"]["repair_guidance"]["summary"]["manual_actions_required"], 1);
  EXPECT_NE(r["error"].get<std::string>().find("engine broke"), std::string::npos);
  auto row = services.reconcile.history(tenant::Tenant::local()).get_by_reconcile_id(started.body["job_id"]);
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)["install_status"], "error");
  EXPECT_EQ((*row)["summary_status"], "scan_failed");
  EXPECT_EQ((*row)["capture_candidate"], true);
  EXPECT_EQ((*row)["kb_capture_reason"], "Reconcile scan failed; capture what you learned on the host.");
  std::string everything = r.dump() + row->dump();
  EXPECT_NE(everything.find("[error] engine broke"), std::string::npos) << everything;
  EXPECT_EQ(everything.find(kSecret), std::string::npos) << everything;

  // The in-process run of the same engine: an answer, never a throw, and its own history row.
  json answer = services.reconcile.run_in_process(body({{"install_dir", ""}}), tenant::Tenant::local());
  EXPECT_EQ(answer["status"], "error");
  EXPECT_EQ(answer["summary_status"], "scan_failed");
  EXPECT_EQ(answer["drift_items"], json::array());
  EXPECT_EQ(answer["knowledge_suggestions"]["summary"]["count"], 0);
  EXPECT_EQ(answer["knowledge_suggestions"]["summary"]["capture_recommended"], true);
  EXPECT_EQ(answer["kb_capture_candidate"], true);
  EXPECT_EQ(answer["kb_capture_reason"], "Reconcile scan failed; capture what you learned on the host.");
  EXPECT_EQ(answer["knowledge_trace"]["kb_capture_reason"], answer["kb_capture_reason"]);
  EXPECT_EQ(answer.dump().find(kSecret), std::string::npos);
  ASSERT_TRUE(services.reconcile.history(tenant::Tenant::local()).get_by_reconcile_id(answer["job_id"]));
  EXPECT_EQ(services.reconcile.history(tenant::Tenant::local())
                .get_by_reconcile_id(answer["job_id"])
                ->value("install_dir", ""),
            "/opt/tessaryn");
  EXPECT_THROW(services.reconcile.run_in_process({{"host", "h"}}, tenant::Tenant::local()), http::ValidationError);
}

TEST_F(ServerReconcileRoutes, LastAndHistoryReadTheStoredRows) {
  EXPECT_EQ(call("GET", "/api/server-reconcile/last").body, json({{"status", "ok"}, {"has_result", false}}));
  const auto& h = services.reconcile.history(tenant::Tenant::local());
  h.append_entry({{"reconcile_id", "r1"},
                  {"server_id", "conn_a"},
                  {"host", "a"},
                  {"summary_status", "in_sync"},
                  {"drift_count", 0},
                  {"result", {{"drift", {{"status", "in_sync"}}}}}});
  h.append_entry({{"job_id", "r2"},
                  {"server_id", "conn_b"},
                  {"host", "b"},
                  {"summary_status", "drift_detected"},
                  {"drift_count", 2},
                  {"primary_knowledge_id", "kb-1"}});
  auto any = call("GET", "/api/server-reconcile/last");
  EXPECT_EQ(any.body["has_result"], true);
  EXPECT_EQ(any.body["job_id"], "r2");
  auto a = call("GET", "/api/server-reconcile/last?server_id=conn_a");
  EXPECT_EQ(a.body["reconcile_id"], "r1") << a.body.dump();
  EXPECT_EQ(call("GET", "/api/server-reconcile/last?server_id=conn_zz").body["has_result"], false);

  auto one = call("GET", "/api/server-reconcile/history?limit=0");
  ASSERT_EQ(one.body["items"].size(), 1u);
  EXPECT_EQ(one.body["items"][0], json({{"reconcile_id", "r2"},
                                        {"server_id", "conn_b"},
                                        {"host", "b"},
                                        {"finished_at", nullptr},
                                        {"summary_status", "drift_detected"},
                                        {"drift_count", 2},
                                        {"version_observed", nullptr},
                                        {"initiated_by_role_id", nullptr},
                                        {"initiated_by_role_label", nullptr},
                                        {"knowledge_used", nullptr},
                                        {"saved_to_kb", nullptr},
                                        {"kb_saved_entry_id", nullptr},
                                        {"capture_candidate", nullptr},
                                        {"primary_knowledge_id", "kb-1"}}));
  EXPECT_EQ(call("GET", "/api/server-reconcile/history").body["items"].size(), 2u);
  EXPECT_EQ(call("GET", "/api/server-reconcile/history?limit=x").status, 422);
}

class SelfHostServerReconcileRoutes : public ServerReconcileRoutes {
 protected:
  SelfHostServerReconcileRoutes() : ServerReconcileRoutes(true) {}
};

TEST_F(SelfHostServerReconcileRoutes, AdministratorsOnly) {
  for (const auto& [method, path] :
       {std::pair{"GET", "/api/server-reconcile/history"}, std::pair{"GET", "/api/server-reconcile/last"},
        std::pair{"GET", "/api/server-reconcile/progress/x"}, std::pair{"POST", "/api/server-reconcile/run"}}) {
    SCOPED_TRACE(path);
    std::optional<json> b = std::string(method) == "POST" ? std::optional<json>(body()) : std::nullopt;
    auto anon = call(method, path, b);
    EXPECT_EQ(anon.status, 401);
    EXPECT_EQ(anon.body["error"], "Sign in required.");
    auto member = call(method, path, b, token(alice));
    EXPECT_EQ(member.status, 403);
    EXPECT_EQ(member.body["error"], "Administrators only.");
  }
  EXPECT_EQ(call("GET", "/api/server-reconcile/history", std::nullopt, admin_token(alice)).status, 200);
  EXPECT_EQ(services.reconcile.table().size(), 0u);
}

// Organisation A's reconcile job and history rows are another organisation's unknown ids: B's
// administrator, B's member and an administrator without an organisation get exactly the unknown-id
// answers, run against none of A's saved connections, and A's records stay as they were.
TEST_F(SelfHostServerReconcileRoutes, AnotherOrganisationsRunsAnswerAsUnknownOnes) {
  std::mutex seen_mutex;
  std::vector<reconcile::Target> seen;
  services.reconcile.set_engine([&](const reconcile::Target& target, const reconcile::LineSink& log) -> json {
    log("probed " + target.host);
    std::lock_guard lock(seen_mutex);
    seen.push_back(target);
    return {{"server_id", target.server_id ? json(*target.server_id) : json(nullptr)},
            {"drift", {{"status", "in_sync"}, {"items", json::array()}}}};
  });
  const std::string a_admin = admin_token(alice);
  services.connections.save_from_api(
      json{{"srv_a", {{"host", "127.0.0.1"}, {"password", "pw-A-only-5512"}, {"sudoPassword", "sudo-A-only-9034"}}}},
      tenant::TenantTesting::organisation("org-a"));
  auto started = call("POST", "/api/server-reconcile/run", body({{"server_id", "srv_a"}}), a_admin);
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string id = started.body["job_id"];
  for (int i = 0; i < 1200 && (services.reconcile.table().is_active(id) || services.jobs.running() > 0); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const json a_progress = call("GET", "/api/server-reconcile/progress/" + id, std::nullopt, a_admin).body;
  ASSERT_EQ(a_progress["status"], "completed") << a_progress;
  const json a_history = call("GET", "/api/server-reconcile/history", std::nullopt, a_admin).body;
  ASSERT_EQ(a_history["items"].size(), 1u);
  EXPECT_EQ(call("GET", "/api/server-reconcile/last?server_id=srv_a", std::nullopt, a_admin).body["has_result"], true);

  const std::string nobody = add_user_without_organisation();
  for (const auto& [who, tok] : {std::pair{"B's administrator", admin_token(bob)}, std::pair{"B's member", token(bob)},
                                 std::pair{"an administrator without an organisation", admin_token(nobody)}}) {
    SCOPED_TRACE(who);
    auto theirs = call("GET", "/api/server-reconcile/progress/" + id, std::nullopt, tok);
    auto unknown = call("GET", "/api/server-reconcile/progress/nope", std::nullopt, tok);
    EXPECT_EQ(theirs.status, unknown.status);
    EXPECT_EQ(told(theirs.body), told(unknown.body));
    auto history = call("GET", "/api/server-reconcile/history", std::nullopt, tok);
    auto last = call("GET", "/api/server-reconcile/last?server_id=srv_a", std::nullopt, tok);
    auto last_any = call("GET", "/api/server-reconcile/last", std::nullopt, tok);
    // Without credentials of its own a run needs the saved connection; with them (no sudo password) it
    // runs under the id it names.
    json bare = body({{"server_id", "srv_a"}});
    bare.erase("password");
    bare.erase("sudo_password");
    json bare_unknown = bare;
    bare_unknown["server_id"] = "srv_none";
    json own = body({{"server_id", "srv_a"}});
    own.erase("sudo_password");
    auto run = call("POST", "/api/server-reconcile/run", bare, tok);
    auto run_unknown = call("POST", "/api/server-reconcile/run", bare_unknown, tok);
    auto run_own = call("POST", "/api/server-reconcile/run", own, tok);
    if (std::string(who) == "B's member") {
      for (const auto* a : {&theirs, &history, &last, &run, &run_own}) EXPECT_EQ(a->status, 403);
      continue;
    }
    EXPECT_EQ(history.body, json({{"status", "ok"}, {"items", json::array()}}));
    EXPECT_EQ(last.body, json({{"status", "ok"}, {"has_result", false}}));
    EXPECT_EQ(last_any.body, json({{"status", "ok"}, {"has_result", false}}));
    if (std::string(who) == "B's administrator") {
      // A's saved connection is an unknown one to B: it lends B nothing.
      EXPECT_EQ(run.status, 400);
      EXPECT_EQ(run.body["error"], "Connection not found: srv_a");
      EXPECT_EQ(run_unknown.body["error"], "Connection not found: srv_none");
      ASSERT_EQ(run_own.status, 200) << run_own.body;
      const std::string b_id = run_own.body["job_id"];
      for (int i = 0; i < 1200 && (services.reconcile.table().is_active(b_id) || services.jobs.running() > 0); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_EQ(call("GET", "/api/server-reconcile/progress/" + b_id, std::nullopt, tok).body["server_id"], "srv_a");
      std::lock_guard lock(seen_mutex);
      ASSERT_EQ(seen.size(), 2u);
      EXPECT_EQ(seen.back().creds.password, kSecret);
      EXPECT_EQ(seen.back().sudo_password, std::nullopt);
      EXPECT_EQ(seen.back().server_id, "srv_a");
    } else {
      EXPECT_EQ(run.status, 401);
      EXPECT_EQ(run.body["error"], "Could not resolve organization membership");
      EXPECT_EQ(run_own.status, 401);
    }
  }
  EXPECT_EQ(services.reconcile.table().size(), 2u) << "only B's run with its own credentials started";
  EXPECT_EQ(call("GET", "/api/server-reconcile/progress/" + id, std::nullopt, a_admin).body, a_progress);
  EXPECT_EQ(call("GET", "/api/server-reconcile/history", std::nullopt, a_admin).body, a_history);
}

}  // namespace
}  // namespace zom
