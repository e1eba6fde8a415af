// GET /api/activity/summary: through App::handle with records in the deploy job table, a project
// registry in the deploy-data folder and real listeners (python3 -m http.server, a small socket
// script) in chosen folders; from outside against the built backend for the dev-server match.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "auth/instance_mode.h"
#include "base/tenant_testing.h"
#include "features/activity_api/summary.h"
#include "services/feature_module.h"
#include "services/jobs/deploy_progress.h"
#include "services/org_module_testing.h"
#include "services/vek/status.h"
#include "support/json_caller.h"
#include "support/testing.h"

namespace zom::activity_api {
// Declared by hand because routes.cc defines it in this namespace; the signature has to stay in
// step with that definition.
FeatureModule module();

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::TempDir;

std::string python() {
  if (fs::exists("/usr/bin/python3")) return "/usr/bin/python3";
  return testing_support::find_program("python3").value_or("python3").string();
}

// A child process that listens on `ports`; the constructor waits until the first one answers.
struct Listener {
  // Held by pointer so that http_server can return a Listener by value.
  std::unique_ptr<testing_support::Process> proc;
  Listener(std::vector<std::string> argv, const fs::path& cwd, int port) {
    // The log name carries the port, so two listeners in one folder write to different files.
    proc = std::make_unique<testing_support::Process>(argv, std::map<std::string, std::optional<std::string>>{}, cwd,
                                                      cwd / (".listener-" + std::to_string(port) + ".log"));
    for (int i = 0; i < 500 && !testing_support::port_open(port); ++i) std::this_thread::sleep_for(10ms);
    // ASSERT macros return from the function and cannot be used in a constructor, so a listener
    // that did not come up is reported here and the test goes on.
    EXPECT_TRUE(testing_support::port_open(port)) << proc->output();
  }
};

// `python3 -m http.server <port>` in `folder` (IPv4, all addresses).
Listener http_server(const fs::path& folder, int port) {
  return Listener({python(), "-m", "http.server", std::to_string(port)}, folder, port);
}

const char* kSocketScript =
    "import socket, sys, time\n"
    "held = []\n"
    "for p in sys.argv[1:]:\n"
    "    s = socket.socket()\n"
    "    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
    "    s.bind(('127.0.0.1', int(p)))\n"
    "    s.listen()\n"
    "    held.append(s)\n"
    "time.sleep(600)\n";

// Items without their `updatedAt` (a clock reading), for whole-item comparisons.
json without_times(json items) {
  // Works on its own copy, so the caller's answer keeps its times for later checks.
  for (auto& item : items) item.erase("updatedAt");
  return items;
}

// Keeps the order of the answer, which the tests on newest-first deploys and on registry order
// depend on.
json items_of_type(const json& answer, const std::string& type) {
  json out = json::array();
  for (const auto& item : answer["items"])
    if (item["type"] == type) out.push_back(item);
  return out;
}

std::vector<std::string> ids_of(const json& items) {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back(item["id"].get<std::string>());
  return out;
}

// A deploy job record with a fixed start time. Progress is 100 for "completed" and 40 for any
// other status, and the fields in `more` are written last, so they replace a default of the same
// name.
json record(const std::string& status, const std::string& ns, json more = json::object()) {
  json r = {{"status", status},
            {"progress", status == "completed" ? 100 : 40},
            {"namespace", ns},
            {"started_at", "2026-03-01T10:00:00.000000"}};
  for (auto it = more.begin(); it != more.end(); ++it) r[it.key()] = it.value();
  return r;
}

// Mounts the activity routes on a test instance and gives the tests short ways to call the
// summary, write the project registry and reach the deploy job table.
class ActivitySummaryTest : public module_testing::OrgModuleTest {
 protected:
  ActivitySummaryTest()
      : OrgModuleTest([](Environment& env, const fs::path&) {
          // Names a port that was free a moment ago, so the VEK node counts as unreachable until a
          // test starts something there.
          env.vek_base_url = "http://127.0.0.1:" + std::to_string(testing_support::free_port());
        }) {}
  void SetUp() override {
    mount(module(), "activity-summary-test-secret-0123456789");
    fs::create_directories(tmp / "deploy_data");
    // The canonical form matches what /proc reports as a working folder, whatever links lead to
    // the temporary folder.
    root_dir = fs::canonical(tmp.path());
  }

