// The framework deploy engine end to end against the target host (tests/target_host: sshd, the service
// manager, Caddy and nginx inside) with copies of tests/fixtures/framework_app: each deploy runs on the
// core job runner from a thread in the target's network, against a real deploy_progress record that is
// read back through GET /api/deploy/progress/{id}. Full deploys are slow (SSH, venv, npm): every test
// checks many facts per deploy.
#include "services/deploy/framework_engine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <regex>

#include "base/paths.h"
#include "base/strings.h"
#include "http/app.h"
#include "services/deploy/deploy_target_testing.h"
#include "services/deploy_kit/app_files.h"
#include "services/deploy_kit/shop_options_testing.h"
#include "services/feature_module.h"
#include "services/jobs/deploy_progress.h"
#include "support/testing.h"
#include "target_host/target_host.h"

namespace zom::deploy {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using deploy_kit::DeployOptions;
using deploy_testing::Deployed;
using testing_support::NetworkScope;
using testing_support::TargetHost;
using testing_support::TempDir;

// Travels as the value of FIXTURE_TOKEN in every deploy built from shop(). The text is
// distinctive, so finding it in a log line or result can only mean that redaction missed it.
const char* kToken = "tok-Secret-123";
// Only ever searched for, in the JavaScript the site serves, where it must not appear.
const char* kConfigApiKey = "zk_fixture_config_api_key_7c41e9";

fs::path fixture_dir() { return testing_support::fixture_path("framework_app"); }

// Tests edit the files under project_ between deploys to play the part of a new version. Those
// edits stay for the rest of the test, so a later deploy ships whatever flag files and migrations
// earlier steps left behind.
class FrameworkEngineTest : public deploy_testing::DeployTargetTest {
 protected:
  void SetUp() override {
    start_target(fixture_dir());
    // A skip raised inside start_target only returns from that function, so SetUp has to look for
    // it. Without this line the writes below would go on with no target prepared.
    if (IsSkipped()) return;
    // A local virtual environment that must never reach the server.
    fs::create_directories(project_ / "server/zom/.venv/bin");
    // The full deploy later checks that this marker is missing under the server's own .venv, which
    // tells a freshly made environment from a copied one.
    testing_support::write_file(project_ / "server/zom/.venv/LOCAL_VENV_MARKER", "local");
  }

  // Each call gives a fresh copy, so a test can change its options without affecting another
  // deploy. Migrations are on, so a test that turns the backend off must turn them off too, or the
  // engine refuses the deploy.
  DeployOptions shop() const {
    DeployOptions o = deploy_kit::deploy_kit_testing::shop_options();
    o.project_folder = project_.string();
    o.run_migrations = true;
    // Filling the optional map here is what lets tests write env_vars-> without checking it first.
    o.env_vars = std::map<std::string, std::string>{{"FIXTURE_TOKEN", kToken}};
    o.zom_timezone = "Europe/Berlin";
    return o;
  }

  // The attempts bound how long a failing health check takes. Tests that expect success keep 10 to
  // give a slow start room, while those that expect failure pass 2 or 3 and so wait only a few
  // one-second intervals.
  static EngineParams fast(int attempts = 10) {
    EngineParams p;
    p.health_initial_delay = 1s;
    p.health_interval = 1s;
    p.health_attempts = attempts;
    p.env = Environment{};  // a local backend with the shipped templates
    p.folders = Paths::resolve();
    return p;
  }

  // Runs the engine on the job runner the way the job flow does, and reads the record back.
  Deployed deploy(const DeployOptions& options, const EngineParams& params = fast(),
                  std::optional<remote::SSHCredentials> credentials = std::nullopt) {
    // The lambda holds options and params by reference. That works because run_engine hands back
    // the finished deploy by value, and a temporary such as the default fast() lives until the
    // whole deploy() call is over.
    return run_engine([&](const remote::SSHCredentials& c,
                          jobs::Job& job) { return perform_deploy(c, options, &job, on_target(params)); },
                      credentials);
  }

