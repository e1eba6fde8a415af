// GET /api/deploy/progress/{job_id} and GET /api/deploy/active: through App::handle with records put
// into the job table (masking, the active job, organisation visibility), and from outside against the
// built backend (the organisation rule in both instance modes, the module's folders).
#include "features/deploy/job_routes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "auth/instance_mode.h"
#include "base/tenant_testing.h"
#include "services/feature_module.h"
#include "services/jobs/deploy_progress.h"
#include "services/org_module_testing.h"
#include "support/testing.h"

namespace zom::deploy {
// Must stay outside the unnamed namespace below: declared inside it, the name would mean a
// separate function with internal linkage and SetUp could not link to the real one.
FeatureModule module();

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using testing_support::Backend;
using testing_support::BackendOptions;
using testing_support::TempDir;

// The status is whatever the caller passes, so this also builds finished and failed records. The
// numbers agree with each other: 10 of 25 completed is progress 40. The key order matters, because
// the test of /active compares the full key list.
json running_record(const std::string& status, const std::string& ns) {
  return json{{"status", status},
              {"progress", 40},
              {"current", "Uploading"},
              {"total", 25},
              {"completed", 10},
              {"log", json::array()},
              {"started_at", "2026-01-01T00:00:00.000000"},
              {"namespace", ns}};
}

class JobRoutesTest : public module_testing::OrgModuleTest {
 protected:
  // Moves settings_dir into the fixture's temporary folder, so a test does not depend on settings
  // of the machine it runs on.
  JobRoutesTest() : OrgModuleTest([](Environment& env, const fs::path& tmp) { env.settings_dir = tmp.string(); }) {}
  void SetUp() override { mount(module(), "job-routes-test-secret-0123456789"); }

  json get(const std::string& path, const std::string& tok = "", int want = 200) {
    return get_json("/api/deploy" + path, tok, want);
  }
  // The same table the handlers read, so a record put in here shows up in the next request without
  // a deploy being run.
  jobs::Table& table() { return services.jobs.table(jobs::kDeployProgress); }
};

TEST_F(JobRoutesTest, UnknownJobsAndTheNewestActiveOne) {
  EXPECT_EQ(get("/progress/no-such-job"), json({{"status", "unknown"}, {"progress", 0}, {"log", json::array()}}));
  EXPECT_EQ(get("/active"), json({{"status", "ok"}, {"active", false}}));

  table().create(running_record("completed", "Done"));
  EXPECT_EQ(get("/active"), json({{"status", "ok"}, {"active", false}})) << "a finished job is not active";
  // Creation order decides which job is newest. The failed job is created last on purpose: picking
  // the newest record without looking at its status would return that one instead of the
  // "in_progress" job.
  std::string older = table().create(running_record("running", "Rollback"));
  std::string newest = table().create(running_record("in_progress", "Shop"));
  table().create(running_record("error", "Failed"));

  json active = get("/active");
  // {status, active, job_id} overlaid by the record: status is the job's own, in first place.
  std::vector<std::string> keys;
  // The handler presets three keys and the record brings eight, yet ten are expected, not eleven,
  // because status occurs in both and is overwritten in place.
  for (auto it = active.begin(); it != active.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "active", "job_id", "progress", "current", "total", "completed",
                                            "log", "started_at", "namespace"}));
  EXPECT_EQ(active["status"], "in_progress");
  EXPECT_EQ(active["active"], true);
  EXPECT_EQ(active["job_id"], newest);
  EXPECT_EQ(active["namespace"], "Shop");

  // Of the four records only the "running" one is still active after this, although the failed one
  // was created later.
  table().set(newest, "status", "completed");
  EXPECT_EQ(get("/active")["job_id"], older) << "the next newest active job, of any kind";
  EXPECT_EQ(get("/progress/" + newest)["status"], "completed");
}