  // By default the call carries no token and expects 200, which fits local mode; the self-host
  // test passes both arguments.
  json summary(const std::string& tok = "", int want = 200) { return get_json("/api/activity/summary", tok, want); }
  void write_registry(const json& projects) {
    // The registry is read again for each request, so a test can rewrite it between two calls
    // without a restart.
    testing_support::write_file(tmp / "deploy_data" / "mcp_projects.json", projects.dump(2));
  }
  jobs::Table& table() { return services.jobs.table(jobs::kDeployProgress); }
  fs::path folder(const std::string& name) { return testing_support::project_folder(root_dir, name); }

  fs::path root_dir;
};

TEST_F(ActivitySummaryTest, NothingGoingOnGivesTheBackendAndTheVekNode) {
  json answer = summary();
  EXPECT_EQ(answer["status"], "ok");
  EXPECT_EQ(without_times(answer["items"]), json::parse(R"([
              {"id":"tessaryn-backend","type":"backend","label":"Tessaryn backend","status":"healthy",
               "detail":"API is responding","href":"/"},
              {"id":"vek-local-node","type":"vek","label":"VEK local node","status":"warning",
               "detail":"VEK is not reachable","href":"/settings"}])"));
  // The healthy backend is the one active item and the unreachable node the one warning.
  EXPECT_EQ(answer["summary"]["active"], 1);
  EXPECT_EQ(answer["summary"]["warnings"], 1);
  for (const json* t :
       {&answer["items"][0]["updatedAt"], &answer["items"][1]["updatedAt"], &answer["summary"]["updatedAt"]}) {
    std::string s = t->get<std::string>();
    // 26 characters of date and time with six decimals, plus 6 for the offset, make 32.
    EXPECT_EQ(s.size(), 32u) << s;  // YYYY-MM-DDTHH:MM:SS.ffffff+00:00
    EXPECT_TRUE(s.ends_with("+00:00")) << s;
  }

  // A registry that is no list, then one of entries that are no objects: no projects, still an answer.
  write_registry({{"projects", json::array()}});
  EXPECT_EQ(summary()["items"].size(), 2u);
  write_registry(json::array({"x", 3, nullptr}));
  // Still only the backend and the VEK node: a string, a number and null are dropped without
  // failing the request.
  EXPECT_EQ(summary()["items"].size(), 2u);

  // The node connected: both items count as active, nothing as a warning.
  TempDir node_dir;
  // A plain file named "health" is enough, because the Python file server answers GET /health with
  // its content.
  testing_support::write_file(node_dir / "health", R"({"service":"vek","version":"0.7.0"})");
  int node_port = vek::node_address(services.env).port;  // the free port the settings name
  Listener node({python(), "-m", "http.server", std::to_string(node_port), "--bind", "127.0.0.1"}, node_dir.path(),
                node_port);
  answer = summary();
  EXPECT_EQ(answer["items"][1]["status"], "healthy");
  EXPECT_EQ(answer["items"][1]["detail"], "VEK local node is healthy");
  EXPECT_EQ(answer["summary"]["active"], 2);
  EXPECT_EQ(answer["summary"]["warnings"], 0);
}

// Five finished jobs, of which the two created last must show, newest first.
TEST_F(ActivitySummaryTest, TheTwoNewestListableDeployJobs) {
  std::vector<std::string> ids;
  for (int i = 1; i <= 5; ++i) ids.push_back(table().create(record("completed", "P" + std::to_string(i))));
  json deploys = items_of_type(summary(), "deploy");
  // ids is filled in order of creation, so index 4 is the newest job and index 3 the one before
  // it.
  EXPECT_EQ(ids_of(deploys), (std::vector<std::string>{"deploy-" + ids[4], "deploy-" + ids[3]}));
  EXPECT_EQ(deploys[0]["jobId"], ids[4]);
  EXPECT_EQ(deploys[0]["label"], "Deploy Project P5");

  // Records of other statuses are passed over without taking a place.
  for (const char* other : {"cancelled", "unknown", ""}) table().create(record(other, "Skipped"));
  table().create(json{{"namespace", "No status"}});
  // Four newer records that give no item now stand in front. The route counts a job only when it
  // became an item, so the same two are still found behind them.
  EXPECT_EQ(ids_of(items_of_type(summary(), "deploy")),
            (std::vector<std::string>{"deploy-" + ids[4], "deploy-" + ids[3]}));

  // Records are read masked, as the progress route shows them.
  std::string running =
      table().create(record("in_progress", "Shop", {{"current", "Migrating postgresql://app:pw-db-secret-1@db/shop"}}));
  // This record is the newest, so it comes first and pushes the older of the two completed jobs
  // out of the limit.
  json first = items_of_type(summary(), "deploy")[0];
  EXPECT_EQ(first["jobId"], running);
  EXPECT_EQ(first["status"], "running");
  std::string detail = first["detail"].get<std::string>();
  // The password must be gone from the text, and the next check makes sure it was masked in place,
  // not that the whole detail was lost.
  EXPECT_EQ(detail.find("pw-db-secret-1"), std::string::npos) << detail;
  EXPECT_NE(detail.find("***:***@"), std::string::npos) << detail;
}

// One record at a time through the item rules: the project found by id or namespace, labels, details,
// links and times.
TEST(ActivityDeployItems, RecordsBecomeItems) {
  // Four entries, each testing one fallback: a full one, one with a numeric id and blank name and
  // slug, one without a name, and a string that is no project and must be dropped, which leaves
  // three.
  json registry = json::parse(R"([
    {"id":"p-1","slug":"Shop","name":"Shop Front"},
    {"id":42,"name":"  ","slug":""},
    {"id":"p-3","slug":"blog"},
    "not a project"])");
  std::vector<Project> projects = projects_of(registry);
  ASSERT_EQ(projects.size(), 3u);
  // A fixed time, so the cases whose record has no time of its own can compare the fallback
  // exactly.
  const std::string now = "2026-03-02T00:00:00.000000+00:00";

