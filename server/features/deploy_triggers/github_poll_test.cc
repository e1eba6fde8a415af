// GitHub polling against a fake GitHub REST API on loopback (cpp-httplib: settable sha and status,
// recorded requests), with the real mapping file, saved connection, target lock and job flow: the
// started deploys fail on their own (no server answers), which the poll never waits for.
#include "features/deploy_triggers/github_poll.h"
#include "services/deploy/deploy_routes_testing.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <lockwyn/lockwyn.h>

#include <thread>

#include "base/environment_testing.h"
#include "features/deploy_triggers/push_triggers.h"
#include "http/app.h"
#include "http/request_testing.h"
#include "services/deploy/target_lock.h"
#include "services/feature_module.h"
#include "services/jobs/deploy_progress.h"
#include "services/remote/connections.h"
#include "support/testing.h"

namespace zom::deploy {
FeatureModule module();

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The tests search the mapping file and the job records for this exact text, so it must be
// distinctive enough not to occur there by chance.
constexpr const char* kToken = "ghp_FakeToken0123456789abcdef";
const std::string kSha1 = "1111111aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
// The first seven characters, abcdef1, are what the deploy's log line shows for this commit.
const std::string kSha2 = "abcdef1bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

// /repos/{o}/{r}/commits/{ref}: answers {"sha": sha} or the set status; records target and headers.
class FakeGithub {
 public:
  struct Seen {
    std::string target;
    httplib::Headers headers;
  };
  // Waits up to 200 times 10 ms, about 2 seconds, for the server to listen, so that a test's first
  // request does not meet a closed port.
  FakeGithub() : port_(testing_support::free_port()) {
    server_.Get(R"(/repos/([^/]+)/([^/]+)/commits/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      // Handlers run on the server's threads while the test changes the answer, so the lock covers
      // sha_, status_ and seen_.
      std::lock_guard lock(mu_);
      // The raw target is kept because it still shows the percent encoding, which lets the tests
      // tell feature%2Fx from feature/x.
      seen_.push_back({req.target, req.headers});
      if (status_ != 200) {
        res.status = status_;
        res.set_content("{\"message\":\"nope\"}", "application/json");
        return;
      }
      // Without a sha the answer is still a valid JSON object, which leads the lookup to its "No
      // SHA" error rather than to a parse failure.
      res.set_content(sha_ ? json{{"sha", *sha_}}.dump() : "{\"commit\":{}}", "application/json");
    });
    thread_ = std::thread([this] { server_.listen("127.0.0.1", port_); });
    for (int i = 0; i < 200 && !server_.is_running(); ++i) std::this_thread::sleep_for(10ms);
  }
  ~FakeGithub() {
    // The server must stop first: its thread sits in listen() until then, and join() would wait
    // for it.
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Both values change under one lock, so a request sees a matching pair. Leaving out the status
  // puts it back to 200 after an error case.
  void answer(std::optional<std::string> sha, int status = 200) {
    std::lock_guard lock(mu_);
    sha_ = std::move(sha);
    status_ = status;
  }
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  int port_;
  httplib::Server server_;
  std::thread thread_;
  std::mutex mu_;
  std::optional<std::string> sha_ = kSha1;
  int status_ = 200;
  std::vector<Seen> seen_;
};

class GithubPollTest : public ::testing::Test {
 protected:
  GithubPollTest() {
    // Connection c1 points at port 1 on loopback, so a deploy can start and get a job but reaches
    // no server.
    s_.connections.save_raw({{"c1", {{"name", "box"}, {"host", "127.0.0.1"}, {"port", 1}, {"username", "nobody"}}}});
  }
  // Runs before the members are destroyed, so jobs still under way are shut down while the
  // temporary folder, the fake server and the clock exist.
  ~GithubPollTest() override { s_.jobs.shutdown(20s); }

  // A mapping that is due on the first pass and has no last commit. Its interval of 60 is the
  // lowest that poll_interval_of gives, so advancing the clock by 61 s makes it due again.
  json mapping(const std::string& id, const std::string& repo, const std::string& branch,
               const std::string& root = "/opt/polled") {
    return {{"id", id},
            {"repo", repo},
            {"branch", branch},
            {"github_token", kToken},
            {"connection_id", "c1"},
            {"project_folder", (tmp_ / "missing-project").string()},
            {"domain", "app.example.test"},
            {"remote_app_root", root},
            {"web_root", "/var/www/polled"},
            {"poll_interval_seconds", 60},
            {"enabled", true},
            {"last_sha", nullptr}};
  }
  json by_id(const std::string& id) {
    // Reads the file anew each time, so the assertions see what a pass wrote back and not a copy
    // in memory. An unknown id gives null.
    for (const auto& m : poll_mappings(s_).read())
      if (m["id"] == id) return m;
    return nullptr;
  }
  std::size_t jobs_started() { return s_.jobs.table(jobs::kDeployProgress).size(); }