TEST_F(JobRoutesTest, EveryViewIsMasked) {
  // Each secret sits in a different shape: inside a URL, in a header line, as a password= pair,
  // under a telling key, and under such a key nested in an array. Masking by key name alone or by
  // text pattern alone would let some of them through.
  json record = running_record("in_progress", "Shop");
  record["log"] =
      json::array({"Connecting to postgresql://u:pw-db-secret@db/x", "Authorization: Bearer tok-abc123xyz"});
  record["current"] = "Migrating postgresql://u:pw-db-secret@db/x";
  record["error"] = "password=pw-db-secret rejected";
  record["api_token"] = "tok-plain-value";
  record["nested"] = {{"items", json::array({{{"secret_key", "nested-secret-value"}}})}};
  std::string id = table().create(record);

  // Both routes are checked because they reach the record through different table calls, view and
  // newest_active, and each has to mask.
  for (const json& view : {get("/progress/" + id), get("/active")}) {
    // Searching the whole serialised answer catches a secret in any field, including ones the
    // checks below do not name.
    std::string text = view.dump();
    for (const char* secret : {"pw-db-secret", "tok-plain-value", "tok-abc123xyz", "nested-secret-value"})
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
    // The placeholder shows that the log line was kept with its credentials replaced, and not
    // simply dropped.
    EXPECT_NE(view["log"][0].get<std::string>().find("***:***@"), std::string::npos) << view["log"][0];
    EXPECT_NE(view["current"].get<std::string>().find("***:***@"), std::string::npos);
    EXPECT_EQ(view["api_token"], "***REDACTED***");
    EXPECT_EQ(view["nested"]["items"][0]["secret_key"], "***REDACTED***");
  }
  // The stored record keeps what the job wrote.
  EXPECT_EQ((*table().get(id))["api_token"], "tok-plain-value");
}

TEST_F(JobRoutesTest, SelfHostCallersSeeTheirOrganisationsJobsOnly) {
  services.instance_mode.write("self-host");  // the switch the running instance takes
  std::string a_job =
      table().create(running_record("in_progress", "A-app"), tenant::TenantTesting::organisation("org-a"));

  EXPECT_EQ(get("/progress/" + a_job, token(alice))["namespace"], "A-app");
  EXPECT_EQ(get("/active", token(alice))["job_id"], a_job);
  // Org B neither reads A's job nor finds it active; an administrator of another organisation neither.
  for (const auto& other : {token(bob), token(root, "admin")}) {
    // The answer has to equal the one for an id that was never created, so a caller cannot learn
    // that the job exists.
    EXPECT_EQ(get("/progress/" + a_job, other), json({{"status", "unknown"}, {"progress", 0}, {"log", json::array()}}));
    EXPECT_EQ(get("/active", other), json({{"status", "ok"}, {"active", false}}));
  }
  // B's own, older active job is B's answer while A's newer one is skipped.
  std::string b_job = table().create(running_record("starting", "B-app"), tenant::TenantTesting::organisation("org-b"));
  std::string a_newer =
      table().create(running_record("in_progress", "A-newer"), tenant::TenantTesting::organisation("org-a"));
  EXPECT_EQ(get("/active", token(bob))["job_id"], b_job);
  EXPECT_EQ(get("/active", token(alice))["job_id"], a_newer);
  // Cancel follows the same rule: another organisation's caller cannot stop A's job, A's member can.
  auto cancel = [&](const std::string& id, const std::string& tok) {
    // A refused cancel is also a 200 answer, so only the `cancelled` field tells the outcome.
    http::Response res = request("POST", "/api/deploy/cancel/" + id, nullptr, tok);
    EXPECT_EQ(res.status, 200) << res.body;
    return json::parse(res.body).value("cancelled", false);
  };
  EXPECT_FALSE(cancel(a_newer, token(bob)));
  EXPECT_FALSE(cancel(a_newer, token(root, "admin")));
  // Looks at the table as well as the answer: a cancel that reported false but still marked the
  // job would end another organisation's deploy.
  EXPECT_FALSE(table().cancel_requested(a_newer));
  EXPECT_TRUE(cancel(a_newer, token(alice)));
  EXPECT_TRUE(table().cancel_requested(a_newer));
  EXPECT_FALSE(cancel("no-such-job", token(alice)));

  // Ownerless jobs belong to no organisation: no self-host caller sees them, administrators included.
  std::string ownerless = table().create(running_record("running", "Nobody's"));
  for (const auto& caller : {token(root, "admin"), token(alice)})
    EXPECT_EQ(get("/progress/" + ownerless, caller),
              json({{"status", "unknown"}, {"progress", 0}, {"log", json::array()}}));
  EXPECT_EQ(get("/active", token(root, "admin")), json({{"status", "ok"}, {"active", false}}));
  // The job was asked to cancel above, but no worker runs in this test to end it. Its record still
  // says "in_progress", so it stays the active one.
  EXPECT_EQ(get("/active", token(alice))["job_id"], a_newer);

  // No caller: the organisation rule answers first.
  EXPECT_EQ(get("/active", "", 401)["error"], "Sign in required.");
  EXPECT_EQ(get("/progress/" + a_job, "", 401)["error"], "Sign in required.");
}

