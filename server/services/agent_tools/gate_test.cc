/*
 * Drives the gate with real Services in a temporary workspace and compares error codes and
 * messages exactly. The first tests fix the order of the gate's checks and the handling of bad
 * contexts; the later ones go through the gate into the handlers for reconcile, install,
 * deploy-job and diagnostics tools, and check which tenant sees what. Most calls go through the
 * fixture's `run`, which acts for the local tenant unless a test passes another caller. Deploys
 * and diagnostics stop at payload or lookup errors, so no target host is needed.
 */
#include "services/agent_tools/gate.h"
#include "base/tenant_testing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "auth/instance_mode.h"
#include "base/environment_testing.h"
#include "base/tenant_testing.h"
#include "base/version.h"
#include "services/agent_tools/roles.h"
#include "services/jobs/deploy_progress.h"
#include "services/remote/connections.h"
#include "services/server_edition/install_history_testing.h"
#include "services/services.h"
#include "support/testing.h"

namespace zom::agent_tools {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSecretsKey = "q0Djl1w3Ny6ytBgoL8eMepB5g5lL4dZj3U1bAQp6hFq=";

// With the five hints true, a refusal in these tests comes from the role, the runtime mode or the
// confirmation and not from a missing project or server.
json all_hints() {
  return {{"is_admin", true},
          {"has_ssh_credentials", true},
          {"has_server_connection", true},
          {"has_project", true},
          {"has_install_context", true}};
}

// Takes `extra` by value and changes its own copy. A call that passes an empty object for it gets
// a context with a role and no hints, which is how the availability refusals are provoked.
json with_role(const std::string& role, json extra = all_hints()) {
  extra["role_id"] = role;
  return extra;
}

// A fresh workspace and Services for each test, so jobs, roles and connections made in one test
// are not there in the next.
class GateTest : public ::testing::Test {
 protected:
  testing_support::Workspace ws;
  // The order of the members matters: settings() reads ws, which must already exist, and the store
  // below is built on s.
  Services s{json::object(), Host{.paths = Paths::under(ws.root())}.with_key(kSecretsKey), settings()};
  RoleStore store{s};