  struct Case {
    json record;
    json want;  // the item without id and jobId
  };
  // An id that matches a project decides. With an id that matches none ("gone"), the namespace is
  // compared with the slug regardless of case, so "shop" finds "Shop". The detail of a running job
  // is its current step, else the user's note, else a fixed text; an empty text counts as absent.
  // The finish time goes before the start time. "yes" is not the boolean true, so that record
  // lists no Rebuild. An unmatched namespace still gives a link in lower case, "My-App" to
  // "my-app", and without any name the link is "/deploy" and the slug null.
  const std::vector<Case> cases = {
      {{{"status", "in_progress"},
        {"app_project_id", "p-1"},
        {"current", "Uploading"},
        {"progress", 40},
        {"namespace", "whatever"},
        {"started_at", "2026-03-01T10:00:00.000000"}},
       {{"label", "Deploying Project Shop Front"},
        {"status", "running"},
        {"detail", "Uploading"},
        {"href", "/projects/Shop/deploy"},
        {"updatedAt", "2026-03-01T10:00:00.000000"},
        {"progress", 40},
        {"projectSlug", "Shop"}}},
      {{{"status", "starting"}, {"project_id", "p-1"}, {"current", ""}, {"user_note", "Hotfix"}},
       {{"label", "Deploying Project Shop Front"},
        {"status", "running"},
        {"detail", "Hotfix"},
        {"href", "/projects/Shop/deploy"},
        {"updatedAt", now},
        {"progress", nullptr},
        {"projectSlug", "Shop"}}},
      {{{"status", "deploying"}, {"namespace", "BLOG"}},
       {{"label", "Deploying Project blog"},
        {"status", "running"},
        {"detail", "Deployment activity"},
        {"href", "/projects/blog/deploy"},
        {"updatedAt", now},
        {"progress", nullptr},
        {"projectSlug", "blog"}}},
      {{{"status", "running"}, {"app_project_id", "gone"}, {"namespace", "shop"}, {"progress", 10}},
       {{"label", "Deploying Project Shop Front"},
        {"status", "running"},
        {"detail", "Deployment activity"},
        {"href", "/projects/Shop/deploy"},
        {"updatedAt", now},
        {"progress", 10},
        {"projectSlug", "Shop"}}},
      {{{"status", "error"},
        {"app_project_id", 42},
        {"error", "Disk full"},
        {"finished_at", "2026-03-01T11:00:00"},
        {"started_at", "2026-03-01T10:00:00"}},
       {{"label", "Deploy Project Project"},
        {"status", "error"},
        {"detail", "Disk full"},
        {"href", "/projects/42/deploy"},
        {"updatedAt", "2026-03-01T11:00:00"},
        {"progress", nullptr},
        {"projectSlug", "42"}}},
      {{{"status", "failed"}, {"namespace", "My-App"}, {"error", ""}},
       {{"label", "Deploy Project My-App"},
        {"status", "error"},
        {"detail", "Deployment failed"},
        {"href", "/projects/my-app/deploy"},
        {"updatedAt", now},
        {"progress", nullptr},
        {"projectSlug", "my-app"}}},
      {{{"status", "completed"},
        {"namespace", "My-App"},
        {"deploy_frontend", true},
        {"deploy_backend", true},
        {"rebuild_frontend", "yes"},
        {"run_migrations", true},
        {"progress", 100}},
       {{"label", "Deploy Project My-App"},
        {"status", "completed"},
        {"detail", "Deployment complete: Frontend, Backend, Migrations"},
        {"href", "/projects/my-app/deploy"},
        {"updatedAt", now},
        {"progress", 100},
        {"projectSlug", "my-app"}}},
      {{{"status", "success"}, {"rebuild_frontend", true}},
       {{"label", "Deploy Project project"},
        {"status", "completed"},
        {"detail", "Deployment complete: Rebuild"},
        {"href", "/deploy"},
        {"updatedAt", now},
        {"progress", nullptr},
        {"projectSlug", nullptr}}},
      {{{"status", "completed"}, {"namespace", ""}},
       {{"label", "Deploy Project project"},
        {"status", "completed"},
        {"detail", "Deployment complete"},
        {"href", "/deploy"},
        {"updatedAt", now},
        {"progress", nullptr},
        {"projectSlug", nullptr}}},
  };
  // These statuses give no item. "Completed" is among them because the comparison is by exact
  // case.
  for (const char* status : {"cancelled", "unknown", "", "Completed"})
    EXPECT_FALSE(deploy_item("job-1", {{"status", status}, {"namespace", "x"}}, projects, now)) << status;
  EXPECT_FALSE(deploy_item("job-1", {{"namespace", "x"}}, projects, now));
  // A record that is an array holding a status word is not an object and must be turned away
  // without throwing.
  EXPECT_FALSE(deploy_item("job-1", json::array({"completed"}), projects, now));
  for (const Case& c : cases) {
    std::optional<json> item = deploy_item("job-1", c.record, projects, now);
    ASSERT_TRUE(item) << c.record.dump();
    json want = {{"id", "deploy-job-1"}, {"type", "deploy"}};
    // The two fields left out here are set below, with jobId between them.
    for (auto it = c.want.begin(); it != c.want.end(); ++it)
      if (it.key() != "progress" && it.key() != "projectSlug") want[it.key()] = it.value();
    // `c` is const, and reading a missing key of a const json is undefined, so every case has to
    // spell out progress and projectSlug, if only as null.
    want["progress"] = c.want["progress"];
    want["jobId"] = "job-1";
    want["projectSlug"] = c.want["projectSlug"];
    EXPECT_EQ(*item, want) << c.record.dump();
  }
}