TEST_F(JobRoutesTest, LocalModeShowsEveryJobToEveryone) {
  // The job has an owner, but in local mode that does not limit who sees it: it is read once
  // without a token and once as bob, who belongs to another organisation.
  std::string a_job =
      table().create(running_record("in_progress", "A-app"), tenant::TenantTesting::organisation("org-a"));
  EXPECT_EQ(get("/progress/" + a_job)["namespace"], "A-app");
  EXPECT_EQ(get("/active", token(bob))["job_id"], a_job);
}

// ---- from outside: the built backend ----

std::string config_yaml() {
  // The database path is relative to the backend's own folder. The membership test below opens the
  // same file as data/tessaryn.db under b.dir(), so the two must change together.
  return "platform:\n  timezone: UTC\n"
         "database:\n  type: sqlite\n  uri: \"sqlite:///./data/tessaryn.db\"\n"
         "auth:\n  secret_key: \"deploy-job-routes-secret-0123456789\"\n  algorithm: HS256\n  api_keys: {}\n"
         "roles:\n"
         "  admin: {can_query: true, can_execute: true, can_manage_users: true}\n"
         "server:\n  host: 127.0.0.1\n";
}

// Status 0 with a null body means that no HTTP answer arrived at all.
struct Reply {
  int status = 0;
  json body;
};

// Any method other than POST, PATCH and DELETE is sent as GET. The body goes out only with POST
// and PATCH, where a null body becomes the JSON text "null".
Reply call(const Backend& b, const std::string& method, const std::string& path, const json& body = nullptr,
           const std::string& token = "") {
  auto c = b.client();
  httplib::Headers headers;
  if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
  httplib::Result r = method == "POST"     ? c->Post(path, headers, body.dump(), "application/json")
                      : method == "PATCH"  ? c->Patch(path, headers, body.dump(), "application/json")
                      : method == "DELETE" ? c->Delete(path, headers)
                                           : c->Get(path, headers);
  Reply out;
  if (!r) return out;
  out.status = r->status;
  // Parsing with exceptions off turns a body that is not JSON into a discarded value, so the
  // caller's comparison fails instead of the test ending in a throw.
  out.body = json::parse(r->body, nullptr, false);
  return out;
}

// Equality of ordered_json objects includes key order, so both constants list their keys in the
// order in which the handlers write them.
const json kUnknown = {{"status", "unknown"}, {"progress", 0}, {"log", json::array()}};
const json kIdle = {{"status", "ok"}, {"active", false}};

