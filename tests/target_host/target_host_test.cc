// The target host as deploy tests use it, driven from outside over SSH (the product's executor):
// the service manager running the framework app fixture as its user, a crashing unit, useradd on
// the private /etc, nginx and Caddy serving real sites, and the df and package stand-ins.
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>

#include "base/strings.h"
#include "services/remote/ssh_executor.h"
#include "target_host/target_host.h"

namespace {

namespace fs = std::filesystem;
using testing_support::NetworkScope;
using testing_support::TargetHost;
using testing_support::TempDir;
using zom::remote::CommandResult;
using zom::remote::RunOptions;

class TargetHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = TargetHost::unavailable_reason();
    if (!why.empty()) GTEST_SKIP() << why;
    target_ = std::make_unique<TargetHost>();
    net_ = std::make_unique<NetworkScope>(*target_);
    fs::create_directories(tmp_ / "ssh");
    testing_support::write_file(tmp_ / "ssh/known_hosts", target_->known_hosts_line());
    executor_ = zom::remote::Executor({.known_hosts = tmp_ / "ssh/known_hosts"});
  }
  void TearDown() override {
    net_.reset();
    target_.reset();
  }

  // As the user whose sudo asks for a password, like a deploy with a password login.
  zom::remote::SSHCredentials creds() const {
    zom::remote::SSHCredentials c;
    c.host = target_->host();
    c.port = target_->port();
    c.username = target_->sudo_user().name;
    c.password = target_->sudo_user().password;
    return c;
  }
  CommandResult ssh(const std::string& command, bool sudo = false) const {
    RunOptions opts;
    opts.sudo = sudo;
    opts.retries = 0;
    CommandResult r = executor_.run(creds(), command, opts);
    r.out = zom::str::replace_all(r.out, "\r\n", "\n");
    r.err = zom::str::replace_all(r.err, "\r\n", "\n");
    return r;
  }
  CommandResult sudo(const std::string& command) const { return ssh(command, true); }
  void root(const std::string& script) const {
    std::string out;
    ASSERT_EQ(target_->exec(script, &out), 0) << script << "\n" << out;
  }

  // The fixture's backend under /opt/<slug>/server/zom with its venv, data folder and env file,
  // and a unit like the one a deploy writes.
  void install_fixture_app(const std::string& slug, int port, const std::string& marker = "") {
    root("mkdir -p /opt/" + slug + "/server /var/lib/" + slug + "/data /etc/" + slug + " && cp -r " +
         testing_support::fixture_path("framework_app").string() + "/server/zom /opt/" + slug + "/server/" +
         (marker.empty() ? "" : " && touch /opt/" + slug + "/server/zom/" + marker));
    CommandResult r = sudo("cd /opt/" + slug + "/server/zom && bash scripts/setup_venv.sh");
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    zom::remote::PutOptions secret;
    secret.mode = 0600;
    secret.owner = "root";
    executor_.put_text(creds(),
                       "# Managed by ZOM Deploy\nZOM_APP_NAMESPACE='Shop'\nZOM_APP_ROUTE_PREFIX='/" + slug +
                           "'\nZOM_DATABASE_URI='sqlite:////var/lib/" + slug +
                           "/data/zom.db'\nZOM_PLATFORM_TIMEZONE='Europe/Berlin'\nFIXTURE_TOKEN='tok-Secret-123'\n",
                       "/etc/" + slug + "/zom.env", secret);
    std::string zom = "/opt/" + slug + "/server/zom";
    zom::remote::PutOptions unit;
    unit.mode = 0644;
    unit.owner = "root";
    executor_.put_text(creds(),
                       "[Unit]\nDescription=ZOM app " + slug + "\nAfter=network.target\n\n[Service]\nUser=www-data\n" +
                           "WorkingDirectory=" + zom + "\nEnvironmentFile=/etc/" + slug + "/zom.env\n" +
                           "Environment=PYTHONUNBUFFERED=1\nExecStart=" + zom + "/.venv/bin/python3 " + zom +
                           "/main.py --host 127.0.0.1 --port " + std::to_string(port) +
                           "\nRestart=always\n\n[Install]\nWantedBy=multi-user.target\n",
                       "/etc/systemd/system/zom-" + slug + ".service", unit);
  }

  TempDir tmp_;
  std::unique_ptr<TargetHost> target_;
  std::unique_ptr<NetworkScope> net_;
  // SSH calls that trust the target's key.
  zom::remote::Executor executor_;
};