// Real servers run in a project folder, in its sibling and from a launcher script, and the
// registry mixes matching entries with ones that must stay out. The second half then changes which
// port counts as the backend's own.
TEST_F(ActivitySummaryTest, DevServersRunningInTheProjectsFolders) {
  // "app-old" starts with the text "app", so a match by prefix would wrongly tie its server to the
  // project in "app".
  fs::path app = folder("app"), sibling = folder("app-old"), launch = folder("launch"), elsewhere = folder("elsewhere");
  testing_support::write_file(launch / "serve.py", kSocketScript);
  int in_app = testing_support::free_port(), in_sibling = testing_support::free_port();
  int by_launcher = testing_support::free_port(), closed = testing_support::free_port();
  Listener a = http_server(app, in_app);
  Listener b = http_server(sibling, in_sibling);
  // Runs in a folder no project names, so only the script path among its arguments can tie it to
  // the launcher.
  Listener c({python(), (launch / "serve.py").string(), std::to_string(by_launcher)}, elsewhere, by_launcher);

  // Only the entries "a" and "c" may appear. "d" names a port nobody answers on, "f" has a text
  // where the port belongs, and 70000 in "g" lies above the highest port, 65535.
  write_registry(json::array({
      {{"id", "a"}, {"slug", "app"}, {"name", "App"}, {"projectFolder", app.string()}, {"port", in_app}},
      // Runs in the sibling folder whose name starts with the project folder's.
      {{"id", "b"}, {"slug", "old"}, {"projectFolder", app.string()}, {"port", in_sibling}},
      // Launcher only; the browser port of the launcher settings wins over `port`.
      {{"id", "c"},
       {"name", "Launched"},
       {"port", in_app},
       {"deployConfig",
        {{"localLauncherScript", (launch / "serve.py").string()}, {"localLauncherBrowserPort", by_launcher}}}},
      {{"id", "d"}, {"projectFolder", app.string()}, {"port", closed}},
      // An answering port, but nothing to tie the process to.
      {{"id", "e"}, {"port", in_app}},
      {{"id", "f"}, {"projectFolder", app.string()}, {"port", "not a port"}},
      {{"id", "g"}, {"projectFolder", app.string()}, {"port", 70000}},
  }));

  // The items keep registry order. The entry "c" has no slug, so its projectSlug falls back to the
  // id, and its port is the launcher's, not the in_app port it also names.
  json local = items_of_type(summary(), "local_server");
  EXPECT_EQ(without_times(local), json::parse(R"([
      {"id":"local-port-app","type":"local_server","label":"App","status":"running",
       "detail":"Local dev server on port )" + std::to_string(in_app) +
                                              R"(",
       "href":"http://127.0.0.1:)" + std::to_string(in_app) +
                                              R"(","port":)" + std::to_string(in_app) + R"(,
       "projectSlug":"app","external":true},
      {"id":"local-port-c","type":"local_server","label":"Launched","status":"running",
       "detail":"Local dev server on port )" + std::to_string(by_launcher) +
                                              R"(",
       "href":"http://127.0.0.1:)" + std::to_string(by_launcher) +
                                              R"(","port":)" + std::to_string(by_launcher) + R"(,
       "projectSlug":"c","external":true}])"));
  // One for the backend and two for the servers make 3; the unreachable VEK node is a warning and
  // not active.
  EXPECT_EQ(summary()["summary"]["active"], 3) << "backend and the two servers";

  // The backend's own port is never a project's dev server: the port it listens on, else the
  // configured one when it serves nothing (yet).
  services.listen_port = in_app;
  // The server in "app" still runs and would match, but its port is now taken for the backend's
  // own, so only the launched one is left.
  EXPECT_EQ(ids_of(items_of_type(summary(), "local_server")), (std::vector<std::string>{"local-port-c"}));
  {
    // A context made with the port configured holds it before anything listens.
    Environment configured = settings_under(tmp.path());
    configured.backend_port = std::to_string(in_app);
    // This second context serves nothing. It is built only to see what listen_port holds at first,
    // and the value is copied into the context whose route is called.
    Services configured_services{json::object(), Host{.paths = Paths::under(tmp.path())}, configured};
    services.listen_port = configured_services.listen_port.load();
    EXPECT_EQ(ids_of(items_of_type(summary(), "local_server")), (std::vector<std::string>{"local-port-c"}));
    // Once start-up has put the bound port there, the listening port counts, not the configured one.
    configured_services.listen_port = by_launcher;
    // With by_launcher as the own port the picture turns round: the launched server disappears and
    // the one in "app" returns, although the configured port is still in_app.
    services.listen_port = configured_services.listen_port.load();
    EXPECT_EQ(ids_of(items_of_type(summary(), "local_server")), (std::vector<std::string>{"local-port-app"}))
        << "the listening port counts, not the configured one";
  }
}