  json run(const std::string& tool, const json& ctx, const json& payload = json::object(),
           const Caller& caller = {tenant::Tenant::local()}) {
    return execute_tool(s, tool, ctx, payload, caller);
  }
  // No TESSARYN_MODE; the VEK node's address answers nothing.
  Environment settings() const {
    Environment env = env_testing::settings_under(ws.root());
    // A free port has no listener, so a request to this address fails on the local machine and
    // does not leave it.
    env.vek_base_url = "http://127.0.0.1:" + std::to_string(testing_support::free_port());
    return env;
  }
  // Called after Services was built in the fixture, and the tools still find these projects. The
  // folder is created first because a new workspace may not have it.
  void write_registry(const json& projects) {
    fs::create_directories(ws.deploy_data());
    testing_support::write_file(ws.deploy_data() / "mcp_projects.json", projects.dump(2));
  }
};

// A table of calls with the first refusal each one should meet. Several rows would fail more than
// one check, and the expected code then shows which check comes first.
TEST_F(GateTest, RolesToolsAndConfirmation) {
  // The clone keeps the admin's tool list but has an id that is not built in, so it gets past its
  // own list and is refused by the tool.
  json admin_clone = store.clone_role(tenant::Tenant::local(), "admin_agent", "admin_clone");
  // Lists deploy_project, so being disabled is what stops it. With no hints even that is not
  // reached, because availability is tested earlier.
  store.create_role(
      tenant::Tenant::local(),
      {{"role_id", "sleepy"}, {"label", "Sleepy"}, {"enabled", false}, {"allowed_tools", {"deploy_project"}}});
  json confirmed = {{"confirmed", true}};
  // Tells two refusals with the same code apart. get_install_history is unavailable in self-host
  // mode by its own rule; reconcile_server passes that rule and is then stopped by the role's
  // scope, so the `reason` text has to differ.
  json local_self_host = all_hints();
  local_self_host["runtime_mode"] = "self_host";
  struct Case {
    const char* what;
    std::string tool;
    json ctx;
    json payload;
    std::string code;  // "" for success
    // Left empty when the row does not check a reason; otherwise the same text must stand both at
    // the top level and in `details`.
    std::string reason;
  } cases[] = {
      {"observer reads the version", "get_system_version", with_role("observer_agent"), {}, "", ""},
      {"observer may not deploy", "deploy_project", with_role("observer_agent"), confirmed, "tool_not_allowed_for_role",
       ""},
      {"debug may not deploy", "deploy_project", with_role("debug_agent"), confirmed, "tool_not_allowed_for_role", ""},
      {"coder must confirm an operational tool",
       "knowledge_create",
       with_role("coder_agent"),
       {},
       "confirmation_required",
       ""},
      {"admin needs no confirmation there",
       "knowledge_create",
       with_role("admin_agent"),
       {},
       "tool_execution_not_implemented",
       ""},
      {"deploy without confirmation", "deploy_project", with_role("deploy_agent"), {}, "confirmation_required", ""},
      {"a text true is no confirmation",
       "deploy_project",
       with_role("deploy_agent"),
       {{"confirmed", "true"}},
       "confirmation_required",
       ""},
      {"deploy may not repair", "repair_stack", with_role("deploy_agent"), confirmed, "tool_not_allowed_for_role", ""},
      {"server ops: the tool's own rule first",
       "get_install_history",
       with_role("server_ops_agent", local_self_host),
       {},
       "tool_not_available",
       "Available only when Tessaryn runs as a local control plane (not self-host runtime UI)."},
      {"server ops: then the role's scope",
       "reconcile_server",
       with_role("server_ops_agent", local_self_host),
       {},
       "tool_not_available",
       "Role scope does not allow execution in this runtime."},
      {"rollback needs confirmation", "rollback_deploy", with_role("admin_agent"), {}, "confirmation_required", ""},
      {"rollback has no handler", "rollback_deploy", with_role("admin_agent"), confirmed,
       "tool_execution_not_implemented", ""},
      {"deploy cancel", "cancel_deploy_job", with_role("admin_agent"), confirmed, "deploy_cancel_not_supported", ""},
      {"a clone of admin runs nothing",
       "get_system_version",
       with_role("admin_clone"),
       {},
       "tool_not_allowed_for_role",
       ""},
      {"a disabled role: availability first", "deploy_project", with_role("sleepy", json::object()), confirmed,
       "tool_not_available", "Requires a project with a linked server."},
      {"a disabled role", "deploy_project", with_role("sleepy"), confirmed, "role_disabled", ""},
      {"a legacy role nobody knows", "get_system_version", {{"role", "ghost"}}, {}, "tool_not_allowed_for_role", ""},
      {"legacy role resolves the built-in", "get_system_version", {{"role", "admin_agent"}}, {}, "", ""},
      {"unknown tool", "nope", with_role("admin_agent"), {}, "unknown_tool", ""},
      {"list_projects has no handler",
       "list_projects",
       with_role("admin_agent"),
       {},
       "tool_execution_not_implemented",
       ""},
      {"web UI context without a project",
       "deploy_project",
       {{"role_id", "admin_agent"},
        {"is_admin", true},
        {"has_ssh_credentials", true},
        {"has_server_connection", true},
        {"has_install_context", true},
        {"source", "ui"}},
       confirmed,
       "tool_not_available",
       "Requires a project with a linked server."},
  };
  // The rows share one Services. Confirmed rows end in a refusal or a missing handler, or in a
  // cancel that is not supported, so no row leaves a job behind for the next.
  for (const auto& c : cases) {
    json r = run(c.tool, c.ctx, c.payload);
    if (c.code.empty()) {
      EXPECT_EQ(r["success"], true) << c.what << ": " << r.dump();
    } else {
      EXPECT_EQ(r["success"], false) << c.what;
      EXPECT_EQ(r.value("error_code", ""), c.code) << c.what << ": " << r.dump();
    }
    if (!c.reason.empty()) {
      EXPECT_EQ(r["reason"], c.reason) << c.what;
      EXPECT_EQ(r["details"]["reason"], c.reason) << c.what;
    }
    // Refusals carry the block as well as successes; the context failures in the next test are the
    // exception.
    EXPECT_TRUE(r.contains("execution_meta")) << c.what;
  }
  // The refusal of a custom role says why a tool on its own list is refused; a built-in role's says
  // only that the tool is not its own.
  EXPECT_EQ(run("get_system_version", with_role("admin_clone"))["message"], kCustomRoleRefusal);
  EXPECT_EQ(run("deploy_project", with_role("observer_agent"), confirmed)["message"],
            "This role is not allowed to execute this tool.");
  // The context names no source, so the block must say "internal"; the label comes from the role's
  // profile and not from its id.
  json version = run("get_system_version", with_role("observer_agent"));
  EXPECT_EQ(version["data"]["version"], s.product.version());
  EXPECT_EQ(version["execution_meta"], json({{"tool_id", "get_system_version"},
                                             {"role_id", "observer_agent"},
                                             {"role_label", "Observer Agent"},
                                             {"source", "internal"}}));
  json messages = run("deploy_project", with_role("observer_agent"), confirmed);
  EXPECT_EQ(messages["message"], "This role is not allowed to execute this tool.");
  EXPECT_EQ(run("deploy_project", with_role("deploy_agent"))["message"], "This action requires explicit confirmation.");
  // Confirmed, the deploy reaches its handler.
  EXPECT_EQ(
      run("deploy_project", with_role("deploy_agent"), {{"confirmed", true}, {"project_id", "nowhere"}})["message"],
      "Project not found: nowhere.");
}

// These calls fail before there is a normalised context, so there is no role or source to report.
// A role_id of two spaces counts as empty, and " ghost " is trimmed before it is looked up and
// quoted.
TEST_F(GateTest, ContextFailuresCarryNoExecutionMeta) {
  struct Case {
    json ctx;
    std::string code, message;
  } cases[] = {
      {json::object(), "invalid_context", "Execution context is required."},
      {{{"role_id", "  "}, {"role", ""}}, "invalid_context", "Execution context must include role_id or role."},
      {{{"role_id", "admin_agent"}, {"runtime_mode", "cloud"}},
       "invalid_context",
       "runtime_mode must be 'local' or 'self_host'."},
      {{{"role_id", " ghost "}}, "unknown_role", "Unknown role_id: ghost"},
  };
  // The tool itself is one that succeeds for known roles, so the failure can only come from the
  // context.
  for (const auto& c : cases) {
    json r = run("get_system_version", c.ctx);
    EXPECT_EQ(r["error_code"], c.code) << c.ctx.dump();
    EXPECT_EQ(r["message"], c.message) << c.ctx.dump();
    EXPECT_FALSE(r.contains("execution_meta")) << c.ctx.dump();
  }
  // Spaces and capitals are removed before the source is compared, while an unknown name such as
  // "cli" is accepted and recorded as "internal".
  EXPECT_EQ(run("get_system_version", {{"role_id", "admin_agent"}, {"source", " MCP "}})["execution_meta"]["source"],
            "mcp");
  EXPECT_EQ(run("get_system_version", {{"role_id", "admin_agent"}, {"source", "cli"}})["execution_meta"]["source"],
            "internal");
  // The instance mode has not been written in this test, so the default context must say "local".
  json mcp = mcp_default_execution_context(s.instance_mode);
  EXPECT_EQ(mcp["role_id"], "admin_agent");
  EXPECT_EQ(mcp["runtime_mode"], "local");
  // Passes null for the base context and the payload; both become empty objects inside the gate.
  // The tool needs no hints, and the answer must list exactly 40 tools, so a change to that list
  // means changing this number.
  EXPECT_EQ(execute_with_role(s, "get_capabilities", "planner_agent", {}, {}, "extension",
                              {tenant::Tenant::local()})["data"]["mcp_tools"]
                .size(),
            40u);
}

// The reconcile and reader tools check their payloads before anything reaches a server.
TEST_F(GateTest, ReconcileAndReaderToolsCheckTheirPayloads) {
  // A limit of 100 is accepted, and a new workspace has an empty history, which must come back as
  // an empty array and not as an error or null.
  json history = run("get_reconcile_history", with_role("admin_agent"), {{"limit", 100}});
  ASSERT_EQ(history["success"], true) << history.dump(2);
  EXPECT_EQ(history["data"]["items"], json::array());
  // None of the payloads is confirmed, and the errors still come from the handlers: admin_agent
  // needs no confirmation for these two tools. Ids are trimmed, so " conn_none " is quoted without
  // spaces, and a query of two spaces counts as missing.
  struct Case {
    const char* tool;
    json payload;
    const char* message;
  } cases[] = {
      {"reconcile_server", json::object(), "payload.connection_id is required."},
      {"reconcile_server", {{"connection_id", " conn_none "}}, "Connection not found: conn_none."},
      {"read_server_sqlite",
       {{"connection_id", "c"}, {"database_path", "/a.db"}, {"query", "  "}},
       "payload.connection_id, database_path, and query are required."},
      {"read_server_sqlite",
       {{"connection_id", "c"}, {"database_path", "/a.db"}, {"query", "SELECT 1"}},
       "Connection not found: c."},
  };
  for (const auto& c : cases) {
    json r = run(c.tool, with_role("admin_agent"), c.payload);
    EXPECT_EQ(r["error_code"], "invalid_payload") << c.tool << r.dump();
    EXPECT_EQ(r["message"], c.message) << c.tool;
  }
}

// The install-family tools reach the remote-install door: the payload is the tool's request, checked
// before any job exists.
TEST_F(GateTest, RemoteInstallToolsStartThroughTheDoor) {
  json admin = with_role("admin_agent");
  // The confirmation is given so that the call gets past the gate; without a username the request
  // is then refused by its own validation.
  json bad = run("install_tessaryn_server", admin, {{"confirmed", true}, {"host", "h"}});
  EXPECT_EQ(bad["error_code"], "invalid_payload") << bad.dump();
  EXPECT_EQ(bad["message"], "username: Field required") << "the request's own validation text";
  // The request is well formed this time, so the code is execution_failed and not invalid_payload,
  // and the caller still gets the specific text about the folder.
  json root_dir = run("install_tessaryn_server", admin,
                      {{"confirmed", true}, {"host", "h"}, {"username", "u"}, {"install_dir", "/"}});
  EXPECT_EQ(root_dir["error_code"], "execution_failed") << root_dir.dump();
  EXPECT_EQ(root_dir["message"], "install_dir must not be '/' or a system folder (got: '/')");
  // Both refusals must come before a job is created, so the install table is still empty.
  EXPECT_EQ(s.remote_install.table().size(), 0u);
  // An id that was never issued gets a code of its own, different from that of a malformed
  // payload.
  json unknown = run("cancel_remote_install_job", admin, {{"confirmed", true}, {"job_id", "nope"}});
  EXPECT_EQ(unknown["error_code"], "job_not_found");
  json history = run("get_install_history", admin, {});
  EXPECT_EQ(history["success"], true) << history.dump();
  EXPECT_EQ(history["data"]["items"], json::array());
  // The two fields depend on each other: naming an admin email makes the password required,
  // although each is optional by itself.
  json no_password = run("install_tessaryn_server", admin,
                         {{"confirmed", true}, {"host", "h"}, {"username", "u"}, {"bootstrap_admin_email", "a@b.c"}});
  EXPECT_EQ(no_password["error_code"], "invalid_payload");
  EXPECT_EQ(no_password["message"], "bootstrap_admin_password is required when bootstrap_admin_email is set");
  // The safe update: refused before a job, else a job of session "update" with the gate's attribution.
  json update_root = run("update_server_from_local", admin,
                         {{"confirmed", true}, {"host", "h"}, {"username", "u"}, {"install_dir", "/"}});
  EXPECT_EQ(update_root["error_code"], "execution_failed") << update_root.dump();
  EXPECT_EQ(s.remote_install.table().size(), 0u);
  // Nothing listens on the free port. The request is valid, so a job starts and the call succeeds;
  // the failure shows up later in the job's record.
  json update = run("update_server_from_local", admin,
                    {{"confirmed", true},
                     {"host", "127.0.0.1"},
                     {"port", testing_support::free_port()},
                     {"username", "u"},
                     {"password", "pw"}});
  ASSERT_EQ(update["success"], true) << update.dump();
  std::string id = update["data"]["job_id"];
  // Reads the record as the same tenant that started the job, the local one.
  auto record = s.remote_install.progress(id, tenant::Tenant::local());
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["session_kind"], "update");
  EXPECT_EQ((*record)["initiated_by_role_id"], "admin_agent");
  // Waits at most 300 times 50 ms, 15 seconds. It waits for running jobs to end as well as for
  // this job to leave the active state, so that no background work is still using the workspace
  // when the fixture is destroyed.
  for (int i = 0; i < 300 && (s.remote_install.table().is_active(id) || s.jobs.running() > 0); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Read again after the wait, because the earlier copy was taken while the job might still be
  // running.
  EXPECT_EQ((*s.remote_install.progress(id, tenant::Tenant::local()))["verification_failure_code"],
            "update_health_failed");
}

// The history tool answers the summaries the install screen lists, not whole entries with their logs.
TEST_F(GateTest, InstallHistoryToolListsSummaries) {
  // Puts entries straight into the history that the tool reads, so no install has to run.
  server_edition::testing::store_cases(s.remote_install.history());
  json history = run("get_install_history", with_role("admin_agent"), {});
  ASSERT_EQ(history["success"], true) << history.dump();
  // Compared as text, so the order of the keys counts as well as their values.
  EXPECT_EQ(history["data"]["items"].dump(), server_edition::testing::expected_summaries().dump());
}

// Creates jobs directly in the deploy table, where deploy_project's own jobs are kept, so each
// state can be set without a deploy.
TEST_F(GateTest, DeployJobLookups) {
  jobs::Table& table = s.jobs.table(jobs::kDeployProgress);
  json admin = with_role("admin_agent");
  // "latest" is a keyword and not an id; with an empty table it must end in a normal not-found
  // message.
  EXPECT_EQ(run("get_deploy_status", admin, {{"deploy_id", "latest"}})["message"],
            "No deployment found for id 'latest'.");
  EXPECT_EQ(run("get_deploy_status", admin, {{"deploy_id", "  "}})["message"],
            "payload.deploy_id is required. Use the job_id returned by deploy_project.");

  // Created before the completed job and still expected as "latest" below, so a running job is
  // preferred to a newer finished one. The middle log line holds a made-up password for the
  // masking check.
  std::string running = table.create({{"status", "in_progress"},
                                      {"progress", 40},
                                      {"current", "Uploading"},
                                      {"log", {"one", "password=hunter2secret", "three"}}});
  std::string done = table.create({{"status", "completed"}, {"progress", 100}, {"log", json::array()}});
  // Written in capitals to show that the keyword is matched without regard to case.
  json latest = run("get_deploy_status", admin, {{"deploy_id", "LATEST"}});
  ASSERT_EQ(latest["success"], true) << latest.dump();
  EXPECT_EQ(latest["data"]["job_id"], running);
  EXPECT_EQ(latest["data"]["completed"], false);
  EXPECT_EQ(latest["data"]["progress_percent"], 40);
  EXPECT_EQ(latest["data"]["current_step"], "Uploading");
  EXPECT_EQ(latest["data"]["latest_log"], "three");
  // This record has no `current` and an empty log, so the step falls back to "Initializing..." and
  // the latest line to an empty string.
  json finished = run("get_deploy_status", admin, {{"deploy_id", done}});
  EXPECT_EQ(finished["data"]["completed"], true);
  EXPECT_EQ(finished["data"]["current_step"], "Initializing...");
  EXPECT_EQ(finished["data"]["latest_log"], "");

  // Three log lines are joined by two line breaks, with none at the end. The password must be
  // gone, but its line must still be there, or the count would be one.
  json logs = run("get_deploy_logs", admin, {{"deploy_id", running}});
  std::string text = logs["data"]["logs"];
  EXPECT_EQ(text.rfind("one\n", 0), 0u) << text;
  EXPECT_EQ(text.find("hunter2secret"), std::string::npos) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);

