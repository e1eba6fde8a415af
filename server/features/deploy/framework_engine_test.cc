// The framework deploy engine end to end against the target host (tests/target_host: sshd, the service
// manager, Caddy and nginx inside) with copies of tests/fixtures/framework_app: each deploy runs on the
// core job runner from a thread in the target's network, against a real deploy_progress record that is
// read back through GET /api/deploy/progress/{id}. Full deploys are slow (SSH, venv, npm): every test
// checks many facts per deploy.
#include "features/deploy/framework_engine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <regex>

#include "base/strings.h"
#include "http/app.h"
#include "services/feature_module.h"
#include "services/jobs/deploy_progress.h"
#include "support/testing.h"
#include "target_host/target_host.h"

namespace zom::deploy {
// Declared by hand, with no header for it. SetUp takes the deploy routes and their prefix from
// this function, and the linker looks for its definition in zom::deploy, so the declaration has to
// stay outside the anonymous namespace below.
FeatureModule module();

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using deploy_kit::DeployOptions;
using testing_support::NetworkScope;
using testing_support::TargetHost;
using testing_support::TempDir;

// Goes to the target as FIXTURE_TOKEN in shop(). The migration output must show it as
// ***REDACTED***, and neither the progress record nor the engine's result may hold it anywhere.
const char* kToken = "tok-Secret-123";
// Searched for in the published JavaScript, where it must not turn up. The check proves something
// only while the fixture's configuration holds this same text.
const char* kConfigApiKey = "zk_fixture_config_api_key_7c41e9";

// TESSARYN_SOURCE_DIR wins when it is set. Otherwise the root is found from this source file's own
// path: four parent_path() steps drop the file name, deploy, features and server. Moving the file
// to another depth changes how many steps are needed.
fs::path fixture_dir() {
  if (const char* src = std::getenv("TESSARYN_SOURCE_DIR")) return fs::path(src) / "tests/fixtures/framework_app";
  return fs::path(__FILE__).parent_path().parent_path().parent_path().parent_path() / "tests/fixtures/framework_app";
}

// One deploy seen from two sides: the record that a client would read over HTTP, and the value
// perform_deploy returned. The result stays empty when the engine never got as far as returning,
// which is why the test checks it before reading its status.
struct Deployed {
  json record;  // as GET /progress answers it
  std::optional<FrameworkDeployResult> result;