// Seven projects share one folder and one child process holds all their ports, so each would match
// on its own and only the limit of six decides what is shown.
TEST_F(ActivitySummaryTest, AtMostSixDevServersInRegistryOrder) {
  fs::path app = folder("app");
  testing_support::write_file(app / "serve.py", kSocketScript);
  // Seven free ports, taken by one child; a port another test took meanwhile makes the child stop, and
  // a fresh set is tried.
  std::unique_ptr<testing_support::Process> all;
  json registry;
  for (int attempt = 0; attempt < 5 && !all; ++attempt) {
    std::vector<std::string> argv{python(), (app / "serve.py").string()};
    // Reset on each attempt, so the registry names the ports of the child that finally stays up.
    registry = json::array();
    for (int i = 1; i <= 7; ++i) {
      int port = testing_support::free_port();
      argv.push_back(std::to_string(port));
      registry.push_back({{"id", "p" + std::to_string(i)}, {"projectFolder", app.string()}, {"port", port}});
    }
    // The child is local to the attempt and moves to `all` only on success, which also ends the
    // for loop.
    auto proc = std::make_unique<testing_support::Process>(argv, std::map<std::string, std::optional<std::string>>{},
                                                           app, app / ".listeners.log");
    auto all_open = [&] {
      // The first two entries of argv are the interpreter and the script; the ports start at index
      // 2.
      for (size_t i = 2; i < argv.size(); ++i)
        if (!testing_support::port_open(std::stoi(argv[i]))) return false;
      return true;
    };
    while (proc->running() && !all_open()) std::this_thread::sleep_for(10ms);
    // The wait ends when every port answers or the child has stopped. A child that still runs
    // therefore holds all seven ports.
    if (proc->running()) all = std::move(proc);
  }
  ASSERT_TRUE(all) << "no set of seven free ports could be taken";
  write_registry(registry);
  // "p7" is the entry missing, because the list is cut in registry order.
  EXPECT_EQ(ids_of(items_of_type(summary(), "local_server")),
            (std::vector<std::string>{"local-port-p1", "local-port-p2", "local-port-p3", "local-port-p4",
                                      "local-port-p5", "local-port-p6"}));
}