  // Asks through the web server rather than the app's own port. The --resolve option pins
  // shop.test:443 to the loopback address, so no DNS is needed, and -k accepts a certificate that
  // no public authority signed. A body that is not JSON makes the parse throw, which fails the
  // test.
  json health(const std::string& url = "https://shop.test/health") {
    return json::parse(sh("curl -ksS --max-time 10 --resolve shop.test:443:127.0.0.1 " + url));
  }
};

// Checks 1-4: the full Caddy deploy and what it leaves on the target, the redeploy that keeps data and
// values set by hand, and six deploys that change neither side.
TEST_F(FrameworkEngineTest, FullDeployRedeployAndSnapshots) {
  target_->start_web_server("caddy");
  Deployed d = deploy(shop());
  ASSERT_EQ(d.status(), "completed") << d.dump();
  EXPECT_EQ(d.record["progress"], 100);
  // A run of more steps than the scale of 32 counts them all: "completed" never exceeds "total".
  EXPECT_GT(d.record["completed"].get<int>(), 32);
  EXPECT_EQ(d.record["total"], d.record["completed"]);
  // The record may leave this flag out, and a missing flag counts as false here.
  EXPECT_EQ(d.record.value("health_check_failed", false), false);
  ASSERT_TRUE(d.result && d.result->status == "ok");

  // The search for each line starts just after the previous match, so the loop proves the order of
  // the steps as well as their presence. After a miss the position stays where it was, and the
  // remaining lines are still checked.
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
  // Joins the stored record with the returned result, because a value could be redacted in one and
  // still show in the other.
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
  // Header names are case-insensitive and HTTP/2 sends them in lower case, so the text is lowered
  // once and all the searches use lower case.
  std::string lower_headers = str::lower(headers);
  EXPECT_NE(lower_headers.find("content-security-policy: default-src 'self'; script-src 'self' 'unsafe-eval'"),
            std::string::npos)
      << headers;
  EXPECT_NE(lower_headers.find("x-frame-options: sameorigin"), std::string::npos) << headers;
  EXPECT_NE(lower_headers.find("cache-control: no-cache"), std::string::npos) << headers;
  // The leading line feed ties the match to the start of a header line, so the word inside another
  // header's value does not count.
  EXPECT_EQ(lower_headers.find("\nserver:"), std::string::npos) << headers;
  // The build chooses the file name, so it is looked up on the target. The result has the form
  // assets/name.js, which fits both the URL and the path under the web root used below.
  std::string asset = str::trim(sh("cd /var/www/shop && ls assets/*.js | head -n 1"));
  std::string asset_headers =
      sh("curl -ksS -D - -o /dev/null --resolve shop.test:443:127.0.0.1 https://shop.test/" + asset);
  // The front page must be asked for again on each visit while its assets may be cached for good.
  // That way a new deploy shows at once, since a fresh page points at the assets that belong to
  // it.
  EXPECT_NE(asset_headers.find("immutable"), std::string::npos) << asset_headers;
  std::string bundle = sh("cat /var/www/shop/" + asset);
  EXPECT_NE(bundle.find("/shop"), std::string::npos);
  EXPECT_EQ(bundle.find(kConfigApiKey), std::string::npos);

  // The environment file holds the app's secret key, so the expected output is the owner root and
  // the octal mode 600, with no access for group or others.
  EXPECT_EQ(sh("stat -c '%U %a' /etc/shop/zom.env"), "root 600\n");
  std::string env_file = sh("cat /etc/shop/zom.env");
  EXPECT_NE(env_file.find("ZOM_APP_ROUTE_PREFIX=\"/shop\""), std::string::npos) << env_file;
  // The match keeps iterators into env_file instead of a copy of the text. The string must stay
  // alive and unchanged until the redeploy has compared the secret, which is why the later read
  // goes into env_after.
  std::smatch secret;
  ASSERT_TRUE(std::regex_search(env_file, secret, std::regex("ZOM_AUTH_SECRET_KEY=\"([^\"]*)\""))) << env_file;
  EXPECT_EQ(secret[1].length(), 64);
  EXPECT_EQ(whole.find(secret[1].str()), std::string::npos) << "the settled secret is redacted";
  EXPECT_EQ(sh("stat -c '%U %a' /opt/shop/server/zom/config.yaml"), "www-data 640\n");
  // Four slashes are right: three belong to the sqlite URL form and the fourth begins the absolute
  // path /var/lib/shop.
  EXPECT_NE(sh("cat /opt/shop/server/zom/config.yaml").find("sqlite:////var/lib/shop/data/zom.db"), std::string::npos);
  EXPECT_EQ(sh("head -n 1 /etc/caddy/conf.d/shop.conf"), "shop.test, www.shop.test {\n");
  // The app's data folder is a link to a place outside the code tree, so replacing
  // /opt/shop/server/zom does not take the database with it.
  EXPECT_EQ(sh("readlink /opt/shop/server/zom/data"), "/var/lib/shop/data\n");
  EXPECT_EQ(sh("cat /var/lib/shop/data/seed.txt").empty(), false);
  EXPECT_EQ(sh("stat -c %U /var/lib/shop/data/zom.db"), "www-data\n");
  // This file and the storage folder checked below share the beginning of their names. The file
  // must arrive and the folder must not, so the exclusion has to match whole names and not
  // prefixes.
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
  // The new code tree contains neither folder, so their files survive only if the engine sets them
  // aside and puts them back after the code is replaced.
  again.preserve_paths = std::vector<std::string>{"uploads/", "media/"};
  // A value with every character a quoting form can trip on reaches the app as it was sent.
  const std::string tricky = R"(it's "q" $HOME ${HOME} `id` back\slash 'x'\''y)";
  again.env_vars->emplace("Q", tricky);
  // Relies on the dist/ folder already being in the project; the log line checked below confirms
  // that it was used as it stood.
  again.rebuild_frontend = false;
  Deployed r = deploy(again);
  ASSERT_EQ(r.status(), "completed") << r.dump();
  EXPECT_GT(health()["rows"].get<int>(), rows_before) << "the rows survive";
  EXPECT_EQ(sh("cat /opt/shop/server/zom/uploads/u1/a.txt /opt/shop/server/zom/media/m.txt"), "up\nme\n");
  // Each grep prints its own count, so the two lines of output mean exactly one archive for each
  // preserved folder.
  EXPECT_EQ(sh("ls /var/backups | grep -c '^zom_uploads_.*\\.tgz$'; ls /var/backups | grep -c '^zom_media_.*\\.tgz$'"),
            "1\n1\n");
  EXPECT_TRUE(r.logged("Reusing existing frontend dist/ without rebuild."));
  std::vector<std::string> env_lines = str::split(str::trim(sh("cat /etc/shop/zom.env")), '\n');
  // The size is asserted because the checks below index into the vector, and reading past its end
  // would be undefined behaviour.
  ASSERT_GE(env_lines.size(), 5u);
  EXPECT_EQ(env_lines[0], "# Managed by ZOM Deploy");
  EXPECT_EQ(env_lines[1], "ZOM_APP_NAMESPACE=\"Shop\"");
  EXPECT_EQ(env_lines[2], "ZOM_APP_ROUTE_PREFIX=\"/shop\"");
  EXPECT_TRUE(str::starts_with(env_lines[3], "ZOM_AUTH_SECRET_KEY=\""));
  EXPECT_EQ(env_lines[3], "ZOM_AUTH_SECRET_KEY=\"" + secret[1].str() + "\"") << "the secret is kept";
  auto custom = std::find(env_lines.begin(), env_lines.end(), "CUSTOM=\"a b\"");
  EXPECT_NE(custom, env_lines.end()) << "CUSTOM follows the three leading keys";
  // Exactly one entry may remain: the duplicate appended by hand has to be merged away, not left
  // for the last line to win.
  EXPECT_EQ(std::count_if(env_lines.begin(), env_lines.end(),
                          [](const std::string& l) { return str::starts_with(l, "ZOM_APP_NAMESPACE="); }),
            1);
  std::string env_after = sh("cat /etc/shop/zom.env");
  EXPECT_NE(env_after.find("ZOM_DATA_DIR=\"/var/lib/shop/data\""), std::string::npos) << env_after;
  // Inside the double quotes a backslash goes before each double quote, dollar sign, backtick and
  // backslash, while single quotes stay bare. For example back\slash is stored as back\\slash.
  EXPECT_NE(env_after.find(R"(Q="it's \"q\" \$HOME \${HOME} \`id\` back\\slash 'x'\\''y")"), std::string::npos)
      << env_after;
  // The process environment in /proc is separated by NUL bytes, so tr turns it into lines for
  // grep. Reading it there checks the value after the service manager has parsed the file, which
  // the text of the file alone cannot show.
  std::string app_env = sh("tr '\\0' '\\n' < /proc/$(systemctl show -p MainPID --value zom-shop)/environ | grep '^Q='");
  EXPECT_EQ(app_env, "Q=" + tricky + "\n") << "the value the running app sees";
  EXPECT_TRUE(r.logged("WARNING: ZOM_DATA_DIR='data' is relative; using persistent directory /var/lib/shop/data."))
      << r.dump();
  EXPECT_EQ(health()["namespace"], "Shop");

  // Check 4: six deploys with neither side: all complete, five snapshots left, backups root-only.
  DeployOptions nothing = shop();
  nothing.deploy_frontend = false;
  nothing.deploy_backend = false;
  nothing.run_migrations = false;
  // Six is one more than the five snapshots that may remain, so this loop alone forces the oldest
  // to be removed.
  for (int i = 0; i < 6; ++i) {
    Deployed n = deploy(nothing);
    EXPECT_EQ(n.status(), "completed") << n.dump();
  }
  EXPECT_EQ(sh("ls /opt/shop/.tessaryn-rollbacks | grep -c '^tessaryn-code-.*\\.tar\\.gz$'"), "5\n");
  EXPECT_EQ(sh("stat -c '%U %a' /opt/shop/.tessaryn-rollbacks"), "root 700\n");
  // Prints each file that is not both owned by root and of mode 600, so empty output means they
  // all comply. The count on the next line keeps this from passing merely because there were no
  // files.
  EXPECT_EQ(sh("find /var/backups /opt/shop/.tessaryn-rollbacks -type f ! \\( -user root -perm 600 \\) -print"), "");
  EXPECT_NE(sh("find /var/backups -type f | wc -l"), "0\n");
  EXPECT_EQ(health()["namespace"], "Shop") << "the app still runs";
}

// Check 7: refusals name the field and leave the target as it was (no folder, unit or systemctl call).
TEST_F(FrameworkEngineTest, RefusalsLeaveTheTargetUnchanged) {
  DeployOptions o = shop();
  o.deploy_backend = false;
  // An address that cannot be logged in to: a deploy that tried to connect first would end with a
  // connection error instead of the message about migrations.
  remote::SSHCredentials nowhere{.host = "127.0.0.1", .port = 1, .username = "nobody", .password = "pw-never-used"};
  Deployed d = deploy(o, fast(), nowhere);
  EXPECT_EQ(d.status(), "error");
  EXPECT_EQ(d.error(), "Database migrations require backend deployment; refusing to silently skip migrations.")
      << "refused before any connection";

  target_->set_disk_use(95);
  d = deploy(shop());
  EXPECT_EQ(d.error(), "Remote disk usage is at 95%. Free space before deploying.") << d.dump();
  EXPECT_TRUE(d.logged("CRITICAL: Disk usage at 95% — aborting to prevent data loss."));

  // At 85 percent the engine only warns and goes on, so this deploy gets as far as the port check.
  // One run therefore covers both the warning and the next refusal.
  target_->set_disk_use(85);
  // The unit is only written, never loaded or started, so nothing listens on 8020. The clash has
  // to be found from the --port argument in the unit file.
  sh("printf '[Service]\\nExecStart=/usr/bin/python3 /srv/other/main.py --host 127.0.0.1 --port 8020\\n' > "
     "/etc/systemd/system/zom-other.service");
  d = deploy(shop());
  EXPECT_EQ(d.error(), "Port 8020 is already used by service zom-other.service. Choose a different ZOM port.");
  EXPECT_TRUE(d.logged("WARNING: Disk usage at 85%. Proceeding with caution.")) << d.dump();
  sh("rm /etc/systemd/system/zom-other.service");
  target_->set_disk_use(std::nullopt);

  o = shop();
  // The trailing slash matters: /opt/shop/ must be recognised as the backend root /opt/shop, which
  // a plain comparison of the two strings would miss.
  o.web_root = "/opt/shop/";
  d = deploy(o);
  EXPECT_EQ(d.error(), "Web root must differ from the backend root to avoid wiping server/zom.");
  EXPECT_TRUE(d.logged("Web root matches the backend root; refusing to proceed."));

  o = shop();
  // A variable name may not begin with a digit, although digits are allowed further on.
  o.env_vars->emplace("1BAD", "x");
  d = deploy(o);
  EXPECT_EQ(d.status(), "error");
  EXPECT_EQ(d.error(), "Invalid environment variable name: 1BAD");

  // One row of the table below. The change is applied to fresh options, and the error must contain
  // the text in field, which for one row is part of a message about the target and not an option
  // name.
  struct Refusal {
    std::string name;
    std::function<void(DeployOptions&)> change;
    std::string field;  // the refusal names it
  };
  // This folder stays owned by root for the whole loop. The row with an empty change depends on
  // it, and the other rows must still name their own field in spite of it.
  sh("mkdir -p /var/lib/shop && chown root:root /var/lib/shop");
  // The target of the climbing path: four steps up from /opt/shop/server/zom reach the root, so
  // ../../../../srv/victim/ leads exactly here. The file is read again after the loop.
  sh("mkdir -p /srv/victim && echo keep > /srv/victim/f");
  for (const Refusal& r : std::vector<Refusal>{
           {"web root climbing out", [](DeployOptions& x) { x.web_root = "/opt/shop/../../etc"; }, "web_root"},
           {"preserved item climbing out",
            [](DeployOptions& x) {
              // A good entry stands before the bad one, so the check has to look at the whole list
              // and not just its first item.
              x.preserve_paths = std::vector<std::string>{"storage/", "../../../../srv/victim/"};
            },
            "preserve_paths"},
           {"absolute preserved item",
            [](DeployOptions& x) { x.preserve_paths = std::vector<std::string>{"/srv/victim"}; }, "preserve_paths"},
           {"domain with a scheme", [](DeployOptions& x) { x.domain = "https://shop.example.test"; }, "domain"},
           {"packaged unit", [](DeployOptions& x) { x.service_name = "nginx"; }, "service_name"},
           {"root-owned data folder", [](DeployOptions&) {}, "/var/lib/shop is owned by root"},
           {"line feed in a value", [](DeployOptions& x) { (*x.env_vars)["FIXTURE_TOKEN"] = "a\nb"; }, "FIXTURE_TOKEN"},
           {"CSP source",
            [](DeployOptions& x) { x.csp_extra_script_src = std::vector<std::string>{"https://x; script-src *"}; },
            "csp_extra_script_src"},
       }) {
    DeployOptions x = shop();
    r.change(x);
    d = deploy(x);
    EXPECT_EQ(d.status(), "error") << r.name;
    EXPECT_NE(d.error().find(r.field), std::string::npos) << r.name << ": " << d.error();
  }
  sh("rmdir /var/lib/shop");
  EXPECT_EQ(sh("cat /srv/victim/f"), "keep\n") << "nothing outside the app was touched";

  // Checked once after all the refusals, so a leftover from any one of them fails the test.
  EXPECT_NE(sh_status("test -e /opt/shop"), 0);
  EXPECT_NE(sh_status("test -e /var/www/shop"), 0);
  EXPECT_NE(sh_status("test -e /etc/systemd/system/zom-shop.service"), 0);
  EXPECT_EQ(target_->fake_calls("systemctl"), "") << "no systemctl call";
  EXPECT_EQ(sh("ls -A /tmp"), "");
}

// The automatic rollback of a deploy that ships a frontend: the backend, the data folder and the web root
// with its VERSION of the deploy before come back and the site serves them; a backup that can no longer
// be read ends the deploy "error" naming the step, never "restored".
TEST_F(FrameworkEngineTest, AutoRollbackPutsBackEverythingTheDeployChanged) {
  target_->start_web_server("caddy");
  // Puts a new title into the project's build script, so the page served later tells which deploy
  // built it. It replaces whatever stands between the two tags, so it can be called again for the
  // next version.
  auto titled = [&](const std::string& title) {
    std::string build = testing_support::read_file(project_ / "build.mjs");
    static const std::string kTitle = "<title>";
    auto from = build.find(kTitle) + kTitle.size();
    build.replace(from, build.find("</title>") - from, title);
    testing_support::write_file(project_ / "build.mjs", build);
  };
  auto front_page = [&] { return sh("curl -ksS --max-time 10 --resolve shop.test:443:127.0.0.1 https://shop.test/"); };
  DeployOptions o = shop();
  // Copies of these options serve all three deploys below; what differs between versions is in the
  // project folder.
  o.auto_rollback = true;
  titled("Shop one");
  Deployed d = deploy(o);
  ASSERT_EQ(d.status(), "completed") << d.dump();
  // The VERSION files the job writes after a deploy.
  sh("printf '1.0.0\\n' > /opt/shop/VERSION && printf '1.0.0\\n' > /var/www/shop/VERSION");
  ASSERT_NE(front_page().find("<title>Shop one</title>"), std::string::npos);

  titled("Shop two");
  // The empty file is a switch for the fixture app: with it in place the health check answers 500.
  // It ships with the code, so its absence on the target later proves that the older backend is
  // back.
  testing_support::write_file(project_ / "server/zom/FIXTURE_HEALTH_500", "");
  // Shop two's migration leaves a file in the data folder: the rollback takes it away again.
  testing_support::write_file(project_ / "server/zom/migrate_002.py",
                              "import os, sys\nopen(os.path.join(os.path.dirname(sys.argv[1]), 'two-only.txt'), "
                              "'w').close()\n");
  d = deploy(o, fast(3));
  EXPECT_EQ(d.status(), "error") << d.dump();
  // The backup's path varies from run to run, so it is taken from the log. "Restoring database
  // backup: " is 27 characters long, and substr(27) leaves just the path.
  EXPECT_EQ(d.error(),
            "Post-deploy health check failed. Auto-rollback restored database (" +
                d.line_starting("Restoring database backup: ").substr(27) +
                "), backend (/opt/shop/server/zom), data folder (/var/lib/shop/data) and web root with its VERSION "
                "(/var/www/shop); the restored service passed its health check.")
      << d.dump();
  EXPECT_TRUE(d.logged("Restored service zom-shop passed its health check.")) << d.dump();
  EXPECT_NE(front_page().find("<title>Shop one</title>"), std::string::npos) << front_page();
  EXPECT_EQ(sh("cat /var/www/shop/VERSION"), "1.0.0\n");
  EXPECT_EQ(sh("cat /opt/shop/VERSION"), "1.0.0\n");
  EXPECT_NE(sh_status("test -e /opt/shop/server/zom/FIXTURE_HEALTH_500"), 0) << "the earlier backend is back";
  EXPECT_NE(sh_status("test -e /var/lib/shop/data/two-only.txt"), 0) << "the earlier data folder is back";
  EXPECT_EQ(health()["namespace"], "Shop");

  // The backup is cut short while the failing deploy's health check waits: the rollback stops at the
  // archive check and says so.
  testing_support::write_file(project_ / "server/zom/FIXTURE_HEALTH_HOLD", "");
  // The deploy needs a thread of its own because this one must act while the health check is
  // waiting. The thread writes d, so d may not be read until the join.
  std::thread failing([&] { d = deploy(o, fast(3)); });
  bool held = false;
  // Waits for the fixture app to report that its health check is being held, looking every 100 ms
  // for at most two minutes. That span has to cover the frontend build and the migrations that
  // come first.
  for (auto until = std::chrono::steady_clock::now() + 120s; !held && std::chrono::steady_clock::now() < until;) {
    held = sh_status("test -e /opt/shop/server/zom/FIXTURE_HEALTH_HELD") == 0;
    if (!held) std::this_thread::sleep_for(100ms);
  }
  if (held) {
    // Picks the newest rollback archive, which belongs to the deploy in progress, and keeps its
    // first 200 bytes. The copy in /tmp is needed because redirecting into the file being read
    // would empty it first. Writing back with cat leaves the owner and mode as they were.
    sh("f=$(ls -t /var/backups/zom_rollback_backup_*.tgz | head -n 1) && head -c 200 \"$f\" > /tmp/cut && "
       "cat /tmp/cut > \"$f\" && rm -f /tmp/cut");
  }
  // Releases the health check even when the wait ran out, so that the deploy can finish and the
  // join returns. The project still carries the switch for the 500 answer, so the check then fails
  // and starts the rollback.
  sh("rm -f /opt/shop/server/zom/FIXTURE_HEALTH_HOLD");
  failing.join();
  // Must come after the join: a failed ASSERT returns from the test, and destroying a thread that
  // is still joinable ends the whole program.
  ASSERT_TRUE(held) << "the deploy's health check never reached the service";
  EXPECT_EQ(d.status(), "error") << d.dump();
  EXPECT_TRUE(str::starts_with(d.error(), "Post-deploy health check failed. Auto-rollback failed at archive check: "))
      << d.error();
  EXPECT_EQ(d.error().find("restored"), std::string::npos) << d.error();
  EXPECT_TRUE(d.logged("Auto-rollback step FAILED (archive check): ")) << d.dump();
}

// Checks 5 and 6: a failing health check with and without the automatic rollback, a broken archive
// with the rollback, a backend that crashes at start.
TEST_F(FrameworkEngineTest, HealthFailuresBrokenArchiveAndCrash) {
  target_->start_web_server("caddy");
  DeployOptions v1 = shop();
  // With no frontend in the deploy there is no web root to put back, so the expected message below
  // names only the backend and data folder after the database.
  v1.deploy_frontend = false;
  v1.auto_rollback = true;
  Deployed d = deploy(v1);
  ASSERT_EQ(d.status(), "completed") << d.dump();
  int rows_v1 = health()["rows"].get<int>();

  // v2 answers 500 and brings a migration of its own: everything of v1 comes back.
  testing_support::write_file(project_ / "server/zom/FIXTURE_HEALTH_500", "");
  testing_support::write_file(project_ / "server/zom/migrate_002.py",
                              "import sqlite3, sys\nsqlite3.connect(sys.argv[1]).execute('CREATE TABLE v2 (x)')\n");
  d = deploy(v1, fast(3));
  EXPECT_EQ(d.status(), "error");
  EXPECT_TRUE(str::ends_with(d.error(),
                             "backend (/opt/shop/server/zom) and data folder (/var/lib/shop/data); the restored "
                             "service passed its health check."))
      << d.error();
  EXPECT_TRUE(d.logged("Restoring database backup: /var/backups/shop_zom.db.pre_migrate_")) << d.dump();
  EXPECT_TRUE(d.logged("Restoring code backup: /var/backups/zom_rollback_backup_"));
  EXPECT_NE(sh_status("test -e /opt/shop/server/zom/FIXTURE_HEALTH_500"), 0) << "v1's code is back";
  // The migration of v2 created this table, so a count of 0 shows that the database itself was put
  // back and not only the code.
  EXPECT_EQ(sh("sqlite3 /var/lib/shop/data/zom.db \"SELECT count(*) FROM sqlite_master WHERE name = 'v2'\""), "0\n")
      << "v1's database is back";
  EXPECT_GE(health()["rows"].get<int>(), rows_v1);

  // A truncated prepared archive: the extraction fails and the full backup comes back.
  fs::path cut = tmp_ / "cut.tar.gz";
  // Packs the backend and keeps the first 300 bytes. The gzip header is intact, so the file looks
  // like an archive at its start, but unpacking runs into a sudden end.
  ASSERT_EQ(testing_support::run_shell("tar -czf " + (tmp_ / "whole.tar.gz").string() + " -C " +
                                       (project_ / "server").string() + " zom && head -c 300 " +
                                       (tmp_ / "whole.tar.gz").string() + " > " + cut.string())
                .status,
            0);
  DeployOptions broken = v1;
  // The prepared archive takes the place of packing the project folder. It was made from a tree
  // with the 500 switch in it, so the check further down that the switch is absent shows that
  // nothing of it stayed.
  broken.archive_path = cut.string();
  broken.run_migrations = false;
  d = deploy(broken);
  EXPECT_EQ(d.status(), "error") << d.dump();
  EXPECT_TRUE(d.logged("Extraction failed: ")) << d.dump();
  EXPECT_TRUE(d.logged("Rollback enabled: Reverting to pre-deploy state due to extraction failure..."));
  EXPECT_TRUE(d.logged("Rollback complete: restored backend (/opt/shop/server/zom) and data folder"));
  EXPECT_EQ(health()["namespace"], "Shop") << "the old code runs";
  EXPECT_NE(sh_status("test -e /opt/shop/server/zom/FIXTURE_HEALTH_500"), 0);

  // Without the rollback a failed health check still completes, flagged, with the journal.
  DeployOptions plain = v1;
  // The project still holds the 500 switch, so this deploy fails its health check as well; only
  // the handling of that failure differs.
  plain.auto_rollback = false;
  plain.run_migrations = false;
  d = deploy(plain, fast(2));
  EXPECT_EQ(d.status(), "completed") << d.dump();
  EXPECT_EQ(d.record["health_check_failed"], true);
  EXPECT_TRUE(d.logged("WARNING: Health check FAILED after 2 attempts")) << d.dump();
  EXPECT_GE(d.line_index("  journal> "), 0) << d.dump();

  // A backend that dies at start.
  fs::remove(project_ / "server/zom/FIXTURE_HEALTH_500");
  testing_support::write_file(project_ / "server/zom/FIXTURE_CRASH_AT_START", "");
  d = deploy(plain);
  EXPECT_EQ(d.status(), "error");
  EXPECT_EQ(d.error(), "Service zom-shop is not active after restart.");
  EXPECT_TRUE(d.logged("SERVICE PREFLIGHT FAILED: Service zom-shop is not active after restart."));
  // The prefix and the app's own message must be on the same line, which shows that the service's
  // output was copied into the deploy log.
  bool message = false;
  for (const auto& line : d.lines()) {
    if (str::starts_with(line, "service> ") && line.find("start-up failed on purpose") != std::string::npos)
      message = true;
  }
  EXPECT_TRUE(message) << d.dump();
  EXPECT_EQ(sh("ls -A /tmp"), "");
}

// Preserved files that cannot be put back fail the deploy (never "Deployment complete"), and stay
// where the log says they are kept.
TEST_F(FrameworkEngineTest, AFailedRestoreOfPreservedFilesFailsTheDeploy) {
  target_->start_web_server("caddy");
  DeployOptions o = shop();
  o.deploy_frontend = false;
  Deployed first = deploy(o);
  ASSERT_EQ(first.status(), "completed") << first.dump();
  sh("mkdir -p /opt/shop/server/zom/uploads/deep && echo keep > /opt/shop/server/zom/uploads/deep/a.txt");
  // The new code has a plain file where the preserved folder's parent must go back.
  testing_support::write_file(project_ / "server/zom/uploads", "now a file\n");
  o.preserve_paths = std::vector<std::string>{"uploads/deep/"};
  Deployed d = deploy(o);
  EXPECT_EQ(d.status(), "error") << d.dump();
  EXPECT_NE(d.error().find("Restoring preserved files/directories failed"), std::string::npos) << d.error();
  EXPECT_FALSE(d.logged("Deployment complete")) << d.dump();
  EXPECT_TRUE(d.logged("Preserved files/directories are kept at /var/backups/zom_preserve.")) << d.dump();
  // The folder name ends in a part that changes from run to run, so the shell pattern finds it.
  // Reading the content proves that the file is still there, not just that the log says so.
  EXPECT_EQ(sh("cat /var/backups/zom_preserve.*/uploads/deep/a.txt"), "keep\n");
}

// A project scaffolded from the golden core shipped beside the program (its core, entry files and
// scripts, the scaffold's config.yaml) deploys and answers /health through its site; the overlay lays
// the same golden core under it.
TEST_F(FrameworkEngineTest, AProjectScaffoldedFromTheGoldenCoreDeploysAndIsHealthy) {
  fs::path golden = testing_support::backend_binary().parent_path() / "golden-core";
  ASSERT_TRUE(fs::is_directory(golden / "core")) << golden;
  target_->start_web_server("caddy");
  fs::path zom = project_ / "server/zom";
  // Clears the fixture's backend completely, so the app that answers later can only come from the
  // golden core and the generated config.yaml.
  fs::remove_all(zom);
  fs::create_directories(zom / "data");
  for (const char* item : {"core", "scripts", "main.py", "run_server.py", "requirements.txt", "ZOM_VERSION.json"})
    fs::copy(golden / item, zom / item, fs::copy_options::recursive);
  // The scaffold's port is 8000, but the health request below goes to 8020, so the port from the
  // deploy options must win over the one in this file.
  testing_support::write_file(
      zom / "config.yaml",
      deploy_kit::scaffold_config_yaml_text(
          {.project_name = "Shop", .db_name = "shop", .secret_key = std::string(64, 'a'), .port = 8000}));
  DeployOptions o = shop();
  o.deploy_frontend = false;
  o.web_server = "caddy";
  Deployed d = deploy(o);
  EXPECT_EQ(d.status(), "completed") << d.dump();
  EXPECT_TRUE(d.logged("ZOM core overlay applied (fill-missing only — project code preserved).")) << d.dump();
  EXPECT_TRUE(d.logged("Public health check PASSED: ")) << d.dump();
  // Goes straight to the app's port, past the web server, and -f keeps the body of an HTTP error
  // from being taken for an answer. The searches below include the space after each colon, so they
  // depend on how the app formats its JSON.
  std::string health = sh("curl -fsS http://127.0.0.1:8020/health");
  EXPECT_NE(health.find("\"status\": \"healthy\""), std::string::npos) << health;
  EXPECT_NE(health.find("\"zom_version\": \"1.0.0\""), std::string::npos) << health;
  // Compares the sorted checksums of both trees, so a missing, extra or altered file shows up.
  // Compiled Python caches are left out because running the app creates them.
  EXPECT_EQ(sh("cd /opt/shop/server/zom/core && find . -type f ! -path '*/__pycache__/*' | sort | xargs sha256sum"),
            testing_support::run_shell("cd '" + (golden / "core").string() +
                                       "' && find . -type f ! -path '*/__pycache__/*' | sort | xargs sha256sum")
                .out);
}

// Check 10: the migration step's outcomes (backend only, no frontend), behind nginx without a
// certificate; the first deploy also lays the golden core under the framework folder.
TEST_F(FrameworkEngineTest, MigrationOutcomesBehindNginx) {
  target_->start_web_server("nginx");
  DeployOptions o = shop();
  o.deploy_frontend = false;
  o.web_server = "nginx";
  o.custom_routes = std::vector<std::string>{"/hooks/*"};
  fs::path zom = project_ / "server/zom";
  EngineParams with_core = fast();
  with_core.golden_core = tmp_ / "golden";
  fs::create_directories(tmp_ / "golden/core/__pycache__");
  testing_support::write_file(tmp_ / "golden/ZOM_VERSION.json", "{}");
  // shared.py exists only in the golden core and own.py in both places. Filling only what is
  // missing must therefore give "golden" for the first and leave "project" in the second.
  testing_support::write_file(tmp_ / "golden/core/shared.py", "golden\n");
  testing_support::write_file(tmp_ / "golden/core/own.py", "golden\n");
  testing_support::write_file(tmp_ / "golden/core/__pycache__/shared.cpython-311.pyc", "x");
  fs::create_directories(zom / "core");
  testing_support::write_file(zom / "core/own.py", "project\n");

  // Moves the fixture's only migration out of the way to produce the case with no scripts. It is
  // not moved back; the steps below write their own migrate_001.py.
  fs::rename(zom / "migrate_001.py", tmp_ / "migrate_001.py");
  Deployed d = deploy(o, with_core);
  EXPECT_EQ(d.status(), "completed") << d.dump();
  int skip = d.line_index("migrate> No migrate_*.py scripts found; skipping app migrations");
  EXPECT_GE(skip, 0) << d.dump();
  // Searches from the skip line onward, so the completion message has to come after it.
  EXPECT_GT(d.line_index("Migrations completed.", skip), skip);
  EXPECT_TRUE(d.logged("ZOM core overlay applied (fill-missing only — project code preserved)."));
  EXPECT_EQ(sh("cat /opt/shop/server/zom/core/shared.py /opt/shop/server/zom/core/own.py"), "golden\nproject\n");
  EXPECT_NE(sh_status("test -e /opt/shop/server/zom/core/__pycache__"), 0);
  EXPECT_TRUE(d.logged("TLS certificates not found; generating HTTP-only nginx config.")) << d.dump();
  EXPECT_TRUE(d.logged("Reloading Nginx..."));
  EXPECT_TRUE(d.logged("Public health check PASSED: ")) << d.dump();
  EXPECT_NE(sh("cat /etc/nginx/sites-available/shop.conf").find("location ^~ /hooks/"), std::string::npos);

  // The script fails when it is given an argument and succeeds without one. The first call, with
  // the database path, therefore exits with 1, and the retry without it lets the deploy complete.
  testing_support::write_file(zom / "migrate_001.py",
                              "import sys\nif len(sys.argv) > 1:\n    print('no argument please'); sys.exit(1)\n"
                              "print('ran without the path')\n");
  d = deploy(o);
  EXPECT_EQ(d.status(), "completed") << d.dump();
  EXPECT_TRUE(d.logged("migrate> Retrying migrate_001.py without SQLite path argument"));
  EXPECT_TRUE(d.logged("migrate> ran without the path"));
  EXPECT_TRUE(d.logged("migrate> SQLite backup created: /var/backups/shop_zom.db.pre_migrate_")) << d.dump();

  // Fails with or without the argument, so a retry cannot rescue it, and what the script printed
  // must reach the deploy's error.
  testing_support::write_file(zom / "migrate_001.py", "import sys\nprint('schema is broken')\nsys.exit(3)\n");
  d = deploy(o);
  EXPECT_EQ(d.status(), "error");
  EXPECT_NE(d.error().find("schema is broken"), std::string::npos) << d.error();
  EXPECT_TRUE(d.logged("Migration failed: "));
  EXPECT_TRUE(d.logged("Pre-migration SQLite backup is available at: /var/backups/shop_zom.db.pre_migrate_"));
  EXPECT_EQ(sh("stat -c %U /var/lib/shop/data/zom.db"), "www-data\n")
      << "the data folder goes back to the service user";

  // The script exits with 0, so its status alone looks like success. The deploy has to fail
  // because the printed text says that no database is set while ORDERS_DB_URI is configured.
  testing_support::write_file(zom / "migrate_001.py", "print('No ORDERS_DB_URI set')\n");
  o.env_vars->emplace("ORDERS_DB_URI", "sqlite:////var/lib/shop/data/orders.db");
  d = deploy(o);
  EXPECT_EQ(d.status(), "error");
  EXPECT_EQ(d.error(),
            "Migration script reported SQLite/no-op mode even though business DB env vars are configured: "
            "ORDERS_DB_URI");
}

// Check 11: a project folder that exists only on the server is built and deployed there; one that
// exists nowhere is refused and the running app is untouched.
TEST_F(FrameworkEngineTest, RemoteBuildOnTheServer) {
  target_->start_web_server("caddy");
  // The target sees the source tree (its /tmp is its own).
  sh("cp -r " + remote::shell_quote(fixture_dir().string()) + " /srv/app && rm -rf /srv/app/dist && chown -R " +
     target_->sudo_user().name + " /srv/app");
  DeployOptions o = shop();
  o.project_folder = "/srv/app";
  o.run_migrations = false;
  Deployed d = deploy(o);
  ASSERT_EQ(d.status(), "completed") << d.dump();
  for (const std::string& line :
       {std::string("Remote build mode: project folder lives on the host machine, not inside this container."),
        std::string("Remote build: frontend build complete."),
        std::string("Remote build: frontend deployed to web root successfully."),
        std::string("Remote build: backend files copied successfully."),
        std::string("Remote build: Python venv ready."), std::string("Service zom-shop is active after restart.")}) {
    EXPECT_TRUE(d.logged(line)) << line << "\n" << d.dump();
  }
  EXPECT_EQ(health()["prefix"], "/shop");
  EXPECT_NE(sh("cat /var/www/shop/assets/*.js").find("/shop"), std::string::npos);
  // A restart would give the service a new process id, so an equal id after the refused deploy
  // shows that the app kept running throughout.
  std::string pid = sh("systemctl show -p MainPID --value zom-shop");

  o.project_folder = "/srv/nowhere";
  d = deploy(o);
  EXPECT_EQ(d.status(), "error");
  EXPECT_NE(d.error().find("project_folder: /srv/nowhere"), std::string::npos) << d.error();
  EXPECT_EQ(sh("systemctl show -p MainPID --value zom-shop"), pid) << "the running app is untouched";
  EXPECT_EQ(health()["namespace"], "Shop");
}

// Phase 20: after a deploy the project folder's agent configuration points at this backend (port from
// TESSARYN_BACKEND_PORT) with the registry's slug and domain; an injection that cannot run is a note.
TEST_F(FrameworkEngineTest, AgentConfigurationFilesAfterTheDeploy) {
  target_->start_web_server("caddy");
  // Written before the registry is created from the same folder. The entry's projectFolder equals
  // the folder being deployed, which ties the deploy to this slug and domain.
  testing_support::write_file(tmp_ / "deploy_data/mcp_projects.json",
                              json::array({json{{"id", "p1"},
                                                {"slug", "shop-slug"},
                                                {"name", "Shop Name"},
                                                {"domain", "shop.example"},
                                                {"projectFolder", project_.string()}}})
                                  .dump(2));
  projects::Registry registry(tmp_ / "deploy_data", lockwyn::Keyring::in_folder(tmp_ / "deploy_data"), tmp_ / "home");
  EngineParams with_registry = fast();
  // The engine gets a bare pointer, so the registry has to outlive the deploy.
  with_registry.projects = &registry;
  DeployOptions o = shop();
  o.mcp_url = "http://127.0.0.1:8765/mcp";
  o.deploy_backend = false;
  o.run_migrations = false;
  Deployed d = deploy(o, with_registry);
  ASSERT_EQ(d.status(), "completed") << d.dump();
  EXPECT_FALSE(d.logged("Note: agent config injection skipped")) << d.dump();
  std::string rule = testing_support::read_file(project_ / ".cursor/rules/tessaryn-deploy.mdc");
  EXPECT_NE(rule.find("shop-slug"), std::string::npos) << rule;
  EXPECT_NE(rule.find("shop.example"), std::string::npos) << rule;
  json entry = json::parse(testing_support::read_file(project_ / ".mcp.json"))["mcpServers"]["tessaryn"];
  // The entry may take either of two forms, a direct URL or a command to start. The address is
  // compared only when the URL form was written.
  if (entry.contains("url")) EXPECT_EQ(entry["url"], "http://127.0.0.1:8765/mcp") << entry;
  else EXPECT_TRUE(entry.contains("command")) << entry;

  // A self-hosted server whose roots do not hold the folder: noted, and the deploy still completes.
  EngineParams self_host = fast();
  self_host.env.mode = "self-host";
  o.rebuild_frontend = false;
  // Optional because the value is assigned inside the block below and read after it.
  std::optional<DeployResult> r;
  {
    // The engine is called directly here, without a job, so this thread itself has to enter the
    // target's network. The block ends that before the checks, and the outcome is read from the
    // result since there is no progress record.
    NetworkScope scope(*target_);
    r = perform_deploy(creds(), o, nullptr, on_target(self_host));
  }
  EXPECT_EQ(r->status, "ok") << r->to_json().dump(2);
  // The message shows the path with symbolic links resolved, so the expected text has to be built
  // from the canonical form.
  std::string note = "Note: agent config injection skipped (Project folder is outside the allowed project roots: " +
                     fs::canonical(project_).string() + ")";
  bool noted = false;
  for (const auto& l : r->log) noted = noted || l.find(note) != std::string::npos;
  EXPECT_TRUE(noted) << r->to_json().dump(2);
}

}  // namespace
}  // namespace zom::deploy
