// The /api/mcp routes against the built backend: the registry sync and its merge from outside, the
// secrets in the file and in answers, the deploy-env save, the follow-up tasks (agent files, VEK
// registration against a stand-in node), the Cursor set-up and the self-host rules.
#include <gtest/gtest.h>
#include <lockwyn/lockwyn.h>

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <functional>

#include "services/vek/vek_stand_in_testing.h"
#include "support/json_caller.h"
#include "support/testing.h"

namespace zom::mcp_api {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
using testing_support::Backend;
using testing_support::BackendOptions;
using testing_support::file_mode;
using testing_support::JsonAnswer;
using testing_support::JsonCaller;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;
using vek::testing::VekStandIn;

constexpr const char* kSecretsKey = "q0Ywv5x8Ld1vqZqkW3uNpgB7r2cJ0dKx7G5mVQn9yWc=";
constexpr const char* kOtherKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// A backend with its own key, its Library (holding the VEK node's local secret) and a VEK address:
// the stand-in's, or a closed port.
struct McpBackend {
  explicit McpBackend(const std::string& vek_url = "", std::map<std::string, std::optional<std::string>> env = {},
                      bool self_host = false) {
    write_file(library.path() / ".vek-local-secret", "vek-local-secret-1\n");
    BackendOptions o;
    o.env = std::move(env);
    o.env["TESSARYN_SECRETS_KEY"] = kSecretsKey;
    o.env["OLVANOR_LIBRARY_ROOT"] = library.path().string();
    o.env["VEK_BASE_URL"] =
        vek_url.empty() ? "http://127.0.0.1:" + std::to_string(testing_support::free_port()) : vek_url;
    if (self_host) o.env["TESSARYN_MODE"] = "self-host";
    b = std::make_unique<Backend>(o);
    caller = JsonCaller{b.get(), ""};
  }

  fs::path registry() const { return b->dir() / "deploy_data" / "mcp_projects.json"; }
  json stored() const { return json::parse(read_file(registry())); }
  fs::path home() const { return b->dir() / "home"; }
  // A project folder under the backend's temporary folder.
  fs::path folder(const std::string& name) const { return b->project(name); }
  std::string logs() const {
    std::error_code ec;
    std::string file = fs::exists(b->dir() / "logs/zomwell.log", ec) ? read_file(b->dir() / "logs/zomwell.log") : "";
    return b->log() + "\n" + file;
  }
  size_t backfills_done() const { return count_of(b->log(), "agent config backfill complete for"); }
  // Syncs whose follow-ups (the backfill, then the registration pass) are over.
  size_t followups_done() const { return count_of(b->log(), "mcp project sync: follow-ups finished"); }
  JsonAnswer sync(const json& projects, const std::string& token = "") const {
    return JsonCaller{b.get(), token}.post("/api/mcp/projects", json{{"projects", projects}});
  }