// Jobs of three organisations and one without an owner are put in the table beside a matching dev
// server, and the same summary is then read as two members, as an administrator and without valid
// credentials.
TEST_F(ActivitySummaryTest, SelfHostCallersSeeTheirOrganisationsDeploysAndOnlyAdministratorsLocalServers) {
  // Must come before the calls: in local mode everyone would see the local servers.
  services.instance_mode.write("self-host");  // the switch the running instance takes
  fs::path app = folder("app");
  int port = testing_support::free_port();
  Listener dev = http_server(app, port);
  write_registry(json::array({{{"id", "a"}, {"slug", "app"}, {"projectFolder", app.string()}, {"port", port}}}));
  const tenant::Tenant org_a = tenant::TenantTesting::organisation("org-a");
  std::string a_old = table().create(record("completed", "A-old"), org_a);
  std::string b_job = table().create(record("in_progress", "B-app"), tenant::TenantTesting::organisation("org-b"));
  std::string a_new = table().create(record("error", "A-new"), org_a);
  // Created without an organisation; none of the three callers below may see it.
  table().create(record("completed", "Nobody's"));
  std::string r_job = table().create(record("completed", "R-app"), tenant::TenantTesting::organisation("org-r"));

  // Both jobs of org-a show, newest first, and the job of org-b created between them is left out.
  // The dev server is absent because Alice is no administrator.
  json as_alice = summary(token(alice));
  EXPECT_EQ(ids_of(as_alice["items"]),
            (std::vector<std::string>{"tessaryn-backend", "vek-local-node", "deploy-" + a_new, "deploy-" + a_old}));
  json as_bob = summary(token(bob));
  EXPECT_EQ(ids_of(as_bob["items"]),
            (std::vector<std::string>{"tessaryn-backend", "vek-local-node", "deploy-" + b_job}));
  // An administrator sees its own organisation's jobs (no other's, no ownerless one) and this
  // machine's servers.
  json as_admin = summary(token(root, "admin"));
  EXPECT_EQ(ids_of(as_admin["items"]),
            (std::vector<std::string>{"tessaryn-backend", "vek-local-node", "deploy-" + r_job, "local-port-app"}));
  // With no token and with a malformed one the route answers 401, each with its own message.
  EXPECT_EQ(summary("", 401)["error"], "Missing authentication credentials");
  EXPECT_EQ(summary("not-a-token", 401)["error"], "Invalid authentication credentials");
}