  std::string status() const { return record.value("status", ""); }
  std::string error() const { return record.value("error", ""); }
  // Drops the time stamp of each line: "[HH:MM:SS] " is 1 + 8 + 1 + 1 = 11 characters, and a
  // shorter line would make substr throw. The record must have a log, because operator[] on a
  // const object does not add a missing key; deploy() creates the record with an empty one.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    // Each line is "[HH:MM:SS] message".
    for (const auto& l : record["log"]) out.push_back(l.get<std::string>().substr(11));
    return out;
  }
  // Finds the text anywhere in any line and says nothing about order; line_index serves the checks
  // where order matters.
  bool logged(const std::string& text) const {
    for (const auto& l : lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // The index of the first line at or after `from` that starts with `prefix`; -1 when none.
  int line_index(const std::string& prefix, int from = 0) const {
    auto all = lines();
    for (int i = from; i < static_cast<int>(all.size()); ++i) {
      if (str::starts_with(all[i], prefix)) return i;
    }
    return -1;
  }
  std::string dump() const { return record.dump(2); }
};

// Each test gets its own target, its own copy of the fixture project and its own app with the
// deploy routes, so no test sees what another one deployed.
class FrameworkEngineTest : public ::testing::Test {
 protected:
  // GTEST_SKIP returns from here and the test body then does not run, so nothing uses target_
  // while it is still null.
  void SetUp() override {
    std::string why = TargetHost::unavailable_reason();
    if (!why.empty()) GTEST_SKIP() << why;
    if (!fs::is_directory(fixture_dir())) GTEST_SKIP() << "no fixture at " << fixture_dir();
    target_ = std::make_unique<TargetHost>();
    // The target's host key is written to a file of this test before ZOM_SSH_KNOWN_HOSTS names
    // that file. The target has to exist by then, since the key line comes from it.
    testing_support::write_file(tmp_ / "known_hosts", target_->known_hosts_line());
    env_ = std::make_unique<testing_support::ScopedEnv>(
        std::vector<testing_support::ScopedEnv::Var>{{"ZOM_SSH_KNOWN_HOSTS", (tmp_ / "known_hosts").string()},
                                                     {"ZOM_SSH_VERIFY_HOST_KEY", std::nullopt},
                                                     {"TESSARYN_MODE", std::nullopt},
                                                     {"TESSARYN_SETTINGS_DIR", tmp_.path().string()}});
    project_ = tmp_ / "project";
    // Deploys work on a copy, so whatever they or the tests write into the project folder leaves
    // the shared fixture as it was.
    fs::copy(fixture_dir(), project_, fs::copy_options::recursive);
    // A local virtual environment that must never reach the server.
    fs::create_directories(project_ / "server/zom/.venv/bin");
    // The server has a virtual environment at the same relative path, so the folder's existence
    // alone would prove nothing. This marker tells an uploaded copy from one made on the target.
    testing_support::write_file(project_ / "server/zom/.venv/LOCAL_VENV_MARKER", "local");
    FeatureModule deploy = module();
    http::Router routes;
    deploy.add_routes(routes, services_);
    // Mounted under the module's own prefix, because deploy() reads the record back through the
    // full path /api/deploy/progress/{id}.
    app_.router().include(routes, deploy.prefix);
  }

  // A password login as the sudo user, not as root: the deploy has to gain root on the target to
  // leave files such as /etc/shop/zom.env, which is checked to be root's with mode 600.
  remote::SSHCredentials creds() const {
    return {.host = target_->host(),
            .port = target_->port(),
            .username = target_->sudo_user().name,
            .password = target_->sudo_user().password};
  }

  // The full deploy that the checks start from. A variant copies it and changes single fields, so
  // a new value here reaches every deploy of the test and the paths and names it expects.
  DeployOptions shop() const {
    DeployOptions o;
    o.project_folder = project_.string();
    o.remote_app_root = "/opt/shop";
    o.web_root = "/var/www/shop";
    o.service_name = "zom-shop";
    o.domain = "shop.test";
    o.domain_aliases = std::vector<std::string>{"WWW.Shop.test", "SHOP.test", ""};
    // Not the prefix the app ends up with: the health answer, the environment file and the bundle
    // are all checked for /shop.
    o.route_prefix = "/workspace";
    o.namespace_name = "Shop";
    o.zom_port = 8020;
    o.run_migrations = true;
    o.env_vars = std::map<std::string, std::string>{{"FIXTURE_TOKEN", kToken}};
    o.zom_timezone = "Europe/Berlin";
    return o;
  }

  // Shortens the waits of the health check to a one-second delay and then one second between
  // attempts, so a failing check costs seconds rather than the engine's usual time.
  static EngineParams fast(int attempts = 10) {
    EngineParams p;
    p.health_initial_delay = 1s;
    p.health_interval = 1s;
    p.health_attempts = attempts;
    return p;
  }

  // Runs the engine on the job runner the way the job flow does, and reads the record back.
  Deployed deploy(const DeployOptions& options, const EngineParams& params = fast(),
                  std::optional<remote::SSHCredentials> credentials = std::nullopt) {
    jobs::Table& table = services_.jobs.table(jobs::kDeployProgress);
    std::string id = table.create({{"status", "starting"}, {"progress", 0}, {"log", json::array()}});
    Deployed out;
    // Fulfilled by the runner's closing callback. Waiting on it turns the job into a blocking
    // call, so the record is read back after the engine's last update.
    std::promise<void> done;
    remote::SSHCredentials c = credentials.value_or(creds());
    services_.jobs.run(
        table, id,
        [&](jobs::Job& job) {
          // Opened inside the callback so that it covers the thread the engine runs on, and before
          // perform_deploy makes its first connection.
          NetworkScope scope(*target_);
          FrameworkDeployResult r = perform_deploy(c, options, &job, params);
          // An engine error comes back as a value, so it is merged into the record here for
          // status() and error() to see. Success is not merged: "completed" must already have been
          // written during the run.
          if (r.status == "error") job.merge({{"status", "error"}, {"error", r.error.value_or("")}});
          out.result = r;
        },
        [&] { done.set_value(); });
    EXPECT_EQ(done.get_future().wait_for(10min), std::future_status::ready);
    // The request goes straight to the app without a socket, so the client address and Host header
    // of a local caller are filled in by hand.
    http::Request req;
    req.method = "GET";
    req.path = "/api/deploy/progress/" + id;
    req.client = "127.0.0.1";
    req.headers.emplace_back("Host", "127.0.0.1:8000");
    http::Response res = app_.handle(req);
    EXPECT_EQ(res.status, 200) << res.body;
    out.record = json::parse(res.body);
    return out;
  }

  // A root shell inside the target; the output of a command that must succeed.
  std::string sh(const std::string& script) {
    std::string out;
    // A failing command is recorded with its output but does not stop the test, and the output is
    // returned all the same.
    int rc = target_->exec(script, &out);
    EXPECT_EQ(rc, 0) << script << "\n" << out;
    return out;
  }
  // For commands whose failure is an expected answer, such as test -e on a path that must not
  // exist.
  int sh_status(const std::string& script, std::string* out = nullptr) { return target_->exec(script, out); }
  json health(const std::string& url = "https://shop.test/health") {
    // --resolve sends shop.test to the loopback address inside the target, so no DNS is needed
    // while the TLS name and Host header stay the real ones; -k accepts a certificate no public
    // authority signed. An answer that is not JSON throws.
    return json::parse(sh("curl -ksS --max-time 10 --resolve shop.test:443:127.0.0.1 " + url));
  }

  // Members are destroyed in reverse order, so the app, the services, the environment and the
  // target are gone before this folder, which holds the known hosts file and the project.
  TempDir tmp_;
  std::unique_ptr<TargetHost> target_;
  std::unique_ptr<testing_support::ScopedEnv> env_;
  fs::path project_;
  Services services_{json::object()};
  http::App app_;
};

// Checks 1-4: the full Caddy deploy and what it leaves on the target, the redeploy that keeps data and
// values set by hand, and six deploys that change neither side.
TEST_F(FrameworkEngineTest, FullDeployRedeployAndSnapshots) {
  target_->start_web_server("caddy");
  Deployed d = deploy(shop());
  ASSERT_EQ(d.status(), "completed") << d.dump();
  EXPECT_EQ(d.record["progress"], 100);
  EXPECT_EQ(d.record["total"], 32);
  EXPECT_EQ(d.record.value("health_check_failed", false), false);
  ASSERT_TRUE(d.result && d.result->status == "ok");

  // The search for each line begins after the previous match, so this checks order as well as
  // presence. A missing line gives -1, which fails the check and leaves the position alone, so the
  // later lines are still looked for.
  int at = 0;
  for (const std::string& expected :
       {std::string("Submitted deploy scope: frontend=True, rebuild_frontend=True, backend=True, migrations=True"),
        std::string("Migrations completed."), std::string("Service zom-shop is active after restart."),
        std::string("Health check PASSED: "), std::string("Public health check PASSED: "),
        std::string("  sqlite> /var/lib/shop/data/zom.db")}) {
    int i = d.line_index(expected, at);
    EXPECT_GE(i, at) << expected << "\n" << d.dump();
    if (i >= 0) at = i + 1;
  }
  EXPECT_TRUE(d.logged("migrate> token=***REDACTED***")) << d.dump();
  // Record and result are searched as one text, since either could leak a secret. The text is kept
  // for the secret key, whose value is known only once the environment file has been read.
  std::string whole = d.dump() + d.result->to_json().dump();
  EXPECT_EQ(whole.find(kToken), std::string::npos);
  EXPECT_EQ(whole.find(target_->sudo_user().password), std::string::npos);

  // Check 2: what the target holds.
  json h = health();
  EXPECT_EQ(h["namespace"], "Shop");
  EXPECT_EQ(h["prefix"], "/shop");
  EXPECT_EQ(h["database"], "/var/lib/shop/data/zom.db");
  EXPECT_EQ(h["timezone"], "Europe/Berlin");
  std::string headers = sh("curl -ksS -D - -o /dev/null --resolve shop.test:443:127.0.0.1 https://shop.test/");
  std::string lower_headers = str::lower(headers);
  EXPECT_NE(lower_headers.find("content-security-policy: default-src 'self'; script-src 'self' 'unsafe-eval'"),
            std::string::npos)
      << headers;
  EXPECT_NE(lower_headers.find("x-frame-options: sameorigin"), std::string::npos) << headers;
  EXPECT_NE(lower_headers.find("cache-control: no-cache"), std::string::npos) << headers;
  // The leading newline ties the match to the start of a header line, so "server:" inside another
  // header's value does not count.
  EXPECT_EQ(lower_headers.find("\nserver:"), std::string::npos) << headers;
  // The built file's name is not known beforehand, so the first script is taken. The path is
  // relative to the web root and therefore serves both as the URL path and as the file path below.
  std::string asset = str::trim(sh("cd /var/www/shop && ls assets/*.js | head -n 1"));
  std::string asset_headers =
      sh("curl -ksS -D - -o /dev/null --resolve shop.test:443:127.0.0.1 https://shop.test/" + asset);
  EXPECT_NE(asset_headers.find("immutable"), std::string::npos) << asset_headers;
  std::string bundle = sh("cat /var/www/shop/" + asset);
  EXPECT_NE(bundle.find("/shop"), std::string::npos);
  EXPECT_EQ(bundle.find(kConfigApiKey), std::string::npos);

  EXPECT_EQ(sh("stat -c '%U %a' /etc/shop/zom.env"), "root 600\n");
  std::string env_file = sh("cat /etc/shop/zom.env");
  EXPECT_NE(env_file.find("ZOM_APP_ROUTE_PREFIX='/shop'"), std::string::npos) << env_file;
  // The match holds iterators into env_file, not copies. env_file must therefore stay alive and
  // unchanged until the redeploy compares the key again further down.
  std::smatch secret;
  ASSERT_TRUE(std::regex_search(env_file, secret, std::regex("ZOM_AUTH_SECRET_KEY='([^']*)'"))) << env_file;
  EXPECT_EQ(secret[1].length(), 64);
  EXPECT_EQ(whole.find(secret[1].str()), std::string::npos) << "the settled secret is redacted";
  EXPECT_EQ(sh("stat -c '%U %a' /opt/shop/server/zom/config.yaml"), "www-data 640\n");
  EXPECT_NE(sh("cat /opt/shop/server/zom/config.yaml").find("sqlite:////var/lib/shop/data/zom.db"), std::string::npos);
  EXPECT_EQ(sh("head -n 1 /etc/caddy/conf.d/shop.conf"), "shop.test, www.shop.test {\n");
  EXPECT_EQ(sh("readlink /opt/shop/server/zom/data"), "/var/lib/shop/data\n");
  EXPECT_EQ(sh("cat /var/lib/shop/data/seed.txt").empty(), false);
  EXPECT_EQ(sh("stat -c %U /var/lib/shop/data/zom.db"), "www-data\n");
  // storage_helpers.py must arrive while the storage folder beside it must not: an exclusion has
  // to match the whole name, not its beginning.
  EXPECT_EQ(sh_status("test -f /opt/shop/server/zom/storage_helpers.py"), 0);
  EXPECT_NE(sh_status("test -e /opt/shop/server/zom/local.db"), 0);
  EXPECT_NE(sh_status("test -e /opt/shop/server/zom/storage"), 0);
  EXPECT_NE(sh_status("test -e /opt/shop/server/zom/.venv/LOCAL_VENV_MARKER"), 0);
  EXPECT_EQ(sh("ls -A /tmp"), "") << "nothing of the job is left in /tmp";

  // Check 3: a redeploy after values were set by hand, with preserved folders.
  sh("printf \"CUSTOM='a b'\\nZOM_APP_NAMESPACE='Old'\\nZOM_DATA_DIR='data'\\n\" >> /etc/shop/zom.env && "
     "mkdir -p /opt/shop/server/zom/uploads/u1 /opt/shop/server/zom/media && "
     "echo up > /opt/shop/server/zom/uploads/u1/a.txt && echo me > /opt/shop/server/zom/media/m.txt");
  int rows_before = health()["rows"].get<int>();
  DeployOptions again = shop();
  again.preserve_paths = std::vector<std::string>{"uploads/", "media/"};
  // The quote checks shell quoting: it's has to be written as 'it'\''s', which closes the string,
  // adds an escaped quote and opens the string again.
  again.env_vars->emplace("Q", "it's");
  again.rebuild_frontend = false;
  Deployed r = deploy(again);
  ASSERT_EQ(r.status(), "completed") << r.dump();
  EXPECT_GT(health()["rows"].get<int>(), rows_before) << "the rows survive";
  EXPECT_EQ(sh("cat /opt/shop/server/zom/uploads/u1/a.txt /opt/shop/server/zom/media/m.txt"), "up\nme\n");
  // grep -c exits with 1 when it counts nothing, so a missing media archive fails inside sh as
  // well as in this comparison.
  EXPECT_EQ(sh("ls /var/backups | grep -c '^zom_uploads_.*\\.tgz$'; ls /var/backups | grep -c '^zom_media_.*\\.tgz$'"),
            "1\n1\n");
  EXPECT_TRUE(r.logged("Reusing existing frontend dist/ without rebuild."));
  std::vector<std::string> env_lines = str::split(str::trim(sh("cat /etc/shop/zom.env")), '\n');
  ASSERT_GE(env_lines.size(), 5u);
  EXPECT_EQ(env_lines[0], "# Managed by ZOM Deploy");
  EXPECT_EQ(env_lines[1], "ZOM_APP_NAMESPACE='Shop'");
  EXPECT_EQ(env_lines[2], "ZOM_APP_ROUTE_PREFIX='/shop'");
  EXPECT_TRUE(str::starts_with(env_lines[3], "ZOM_AUTH_SECRET_KEY='"));
  EXPECT_EQ(env_lines[3], "ZOM_AUTH_SECRET_KEY='" + secret[1].str() + "'") << "the secret is kept";
  auto custom = std::find(env_lines.begin(), env_lines.end(), "CUSTOM='a b'");
  EXPECT_NE(custom, env_lines.end()) << "CUSTOM follows the three leading keys";
  // The lines appended by hand gave the file a second ZOM_APP_NAMESPACE, with the value 'Old'. The
  // redeploy must fold both into one line that holds the deploy's own value.
  EXPECT_EQ(std::count_if(env_lines.begin(), env_lines.end(),
                          [](const std::string& l) { return str::starts_with(l, "ZOM_APP_NAMESPACE="); }),
            1);
  std::string env_after = sh("cat /etc/shop/zom.env");
  EXPECT_NE(env_after.find("ZOM_DATA_DIR='/var/lib/shop/data'"), std::string::npos) << env_after;
  EXPECT_NE(env_after.find("Q='it'\\''s'"), std::string::npos) << env_after;
  EXPECT_TRUE(r.logged("WARNING: ZOM_DATA_DIR='data' is relative; using persistent directory /var/lib/shop/data."))
      << r.dump();
  EXPECT_EQ(health()["namespace"], "Shop");

  // Check 4: six deploys with neither side: all complete, five snapshots left, backups root-only.
  DeployOptions nothing = shop();
  nothing.deploy_frontend = false;
  nothing.deploy_backend = false;
  nothing.run_migrations = false;
  // Six runs against five snapshots kept: the count of 5 below shows that older ones are dropped
  // instead of piling up.
  for (int i = 0; i < 6; ++i) {
    Deployed n = deploy(nothing);
    EXPECT_EQ(n.status(), "completed") << n.dump();
  }
  EXPECT_EQ(sh("ls /opt/shop/.tessaryn-rollbacks | grep -c '^tessaryn-code-.*\\.tar\\.gz$'"), "5\n");
  EXPECT_EQ(sh("stat -c '%U %a' /opt/shop/.tessaryn-rollbacks"), "root 700\n");
  // Prints each file that is not root's with mode 600, so empty output is the pass. The next check
  // makes sure that /var/backups holds files at all, without which this one would prove little.
  EXPECT_EQ(sh("find /var/backups /opt/shop/.tessaryn-rollbacks -type f ! \\( -user root -perm 600 \\) -print"), "");
  EXPECT_NE(sh("find /var/backups -type f | wc -l"), "0\n");
  EXPECT_EQ(health()["namespace"], "Shop") << "the app still runs";
}

}  // namespace
}  // namespace zom::deploy