  const lockwyn::Keyring keys = lockwyn::Keyring::with_key(kSecretsKey);  // the backend's, for the test's own opening
  TempDir library;
  std::unique_ptr<Backend> b;
  JsonCaller caller;
};

json shop_record(const fs::path& folder) {
  return json{{"id", "p1"},
              {"slug", "shop"},
              {"name", "Shop"},
              {"projectFolder", folder.string()},
              {"apis", json::array({{{"name", "maps"}, {"key", "api-key-plain-1"}}})},
              {"adminLogins", json::array({{{"user", "root"}, {"pass", "admin-pass-plain-1"}}})},
              {"versionNotes", json::array({{{"version", "1.0.0"}}})},
              {"releaseNotesPublic", true},
              {"vekProjectId", "vek-existing"},
              {"iac", {{"appType", "zom"}}},
              {"agentBriefing", "Mind the cache."},
              {"deployConfig",
               {{"envVars", {{"A", "env-a-plain-1"}, {"B", "env-b-plain-1"}}},
                {"routePrefix", "/api"},
                {"cspExtraFrameSrc", json::array({"https://frames.example.org"})},
                {"teamServerToken", "team-token-plain-1"}}}};
}

TEST(McpProjectsRoutes, SyncMergesSealsAndAnswersTheSecretsOpened) {
  McpBackend m;
  const fs::path folder = m.folder("shop");
  JsonAnswer first = m.sync(json::array({shop_record(folder)}));
  ASSERT_EQ(first.status, 200) << first.raw;
  json first_body = first.body;
  first_body.erase("revision");
  first_body.erase("revisions");
  EXPECT_EQ(
      first_body,
      json({{"status", "ok"}, {"message", "Synced 1 projects"}, {"count", 1}, {"agent_config_backfill", "queued"}}));

  // The file: 0600, every secret an envelope, no plain text there or in the log.
  EXPECT_EQ(file_mode(m.registry()), 0600);
  json p1 = m.stored()[0];
  for (const char* ptr : {"/deployConfig/envVars/A", "/deployConfig/envVars/B", "/deployConfig/teamServerToken",
                          "/adminLogins/0/pass", "/apis/0/key"})
    EXPECT_TRUE(lockwyn::is_secret_envelope(p1[json::json_pointer(ptr)])) << ptr;
  ASSERT_TRUE(wait_until([&] { return m.backfills_done() == 1; })) << m.b->log();
  const std::string raw = read_file(m.registry()), logs = m.logs();
  for (const char* plain :
       {"env-a-plain-1", "env-b-plain-1", "team-token-plain-1", "admin-pass-plain-1", "api-key-plain-1"}) {
    EXPECT_EQ(raw.find(plain), std::string::npos) << plain;
    EXPECT_EQ(logs.find(plain), std::string::npos) << plain;
  }
  EXPECT_NE(logs.find("sensitive=yes"), std::string::npos);

  // GET: env vars as stored (sealed), the three single secrets opened.
  JsonAnswer got = m.caller.get("/api/mcp/projects");
  ASSERT_EQ(got.status, 200) << got.raw;
  json g = got.body["projects"][0];
  EXPECT_EQ(g["deployConfig"]["envVars"], p1["deployConfig"]["envVars"]);
  EXPECT_EQ(g["deployConfig"]["teamServerToken"], "team-token-plain-1");
  EXPECT_EQ(g["adminLogins"][0]["pass"], "admin-pass-plain-1");
  EXPECT_EQ(g["apis"][0]["key"], "api-key-plain-1");

  // What the UI sends next (it knows none of the backend's own keys): those are carried forward,
  // the managed keys it leaves out are dropped, env vars are merged.
  json next = {{"id", "p1"},          {"slug", "shop"},
               {"name", "Shop"},      {"projectFolder", folder.string()},
               {"agentBriefing", ""}, {"deployConfig", {{"envVars", {{"A", "env-a-plain-2"}}}}}};
  ASSERT_EQ(m.sync(json::array({next})).status, 200);
  json merged = m.stored()[0];
  EXPECT_EQ(merged["vekProjectId"], "vek-existing");
  EXPECT_EQ(merged["versionNotes"], p1["versionNotes"]);
  EXPECT_EQ(merged["releaseNotesPublic"], true);
  EXPECT_EQ(merged["iac"], p1["iac"]);
  EXPECT_EQ(merged["agentBriefing"], "");
  EXPECT_FALSE(merged.contains("apis"));
  EXPECT_FALSE(merged.contains("adminLogins"));
  EXPECT_FALSE(merged["deployConfig"].contains("routePrefix"));
  EXPECT_EQ(merged["deployConfig"]["cspExtraFrameSrc"], p1["deployConfig"]["cspExtraFrameSrc"]);
  EXPECT_EQ(merged["deployConfig"]["teamServerToken"], p1["deployConfig"]["teamServerToken"]);
  EXPECT_EQ(merged["deployConfig"]["envVars"]["B"], p1["deployConfig"]["envVars"]["B"]);
  EXPECT_EQ(m.keys.decrypt_secret(merged["deployConfig"]["envVars"]["A"]), "env-a-plain-2");

  // The follow-up wrote the project's agent files with this backend's address.
  ASSERT_TRUE(wait_until([&] { return m.backfills_done() == 2; })) << m.b->log();
  json cursor = json::parse(read_file(folder / ".cursor/mcp.json"));
  EXPECT_TRUE(cursor["mcpServers"].contains("tessaryn")) << cursor;
}

TEST(McpProjectsRoutes, TheIdWinsAndAMalformedBodyChangesNothing) {
  McpBackend m;
  ASSERT_EQ(m.sync(json::array({json{{"id", "p1"}, {"slug", "a"}, {"vekProjectId", "vek-from-p1"}},
                                json{{"id", "p2"}, {"slug", "b"}, {"vekProjectId", "vek-from-p2"}}}))
                .status,
            200);
  ASSERT_EQ(m.sync(json::array({json{{"id", "p1"}, {"slug", "b"}}})).status, 200);
  EXPECT_EQ(m.stored(), json::array({json{{"id", "p1"}, {"slug", "b"}, {"vekProjectId", "vek-from-p1"}}}));

  const std::string before = read_file(m.registry());
  for (const char* body : {"{}", R"({"projects":[1]})", R"({"projects":[{"id":"x"},"y"]})", R"({"projects":null})",
                           R"({"projects":{}})", "[]"}) {
    auto r = m.b->client()->Post("/api/mcp/projects", body, "application/json");
    ASSERT_TRUE(r) << body;
    EXPECT_EQ(r->status, 422) << body << " " << r->body;
    EXPECT_EQ(read_file(m.registry()), before) << body;
  }
  // A name longer than 255 characters is refused with its field; 255 (multi-byte letters count once) is kept.
  std::string longest;
  for (int i = 0; i < 255; ++i) longest += "\xc3\xa9";
  auto too_long = m.b->client()->Post(
      "/api/mcp/projects",
      json{{"projects",
            json::array({json{{"id", "p1"}, {"name", longest}}, json{{"id", "p9"}, {"name", std::string(3060, 'x')}}})}}
          .dump(),
      "application/json");
  ASSERT_TRUE(too_long);
  EXPECT_EQ(too_long->status, 422) << too_long->body;
  json refused = json::parse(too_long->body);
  EXPECT_EQ(refused["details"]["field_errors"],
            json({{"projects.1.name", json::array({"Project name must be at most 255 characters (got 3060)."})}}));
  EXPECT_EQ(read_file(m.registry()), before);
  EXPECT_EQ(m.sync(json::array({json{{"id", "p1"}, {"name", longest}}})).status, 200);

  JsonAnswer emptied = m.sync(json::array());
  EXPECT_EQ(emptied.body["count"], 0) << emptied.raw;
  EXPECT_EQ(m.stored(), json::array());
}

// A writer that edits the list it read sends that list's revision: a list that has changed since is
// refused with 409, the current list and its revision, and nothing is written; the writes the backend
// makes for itself (deploy-env save, VEK ids, agent files) do not make the UI's list stale. A caller
// without a revision keeps the merge.
TEST(McpProjectsRoutes, AWriteBasedOnAStaleListIsRefusedWithTheCurrentList) {
  McpBackend m;
  auto post = [&](const json& projects, const json& base) {
    return m.caller.post("/api/mcp/projects", json{{"projects", projects}, {"baseRevision", base}});
  };
  JsonAnswer empty = m.caller.get("/api/mcp/projects");
  ASSERT_EQ(empty.status, 200) << empty.raw;
  const std::string r0 = empty.body.value("revision", "");
  ASSERT_FALSE(r0.empty()) << empty.raw;

  const json a = {{"id", "pa"}, {"slug", "alpha"}, {"name", "Alpha"}, {"deployConfig", {{"envVars", {{"K", "v"}}}}}};
  const json b = {{"id", "pb"}, {"slug", "beta"}, {"name", "Beta"}};
  JsonAnswer first = post(json::array({a}), r0);
  ASSERT_EQ(first.status, 200) << first.raw;
  const std::string r1 = first.body.value("revision", "");
  EXPECT_NE(r1, r0);
  EXPECT_EQ(m.caller.get("/api/mcp/projects").body["revision"], r1) << "the answer names the revision a GET reads";

  // Writes of the backend's own leave the revision alone.
  ASSERT_EQ(m.caller.post("/api/mcp/projects/pa/deploy-env", {{"env_vars", {{"K", "w"}}}}).status, 200);
  EXPECT_EQ(m.caller.get("/api/mcp/projects").body["revision"], r1);

  // A second page still on r0 creates a project: refused with what the registry holds now.
  const std::string before = read_file(m.registry());
  for (const json& stale : {json(r0), json("not-a-revision"), json("")}) {
    JsonAnswer refused = post(json::array({b}), stale);
    EXPECT_EQ(refused.status, 409) << stale << " " << refused.raw;
    EXPECT_EQ(refused.body["revision"], r1) << refused.raw;
    ASSERT_EQ(refused.body["projects"].size(), 1u) << refused.raw;
    EXPECT_EQ(refused.body["projects"][0]["id"], "pa");
    EXPECT_FALSE(refused.error().empty()) << refused.raw;
    EXPECT_EQ(read_file(m.registry()), before) << stale;
  }
  // Based on the current list, it is written; a delete based on the list before that is refused. Each
  // record's own revision tells which project changed: pa's stays as it was.
  const json a_revision = m.caller.get("/api/mcp/projects").body["revisions"]["pa"];
  ASSERT_TRUE(a_revision.is_string());
  JsonAnswer both = post(json::array({a, b}), r1);
  ASSERT_EQ(both.status, 200) << both.raw;
  EXPECT_EQ(both.body["revisions"]["pa"], a_revision) << both.raw;
  EXPECT_TRUE(both.body["revisions"]["pb"].is_string()) << both.raw;
  JsonAnswer stale_delete = post(json::array({b}), r1);
  EXPECT_EQ(stale_delete.status, 409) << stale_delete.raw;
  EXPECT_EQ(stale_delete.body["projects"].size(), 2u);
  EXPECT_EQ(stale_delete.body["revisions"], both.body["revisions"]) << stale_delete.raw;
  EXPECT_EQ(m.stored().size(), 2u);

  // Without a revision (or with null) the list is merged over the stored one, as before.
  ASSERT_EQ(post(json::array({b}), nullptr).status, 200);
  ASSERT_EQ(m.sync(json::array({a, b})).status, 200);
  EXPECT_EQ(m.stored().size(), 2u);
  EXPECT_EQ(m.caller.post("/api/mcp/projects", json{{"projects", json::array()}, {"baseRevision", 7}}).status, 422);
}

TEST(McpProjectsRoutes, ASecretSealedUnderAnotherKeyIsAnsweredEmptyAndKeptThroughTheRoundTrip) {
  McpBackend m;
  const json foreign = lockwyn::Keyring::with_key(kOtherKey).encrypt_secret("sealed-elsewhere");
  write_file(
      m.registry(),
      json::array({json{{"id", "p1"}, {"adminLogins", json::array({{{"user", "root"}, {"pass", foreign}}})}}}).dump(2));
  const std::string before = read_file(m.registry());

  JsonAnswer got = m.caller.get("/api/mcp/projects");
  ASSERT_EQ(got.status, 200) << got.raw;
  EXPECT_EQ(got.body["projects"][0]["adminLogins"][0]["pass"], "");
  EXPECT_EQ(read_file(m.registry()), before);

  ASSERT_EQ(m.sync(got.body["projects"]).status, 200);
  EXPECT_EQ(m.stored()[0]["adminLogins"][0]["pass"], foreign);
  EXPECT_NE(read_file(m.registry()).find(foreign["ciphertext"].get<std::string>()), std::string::npos);
}

TEST(McpProjectsRoutes, DeployEnvKeepsThePreservedValuesAndDropsTheRest) {
  McpBackend m;
  ASSERT_EQ(m.sync(json::array({json{{"id", "p1"},
                                     {"slug", "myapp"},
                                     {"deployConfig", {{"envVars", {{"A", "a"}, {"B", "b"}, {"C", "c"}}}}}}}))
                .status,
            200);
  const json before = m.stored()[0]["deployConfig"]["envVars"];

  JsonAnswer saved = m.caller.post("/api/mcp/projects/MYAPP/deploy-env",
                                   {{"env_vars", {{" A ", "1"}, {"  ", "dropped"}}}, {"preserve_keys", {"B", "Z"}}});
  ASSERT_EQ(saved.status, 200) << saved.raw;
  EXPECT_EQ(saved.body, json({{"status", "ok"}, {"project_id", "MYAPP"}, {"keys", {"A", "B"}}}));
  json env = m.stored()[0]["deployConfig"]["envVars"];
  EXPECT_EQ(env.size(), 2u);
  EXPECT_EQ(env["B"], before["B"]);
  EXPECT_NE(read_file(m.registry()).find(before["B"]["ciphertext"].get<std::string>()), std::string::npos);
  EXPECT_EQ(m.keys.decrypt_secret(env["A"]), "1");

  JsonAnswer missing = m.caller.post("/api/mcp/projects/nope/deploy-env", {{"env_vars", json::object()}});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.error(), "Project not found: nope");
  const std::string raw = read_file(m.registry());
  for (const json& body : {json{{"env_vars", {{"A", 1}}}}, json{{"env_vars", nullptr}}, json{{"preserve_keys", {3}}}}) {
    EXPECT_EQ(m.caller.post("/api/mcp/projects/p1/deploy-env", body).status, 422) << body;
  }
  EXPECT_EQ(read_file(m.registry()), raw);
}