// ---- from outside: the built backend ----

TEST(ActivitySummaryOutside, ADevServerInTheProjectFolderAndNoneInItsSibling) {
  // Runs the built backend as a process of its own and reads the summary over HTTP, so the port
  // check, the process lookup and the path match work together on real servers.
  TempDir tmp;
  // The canonical path goes into the registry, in the same form /proc reports for the servers'
  // working folders.
  fs::path root_dir = fs::canonical(tmp.path());
  fs::create_directories(root_dir / "shop");
  fs::create_directories(root_dir / "shop-v2");
  int in_project = testing_support::free_port(), in_sibling = testing_support::free_port();
  Listener a = http_server(root_dir / "shop", in_project);
  Listener b = http_server(root_dir / "shop-v2", in_sibling);

  testing_support::BackendOptions o;
  o.env["VEK_BASE_URL"] = "http://127.0.0.1:" + std::to_string(testing_support::free_port());
  // Started before the registry is written, because the "itself" entry needs the port and folder
  // the backend was given.
  testing_support::Backend backend(o);
  testing_support::write_file(
      backend.dir() / "deploy_data" / "mcp_projects.json",
      json::array(
          {{{"id", "shop"}, {"name", "Shop"}, {"projectFolder", (root_dir / "shop").string()}, {"port", in_project}},
           {{"id", "shop-v1"}, {"projectFolder", (root_dir / "shop").string()}, {"port", in_sibling}},
           // The backend itself runs inside this folder and answers on the port: still not listed.
           {{"id", "itself"}, {"projectFolder", backend.dir().string()}, {"port", backend.port()}}})
          .dump());

  testing_support::JsonAnswer got =
      testing_support::JsonCaller::answer_of(backend.client()->Get("/api/activity/summary"));
  ASSERT_EQ(got.status, 200) << got.raw;
  json local = items_of_type(got.body, "local_server");
  // Three entries have an answering port, but one server runs in "shop-v2" beside the registered
  // "shop", and the backend's own port is skipped before any process is looked at. That leaves
  // one.
  ASSERT_EQ(local.size(), 1u) << got.body.dump(2);
  EXPECT_EQ(local[0]["id"], "local-port-shop");
  EXPECT_EQ(local[0]["label"], "Shop");
  // Tells the two entries for the folder "shop" apart: the one listed has to be the one whose
  // server runs there.
  EXPECT_EQ(local[0]["port"], in_project);
  EXPECT_EQ(local[0]["external"], true);
  EXPECT_EQ(local[0]["href"], "http://127.0.0.1:" + std::to_string(in_project));
}

}  // namespace
}  // namespace zom::activity_api