TEST_F(TargetHostTest, ServiceManagerRunsTheFixtureAsItsUserFromRealProcessState) {
  install_fixture_app("shop", 8020);
  // The migration as a deploy runs it: as root, with zom.env exported, then the data to the user.
  CommandResult r = sudo(
      "set -a; . /etc/shop/zom.env; set +a; cd /opt/shop/server/zom && .venv/bin/python3 migrate_001.py "
      "/var/lib/shop/data/zom.db && chown -R www-data:www-data /var/lib/shop/data");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("token=tok-Secret-123\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("journal_mode=wal"), std::string::npos) << r.out;

  r = sudo("systemctl daemon-reload && systemctl enable --now zom-shop");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  r = ssh("systemctl is-active zom-shop; systemctl is-enabled zom-shop");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "active\nenabled\n");

  // MainPID is the app itself, running as www-data, holding its database open.
  r = ssh("systemctl show -p MainPID --value zom-shop");
  ASSERT_EQ(r.exit_code, 0);
  std::string pid = zom::str::trim(r.out);
  ASSERT_NE(pid, "0");
  EXPECT_EQ(ssh("ps -o user= -p " + pid).out, "www-data\n");
  r = sudo("for fd in /proc/" + pid + "/fd/*; do readlink -f \"$fd\"; done");
  EXPECT_NE(r.out.find("/var/lib/shop/data/zom.db\n"), std::string::npos) << r.out;

  // The unit's environment file reached the app: its /health reports the settings.
  r = ssh("curl -sf http://127.0.0.1:8020/health");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto health = nlohmann::json::parse(r.out);
  EXPECT_EQ(health["namespace"], "Shop");
  EXPECT_EQ(health["prefix"], "/shop");
  EXPECT_EQ(health["timezone"], "Europe/Berlin");
  EXPECT_EQ(health["database"], "/var/lib/shop/data/zom.db");
  EXPECT_EQ(health["rows"], 1);

  r = sudo("systemctl show -p ActiveState -p SubState -p MemoryCurrent -p User zom-shop");
  EXPECT_NE(r.out.find("ActiveState=active\nSubState=running\nMemoryCurrent="), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("MemoryCurrent=[not set]"), std::string::npos) << r.out;
  r = sudo("journalctl -u zom-shop -n 25 --no-pager --no-hostname -o short-iso");
  EXPECT_NE(r.out.find("python3[" + pid + "]: framework app Shop listening on 127.0.0.1:8020"), std::string::npos)
      << "the journal names the program and its pid:\n"
      << r.out;

  // Stopping ends the process; the unit is inactive (exit 3) and the port closes.
  ASSERT_EQ(sudo("systemctl stop zom-shop").exit_code, 0);
  r = ssh("systemctl is-active zom-shop");
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "inactive\n");
  EXPECT_NE(ssh("curl -sf http://127.0.0.1:8020/health").exit_code, 0);
  EXPECT_NE(target_->exec("kill -0 " + pid), 0) << "the app process outlived its stop";
  EXPECT_EQ(ssh("systemctl show -p MainPID -p MemoryCurrent zom-shop").out, "MainPID=0\nMemoryCurrent=[not set]\n");

  // A restart brings it back with a new process; the row count goes on from the database.
  ASSERT_EQ(sudo("systemctl restart zom-shop").exit_code, 0);
  r = ssh("curl -sf http://127.0.0.1:8020/health");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(nlohmann::json::parse(r.out)["rows"], 2);
  EXPECT_NE(zom::str::trim(ssh("systemctl show -p MainPID --value zom-shop").out), pid);
}