TEST(McpProjectsRoutes, ProjectsAreRegisteredWithTheVekNodeOnceAndWhenItComesUp) {
  VekStandIn node;
  McpBackend m(node.url());
  json p1 = {{"id", "p1"}, {"name", "Shop"}, {"repoUrl", "https://deployer:gh-tok-1@git.example.org/team/shop.git"}};
  ASSERT_EQ(m.sync(json::array({p1})).status, 200);
  ASSERT_TRUE(wait_until([&] { return m.stored()[0].contains("vekProjectId"); })) << m.b->log();
  EXPECT_EQ(m.stored()[0]["vekProjectId"], "vek-p1");
  // The node also gets the built-in agent roles at start-up; only the registrations count here.
  auto registrations = [&] {
    std::vector<VekStandIn::Recorded> out;
    for (const auto& r : node.requests())
      if (r.path == "/v1/projects/ensure") out.push_back(r);
    return out;
  };
  auto reqs = registrations();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/v1/projects/ensure");
  EXPECT_EQ(reqs[0].header("x-vek-local-secret"), "vek-local-secret-1");
  EXPECT_EQ(
      json::parse(reqs[0].body),
      json({{"name", "Shop"}, {"tessarynProjectId", "p1"}, {"gitRemote", "https://git.example.org/team/shop.git"}}));
  // The line follows the save: wait for it, as for the file.
  EXPECT_TRUE(wait_until([&] {
    return m.b->log().find("mcp project sync: registered 1 project(s) with VEK") != std::string::npos;
  })) << m.b->log();

  // The UI does not know vekProjectId: the sync keeps it, and only the new project is asked for.
  ASSERT_EQ(m.sync(json::array({p1, json{{"id", "p2"}, {"name", " "}}})).status, 200);
  ASSERT_TRUE(wait_until([&] { return m.stored()[1].contains("vekProjectId"); })) << m.b->log();
  EXPECT_EQ(m.stored()[0]["vekProjectId"], "vek-p1");
  reqs = registrations();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(json::parse(reqs[1].body), json({{"name", "p2"}, {"tessarynProjectId", "p2"}}));
  EXPECT_EQ(m.logs().find("gh-tok-1"), std::string::npos);
}