// Every route of the deploy feature, with a body its schema takes, so the organisation rule is what answers.
struct RouteCall {
  const char* method;
  const char* path;
  json body;
};
// Both tests below loop over this list, so a deploy route that is not in it goes unchecked for the
// sign-in rule in either mode.
const RouteCall kEveryDeployRoute[] = {
    {"GET", "/api/deploy/remote-version?conn_id=c&remote_app_root=/opt/app", nullptr},
    {"GET", "/api/deploy/local-version?project_folder=/tmp", nullptr},
    {"POST", "/api/deploy/remote-version", {{"conn_id", "c"}, {"remote_app_root", "/opt/app"}, {"version", "1"}}},
    {"GET", "/api/deploy/progress/some-job", nullptr},
    {"GET", "/api/deploy/active", nullptr},
    {"POST", "/api/deploy/cancel/some-job", nullptr},
    {"GET", "/api/deploy/profiles/dash-image", nullptr},
    {"GET", "/api/deploy/profiles", nullptr},
    {"POST", "/api/deploy/profiles", json::object()},
    {"PATCH", "/api/deploy/profiles", json::object()},
    {"GET", "/api/deploy/connections", nullptr},
    {"POST", "/api/deploy/connections", json::object()},
    {"GET", "/api/deploy/connections/c/rollbacks", nullptr},
    {"GET", "/api/deploy/history", nullptr},
    {"DELETE", "/api/deploy/history", nullptr},
};

// Walks the routes twice, first without a caller and then with an account that has lost its
// membership. Both rounds expect 401, so the error text is what tells the two refusals apart.
TEST(DeployJobRoutesOutside, SelfHostNeedsASignedInMemberOfAnOrganisation) {
  BackendOptions o;
  o.config_yaml = config_yaml();
  o.env["TESSARYN_MODE"] = "self-host";
  Backend b(o);
  for (const auto& route : kEveryDeployRoute) {
    Reply anon = call(b, route.method, route.path, route.body);
    EXPECT_EQ(anon.status, 401) << route.method << " " << route.path;
    EXPECT_EQ(anon.body.value("error", ""), "Sign in required.") << route.method << " " << route.path;
  }
  std::string a = testing_support::sign_up_and_sign_in(b, "ann@a.example");
  std::string c = testing_support::sign_up_and_sign_in(b, "cal@b.example");
  EXPECT_EQ(call(b, "GET", "/api/deploy/active", nullptr, a).body, kIdle);
  EXPECT_EQ(call(b, "GET", "/api/deploy/progress/some-job", nullptr, c).body, kUnknown);

  // An account without an organisation.
  testing_support::run_sqlite(
      b.dir() / "data" / "tessaryn.db",
      "DELETE FROM organization_members WHERE user_id = (SELECT id FROM users WHERE email = 'cal@b.example')");
  // The token was issued before the membership row was deleted and is still sent. Sign-in
  // therefore succeeds, and the lack of an organisation is what refuses the call.
  for (const auto& route : kEveryDeployRoute) {
    Reply r = call(b, route.method, route.path, route.body, c);
    EXPECT_EQ(r.status, 401) << route.method << " " << route.path;
    EXPECT_EQ(r.body.value("error", ""), "Could not resolve organization membership")
        << route.method << " " << route.path;
  }
}

TEST(DeployJobRoutesOutside, LocalModeIsOpenAndTheModuleMakesItsFolders) {
  Backend b;
  for (const auto& route : kEveryDeployRoute) {
    Reply r = call(b, route.method, route.path, route.body);
    // Many of these bodies and ids are not valid for their route, so answers such as 400, 404 or
    // 422 are accepted. Only a missing answer or a refusal of access fails.
    EXPECT_NE(r.status, 0) << route.method << " " << route.path;
    EXPECT_NE(r.status, 401) << route.method << " " << route.path;
    EXPECT_NE(r.status, 403) << route.method << " " << route.path;
  }
  EXPECT_EQ(call(b, "GET", "/api/deploy/active").body, kIdle);
  Reply progress = call(b, "GET", "/api/deploy/progress/" + std::string(36, 'f'));
  EXPECT_EQ(progress.status, 200);
  EXPECT_EQ(progress.body, kUnknown);
  for (const char* sub : {"profiles", "history", "local-source", "push-events"}) {
    fs::path dir = b.dir() / "deploy_data" / sub;
    struct stat st {};
    // Stops the test here, since the mode checks below would read an unfilled struct if stat
    // failed.
    ASSERT_EQ(::stat(dir.c_str(), &st), 0) << dir;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask drops the file type bits, leaving the permissions: full access for the owner and
    // none for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
  }
}

}  // namespace
}  // namespace zom::deploy