  // The order of the members matters: s_ is built from the folder, the fake server and the clock,
  // and loop_ holds a reference to s_. Each must be declared before its user, and is then
  // destroyed after it.
  testing_support::TempDir tmp_;
  FakeGithub github_;
  TestClock clock_;
  // The settings start-up reads: no TESSARYN_MODE unless `mode`, the VEK node nowhere, GitHub's API
  // at the stand-in.
  Environment settings(const std::string& mode = "") const {
    Environment env = env_testing::settings_under(tmp_.path());
    env.mode = mode;
    env.vek_base_url = "http://127.0.0.1:1";
    // The added slash must be stripped by github_api_url; otherwise the recorded targets would
    // begin with "//repos".
    env.github_api_url = github_.url() + "/";
    return env;
  }
  Host host() {
    return Host{.clock = &clock_, .paths = Paths::under(tmp_.path())}.with_key(
        "q0Ywv5x8Ld1vqZqkW3uNpgB7r2cJ0dKx7G5mVQn9yWc=");
  }
  Services s_{json::object(), host(), settings()};
  // This loop is never started. The tests call run_pass themselves and move clock_, so no test
  // waits for real time.
  GithubPollLoop loop_{s_, {.tick = 1h}};
};

// Checks one good lookup with its target and headers, then each error text, then the addresses
// that must not receive the token.
TEST_F(GithubPollTest, HeadLookupSendsTheTokenOnlyWhereItMayGo) {
  const std::string api = github_api_url(s_.env.github_api_url);
  HeadSha head = fetch_github_head_sha(api, "o", "r", "feature/x", kToken);
  ASSERT_EQ(head.sha, kSha1) << head.error.value_or("");
  auto seen = github_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/repos/o/r/commits/feature%2Fx");
  auto header = [&](const char* name) { return seen[0].headers.find(name)->second; };
  EXPECT_EQ(header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(header("Accept"), "application/vnd.github+json");
  EXPECT_EQ(header("X-GitHub-Api-Version"), "2022-11-28");

  // One row for each way GitHub's answer can fail. The 404 and 500 rows keep a sha to show that
  // the status alone decides.
  struct Case {
    std::optional<std::string> sha;
    int status;
    std::string error;
  } cases[] = {
      {kSha1, 404, "Repository or branch not found (check name, branch, and token repo scope)"},
      {kSha1, 500, "GitHub API HTTP 500"},
      {std::nullopt, 200, "No SHA in GitHub response"},
  };
  for (const auto& c : cases) {
    github_.answer(c.sha, c.status);
    EXPECT_EQ(fetch_github_head_sha(api, "o", "r", "main", kToken).error, c.error);
  }
  // The name ".." would climb in the URL's path, so it is refused before a request is built.
  EXPECT_EQ(fetch_github_head_sha(api, "..", "r", "main", kToken).error, "Invalid repo");

  // An http address of a host that is not loopback sends nothing at all.
  std::size_t before = github_.seen().size();
  // The second address is on loopback but is not http, so a loopback host alone is not enough.
  for (const char* url : {"http://api.example.test", "ftp://127.0.0.1"}) {
    EXPECT_EQ(fetch_github_head_sha(github_api_url(url), "o", "r", "main", kToken).error,
              "GitHub API address must use https")
        << url;
  }
  // An unchanged count proves that nothing was sent, which the error text alone would not.
  EXPECT_EQ(github_.seen().size(), before);
}

TEST_F(GithubPollTest, NewCommitsDeployOnceAndFailuresStayOnTheirMapping) {
  poll_mappings(s_).update([&](json& list) {
    // The full address, with capitals and ".git", is normalized to o/r, which the job's text
    // further down confirms.
    list.push_back(mapping("gp_a", "https://github.com/O/R.git", "feature/x"));
    list.push_back(mapping("gp_bad", "o/r", "main", "/"));  // fails the deploy request's validation
    list.push_back(mapping("gp_gone", "o/gone", "main", "/opt/gone"));
  });

  // First pass: every mapping is due; nothing deploys (no last commit yet).
  EXPECT_EQ(loop_.run_pass(), 3);
  EXPECT_EQ(by_id("gp_a")["last_sha"], kSha1);
  EXPECT_TRUE(by_id("gp_a")["last_error"].is_null());
  EXPECT_EQ(jobs_started(), 0u);

  // Within the interval nothing is polled; a new commit after it deploys once.
  github_.answer(kSha2);
  // The new commit is already there, but no time has passed on clock_, so no mapping is due.
  EXPECT_EQ(loop_.run_pass(), 0);
  clock_.advance(61s);
  EXPECT_EQ(loop_.run_pass(), 3);
  json a = by_id("gp_a");
  EXPECT_EQ(a["last_sha"], kSha2);
  ASSERT_TRUE(a["last_deploy_job_id"].is_string()) << a.dump(2);
  // The job id stored in the mapping must lead to a real record, and that record must name the
  // repo, the branch and the short commit.
  auto record = s_.jobs.table(jobs::kDeployProgress).get(a["last_deploy_job_id"].get<std::string>());
  ASSERT_TRUE(record);
  EXPECT_NE(record->dump().find("GitHub poll: o/r @ feature/x (commit abcdef1)"), std::string::npos) << record->dump();
  // The invalid mapping got its message and did not stop the others.
  json bad = by_id("gp_bad");
  EXPECT_NE(bad["last_error"].get<std::string>().find("remote_app_root"), std::string::npos) << bad.dump();
  // The refused start leaves the old commit in place, so this mapping tries again on each due
  // pass.
  EXPECT_EQ(bad["last_sha"], kSha1);
  std::size_t started = jobs_started();
  EXPECT_EQ(started, 2u) << "gp_a and gp_gone";

  clock_.advance(61s);
  // All three are polled again. gp_a and gp_gone see the commit they already recorded, and gp_bad
  // fails validation again, so no job is added.
  EXPECT_EQ(loop_.run_pass(), 3);
  EXPECT_EQ(jobs_started(), started) << "the same commit never deploys again";

  // A busy target keeps last_sha, so the commit is tried again.
  github_.answer("cccccccccccccccccccccccccccccccccccccccc");
  jobs::Table& table = s_.jobs.table(jobs::kDeployProgress);
  // The key joins the host of connection c1 with gp_a's remote root, so holding it makes gp_a's
  // target busy. gp_gone deploys to /opt/gone, which has another key.
  std::string key = deploy_target_key("127.0.0.1", "/opt/polled");
  ASSERT_TRUE(s_.deploy_targets.acquire(table, key, "holder", {{"status", "in_progress"}}, tenant::Tenant::local()));
  clock_.advance(61s);
  loop_.run_pass();
  a = by_id("gp_a");
  // The third commit was found but its deploy was refused, so the second one is still recorded.
  EXPECT_EQ(a["last_sha"], kSha2);
  EXPECT_NE(a["last_error"].get<std::string>().find("already in progress"), std::string::npos) << a.dump();
  // Released here so that the made-up holder does not keep the target busy for the rest of the
  // test.
  s_.deploy_targets.abandon(table, key, "holder", "test over");

  // GitHub errors land in last_error.
  github_.answer(kSha2, 404);
  clock_.advance(61s);
  loop_.run_pass();
  EXPECT_EQ(by_id("gp_gone")["last_error"],
            "Repository or branch not found (check name, branch, and token repo scope)");

  // The token never reaches the file in plain text, nor a job record.
  std::string raw = testing_support::read_file(poll_mappings(s_).path());
  // Checked after several passes, since each pass writes results into the same file that holds the
  // tokens.
  EXPECT_EQ(raw.find(kToken), std::string::npos);
  for (const auto& e : table.list_newest_first(tenant::Tenant::local()))
    EXPECT_EQ(e.record.dump().find(kToken), std::string::npos);
}

TEST_F(GithubPollTest, IntervalsAreBoundedAndSelfHostPollsNothing) {
  EXPECT_EQ(poll_interval_of({{"poll_interval_seconds", 30}}), 60);
  EXPECT_EQ(poll_interval_of({{"poll_interval_seconds", 7200}}), 3600);
  // Zero gives 120 and not 60, because the default is put in before the limits are applied.
  EXPECT_EQ(poll_interval_of({{"poll_interval_seconds", 0}}), 120);
  EXPECT_EQ(poll_interval_of(json::object()), 120);

  json disabled = mapping("gp_off", "o/r", "main");
  disabled["enabled"] = false;
  json stored_30 = mapping("gp_30", "o/r", "main");
  // Written straight to the file, past the route's own check, to show that a low stored value is
  // raised when it is used.
  stored_30["poll_interval_seconds"] = 30;
  poll_mappings(s_).update([&](json& list) {
    list.push_back(disabled);
    list.push_back(stored_30);
  });
  {
    // Uses the same folder and so the same mapping file, which has an enabled mapping that is due.
    // The 0 therefore comes from the mode and not from an empty list.
    Services self_hosted{json::object(), host(), settings("self-host")};
    GithubPollLoop self_hosted_loop{self_hosted, {.tick = 1h}};
    EXPECT_EQ(self_hosted_loop.run_pass(), 0);
  }
  EXPECT_EQ(loop_.run_pass(), 1) << "the disabled mapping is skipped";
  clock_.advance(59s);
  // At 59 s the mapping is still waiting. One second later exactly 60 s have passed and it is due,
  // since only a shorter time is skipped. The skipped pass does not restart the count.
  EXPECT_EQ(loop_.run_pass(), 0) << "an interval of 30 counts as 60";
  clock_.advance(1s);
  EXPECT_EQ(loop_.run_pass(), 1);

  // The loop wakes from its sleep when stopped.
  GithubPollLoop sleeping(s_, {.tick = 1h});
  // The thread goes into a sleep of one hour, so it runs no pass here. stop() can return within 5
  // s only if it wakes the thread. Real time is measured, because the sleep does not follow
  // clock_.
  sleeping.start();
  auto t0 = std::chrono::steady_clock::now();
  sleeping.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

TEST_F(GithubPollTest, CreatingAMappingVerifiesAccessAndStartsFromTheCurrentCommit) {
  http::App app;
  deploy_testing::mount_deploy_routes(app, s_);
  // Sends a request through the mounted routes and returns the status with the parsed body.
  // Parsing without exceptions turns a body that is not JSON into a discarded value, so the status
  // can still be checked.
  auto call = [&](const std::string& method, const std::string& path, const json& body = nullptr) {
    http::Response res = app.call(http::test_call(method, path, body));
    return std::make_pair(res.status, json::parse(res.body, nullptr, false));
  };
  // The token has a leading space, and the header checked below has none, so it must be trimmed on
  // the way. No interval is given, which makes the expected 120 the default.
  json body = {{"repo", "https://github.com/O/R"},          {"branch", "feature/x"},
               {"github_token", std::string(" ") + kToken}, {"connection_id", "c1"},
               {"project_folder", "/home/u/app"},           {"domain", "app.example.test"}};

  auto [status, created] = call("POST", "/api/deploy/github-poll-mappings", body);
  ASSERT_EQ(status, 200) << created.dump();
  EXPECT_EQ(created["message"],
            "Polling enabled. New commits on this branch will deploy automatically (interval in seconds).");
  json m = created["mapping"];
  EXPECT_EQ(m["github_token"], "***");
  // Creating the mapping already records the current commit, so the branch's present state is not
  // deployed.
  EXPECT_EQ(m["last_sha"], kSha1);
  EXPECT_EQ(m["poll_interval_seconds"], 120);
  EXPECT_EQ(m["enabled"], true);
  EXPECT_EQ(m["id"].get<std::string>().rfind("gp_", 0), 0u);
  // The last recorded request is the access check made while creating the mapping; no pass has run
  // yet.
  EXPECT_EQ(github_.seen().back().target, "/repos/o/r/commits/feature%2Fx");
  EXPECT_EQ(github_.seen().back().headers.find("Authorization")->second, std::string("Bearer ") + kToken);
  EXPECT_EQ(testing_support::read_file(poll_mappings(s_).path()).find(kToken), std::string::npos);
  EXPECT_EQ(call("GET", "/api/deploy/github-poll-mappings").second["mappings"][0]["github_token"], "***");

  // The first pass after creating deploys nothing.
  EXPECT_EQ(loop_.run_pass(), 1);
  EXPECT_EQ(jobs_started(), 0u);

  // Each bad request is a copy of the good body with one field changed, so the status can be
  // traced to that field.
  json bad_repo = body;
  bad_repo["repo"] = "just-a-name";
  EXPECT_EQ(call("POST", "/api/deploy/github-poll-mappings", bad_repo).first, 400);
  json bad_conn = body;
  bad_conn["connection_id"] = "other";
  EXPECT_EQ(call("POST", "/api/deploy/github-poll-mappings", bad_conn).first, 400);
  json short_interval = body;
  short_interval["poll_interval_seconds"] = 30;
  // A new mapping with 30 is refused by the route, while a stored 30 is quietly raised to 60 by
  // poll_interval_of.
  EXPECT_EQ(call("POST", "/api/deploy/github-poll-mappings", short_interval).first, 422);
  // The same body that worked before now fails, and GitHub's reason must reach the caller inside
  // the route's message.
  github_.answer(kSha1, 404);
  auto [denied_status, denied] = call("POST", "/api/deploy/github-poll-mappings", body);
  EXPECT_EQ(denied_status, 400);
  EXPECT_NE(denied.dump().find("Could not verify GitHub access: Repository or branch not found (check name, branch, "
                               "and token repo scope)"),
            std::string::npos)
      << denied.dump();

  std::string id = m["id"];
  EXPECT_EQ(call("DELETE", "/api/deploy/github-poll-mappings/" + id).second["message"], "GitHub poll mapping removed");
  // A second delete finds nothing, which shows that the first one really removed the mapping.
  EXPECT_EQ(call("DELETE", "/api/deploy/github-poll-mappings/" + id).first, 404);
}

}  // namespace
}  // namespace zom::deploy