TEST_F(TargetHostTest, AUnitWhoseProgramDiesAtOnceIsFailedWithItsOutputInTheJournal) {
  install_fixture_app("crashy", 8030, "FIXTURE_CRASH_AT_START");
  // Like systemd for Type=simple: the start itself succeeds, the unit then shows failed.
  CommandResult r = sudo("systemctl enable --now zom-crashy");
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  r = ssh("systemctl is-active --quiet zom-crashy");
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(ssh("systemctl is-active zom-crashy").out, "failed\n");
  EXPECT_EQ(ssh("systemctl show -p ActiveState,ExecMainStatus,Result --value zom-crashy").out,
            "failed\n1\nexit-code\n");

  const std::string message = "framework app fixture: start-up failed on purpose (FIXTURE_CRASH_AT_START is present)";
  r = sudo("systemctl status zom-crashy --no-pager -l");
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_NE(r.out.find("Active: failed (Result: exit-code)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(message), std::string::npos) << r.out;
  r = sudo("journalctl -u zom-crashy -n 25 --no-pager --no-hostname");
  EXPECT_NE(r.out.find(message), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("zom-crashy.service: Main process exited, code=exited, status=1/FAILURE"), std::string::npos)
      << r.out;
  // The journal is root's, as on a server.
  r = ssh("journalctl -u zom-crashy -n 25 --no-pager");
  EXPECT_EQ(r.out.find(message), std::string::npos) << r.out;

  // Without sudo nothing changes state.
  r = ssh("systemctl restart zom-crashy");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Interactive authentication required."), std::string::npos) << r.err;

  // Every call was recorded, with its arguments.
  EXPECT_NE(target_->fake_calls("systemctl").find("systemctl enable --now zom-crashy\n"), std::string::npos);
}

// A stop whose supervisor cannot finish (here: held stopped) still ends every process of the unit,
// as systemd's last SIGKILL does, so a restart never starts beside the old process.
TEST_F(TargetHostTest, AStopThatTimesOutKillsTheUnitAndTheRestartStartsAfresh) {
  root(
      "cat > /etc/systemd/system/holder.service <<'EOF'\n"
      "[Service]\n"
      "ExecStart=/usr/bin/python3 -c \"import socket, time; s = socket.socket(); s.bind(('127.0.0.1', 8041)); "
      "s.listen(); time.sleep(3600)\"\n"
      "TimeoutStopSec=1\n"
      "EOF");
  ASSERT_EQ(sudo("systemctl start holder").exit_code, 0);
  std::string first = zom::str::trim(ssh("systemctl show -p MainPID --value holder").out);
  ASSERT_NE(first, "0");
  std::string state;
  ASSERT_EQ(target_->exec("cat /run/fake-systemd/holder.service.json", &state), 0) << state;
  int supervisor = nlohmann::json::parse(state)["supervisor"].get<int>();
  ASSERT_GT(supervisor, 0);
  ASSERT_EQ(target_->exec("kill -STOP " + std::to_string(supervisor)), 0);

  // Running: there and not a zombie (what is killed here is reaped by whoever adopts it).
  auto running = [&](const std::string& pid) {
    return target_->exec("ps -o stat= -p " + pid + " | grep -qv '^Z'") == 0;
  };
  ASSERT_TRUE(running(first));
  CommandResult r = sudo("systemctl restart holder");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_FALSE(running(first)) << "the old process outlived the stop";
  EXPECT_FALSE(running(std::to_string(supervisor))) << "the old supervisor outlived the stop";
  EXPECT_EQ(ssh("systemctl is-active holder").out, "active\n");
  std::string second = zom::str::trim(ssh("systemctl show -p MainPID --value holder").out);
  EXPECT_NE(second, "0");
  EXPECT_NE(second, first);
  // The new process holds the port the old one held.
  EXPECT_EQ(target_->exec("ss -Hltnp 'sport = :8041' | grep -q 'pid=" + second + ",'"), 0);
  r = sudo("journalctl -u holder --no-pager --no-hostname -o cat");
  EXPECT_NE(r.out.find("holder.service: State 'stop-sigterm' timed out. Killing.\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("holder.service: Killing process " + first + " (python3) with signal SIGKILL.\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("holder.service: Failed with result 'timeout'.\n"), std::string::npos) << r.out;
}

TEST_F(TargetHostTest, UseraddWritesThePrivateEtcOnly) {
  CommandResult r = sudo("useradd --system --home /opt/app --shell /usr/sbin/nologin appsvc && id -u appsvc");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(ssh("getent passwd appsvc | cut -d: -f6,7").out, "/opt/app:/usr/sbin/nologin\n");
  EXPECT_EQ(testing_support::read_file("/etc/passwd").find("appsvc:"), std::string::npos)
      << "the machine running the tests got the target's user";
  // The unit user of a deploy can run a unit.
  root(
      "mkdir -p /opt/app && printf '[Service]\\nUser=appsvc\\nExecStart=/bin/sleep 300\\n' > "
      "/etc/systemd/system/app.service");
  ASSERT_EQ(sudo("systemctl start app").exit_code, 0);
  std::string pid = zom::str::trim(ssh("systemctl show -p MainPID --value app").out);
  EXPECT_EQ(ssh("ps -o user= -p " + pid).out, "appsvc\n");
}

TEST_F(TargetHostTest, NginxServesASiteAndReloadsRealConfig) {
  target_->make_certificate("shop.test", {"shop.test", "www.shop.test"});
  root(
      "mkdir -p /var/www/shop && echo first > /var/www/shop/index.html && cat > "
      "/etc/nginx/sites-available/shop.conf <<'EOF'\n"
      "server {\n  listen 443 ssl;\n  server_name shop.test www.shop.test;\n"
      "  ssl_certificate /etc/letsencrypt/live/shop.test/fullchain.pem;\n"
      "  ssl_certificate_key /etc/letsencrypt/live/shop.test/privkey.pem;\n  root /var/www/shop;\n}\nEOF\n"
      "ln -sf /etc/nginx/sites-available/shop.conf /etc/nginx/sites-enabled/shop.conf");
  // nginx is not running yet: a reload starts it (the packaged unit, through its PID file).
  CommandResult r = sudo("nginx -t && systemctl reload nginx");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(ssh("systemctl is-active nginx").out, "active\n");
  const std::string get =
      "curl -sS -D - --resolve www.shop.test:443:127.0.0.1 --cacert "
      "/etc/letsencrypt/live/shop.test/fullchain.pem https://www.shop.test/";
  r = ssh(get);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("\n\nfirst\n"), std::string::npos) << r.out;

  // A reload reaches the running daemon: the new header is served by the same master process.
  std::string master = zom::str::trim(ssh("systemctl show -p MainPID --value nginx").out);
  root(
      "sed -i 's#root /var/www/shop;#root /var/www/shop; add_header X-Site shop always;#' "
      "/etc/nginx/sites-available/shop.conf");
  ASSERT_EQ(sudo("systemctl reload nginx").exit_code, 0);
  // (nginx -s reload returns once the master has the signal; new workers follow a moment later.)
  r = ssh("for i in $(seq 50); do " + get + " | grep -q '^X-Site: shop' && exit 0; sleep 0.1; done; exit 1");
  EXPECT_EQ(r.exit_code, 0) << "the reloaded site never answered";
  EXPECT_EQ(zom::str::trim(ssh("systemctl show -p MainPID --value nginx").out), master);

  // A broken site fails the test and the reload; the running site is untouched.
  root("echo 'server { listen 443 ssl; bogus_directive on; }' > /etc/nginx/sites-enabled/broken.conf");
  EXPECT_NE(sudo("nginx -t").exit_code, 0);
  r = sudo("systemctl reload nginx");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("Job for nginx.service failed"), std::string::npos) << r.out << r.err;
  EXPECT_NE(ssh(get).out.find("X-Site: shop"), std::string::npos);

  root("rm /etc/nginx/sites-enabled/broken.conf");
  ASSERT_EQ(sudo("systemctl stop nginx").exit_code, 0);
  EXPECT_EQ(ssh("systemctl is-active nginx").out, "inactive\n");
  EXPECT_NE(target_->exec("kill -0 " + master), 0);
}

TEST_F(TargetHostTest, CaddyServesASiteOnItsLocalCaAndReloads) {
  root(
      "mkdir -p /var/www/shop /etc/caddy/conf.d && echo from-caddy > /var/www/shop/index.html && "
      "printf '\\nimport /etc/caddy/conf.d/*.conf\\n' >> /etc/caddy/Caddyfile && "
      "printf 'shop.test, www.shop.test {\\n\\troot * /var/www/shop\\n\\tfile_server\\n}\\n' > "
      "/etc/caddy/conf.d/shop.conf");
  CommandResult r = sudo("caddy validate --config /etc/caddy/Caddyfile");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  target_->start_web_server("caddy");
  EXPECT_EQ(ssh("systemctl is-active caddy").out, "active\n");
  std::string pid = zom::str::trim(ssh("systemctl show -p MainPID --value caddy").out);
  EXPECT_EQ(ssh("ps -o user= -p " + pid).out, "caddy\n");

  // Caddy issues the site's certificate from its own CA just after start: wait for the first answer.
  const std::string get = "curl -k -sS -D - --resolve shop.test:443:127.0.0.1 https://shop.test/";
  r = ssh("for i in $(seq 100); do " + get + " 2>/dev/null && exit 0; sleep 0.1; done; " + get);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("from-caddy"), std::string::npos) << r.out;
  r = ssh("curl -sS --resolve shop.test:443:127.0.0.1 https://shop.test/");
  EXPECT_NE(r.exit_code, 0) << "nothing trusts Caddy's own CA (skip_install_trust)";
  // Storage under the caddy user's HOME.
  EXPECT_EQ(target_->exec("test -s /var/lib/caddy/.local/share/caddy/pki/authorities/local/root.crt"), 0);

  root(
      "printf 'shop.test {\\n\\troot * /var/www/shop\\n\\theader X-Site caddy\\n\\tfile_server\\n}\\n' > "
      "/etc/caddy/conf.d/shop.conf");
  r = sudo("caddy reload --config /etc/caddy/Caddyfile");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(ssh(get).out.find("x-site: caddy"), std::string::npos) << "(HTTP/2: header names in lower case)";

  // A broken file fails validation and the unit's reload; the running config stays.
  root("echo 'shop.test { bogus_directive }' > /etc/caddy/conf.d/broken.conf");
  EXPECT_NE(sudo("caddy validate --config /etc/caddy/Caddyfile").exit_code, 0);
  EXPECT_EQ(sudo("systemctl reload caddy").exit_code, 1);
  EXPECT_EQ(ssh("systemctl is-active caddy").out, "active\n");
  EXPECT_EQ(zom::str::trim(ssh("systemctl show -p MainPID --value caddy").out), pid);
}