  // Self-host: another organisation's job is not there.
  s.instance_mode.write("self-host");
  // Owned by org-b, so the next two lookups use the same id and differ only in who asks.
  std::string theirs = table.create({{"status", "completed"}}, tenant::TenantTesting::organisation("org-b"));
  Caller a{tenant::TenantTesting::organisation("org-a"), true};
  // The answer is not-found and not a refusal of access, so the caller does not learn that the job
  // exists.
  EXPECT_EQ(run("get_deploy_status", admin, {{"deploy_id", theirs}}, a)["error_code"], "deploy_not_found");
  // The default caller is the local tenant, which reaches jobs of any organisation, even after the
  // switch to self-host.
  EXPECT_EQ(run("get_deploy_status", admin, {{"deploy_id", theirs}})["success"], true);
}

TEST_F(GateTest, DiagnosticsPayloadAndLookupRefusals) {
  // conn_1 has a password and conn_2 has neither password nor key, which the last row below
  // depends on.
  s.connections.save_from_api(
      {{"conn_1", {{"name", "a"}, {"host", "127.0.0.1"}, {"username", "u"}, {"password", "pw"}}},
       {"conn_2", {{"name", "b"}, {"host", "127.0.0.1"}, {"username", "u"}}}},
      tenant::Tenant::local());
  // Each project stops the lookup at a different step: p1 has no server, p2 names a connection
  // that was never saved, and p3 names one without a secret.
  write_registry(json::array({{{"id", "p1"}, {"slug", "shop"}, {"name", "Shop"}},
                              {{"id", "p2"}, {"slug", "two"}, {"serverId", "conn_9"}},
                              {{"id", "p3"}, {"slug", "three"}, {"serverId", "conn_2"}}}));
  json admin = with_role("admin_agent");
  // The first row uses p1, which has no server either, so its message shows that log_lines is
  // checked before the link. "SHOP" finds the slug "shop", and the message repeats the key as the
  // caller wrote it.
  struct Case {
    json payload;
    std::string message;
  } cases[] = {
      {{{"project_id", "p1"}, {"log_lines", "abc"}}, "payload.log_lines must be an integer."},
      {{{"project_id", " "}}, "payload.project_id is required."},
      {{{"project_id", "ghost"}}, "Project not found: ghost."},
      {{{"project_id", "SHOP"}}, "Project SHOP has no server linked."},
      {{{"project_id", "p2"}}, "Connection conn_9 not found."},
      {{{"project_id", "p3"}}, "Linked server connection has no password or private key."},
  };
  // All these refusals share one code, so the message is what shows which step refused.
  for (const auto& c : cases) {
    json r = run("collect_diagnostics", admin, c.payload);
    EXPECT_EQ(r["error_code"], "invalid_payload") << c.payload.dump();
    EXPECT_EQ(r["message"], c.message) << c.payload.dump();
  }
}

