// Reconcile runs against the test target host, with the compose emulator of tests/target_host/fakes/docker
// standing in for Docker Compose: each service is a real process from a launcher this test writes, the
// web one answering /health on the published port with the body of a control file.
#include <gtest/gtest.h>
#include <lockwyn/lockwyn.h>

#include <chrono>
#include <thread>

#include "base/strings.h"
#include "base/tenant.h"
#include "services/agent_tools/gate.h"
#include "services/reconcile/door.h"
#include "services/reconcile/engine.h"
#include "services/remote/connections.h"
#include "services/remote/target_connection_testing.h"
#include "services/services.h"
#include "support/testing.h"
#include "target_host/compose_launcher.h"
#include "target_host/target_host.h"

namespace zom::reconcile {
namespace {

using testing_support::NetworkScope;
using testing_support::TargetHost;
using testing_support::TempDir;

// Ends in a space so that callers can append the subcommand, such as "up -d" or "down".
constexpr const char* kCompose =
    "cd /opt/tessaryn && docker compose --project-directory /opt/tessaryn -f install/docker-compose.yml ";

// Keeps the order of the drift items, so comparing with a list checks their order as well as their
// presence.
json codes_of(const json& result) {
  json out = json::array();
  for (const auto& i : result["drift"]["items"]) out.push_back(i["code"]);
  return out;
}

// Each test gets its own target host, network scope and Services. SetUp prepares the files but
// starts no stack, so a test chooses whether to call snapshot() and in what state to call up().
class ReconcileOnTarget : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = TargetHost::unavailable_reason();
    // Skipping here still leads to TearDown, with the pointers below unset.
    if (!why.empty()) GTEST_SKIP() << why;
    // The network scope is built on the target, so the target has to exist first.
    target_ = std::make_unique<TargetHost>();
    net_ = std::make_unique<NetworkScope>(*target_);
    // Written before Services is built, whose target host settings come from the same directory.
    testing_support::write_file(tmp_ / "known_hosts", target_->known_hosts_line());
    // No TESSARYN_MODE; the public /health may take 3 s.
    Environment settings;
    settings.settings_dir = tmp_.path().string();
    settings.reconcile_public_health_timeout = "3";
    // SSH sessions trust the target's key.
    s_ = std::make_unique<Services>(json::object(), remote::testing::target_test_host(tmp_.path()), settings);
    // The install's own compose file is used, so the scan meets the real service names and port
    // mapping.
    std::string compose = testing_support::read_file(testing_support::fixture_path("../../install/docker-compose.yml"));
    // Lays out what a finished install leaves behind: the .env with port 8090 and the project
    // name, and a Caddy site that proxies to that port. The backend launcher just sleeps for 600
    // seconds, long enough to count as running during a test.
    ASSERT_EQ(target_->exec("mkdir -p /opt/tessaryn/install /etc/fake-docker /etc/caddy/conf.d && "
                            "printf 'TESSARYN_FRONTEND_PORT=8090\\nCOMPOSE_PROJECT_NAME=tessaryn-tessaryn\\n' > "
                            "/opt/tessaryn/.env && printf 'exec sleep 600\\n' > /etc/fake-docker/backend.sh && "
                            "printf '127.0.0.1:8090 {\\n  reverse_proxy 127.0.0.1:8090\\n}\\n' > "
                            "/etc/caddy/conf.d/tessaryn.caddy"),
              0);
    testing_support::write_file(target_->path("/opt/tessaryn/install/docker-compose.yml"), compose);
    testing_support::write_file(target_->path("/etc/fake-docker/web.sh"), testing_support::kHealthWebLauncher);
    // The control file has to be there before the web service is asked for /health. The version
    // equals the one in snapshot(), so the default state shows no drift.
    set_health("3.2.19", "healthy");
  }
  // Runs after a skipped SetUp too, hence the check. The stack is stopped while the target still
  // exists; then the members go in reverse order of creation, the network scope before the target
  // it refers to.
  void TearDown() override {
    if (target_) target_->exec(std::string(kCompose) + "down");
    s_.reset();
    net_.reset();
    target_.reset();
  }