TEST_F(TargetHostTest, DiskUseAndPackageStandIns) {
  const std::string use = "df -P / | tail -1 | awk '{print $5}'";
  EXPECT_EQ(ssh(use).out, "40%\n") << "the target starts at 40 %, whatever the test machine's disk holds";
  target_->set_disk_use(95);
  EXPECT_EQ(ssh(use).out, "95%\n");
  EXPECT_EQ(sudo("df -hPT / | tail -1 | awk '{print $6}'").out, "95%\n");
  target_->set_disk_use(std::nullopt);
  // Without the control file the real df answers (its figure may move while other work writes).
  std::string real;
  ASSERT_EQ(target_->exec("/usr/bin/df -P / | tail -1 | awk '{print $5}'", &real), 0);
  std::string seen = ssh(use).out;
  ASSERT_FALSE(seen.empty());
  EXPECT_LE(std::abs(std::stoi(seen) - std::stoi(real)), 1) << seen << " vs " << real;

  CommandResult r = sudo("apt-get update && apt-get install -y certbot && certbot --nginx -d shop.test");
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(target_->fake_calls("apt-get"), "apt-get update\napt-get install -y certbot\n");
  EXPECT_EQ(target_->fake_calls("certbot"), "certbot --nginx -d shop.test\n");
  root("printf '3\\nno network in the target\\n' > /etc/fake-fail/yum");
  r = ssh("yum install -y nginx");
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.err, "no network in the target\n");
}

}  // namespace