TEST(McpProjectsRoutes, ANodeThatIsDownOrHangsNeverHoldsTheSync) {
  const int port = testing_support::free_port();
  McpBackend m("http://127.0.0.1:" + std::to_string(port));
  ASSERT_EQ(m.sync(json::array({json{{"id", "p1"}, {"name", "Shop"}}})).status, 200);
  ASSERT_TRUE(wait_until([&] { return m.followups_done() == 1; })) << m.b->log();
  EXPECT_FALSE(m.stored()[0].contains("vekProjectId"));

  VekStandIn node(port);
  ASSERT_EQ(node.port(), port);
  node.set_mode(VekStandIn::Mode::Hang);
  for (int i = 0; i < 2; ++i) {
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(m.sync(json::array({json{{"id", "p1"}, {"name", "Shop"}}})).status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  }
  ASSERT_TRUE(node.wait_for_requests(1, 5s));
  node.release();
  ASSERT_TRUE(wait_until([&] { return m.backfills_done() == 3; }));

  // Up and answering: the next sync sets the id (a sync whose registration pass finds the one of an
  // earlier sync still waiting out its time limit skips its own, so the UI's next save catches up).
  node.set_mode(VekStandIn::Mode::Ok);
  bool registered = false;
  for (int attempt = 0; attempt < 3 && !registered; ++attempt) {
    ASSERT_EQ(m.sync(json::array({json{{"id", "p1"}, {"name", "Shop"}}})).status, 200);
    registered = wait_until([&] { return m.stored()[0].contains("vekProjectId"); }, 3s);
  }
  ASSERT_TRUE(registered) << m.b->log();
  EXPECT_EQ(m.stored()[0]["vekProjectId"], "vek-p1");
}

TEST(McpProjectsRoutes, ASyncDuringABackfillSavesItsListButWritesNoAgentFiles) {
  // The first backfill probes the interpreter, which takes two seconds here and says when it starts.
  TempDir bin;
  const fs::path slow = bin / "slow-python", started = bin / "probe-started";
  write_file(slow, "#!/bin/sh\ntouch '" + started.string() + "'\nsleep 2\nexit 0\n");
  ::chmod(slow.c_str(), 0755);
  McpBackend m("", {{"TESSARYN_MCP_PROXY_PYTHON", slow.string()}});
  const fs::path one = m.folder("one"), two = m.folder("two");
  json p1 = {{"id", "p1"}, {"name", "One"}, {"projectFolder", one.string()}};
  json p2 = {{"id", "p2"}, {"name", "Two"}, {"projectFolder", two.string()}};

  ASSERT_EQ(m.sync(json::array({p1})).status, 200);
  ASSERT_TRUE(wait_until([&] { return fs::exists(started); }));
  JsonAnswer second = m.sync(json::array({p1, p2}));
  EXPECT_EQ(second.body["agent_config_backfill"], "queued") << second.raw;
  EXPECT_EQ(m.stored().size(), 2u);
  ASSERT_TRUE(wait_until([&] { return m.followups_done() == 2; })) << m.b->log();
  EXPECT_EQ(
      count_of(m.b->log(), "mcp project sync: agent config backfill already running; skipped overlapping request"), 1u)
      << m.b->log();
  EXPECT_TRUE(fs::exists(one / ".cursor/mcp.json"));
  EXPECT_TRUE(testing_support::list_folder(two).empty());
}

// The entry this backend writes for Cursor: the installed proxy run by the system's Python.
json proxy_entry(const McpBackend& m) {
  return json{{"command", "/usr/bin/python3"},
              {"args", json::array({(m.b->dir() / "app_support" / "mcp_proxy.py").string()})}};
}

TEST(McpCursorRoutes, SetupConfigKeepsTheUsersFileAndCheckConfigComparesTheEntry) {
  McpBackend m;
  const fs::path file = m.home() / ".cursor/mcp.json";
  write_file(file, R"({"x": 1, "mcpServers": {"other": {"url": "https://other.example.org/mcp", "token": "t"}}})");
  ::chmod(file.c_str(), 0600);
  EXPECT_EQ(m.caller.get("/api/mcp/check-config").body, json({{"status", "ok"}, {"isConfigured", false}}));

  JsonAnswer set = m.caller.post("/api/mcp/setup-config", json::object());
  ASSERT_EQ(set.status, 200) << set.raw;
  EXPECT_EQ(set.body, json({{"status", "ok"},
                            {"message", "Cursor MCP configured. Restart Cursor to use it."},
                            {"path", file.string()}}));
  json written = json::parse(read_file(file));
  EXPECT_EQ(written["x"], 1);
  EXPECT_EQ(written["mcpServers"]["other"]["token"], "t");
  EXPECT_EQ(written["mcpServers"]["tessaryn"], proxy_entry(m));
  EXPECT_EQ(file_mode(file), 0600);
  EXPECT_EQ(m.caller.get("/api/mcp/check-config").body["isConfigured"], true);

  // Member order does not matter; a URL entry is another entry.
  written["mcpServers"]["tessaryn"] = json{{"args", proxy_entry(m)["args"]}, {"command", "/usr/bin/python3"}};
  write_file(file, written.dump());
  EXPECT_EQ(m.caller.get("/api/mcp/check-config").body["isConfigured"], true);
  written["mcpServers"]["tessaryn"] = json{{"url", "http://127.0.0.1:" + std::to_string(m.b->port()) + "/mcp"}};
  write_file(file, written.dump());
  EXPECT_EQ(m.caller.get("/api/mcp/check-config").body["isConfigured"], false);

  // A file it cannot take apart is left as it is.
  struct Bad {
    const char* text;
    const char* error;
  };
  for (const Bad& bad : {Bad{R"({"mcpServers": []})", "Could not read existing config: mcpServers is not an object"},
                         Bad{"{\"mcpServers\": {", "Could not read existing config: the file is not valid JSON"},
                         Bad{"[1]", "Could not read existing config: the file does not hold a JSON object"}}) {
    write_file(file, bad.text);
    JsonAnswer r = m.caller.post("/api/mcp/setup-config", json::object());
    EXPECT_EQ(r.status, 500) << bad.text;
    EXPECT_EQ(r.body, json({{"status", "error"}, {"error", bad.error}})) << r.raw;
    EXPECT_EQ(read_file(file), bad.text);
    EXPECT_EQ(m.caller.get("/api/mcp/check-config").body["isConfigured"], false);
  }

  // No file and no folder yet.
  fs::remove_all(m.home() / ".cursor");
  ASSERT_EQ(m.caller.post("/api/mcp/setup-config", json::object()).status, 200);
  EXPECT_EQ(json::parse(read_file(file)), json({{"mcpServers", {{"tessaryn", proxy_entry(m)}}}}));
}

TEST(McpCursorRoutes, TheSetupScriptRunByNodeDoesWhatSetupConfigDoes) {
  if (!testing_support::find_program("node")) GTEST_SKIP() << "node is not installed";
  McpBackend m;
  JsonAnswer script = m.caller.get("/api/mcp/setup-script");
  ASSERT_EQ(script.status, 200);
  EXPECT_EQ(script.header("Content-Type").rfind("application/javascript", 0), 0u) << script.header("Content-Type");

  TempDir home;
  const fs::path file = home / ".cursor/mcp.json";
  const std::string run = "curl -s http://127.0.0.1:" + std::to_string(m.b->port()) +
                          "/api/mcp/setup-script | HOME=" + home.path().string() + " node 2>&1";
  write_file(file, R"({"x": 1, "mcpServers": {"other": {"command": "npx", "args": ["it's"]}}})");
  ::chmod(file.c_str(), 0600);
  auto ok = testing_support::run_shell(run);
  EXPECT_EQ(ok.status, 0) << ok.out;
  EXPECT_EQ(ok.out, "Tessaryn MCP configured at " + file.string() + "\nRestart Cursor to use it.\n");
  json written = json::parse(read_file(file));
  EXPECT_EQ(written["x"], 1);
  EXPECT_EQ(written["mcpServers"]["other"]["args"][0], "it's");
  EXPECT_EQ(written["mcpServers"]["tessaryn"], proxy_entry(m));
  EXPECT_EQ(file_mode(file), 0600);
  EXPECT_FALSE(fs::exists(m.home() / ".cursor/mcp.json"));

  for (const char* bad : {"{\"mcpServers\": {", R"({"mcpServers": []})"}) {
    write_file(file, bad);
    auto refused = testing_support::run_shell(run);
    EXPECT_EQ(refused.status, 1) << bad << ": " << refused.out;
    EXPECT_NE(refused.out.find("left unchanged"), std::string::npos) << refused.out;
    EXPECT_EQ(read_file(file), bad);
  }
  fs::remove_all(home / ".cursor");
  EXPECT_EQ(testing_support::run_shell(run).status, 0);
  EXPECT_EQ(json::parse(read_file(file)), json({{"mcpServers", {{"tessaryn", proxy_entry(m)}}}}));
}

TEST(McpCursorRoutes, ClientConfigGivesTheClaudeCodeCommandOrTheUrlEntry) {
  {
    TempDir support;  // an app-support folder whose path needs quoting
    McpBackend m("", {{"TESSARYN_APP_SUPPORT_DIR", (support / "app support").string()}});
    JsonAnswer r = m.caller.get("/api/mcp/client-config");
    ASSERT_EQ(r.status, 200) << r.raw;
    const std::string script = (support / "app support" / "mcp_proxy.py").string();
    const json entry = {{"command", "/usr/bin/python3"}, {"args", {script}}};
    EXPECT_EQ(
        r.body,
        json({{"status", "ok"},
              {"entry", entry},
              {"config", {{"mcpServers", {{"tessaryn", entry}}}}},
              {"claudeCodeCommand", "claude mcp add tessaryn --scope user -- /usr/bin/python3 '" + script + "'"}}));
  }
  {
    // The proxy cannot be installed (the app-support folder would lie under a regular file).
    TempDir support;
    write_file(support / "file", "x");
    McpBackend m("", {{"TESSARYN_APP_SUPPORT_DIR", (support / "file" / "app").string()}});
    JsonAnswer r = m.caller.get("/api/mcp/client-config");
    const json entry = {{"url", "http://127.0.0.1:" + std::to_string(m.b->port()) + "/mcp"}};
    EXPECT_EQ(r.body["entry"], entry) << r.raw;
    EXPECT_EQ(r.body["config"], json({{"mcpServers", {{"tessaryn", entry}}}}));
    EXPECT_TRUE(r.body["claudeCodeCommand"].is_null());
  }
}

// ---- Self-host: the registry is the instance's -------------------------------------------------------

TEST(McpSelfHost, ReadingNeedsASignedInCallerChangingNeedsAnAdministrator) {
  McpBackend m("", {}, true);
  const std::string admin = testing_support::sign_up_and_sign_in(*m.b, "ann@a.example");
  testing_support::sign_up_and_sign_in(*m.b, "bob@b.example");
  // A member of the administrator's organisation: it reads the organisation's registry, secrets closed.
  const std::string user = testing_support::join_organisation_of(*m.b, "bob@b.example", "ann@a.example").token;
  const json projects = json::array({json{{"id", "p1"},
                                          {"deployConfig", {{"teamServerToken", "team-1"}, {"envVars", {{"A", "a"}}}}},
                                          {"adminLogins", json::array({{{"user", "root"}, {"pass", "pass-1"}}})}}});

  struct Route {
    std::string method, path;
    json body;
    bool admin_only;
  };
  const std::vector<Route> routes = {
      {"GET", "/api/mcp/projects", nullptr, false},
      {"POST", "/api/mcp/projects", json{{"projects", projects}}, true},
      {"POST", "/api/mcp/projects/p1/deploy-env", json{{"env_vars", {{"A", "b"}}}}, true},
      {"GET", "/api/mcp/client-config", nullptr, false},
      {"GET", "/api/mcp/setup-script", nullptr, false},
      {"POST", "/api/mcp/setup-config", json::object(), true},
      {"GET", "/api/mcp/check-config", nullptr, false},
  };
  for (const auto& r : routes) {
    auto as = [&](const std::string& token) {
      return JsonCaller{m.b.get(), token}.call(r.method, r.path,
                                               r.body.is_null() ? std::nullopt : std::optional<json>(r.body));
    };
    EXPECT_EQ(as("").status, 401) << r.method << " " << r.path;
    EXPECT_EQ(as(user).status, r.admin_only ? 403 : 200) << r.method << " " << r.path;
    EXPECT_EQ(as(admin).status, 200) << r.method << " " << r.path;
  }
  EXPECT_TRUE(fs::exists(m.home() / ".cursor/mcp.json"));

  json for_user = JsonCaller{m.b.get(), user}.get("/api/mcp/projects").body["projects"][0];
  json for_admin = JsonCaller{m.b.get(), admin}.get("/api/mcp/projects").body["projects"][0];
  EXPECT_EQ(for_user["deployConfig"]["teamServerToken"], "");
  EXPECT_EQ(for_user["adminLogins"][0]["pass"], "");
  EXPECT_EQ(for_admin["deployConfig"]["teamServerToken"], "team-1");
  EXPECT_EQ(for_admin["adminLogins"][0]["pass"], "pass-1");
  EXPECT_TRUE(lockwyn::is_secret_envelope(for_user["deployConfig"]["envVars"]["A"]));
}

// Each organisation has its own part of the registry: another organisation's administrator neither sees,
// replaces nor changes it, and its project id answers as an unknown one.
TEST(McpSelfHost, EachOrganisationSyncsAndSeesItsOwnProjectsOnly) {
  McpBackend m("", {}, true);
  JsonCaller ann{m.b.get(), testing_support::sign_up_and_sign_in(*m.b, "ann@a.example")};
  JsonCaller bob = testing_support::new_administrator(*m.b, "bob@b.example");
  const fs::path alpha = m.folder("alpha");
  json a_record = {{"id", "pa"},
                   {"slug", "shop"},
                   {"name", "Alpha shop"},
                   {"projectFolder", alpha.string()},
                   {"deployConfig", {{"teamServerToken", "team-a"}, {"envVars", {{"A_SECRET", "a-1"}}}}}};
  ASSERT_EQ(m.sync(json::array({a_record}), ann.token).status, 200);
  const json a_stored = m.stored();
  ASSERT_EQ(a_stored.size(), 1u);
  const std::string org_a = a_stored[0].value("org_id", "");
  EXPECT_FALSE(org_a.empty());

  // B sees nothing of A's and its own list (with the same slug) leaves A's record as it was.
  EXPECT_EQ(bob.get("/api/mcp/projects").body["projects"], json::array());
  json b_record = {{"id", "pb"}, {"slug", "shop"}, {"name", "Beta shop"}};
  JsonAnswer synced = m.sync(json::array({b_record}), bob.token);
  ASSERT_EQ(synced.status, 200) << synced.raw;
  EXPECT_EQ(synced.body["count"], 1);
  json after = m.stored();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0], a_stored[0]);
  EXPECT_NE(after[1].value("org_id", ""), org_a);
  json b_sees = bob.get("/api/mcp/projects").body["projects"];
  ASSERT_EQ(b_sees.size(), 1u);
  EXPECT_EQ(b_sees[0]["id"], "pb");
  json a_sees = ann.get("/api/mcp/projects").body["projects"];
  ASSERT_EQ(a_sees.size(), 1u);
  EXPECT_EQ(a_sees[0]["id"], "pa");
  EXPECT_EQ(a_sees[0]["deployConfig"]["teamServerToken"], "team-a");
  // An empty list from B empties B's part only.
  ASSERT_EQ(m.sync(json::array(), bob.token).status, 200);
  EXPECT_EQ(m.stored(), json::array({a_stored[0]}));
  ASSERT_EQ(m.sync(json::array({b_record}), bob.token).status, 200);

  // A record of B that would take A's id or reach into A's folder is refused, naming the field; nothing is
  // written.
  const std::string before = read_file(m.registry());
  JsonAnswer taken = m.sync(json::array({b_record, json{{"id", "pa"}, {"name", "Mine now"}}}), bob.token);
  EXPECT_EQ(taken.status, 409) << taken.raw;
  EXPECT_NE(taken.raw.find("projects.1.id"), std::string::npos) << taken.raw;
  fs::create_directories(alpha / "sub");
  for (const fs::path& folder : {alpha / "sub", alpha.parent_path()}) {
    JsonAnswer inside = m.sync(json::array({json{{"id", "pb"}, {"projectFolder", folder.string()}}}), bob.token);
    EXPECT_EQ(inside.status, 409) << inside.raw;
    EXPECT_NE(inside.raw.find("projects.0.projectFolder"), std::string::npos) << inside.raw;
  }
  EXPECT_EQ(read_file(m.registry()), before);

  // B's deploy-env save of A's project answers as for an unknown project and changes nothing.
  JsonAnswer foreign = bob.post("/api/mcp/projects/pa/deploy-env", json{{"env_vars", {{"A_SECRET", "b"}}}});
  JsonAnswer unknown = bob.post("/api/mcp/projects/zz/deploy-env", json{{"env_vars", {{"A_SECRET", "b"}}}});
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(foreign.error(), "Project not found: pa");
  EXPECT_EQ(unknown.error(), "Project not found: zz");
  JsonAnswer by_slug = bob.post("/api/mcp/projects/shop/deploy-env", json{{"env_vars", {{"B_ONLY", "b"}}}});
  ASSERT_EQ(by_slug.status, 200) << by_slug.raw;
  EXPECT_EQ(by_slug.body["project_id"], "shop");
  json end_state = m.stored();
  EXPECT_EQ(end_state[0], a_stored[0]);
  EXPECT_TRUE(end_state[1]["deployConfig"]["envVars"].contains("B_ONLY"));
}

}  // namespace
}  // namespace zom::mcp_api