  // Can be called while the stack runs: the web service answers with this file's content, so the
  // next scan sees the new version or status without a restart.
  void set_health(const std::string& version, const std::string& status) {
    testing_support::write_file(target_->path("/etc/fake-docker/health.json"),
                                json({{"status", status}, {"version", version}, {"build_id", "b7"}}).dump());
  }
  // An ASSERT or FAIL in here ends this helper, not the calling test, but the test is still marked
  // as failed.
  void up() {
    std::string out;
    ASSERT_EQ(target_->exec(std::string(kCompose) + "up -d", &out), 0) << out;
    // The web service answers once its server is bound.
    for (int i = 0; i < 200; ++i) {
      // With -f, curl also fails on an HTTP error status, so this waits for a good answer and not
      // just an open port. 200 tries with pauses of 50 ms give it at least 10 seconds.
      if (target_->exec("curl -sf -o /dev/null http://127.0.0.1:8090/health") == 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    FAIL() << "web service did not come up";
  }
  // Records a completed install for the reconcile to take its expected state from. The directory
  // has a trailing slash that target() lacks, and the run must still match the two. Version 3.2.19
  // and build b7 are what set_health() serves by default.
  void snapshot() {
    s_->remote_install.history().append({{"job_id", "install-1"},
                                         {"host", "127.0.0.1"},
                                         {"install_dir", "/opt/tessaryn/"},
                                         {"install_status", "completed"},
                                         {"frontend_port", 8090},
                                         {"open_url", "http://127.0.0.1:8090"},
                                         {"target_app_version", "3.2.19"},
                                         {"target_build_id", "b7"},
                                         {"install_resolved", {{"compose_services", {"backend", "web"}}}}});
  }

  Target target(std::optional<int> port = 8090) const {
    Target t;
    t.creds = remote::testing::target_credentials(*target_, target_->sudo_user());
    t.install_dir = "/opt/tessaryn";
    t.host = target_->host();
    t.frontend_port = port;
    t.server_id = "conn_t";
    t.owner = tenant::Tenant::local();  // the install history as local mode reads it
    return t;
  }
  // Calls the engine directly, without a job or a history row of its own. The log lines are
  // cleared first, so lines_ holds those of the latest run.
  json run(const Target& t) {
    Settings settings;
    settings.public_health_timeout = 3;
    lines_.clear();
    return run_server_reconciliation(s_->remote, t, settings, s_->remote_install.history(),
                                     [this](const std::string& l) { lines_.push_back(l); });
  }

  // Declared first and so destroyed last: the directory holds the known_hosts file and settings
  // that Services was built with.
  TempDir tmp_;
  std::unique_ptr<TargetHost> target_;
  std::unique_ptr<NetworkScope> net_;
  std::unique_ptr<Services> s_;
  std::vector<std::string> lines_;
};

TEST_F(ReconcileOnTarget, HealthyStackWithSnapshotIsInSync) {
  snapshot();
  up();
  json r = run(target());
  EXPECT_EQ(r["drift"]["status"], "in_sync") << r.dump(2);
  EXPECT_EQ(r["drift"]["items"], json::array());
  // With nothing to repair, the recommended action is null and not an empty text.
  EXPECT_TRUE(r["repair_guidance"]["summary"]["primary_recommended_action"].is_null());
  EXPECT_EQ(r["ssh_ok"], true);
  EXPECT_EQ(r["scan_ok"], true);
  EXPECT_EQ(r["expected"]["source"], "snapshot");
  // A reference into r, so r must not be reassigned while it is in use.
  const json& a = r["actual"];
  EXPECT_EQ(a["version"], "3.2.19");
  EXPECT_EQ(a["compose_services_running"].size(), 2u);
  EXPECT_NE(std::find(a["listening_ports"].begin(), a["listening_ports"].end(), json(8090)),
            a["listening_ports"].end());
  EXPECT_NE(a["reverse_proxy"]["caddy"].dump().find("/etc/caddy/conf.d/tessaryn.caddy"), std::string::npos);
  EXPECT_EQ(a["reverse_proxy"]["status"], "configs_found");
  EXPECT_EQ(a["public_health"]["ok"], true);
  EXPECT_EQ(lines_.at(0), "Reconcile: connecting SSH…");
  EXPECT_EQ(lines_.at(1), "[reconcile] SSH OK — scanning host…");
  // Read-only: the probes never changed the stack (the one `up` is this test's).
  std::string calls = target_->fake_calls("docker");
  EXPECT_EQ(calls.find(" down"), std::string::npos) << calls;
  EXPECT_EQ(calls.find(" pull"), std::string::npos) << calls;
  // The first and the last match are the same position when " up " occurs at most once, so a
  // second start by the scan would be noticed.
  EXPECT_EQ(calls.find(" up "), calls.rfind(" up ")) << calls;
}

TEST_F(ReconcileOnTarget, DriftCasesOfAnInstalledStack) {
  // No snapshot: the request's facts only.
  up();
  // The stack is healthy, yet the status is not in_sync: without a snapshot there is too little to
  // compare against.
  json r = run(target());
  EXPECT_EQ(r["drift"]["status"], "partial_unknown") << r.dump(2);
  EXPECT_EQ(codes_of(r), json({"expected_state_incomplete"}));

  // Versions against this control plane: behind → update, ahead → re-verify.
  snapshot();
  // 1.2.0 is behind 1.10.0 when the parts are compared as numbers (2 < 10). Compared as text it
  // would look newer and the advice would be wrong. The snapshot expects 3.2.19, so the local and
  // the public version are both reported as mismatches.
  set_health("1.2.0", "healthy");
  Target t = target();
  t.control_plane_version = "1.10.0";
  r = run(t);
  EXPECT_EQ(codes_of(r), json({"version_mismatch", "public_health_version_mismatch"})) << r.dump(2);
  EXPECT_EQ(r["repair_guidance"]["summary"]["primary_recommended_action"], "update_server_from_local");
  // Still not the snapshot's 3.2.19, but now ahead of the control plane's 1.10.0, so updating from
  // it would be a step back.
  set_health("2.0.0", "healthy");
  r = run(t);
  EXPECT_EQ(r["repair_guidance"]["summary"]["primary_recommended_action"], "reverify");

  // A public /health that answers 200 "starting" is reachable: only the local health item.
  set_health("3.2.19", "starting");
  // A fresh target() carries no control plane version, and 3.2.19 matches the snapshot again,
  // which leaves the status text as the one difference.
  r = run(target());
  EXPECT_EQ(codes_of(r), json({"health_local_failed"})) << r.dump(2);

  // An empty host for the public side: the proxy probe does not run.
  set_health("3.2.19", "healthy");
  Settings settings;
  settings.public_health_timeout = 3;
  // gather_actual_state() is called directly because the empty host concerns the public side
  // alone; the SSH session still goes to the real target.
  auto session = s_->remote.open(target().creds);
  server_edition::StepTarget st{session, false, std::nullopt, nullptr};
  auto [actual, complete] = gather_actual_state(st, "/opt/tessaryn", "", 8090, settings);
  // A probe that was left out does not make the scan incomplete, unlike one that ran and failed.
  EXPECT_TRUE(complete);
  EXPECT_EQ(actual["reverse_proxy"]["status"], "unknown");
}

TEST_F(ReconcileOnTarget, ExitedServiceStoppedStackAndFailingProbes) {
  snapshot();
  // The file's presence is enough, its content is empty. It is written before up() so that the
  // backend exits while the web service still comes up and answers the wait there.
  testing_support::write_file(target_->path("/etc/fake-docker/kill-backend"), "");
  up();
  json r = run(target());
  // ASSERT, because the next line reads the first item.
  ASSERT_EQ(codes_of(r), json({"compose_service_not_running"})) << r.dump(2);
  EXPECT_NE(r["drift"]["items"][0]["actual"].get<std::string>().find("Exited"), std::string::npos);
  EXPECT_EQ(r["repair_guidance"]["summary"]["primary_recommended_action"], "repair_stack");

  // After "down" the containers are gone rather than exited, so the findings change from one
  // stopped service to the port, the version and both health checks.
  target_->exec(std::string(kCompose) + "down");
  r = run(target());
  EXPECT_EQ(codes_of(r), json({"port_not_listening", "version_unknown", "health_local_failed", "health_public_failed"}))
      << r.dump(2);
  EXPECT_EQ(r["drift"]["status"], "drift_detected");
  EXPECT_EQ(r["repair_guidance"]["summary"]["primary_recommended_action"], "repair_stack");

  // ss failing on the host: the scan is incomplete whatever else was found.
  ASSERT_EQ(target_->exec("printf '#!/bin/sh\\n[ -e /etc/fake-ss-fail ] && exit 1\\nexec /usr/bin/ss \"$@\"\\n' > "
                          "/usr/local/sbin/ss && chmod 755 /usr/local/sbin/ss && touch /etc/fake-ss-fail"),
            0);
  // The stack is still down from the step before, so other drift exists too, but the failed probe
  // decides the status.
  r = run(target());
  EXPECT_EQ(r["drift"]["status"], "scan_failed") << r.dump(2);
  EXPECT_EQ(r["scan_ok"], false);
  // Repair advice for the stopped stack may stand beside it, so it is enough that one item asks
  // for a new check.
  bool reverify = false;
  for (const auto& i : r["repair_guidance"]["items"]) reverify = reverify || i["recommended_action"] == "reverify";
  EXPECT_TRUE(reverify) << r["repair_guidance"].dump(2);
  bool logged = false;
  // rfind with position 0 tests for a prefix: the probe's failure must have its own line in the
  // progress log.
  for (const auto& l : lines_) logged = logged || l.rfind("[reconcile] ss: ", 0) == 0;
  EXPECT_TRUE(logged);
}

TEST_F(ReconcileOnTarget, WrongPasswordIsUnreachable) {
  Target t = target();
  // Changes this copy of the credentials; host and user stay right, so the login itself is what
  // fails.
  t.creds.password = "not-the-password";
  json r = run(t);
  EXPECT_EQ(r["drift"]["status"], "unreachable");
  EXPECT_EQ(codes_of(r), json({"ssh_unreachable"}));
  EXPECT_EQ(r["actual"], json::object());
  EXPECT_EQ(r["ssh_ok"], false);
  // No scan was started, so the key is absent. It would be false after a scan that ran and failed,
  // as with ss above.
  EXPECT_FALSE(r.contains("scan_ok"));
  ASSERT_EQ(r["repair_guidance"]["items"].size(), 1u);
  EXPECT_EQ(r["repair_guidance"]["items"][0]["manual_steps"].size(), 3u);
  // The whole result is searched, since an error text or a guidance step could repeat the
  // password.
  EXPECT_EQ(r.dump().find("not-the-password"), std::string::npos);
}

// A reconcile job whose scan command hangs (the compose file is a FIFO nobody writes, so the status probe
// blocks opening it) is ended by its cancel: the command is gone from the server, the job ends "cancelled",
// and the next run scans the whole host.
TEST_F(ReconcileOnTarget, CancelEndsAHangingScanAndTheNextRunCompletes) {
  // The stack has to start from the regular compose file, before the FIFO takes its place.
  up();
  ASSERT_EQ(target_->exec("cd /opt/tessaryn/install && mv docker-compose.yml compose.keep && "
                          "mkfifo docker-compose.yml"),
            0);
  // The job takes a validated request, so it passes through the schema first. It is used for both
  // runs, so the second differs in nothing but the restored compose file.
  json request = run_request_schema()->validate(json{{"host", target_->host()},
                                                     {"port", target_->port()},
                                                     {"username", target_->sudo_user().name},
                                                     {"password", target_->sudo_user().password},
                                                     {"install_dir", "/opt/tessaryn"},
                                                     {"frontend_port", 8090}});
  // An unknown id gives an empty status, which also ends the waiting loops, as they go on only
  // while it is "running".
  auto status_of = [&](const std::string& id) {
    return s_->reconcile.progress(id, tenant::Tenant::local()).value_or(json::object()).value("status", "");
  };
  // Gives up after two minutes and returns the progress as it then is, so the caller has to check
  // the status itself.
  auto wait_end = [&](const std::string& id) {
    for (auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
         status_of(id) == "running" && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return *s_->reconcile.progress(id, tenant::Tenant::local());
  };
  // The [.] matches a plain dot, but the text "[.]" does not match the pattern. So pgrep -f does
  // not find the shell that carries this very command line.
  const std::string probe = "pgrep -f 'install/docker-compose[.]yml ps -a' >/dev/null";
  std::string id = s_->reconcile.start(request, tenant::Tenant::local())["job_id"];
  bool held = false;
  // Waits until the probe really hangs on the server; cancelling earlier would not test that case.
  // It also stops when the job ends by itself, so a failed start does not cost the full two
  // minutes.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
       !(held = target_->exec(probe) == 0) && std::chrono::steady_clock::now() < until && status_of(id) == "running";)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(held) << s_->reconcile.progress(id, tenant::Tenant::local())->dump(2);

  // This requests the cancel; the end of the job is awaited separately.
  ASSERT_TRUE(s_->reconcile.table().request_cancel(id, tenant::Tenant::local()));
  json r = wait_end(id);
  EXPECT_EQ(r["status"], "cancelled") << r.dump(2);
  EXPECT_EQ(r["error"], "Cancelled by user.");
  bool gone = false;
  // The job's end and the end of the remote process are seen by different means, so the process
  // gets up to a minute of its own to disappear.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
       !(gone = target_->exec(probe) != 0) && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(gone) << "the scan command still runs on the server";

  // The FIFO is removed and the real file put back, so the second run shows that the cancelled one
  // left nothing behind that blocks the next.
  ASSERT_EQ(target_->exec("cd /opt/tessaryn/install && rm -f docker-compose.yml && mv compose.keep docker-compose.yml"),
            0);
  r = wait_end(s_->reconcile.start(request, tenant::Tenant::local())["job_id"]);
  EXPECT_EQ(r["status"], "completed") << r.dump(2);
  EXPECT_EQ(r["result"]["scan_ok"], true) << r.dump(2);
}

// The agent tools through the gate: the in-process reconcile on a saved connection (port from the
// target's .env) and the SQLite reader.
TEST_F(ReconcileOnTarget, GateToolsRunOnASavedConnection) {
  // Stores the target under the id conn_t, which the tool calls below pass instead of credentials.
  remote::testing::save_target_connection(s_->connections, *target_);
  up();
  // The role also shows up in the results: in the suggestions' bias note and in the history row's
  // initiated_by_role_id.
  json ctx = {{"role_id", "server_ops_agent"},
              {"has_ssh_credentials", true},
              {"has_server_connection", true},
              {"has_install_context", true},
              {"is_admin", true}};
  json r =
      agent_tools::execute_tool(*s_, "reconcile_server", ctx, {{"connection_id", "conn_t"}}, {tenant::Tenant::local()});
  ASSERT_EQ(r["success"], true) << r.dump(2);
  const json& d = r["data"];
  EXPECT_EQ(d["status"], "ok");
  EXPECT_EQ(d["expected"]["install_dir"], "/opt/tessaryn");
  EXPECT_EQ(d["expected"]["frontend_port"], 8090);  // read from the target's .env
  // This test records no install snapshot, so a healthy stack again ends as partial_unknown.
  EXPECT_EQ(d["summary_status"], "partial_unknown");
  EXPECT_EQ(d["knowledge_suggestions"]["summary"]["role_bias_note"],
            "Prioritized for: Server Ops Agent (runbooks and troubleshooting).");
  // Checks the end of the trace alone, so the scoring text before it may change freely.
  EXPECT_TRUE(str::ends_with(d["knowledge_trace"]["scoring"].get<std::string>(),
                             ";drift_status=partial_unknown;repeated_error=False"))
      << d["knowledge_trace"].dump();
  // The tool's run has to leave a history row that can be found by the returned job id.
  auto row = s_->reconcile.history(tenant::Tenant::local()).get_by_reconcile_id(d["job_id"]);
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)["server_id"], "conn_t");
  EXPECT_EQ((*row)["initiated_by_role_id"], "server_ops_agent");
  // The row is kept on disk, so the saved connection's password must not appear anywhere in it.
  EXPECT_EQ(row->dump().find(target_->sudo_user().password), std::string::npos);