// The project tools find a project among the caller's organisation's only: another organisation's
// project, by id or slug, is told exactly as an unknown one, and a slug two organisations share names
// each caller's own project.
TEST_F(GateTest, ProjectToolsFindOnlyTheCallersOrganisationsProjects) {
  // Both projects have the slug "shop" and differ in organisation and server. The server id in the
  // final message therefore tells which of the two was found.
  write_registry(json::array({{{"id", "pa"}, {"slug", "shop"}, {"org_id", "org-a"}, {"serverId", "conn_a"}},
                              {{"id", "pb"}, {"slug", "shop"}, {"org_id", "org-b"}, {"serverId", "conn_b"}}}));
  // The instance mode is not changed here; the tenant in the caller is what separates the
  // organisations.
  const Caller a{tenant::TenantTesting::organisation("org-a"), true};
  const Caller b{tenant::TenantTesting::organisation("org-b"), true};
  const Caller nobody{tenant::TenantTesting::nobody(), true};
  json ctx = with_role("admin_agent");
  // Confirmed for both tools: deploy_project would otherwise stop at the gate, before any project
  // is looked up.
  auto message = [&](const std::string& tool, const std::string& key, const Caller& who) {
    json payload = {{"project_id", key}, {"confirmed", true}};
    return run(tool, ctx, payload, who).value("message", "");
  };
  // Run for both tools, so that neither can find projects by a looser rule than the other.
  for (const std::string tool : {"deploy_project", "collect_diagnostics"}) {
    // The message has the same form as for a key that does not exist, so org-b cannot tell that
    // "pa" belongs to someone else.
    EXPECT_EQ(message(tool, "pa", b), "Project not found: pa.") << tool;
    EXPECT_EQ(message(tool, "pa", nobody), "Project not found: pa.") << tool;
    EXPECT_EQ(message(tool, "pb", a), "Project not found: pb.") << tool;
    // Each finds its own project (and then its own connection, which neither saved).
    EXPECT_EQ(message(tool, "pa", a), "Connection conn_a not found.") << tool;
    // org-b gets its own project for the shared slug, not the first match in the registry, which
    // is org-a's.
    EXPECT_EQ(message(tool, "SHOP", b), "Connection conn_b not found.") << tool;
    EXPECT_EQ(message(tool, "shop", a), "Connection conn_a not found.") << tool;
    // The whole instance sees both.
    EXPECT_EQ(message(tool, "pb", Caller{tenant::Tenant::local()}), "Connection conn_b not found.") << tool;
  }
}

}  // namespace
}  // namespace zom::agent_tools
