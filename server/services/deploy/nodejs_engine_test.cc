// The Node.js deploy engine: its file texts and local checks, then whole deploys of
// tests/fixtures/node-app against the target host (tests/target_host: sshd, the service manager, nginx
// and Caddy inside), each run on the job runner with a deploy_progress record read back through
// GET /api/deploy/progress/{id}. Deploys are slow (SSH, npm): each test checks many facts per deploy.
#include "services/deploy/nodejs_engine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>

#include "base/strings.h"
#include "http/app.h"
#include "services/deploy/deploy_target_testing.h"
#include "services/deploy_kit/site.h"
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

// A value with both characters the environment file escapes.
const char* kToken = R"(tok-"Quoted"\Slash-4711)";

DeployOptions shop_options(const std::string& project) {
  DeployOptions o;
  o.project_folder = project;
  o.remote_app_root = "/opt/shop/";
  o.domain = "shop.test";
  o.zom_port = 8030;
  o.run_migrations = true;
  o.env_vars = std::map<std::string, std::string>{{"FIXTURE_TOKEN", kToken}};
  return o;
}

// ---- Texts and local checks ---------------------------------------------------------------------

TEST(NodeEngineFiles, LayoutUnitAndEnvironmentFile) {
  DeployOptions o = shop_options("/p");
  NodeLayout l = make_node_layout(o);
  EXPECT_EQ(l.root, "/opt/shop");
  EXPECT_EQ(l.slug, "shop");
  EXPECT_EQ(l.service, "node-shop");
  EXPECT_EQ(l.user, "www-data");
  EXPECT_EQ(l.data, "/var/lib/shop/data");
  EXPECT_EQ(l.env_file, "/etc/shop/node.env");
  o.remote_app_root = "/srv/my-app.v2";
  EXPECT_EQ(make_node_layout(o).upstream, "my_app_v2");

  const std::string expected =
      "[Unit]\n"
      "Description=Node.js App — node-shop\n"
      "After=network.target\n"
      "\n"
      "[Service]\n"
      "Type=simple\n"
      "User=www-data\n"
      "Group=www-data\n"
      "WorkingDirectory=/opt/shop\n"
      "Environment=\"PORT=8030\"\n"
      "Environment=\"NODE_ENV=production\"\n"
      "Environment=\"DATA_DIR=/var/lib/shop/data\"\n"
      "EnvironmentFile=/etc/shop/node.env\n"
      "\n"
      "ExecStart=/usr/bin/npm run start\n"
      "Restart=always\n"
      "RestartSec=5\n"
      "KillSignal=SIGINT\n"
      "TimeoutStopSec=20\n"
      "StandardOutput=journal\n"
      "StandardError=journal\n"
      "SyslogIdentifier=node-shop\n"
      "\n"
      "# systemd sandboxing\n"
      "NoNewPrivileges=yes\n"
      "PrivateTmp=yes\n"
      "PrivateDevices=yes\n"
      "ProtectSystem=strict\n"
      "ProtectHome=read-only\n"
      "ReadWritePaths=/opt/shop /var/lib/shop\n"
      "ProtectKernelTunables=yes\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n";
  EXPECT_EQ(nodejs_unit_text(l, true), expected);
  std::string without = expected;
  without.erase(without.find("EnvironmentFile="), std::string("EnvironmentFile=/etc/shop/node.env\n").size());
  EXPECT_EQ(nodejs_unit_text(l, false), without);

  EXPECT_EQ(nodejs_env_file_text({{" MY-KEY.x ", R"(a"b\c)"}, {"  ", "skipped"}, {"PLAIN", ""}}),
            "MY_KEY_x=\"a\\\"b\\\\c\"\nPLAIN=\"\"\n");
}

TEST(NodeEngineFiles, CaddyAndNginxSites) {
  DeployOptions o = shop_options("/p");
  o.domain = " Shop.Test ";
  o.domain_aliases = std::vector<std::string>{"www.shop.test", "SHOP.TEST", ""};
  o.custom_routes = std::vector<std::string>{" /api/* ", "", "/*"};
  o.remote_app_root = "/opt/my-shop.v2";
  NodeLayout l = make_node_layout(o);
  auto headers = deploy_kit::caddy_security_header_lines(deploy_kit::site_security(o));

  std::string caddy = nodejs_caddy_site(o, l, std::string("shop-app.firebaseapp.com"));
  std::string expected = "shop.test, www.shop.test {\n" + str::join(headers, "\n") + "\n" +
                         "\t# --- Firebase Auth handler proxy (fixes sessionStorage partitioning) ---\n"
                         "\thandle /__/auth/* {\n"
                         "\t\treverse_proxy https://shop-app.firebaseapp.com {\n"
                         "\t\t\theader_up Host shop-app.firebaseapp.com\n"
                         "\t\t}\n"
                         "\t}\n"
                         "\thandle /__/firebase/* {\n"
                         "\t\treverse_proxy https://shop-app.firebaseapp.com {\n"
                         "\t\t\theader_up Host shop-app.firebaseapp.com\n"
                         "\t\t}\n"
                         "\t}\n"
                         "\n"
                         "\t# --- Node.js app (full reverse proxy) ---\n"
                         "\thandle /api/* {\n"
                         "\t\treverse_proxy 127.0.0.1:8030 {\n"
                         "\t\t\tflush_interval -1\n"
                         "\t\t}\n"
                         "\t}\n"
                         "\n"
                         "\thandle /* {\n"
                         "\t\treverse_proxy 127.0.0.1:8030 {\n"
                         "\t\t\tflush_interval -1\n"
                         "\t\t}\n"
                         "\t}\n"
                         "\n"
                         "\thandle {\n"
                         "\t\treverse_proxy 127.0.0.1:8030 {\n"
                         "\t\t\tflush_interval -1\n"
                         "\t\t}\n"
                         "\t}\n"
                         "}\n";
  EXPECT_EQ(caddy, expected);
  o.security_headers_enabled = false;
  std::string plain = nodejs_caddy_site(o, l, std::nullopt);
  EXPECT_EQ(plain.find("header {"), std::string::npos);
  EXPECT_EQ(plain.find("__/auth"), std::string::npos);
  o.security_headers_enabled = true;

  std::string nginx = nodejs_nginx_site(o, l);
  EXPECT_TRUE(str::starts_with(nginx,
                               "upstream my_shop_v2 {\n\tserver 127.0.0.1:8030;\n}\n\n"
                               "server {\n\tlisten 80;\n\tserver_name shop.test www.shop.test;\n\n" +
                                   deploy_kit::nginx_security_header_block(deploy_kit::site_security(o))))
      << nginx;
  EXPECT_NE(nginx.find("\t# Custom route: /api/*\n\tlocation ^~ /api/ {\n\t\tproxy_pass http://my_shop_v2;\n"),
            std::string::npos)
      << nginx;
  EXPECT_NE(nginx.find("\t# Custom route: /*\n\tlocation ^~ / {\n"), std::string::npos) << nginx;
  EXPECT_NE(nginx.find("\t# Forward all traffic to Node.js\n\tlocation / {\n\t\tproxy_pass http://my_shop_v2;\n"
                       "\t\tproxy_http_version 1.1;\n\t\tproxy_set_header Upgrade $http_upgrade;\n"
                       "\t\tproxy_set_header Connection 'upgrade';\n\t\tproxy_set_header Host $host;\n"
                       "\t\tproxy_set_header X-Real-IP $remote_addr;\n"
                       "\t\tproxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;\n"
                       "\t\tproxy_set_header X-Forwarded-Proto $scheme;\n"
                       "\t\tproxy_cache_bypass $http_upgrade;\n\t}\n}\n"),
            std::string::npos)
      << nginx;
  EXPECT_EQ(nginx.find("__/auth"), std::string::npos);
}

TEST(NodeEngineFiles, FirebaseAuthDomainFromOptionOrProjectFile) {
  TempDir tmp;
  DeployOptions o = shop_options(tmp.path().string());
  EXPECT_FALSE(resolve_firebase_auth_domain(o));
  testing_support::write_file(tmp / "firebase-applet-config.json", R"({"authDomain": " app.firebaseapp.com "})");
  EXPECT_EQ(resolve_firebase_auth_domain(o), "app.firebaseapp.com");
  o.firebase_auth_domain = " other.example ";
  EXPECT_EQ(resolve_firebase_auth_domain(o), "other.example");
  // A value that would break the site only drops the block.
  o.firebase_auth_domain = "evil.example {\n}";
  EXPECT_FALSE(resolve_firebase_auth_domain(o));
  o.firebase_auth_domain.reset();
  testing_support::write_file(tmp / "firebase-applet-config.json", "{not json");
  EXPECT_FALSE(resolve_firebase_auth_domain(o));
}

TEST(NodeEngineChecks, RefusalsNameTheField) {
  struct Case {
    std::function<void(DeployOptions&)> change;
    std::string field;  // the refusal starts with it; empty: accepted
  } cases[] = {
      {[](DeployOptions&) {}, ""},
      {[](DeployOptions& o) { o.remote_app_root = "/var/lib/shop"; }, "remote_app_root"},
      {[](DeployOptions& o) { o.remote_app_root = "/var/lib/shop/shop"; }, "remote_app_root"},
      {[](DeployOptions& o) { o.remote_app_root = "/opt/.."; }, "remote_app_root"},
      {[](DeployOptions& o) { o.remote_app_root = "/opt/shop/../etc"; }, "remote_app_root"},
      {[](DeployOptions& o) { o.remote_app_root = "opt/shop"; }, "remote_app_root"},
      {[](DeployOptions& o) { o.remote_app_root = "/opt"; }, "remote_app_root"},
      {[](DeployOptions& o) { o.remote_app_root = "/etc/shop"; }, "remote_app_root"},
      {[](DeployOptions& o) { o.remote_app_root = "/usr/local/shop"; }, "remote_app_root"},
      {[](DeployOptions& o) { o.remote_app_root = "/root/shop"; }, "remote_app_root"},
      {[](DeployOptions& o) { o.service_name = "shop;reboot"; }, "service_name"},
      {[](DeployOptions& o) { o.service_user = "Root Admin"; }, "service_user"},
      {[](DeployOptions& o) { o.zom_port = 0; }, "zom_port"},
      {[](DeployOptions& o) { o.domain = "a.test;x"; }, "domain"},
      {[](DeployOptions& o) { o.domain_aliases = std::vector<std::string>{"b.test {"}; }, "domain_aliases"},
      {[](DeployOptions& o) { o.domain = " "; }, "domain"},
      {[](DeployOptions& o) {
         o.domain = "";
         o.domain_aliases = std::vector<std::string>{"www.shop.test"};
       },
       ""},
      {[](DeployOptions& o) { o.custom_routes = std::vector<std::string>{"/api/*\n}"}; }, "custom_routes"},
      {[](DeployOptions& o) { o.csp_extra_script_src = std::vector<std::string>{"https://x; script-src *"}; },
       "csp_extra_script_src"},
      {[](DeployOptions& o) { (*o.env_vars)["NOTE"] = "a\nb"; }, "env_vars.NOTE"},
      {[](DeployOptions& o) { (*o.env_vars)["MY-KEY"] = "fine"; }, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    DeployOptions o = shop_options("/p");
    c.change(o);
    auto refusal = validate_nodejs_options(o);
    if (c.field.empty()) {
      EXPECT_FALSE(refusal) << n << ": " << *refusal;
    } else {
      ASSERT_TRUE(refusal) << n;
      EXPECT_TRUE(str::starts_with(*refusal, c.field)) << n << ": " << *refusal;
      EXPECT_EQ(refusal->find("a\nb"), std::string::npos);
    }
    ++n;
  }
}

// ---- Deploys against the target host ------------------------------------------------------------

fs::path fixture_dir() { return testing_support::fixture_path("node-app"); }

class NodeEngineTest : public deploy_testing::DeployTargetTest {
 protected:
  void SetUp() override {
    start_target(fixture_dir());
    if (IsSkipped()) return;
    // What must never reach the server.
    fs::create_directories(project_ / ".git");
    testing_support::write_file(project_ / ".git/HEAD", "ref: refs/heads/main\n");
    fs::create_directories(project_ / "node_modules/left-out");
    testing_support::write_file(project_ / "node_modules/left-out/index.js", "module.exports = 1;\n");
    testing_support::write_file(project_ / "a.db", "SQLite format 3");
    fs::create_directories(project_ / "x/__pycache__");
    testing_support::write_file(project_ / "x/__pycache__/m.pyc", "pyc");
    testing_support::write_file(project_ / "x/kept.txt", "kept");
  }

  DeployOptions shop() const { return shop_options(project_.string()); }

  static NodeEngineParams fast() {
    NodeEngineParams p;
    p.health_wait = 2s;
    p.temp = fs::temp_directory_path();
    return p;
  }

  // Runs the engine on the job runner the way the job flow does, and reads the record back.
  Deployed deploy(const DeployOptions& options, const NodeEngineParams& params = fast()) {
    return run_engine([&](const remote::SSHCredentials& c, jobs::Job& job) {
      return perform_nodejs_deploy(c, options, &job, on_target(params));
    });
  }
};

// Checks 13 and 15: the Nginx deploy and what it leaves on the target; a redeploy keeps the data and
// never copies an old data folder twice.
TEST_F(NodeEngineTest, NginxDeployThenRedeployKeepsData) {
  target_->start_web_server("nginx");
  // An earlier, hand-made install of the app with a real data folder.
  sh("mkdir -p /opt/shop/data && echo old-orders > /opt/shop/data/orders.csv");

  Deployed d = deploy(shop());
  ASSERT_EQ(d.status(), "completed") << d.thrown << d.dump();
  EXPECT_EQ(d.record["progress"], 100);
  // More steps than the scale of 20: the counter counts them all and never reads past its total.
  EXPECT_GE(d.record["total"].get<int>(), 20);
  EXPECT_EQ(d.record["total"], d.record["completed"]);
  EXPECT_EQ(d.record["health_check_failed"], false);
  EXPECT_EQ(d.lines().back(), "Node.js deployment complete.") << d.dump();
  EXPECT_TRUE(d.logged("Health check PASSED: node-fixture-build env=production port=8030 token=***REDACTED***"))
      << d.dump();
  EXPECT_TRUE(d.logged("Migrations complete.")) << d.dump();
  EXPECT_TRUE(d.logged("Auto-detected web server: nginx.")) << d.dump();
  std::string whole = d.dump() + d.result->to_json().dump();
  EXPECT_EQ(whole.find("tok-"), std::string::npos) << whole;
  EXPECT_EQ(whole.find(target_->sudo_user().password), std::string::npos);

  // The unit, byte for byte; the environment file root's own, 0600, escaped.
  std::string unit = read_target("/etc/systemd/system/node-shop.service");
  EXPECT_EQ(unit, nodejs_unit_text(make_node_layout(shop()), true));
  EXPECT_NE(unit.find("Description=Node.js App — node-shop\n"), std::string::npos);
  EXPECT_EQ(read_target("/etc/shop/node.env"), "FIXTURE_TOKEN=\"tok-\\\"Quoted\\\"\\\\Slash-4711\"\n");
  EXPECT_EQ(sh("stat -c '%U %a' /etc/shop/node.env"), "root 600\n");
  if (sh_status("systemctl is-active --quiet node-shop") != 0) {
    std::string why;
    sh_status("systemctl status node-shop; journalctl -u node-shop --no-pager", &why);
    ADD_FAILURE() << "node-shop is not active after the deploy:\n" << why;
  }

  // The code: the packed sources plus node_modules and the build output, the service user's.
  EXPECT_EQ(sh("readlink /opt/shop/data"), "/var/lib/shop/data\n");
  EXPECT_EQ(sh("cat /var/lib/shop/data/orders.csv"), "old-orders\n");
  EXPECT_EQ(sh("cd /opt/shop && ls -A | grep -vx node_modules | sort | tr '\\n' ' '"),
            "build.js data dist migrate.js package-lock.json package.json server.js x ");
  EXPECT_EQ(sh("ls -A /opt/shop/x"), "kept.txt\n");
  EXPECT_NE(sh_status("test -e /opt/shop/node_modules/left-out"), 0);
  EXPECT_EQ(sh("stat -c %U /opt/shop/server.js /opt/shop/dist/build-marker.txt /var/lib/shop/data/migrations.log"),
            "www-data\nwww-data\nwww-data\n");

  // The site serves the app through the target's nginx.
  EXPECT_EQ(sh("curl -sS --max-time 10 --resolve shop.test:80:127.0.0.1 http://shop.test/"),
            std::string("node-fixture-build env=production port=8030 token=") + kToken + "\n");
  EXPECT_EQ(sh("readlink /etc/nginx/sites-enabled/shop.conf"), "/etc/nginx/sites-available/shop.conf\n");

  // Redeploy: the data stays; an old data folder that reappears is not copied again.
  // Each deploy starts the app at least once (a restart may end a start before it logged itself).
  std::string first_starts = sh("cat /var/lib/shop/data/starts.log");
  ASSERT_FALSE(first_starts.empty());
  sh("rm /opt/shop/data && mkdir /opt/shop/data && echo stray > /opt/shop/data/stray.txt");
  Deployed again = deploy(shop());
  ASSERT_EQ(again.status(), "completed") << again.thrown << again.dump();
  EXPECT_EQ(sh("ls /var/lib/shop/data | tr '\\n' ' '"), "migrations.log orders.csv starts.log ");
  // The first deploy's starts are kept and the second added its own.
  std::string all_starts = sh("cat /var/lib/shop/data/starts.log");
  EXPECT_EQ(all_starts.rfind(first_starts, 0), 0u) << all_starts;
  EXPECT_GT(all_starts.size(), first_starts.size()) << all_starts;
  EXPECT_EQ(sh("wc -l < /var/lib/shop/data/migrations.log"), "2\n");
  EXPECT_EQ(sh("readlink /opt/shop/data"), "/var/lib/shop/data\n");
  // The pre-migration backups: root's, 0600 from creation.
  EXPECT_EQ(sh("stat -c '%U %a' /var/backups/shop_premigrate_*.tgz | sort -u"), "root 600\n");
  // Nothing left in the job folders.
  EXPECT_EQ(sh("ls -d /tmp/tessaryn-job.* 2>/dev/null | wc -l"), "0\n");
}

// Check 14: the Caddy site with the shared header block, the hosts and the custom route; the master
// import is added once.
TEST_F(NodeEngineTest, CaddySiteWithHostsRoutesAndOneImport) {
  target_->start_web_server("caddy");
  DeployOptions o = shop();
  o.domain = "Shop.Test";
  o.domain_aliases = std::vector<std::string>{"www.shop.test", "SHOP.TEST"};
  o.custom_routes = std::vector<std::string>{"/api/*"};
  o.run_migrations = false;
  o.service_user = "shopsvc";
  for (int round = 0; round < 2; ++round) {
    Deployed d = deploy(o);
    ASSERT_EQ(d.status(), "completed") << d.thrown << d.dump();
    EXPECT_TRUE(d.logged("Caddy reloaded — config live at /etc/caddy/conf.d/shop.conf")) << d.dump();
  }
  std::string site = read_target("/etc/caddy/conf.d/shop.conf");
  EXPECT_TRUE(str::starts_with(site, "shop.test, www.shop.test {\n")) << site;
  EXPECT_NE(site.find(str::join(deploy_kit::caddy_security_header_lines(deploy_kit::site_security(o)), "\n")),
            std::string::npos)
      << site;
  EXPECT_NE(site.find("\thandle /api/* {\n"), std::string::npos) << site;
  std::string master = read_target("/etc/caddy/Caddyfile");
  size_t first = master.find("import /etc/caddy/conf.d/*.conf");
  ASSERT_NE(first, std::string::npos) << master;
  EXPECT_EQ(master.find("import /etc/caddy/conf.d/*.conf", first + 1), std::string::npos) << master;
  // A service user of its own, made as a system user whose home is the application folder.
  EXPECT_EQ(sh("getent passwd shopsvc | cut -d: -f6,7"), "/opt/shop:/usr/sbin/nologin\n");
  EXPECT_EQ(sh("stat -c %U /opt/shop/server.js"), "shopsvc\n");
  std::string page = sh("curl -ksS --max-time 10 --resolve www.shop.test:443:127.0.0.1 https://www.shop.test/");
  EXPECT_TRUE(str::starts_with(page, "node-fixture-build env=production")) << page;
  EXPECT_NE(sh("curl -ksSI --max-time 10 --resolve shop.test:443:127.0.0.1 https://shop.test/api/x")
                .find("x-content-type-options: nosniff"),
            std::string::npos);
}

// Check 16: the refusals before anything changes, a failing migration, a late start and a clashing
// Nginx site.
TEST_F(NodeEngineTest, RefusalsFailuresAndLateStart) {
  target_->start_web_server("nginx");
  std::string calls_before = target_->fake_calls("systemctl");

  // Disk at 95 %: nothing is created.
  target_->set_disk_use(95);
  Deployed full = deploy(shop());
  EXPECT_EQ(full.status(), "error") << full.dump();
  EXPECT_EQ(full.error(), "Remote disk usage is at 95%. Free space before deploying.");
  EXPECT_TRUE(full.logged("CRITICAL: Disk usage at 95% — aborting.")) << full.dump();
  EXPECT_NE(sh_status("test -e /opt/shop || test -e /var/lib/shop || ls -d /tmp/tessaryn-job.* >/dev/null 2>&1"), 0);
  target_->set_disk_use(std::nullopt);

  // Application folders that are refused before any remote command.
  for (const char* root : {"/var/lib/shop", "/opt/..", "/var/lib/shop/shop", "/etc/shop", "/root/shop"}) {
    DeployOptions o = shop();
    o.remote_app_root = root;
    Deployed d = deploy(o);
    EXPECT_EQ(d.status(), "error") << root;
    EXPECT_TRUE(str::starts_with(d.error(), "remote_app_root")) << root << ": " << d.error();
  }
  EXPECT_EQ(target_->fake_calls("systemctl"), calls_before);
  EXPECT_NE(sh_status("test -e /var/lib/shop"), 0);

  // A failing migration: the service stays stopped, the whole text is the error, 400 characters logged.
  sh("mkdir -p /var/lib/shop/data && echo keep > /var/lib/shop/data/keep.txt");
  testing_support::write_file(project_ / "FAIL_MIGRATION", "1");
  Deployed failed = deploy(shop());
  ASSERT_EQ(failed.status(), "error") << failed.thrown << failed.dump();
  EXPECT_TRUE(str::starts_with(failed.error(), "> node-fixture-app@1.0.0 migrate")) << failed.error();
  EXPECT_NE(failed.error().find("END-OF-ERROR"), std::string::npos) << failed.error();
  std::string logged = failed.line_starting("Migration failed: ");
  EXPECT_EQ(logged.size(), std::string("Migration failed: ").size() + 400) << logged;
  EXPECT_TRUE(failed.logged("Service was not (re)started, so it is stopped")) << failed.dump();
  EXPECT_NE(sh_status("systemctl is-active --quiet node-shop"), 0);
  EXPECT_EQ(sh("stat -c '%U %a' /var/backups/shop_premigrate_*.tgz"), "root 600\n");
  EXPECT_EQ(sh("tar -tzf /var/backups/shop_premigrate_*.tgz | sort | tr '\\n' ' '"), "data/ data/keep.txt ");
  fs::remove(project_ / "FAIL_MIGRATION");

  // A late start answers only on the retry: the app refuses its first request. The wait before
  // each check is long enough for the app to be listening by the first one on a busy machine.
  testing_support::write_file(project_ / "LATE_START", "");
  NodeEngineParams patient = fast();
  patient.health_wait = 8s;
  Deployed late = deploy(shop(), patient);
  ASSERT_EQ(late.status(), "completed") << late.thrown << late.dump();
  EXPECT_TRUE(late.logged("Health check failed on first attempt, retrying in 5s...")) << late.dump();
  EXPECT_TRUE(late.logged("Health check PASSED on retry: node-fixture-build")) << late.dump();
  EXPECT_EQ(late.record["health_check_failed"], false);
  fs::remove(project_ / "LATE_START");

  // Another site with the same upstream name: nginx -t fails, the new site is taken back out.
  sh("printf 'upstream shop {\\n\\tserver 127.0.0.1:9;\\n}\\n' > /etc/nginx/sites-available/other.conf && "
     "ln -s /etc/nginx/sites-available/other.conf /etc/nginx/sites-enabled/other.conf && "
     "rm -f /etc/nginx/sites-enabled/shop.conf /etc/nginx/sites-available/shop.conf && nginx -t");
  Deployed clash = deploy(shop());
  ASSERT_EQ(clash.status(), "error") << clash.thrown << clash.dump();
  EXPECT_TRUE(clash.logged("Nginx site config install failed: ")) << clash.dump();
  EXPECT_NE(clash.error().find("duplicate upstream"), std::string::npos) << clash.error();
  EXPECT_EQ(sh_status("nginx -t"), 0);
  EXPECT_NE(sh_status("test -e /etc/nginx/sites-enabled/shop.conf"), 0);
}

}  // namespace
}  // namespace zom::deploy