  json missing =
      agent_tools::execute_tool(*s_, "reconcile_server", ctx, {{"connection_id", "conn_x"}}, {tenant::Tenant::local()});
  // An unknown connection is reported as a payload error that names the id.
  EXPECT_EQ(missing["error_code"], "invalid_payload");
  EXPECT_EQ(missing["message"], "Connection not found: conn_x.");

  // The commit is needed because Python's sqlite3 opens a transaction for the INSERT. Owner
  // www-data and mode 0600 keep other ordinary users out, so the reader has to work on a file the
  // login user cannot open directly.
  ASSERT_EQ(target_->exec("mkdir -p /srv/app && python3 -c \"import sqlite3; c = sqlite3.connect('/srv/app/a.db'); "
                          "c.execute('CREATE TABLE t(x)'); c.execute('INSERT INTO t VALUES (42)'); c.commit()\" && "
                          "chown -R www-data:www-data /srv/app && chmod 0600 /srv/app/a.db"),
            0);
  json q = agent_tools::execute_tool(
      *s_, "read_server_sqlite", ctx,
      {{"connection_id", "conn_t"}, {"database_path", "/srv/app/a.db"}, {"query", "SELECT x FROM t"}},
      {tenant::Tenant::local()});
  ASSERT_EQ(q["success"], true) << q.dump(2);
  // One row with one column: rows are lists of values, without column names.
  EXPECT_EQ(q["data"]["rows"], json({{42}}));
  // Same file and connection as the query that worked, so the statement is the one reason for the
  // refusal.
  json bad = agent_tools::execute_tool(
      *s_, "read_server_sqlite", ctx,
      {{"connection_id", "conn_t"}, {"database_path", "/srv/app/a.db"}, {"query", "DELETE FROM t"}},
      {tenant::Tenant::local()});
  EXPECT_EQ(bad["error_code"], "invalid_payload");
  EXPECT_EQ(bad["message"], "only SELECT queries are allowed");
}

}  // namespace
}  // namespace zom::reconcile
