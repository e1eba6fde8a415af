// Remote-install jobs against the test target host (sshd in its own namespaces), with the compose
// emulator of tests/target_host/fakes/docker standing in for Docker Compose: each service is a real
// process from a launcher this test writes, answering /health on the published port.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <thread>

#include "base/strings.h"
#include "http/http_error.h"
#include "services/archive/stays_here.h"
#include "services/archive/stays_here_testing.h"
#include "services/server_edition/install_jobs.h"
#include "services/server_edition/verification.h"
#include "services/services.h"
#include "support/https_server.h"
#include "support/testing.h"
#include "target_host/target_host.h"

namespace zom::server_edition {
namespace {

using testing_support::NetworkScope;
using testing_support::TargetHost;
using testing_support::TempDir;
using json = nlohmann::ordered_json;

// A web service on the published port whose /health answers the body of /etc/fake-docker/health.json;
// without that file it reports the version of the install's app/VERSION (or of the control file
// health-version), with migrations not ready while the control file migrations-not-ready exists.
// More control files: health-status (the HTTP status of /health), web-bind (the address it listens
// on, 0.0.0.0 without it), index.html (the page of /, which answers 404 without it).
constexpr const char* kWebLauncher = R"PY(exec python3 -c '
import http.server, json, os
port = int(os.environ.get("TESSARYN_FRONTEND_PORT", "8080"))
def control(name):
    p = "/etc/fake-docker/" + name
    return open(p).read() if os.path.exists(p) else None
def version():
    for f in ("/etc/fake-docker/health-version", os.environ["COMPOSE_PROJECT_DIR"] + "/app/VERSION"):
        if os.path.exists(f):
            return open(f).read().strip()
    return ""
def health():
    if os.path.exists("/etc/fake-docker/health.json"):
        return open("/etc/fake-docker/health.json").read().encode()
    ready = not os.path.exists("/etc/fake-docker/migrations-not-ready")
    return json.dumps({"status": "healthy", "version": version(), "database": "sqlite",
                       "migrations_ready": ready}).encode()
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        kind, status = "application/json", 404
        body = b"{}"
        if self.path == "/health":
            status, body = int((control("health-status") or "200").strip()), health()
        elif self.path == "/" and control("index.html") is not None:
            kind, status, body = "text/html", 200, control("index.html").encode()
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a):
        pass
bind = (control("web-bind") or "0.0.0.0").strip()
http.server.ThreadingHTTPServer((bind, port), H).serve_forever()
'
)PY";

class InstallJobsOnTarget : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = TargetHost::unavailable_reason();
    if (!why.empty()) GTEST_SKIP() << why;
    target_ = std::make_unique<TargetHost>();
    net_ = std::make_unique<NetworkScope>(*target_);
    testing_support::write_file(tmp_ / "known_hosts", target_->known_hosts_line());
    // A small source tree in the install form: the real install/ bundle beside a tiny app/.
    testing_support::write_file(tmp_ / "src/app/server/app/main.cc", "int main() {}\n");
    testing_support::write_file(tmp_ / "src/app/server/data/tessaryn.db", "local data");
    testing_support::write_file(tmp_ / "src/VERSION", "9.8.7\n");
    std::filesystem::copy(testing_support::fixture_path("../../install"), tmp_ / "src/install",
                          std::filesystem::copy_options::recursive);
    use_settings({});
    compose_ = testing_support::read_file(testing_support::fixture_path("../../install/docker-compose.yml"));
    const std::string& compose = compose_;
    ASSERT_EQ(target_->exec("mkdir -p /opt/tessaryn/install /opt/tessaryn/data /etc/fake-docker && "
                            "printf 'TESSARYN_FRONTEND_PORT=8090\\nCOMPOSE_PROJECT_NAME=tessaryn-tessaryn\\n' > "
                            "/opt/tessaryn/.env && printf 'exec sleep 600\\n' > /etc/fake-docker/backend.sh"),
              0);
    testing_support::write_file(target_->path("/opt/tessaryn/install/docker-compose.yml"), compose);
    testing_support::write_file(target_->path("/etc/fake-docker/web.sh"), kWebLauncher);
    set_health(
        R"({"status":"healthy","version":"3.2.19","database":"sqlite","migrations_ready":true,"build_id":"b7"})");
  }
  void TearDown() override {
    if (target_) down();
    s_.reset();
    net_.reset();
    target_.reset();
  }

  // A new Services with the folders and settings of SetUp as `change` changes them: its data folder in
  // the test's folder; the installer's steps retried a few times, a second apart; the source tree of
  // the test's own; the install script of that tree; version 2.0.0; SSH sessions that trust the
  // target's key.
  using Change = std::function<void(Environment& settings, Paths& folders)>;
  void use_settings(const Change& change) {
    s_.reset();
    Environment settings;
    settings.remote_install = {
        {"REMOTE_INSTALL_COMPOSE_RUNNING_RETRIES", "3"}, {"REMOTE_INSTALL_COMPOSE_RUNNING_DELAY_SEC", "1"},
        {"REMOTE_INSTALL_HEALTH_RETRIES", "20"},         {"REMOTE_INSTALL_HEALTH_DELAY_SEC", "1"},
        {"REMOTE_INSTALL_REPAIR_GRACE_SEC", "0.2"},      {"REMOTE_INSTALL_PREFLIGHT_MIN_DISK_MB", "256"}};
    settings.repo_root = (tmp_ / "src").string();
    settings.app_version = "2.0.0";
    Paths folders = Paths::under(tmp_.path());
    if (change) change(settings, folders);
    s_ = std::make_unique<Services>(json::object(),
                                    Host{.paths = folders, .ssh = {.known_hosts = tmp_ / "known_hosts"}}, settings);
  }
  // The same with these installer settings (REMOTE_INSTALL_<NAME>) over those of SetUp; none: left out.
  void use_installer_settings(const std::map<std::string, std::optional<std::string>>& more) {
    use_settings([&](Environment& settings, Paths&) {
      for (const auto& [name, value] : more) {
        if (value) settings.remote_install[name] = *value;
        else settings.remote_install.erase(name);
      }
    });
  }

  // The built backend as the stack's backend service, started by the install's own entrypoint and
  // serving the published port itself (the web service idles).
  void use_real_backend() {
    testing_support::write_file(target_->path("/etc/fake-docker/backend.sh"),
                                "export TESSARYN_BACKEND_PROGRAM='" + testing_support::backend_binary().string() +
                                    "'\n"
                                    "export TESSARYN_DATA_ROOT=\"$COMPOSE_PROJECT_DIR/data\"\n"
                                    "export TESSARYN_VERSION_FILE=\"$COMPOSE_PROJECT_DIR/VERSION\"\n"
                                    "export TESSARYN_BACKEND_PORT=\"$TESSARYN_FRONTEND_PORT\"\n"
                                    "exec bash \"$COMPOSE_PROJECT_DIR/install/backend-entrypoint.sh\"\n");
    target_->exec("printf 'exec sleep 600\\n' > /etc/fake-docker/web.sh");
  }

  // The stack of SetUp again, stopped: the compose file, both launchers, no control files.
  void reset_stack() {
    down();
    target_->exec(
        "rm -f /etc/fake-docker/health-status /etc/fake-docker/web-bind /etc/fake-docker/index.html && "
        "printf 'exec sleep 600\\n' > /etc/fake-docker/backend.sh");
    testing_support::write_file(target_->path("/opt/tessaryn/install/docker-compose.yml"), compose_);
    testing_support::write_file(target_->path("/etc/fake-docker/web.sh"), kWebLauncher);
    set_health(R"({"status":"healthy","version":"3.2.19","database":"sqlite"})");
  }

  // The record's transcript row of one check (null when the check did not run).
  static json row_of(const json& r, const std::string& check) {
    for (const auto& row : r.value("verification_transcript", json::array()))
      if (row["check"] == check) return row;
    return nullptr;
  }

  void set_health(const std::string& body) {
    testing_support::write_file(target_->path("/etc/fake-docker/health.json"), body);
  }
  static constexpr std::string_view kCompose =
      "cd /opt/tessaryn && docker compose --project-directory /opt/tessaryn -f install/docker-compose.yml ";
  static std::string compose(std::string_view verb) { return std::string(kCompose).append(verb); }
  void up() {
    std::string out;
    ASSERT_EQ(target_->exec(compose("up -d"), &out), 0) << out;
  }
  void down() { target_->exec(compose("down")); }

  json request() const {
    auto u = target_->sudo_user();
    return {{"host", target_->host()},
            {"port", target_->port()},
            {"username", u.name},
            {"password", u.password},
            {"install_dir", "/opt/tessaryn/"}};
  }

  json wait_done(const std::string& id) {
    for (int i = 0; i < 1200; ++i) {
      auto r = s_->remote_install.progress(id, tenant::Tenant::local());
      // Ended: the job let go and its final status (written once its result is kept) is there.
      std::string status = r ? r->value("status", "") : "";
      bool final = status == "completed" || status == "error" || status == "cancelled";
      if (r && final && !s_->remote_install.table().is_active(id) && s_->jobs.running() == 0) return *r;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "job did not end";
    return *s_->remote_install.progress(id, tenant::Tenant::local());
  }
  // Starts a job on this machine's behalf and gives its record once it has ended.
  json run_to_end(const json& body) {
    return wait_done(s_->remote_install.start(body, json::object(), tenant::Tenant::local())["job_id"]);
  }

  static std::string log_of(const json& r) {
    std::string all;
    for (const auto& l : r["log"]) all += l.get<std::string>() + "\n";
    return all;
  }

  TempDir tmp_;
  std::string compose_;
  std::unique_ptr<TargetHost> target_;
  std::unique_ptr<NetworkScope> net_;
  std::unique_ptr<Services> s_;
};

TEST_F(InstallJobsOnTarget, ReverifyReadsThePortAndTheHealthFactsThroughSudo) {
  up();
  json started = s_->remote_install.reverify(request(), json::object(), tenant::Tenant::local());
  json r = wait_done(started["job_id"]);
  std::string log = log_of(r);
  ASSERT_EQ(r["status"], "completed") << log;
  EXPECT_EQ(r["progress"], 100);
  EXPECT_EQ(r["session_kind"], "reverify");
  EXPECT_EQ(r["install_dir"], "/opt/tessaryn");
  EXPECT_EQ(r["frontend_port"], 8090);  // from the target's .env
  EXPECT_EQ(r["open_url"], "http://127.0.0.1:8090/");
  EXPECT_EQ(r["install_resolved"]["backend_health_version"], "3.2.19");
  EXPECT_EQ(r["install_resolved"]["backend_health_build_id"], "b7");
  EXPECT_EQ(r["install_resolved"]["compose_services"], json({"backend", "web"}));
  EXPECT_EQ(r["install_verified_public"], true);
  EXPECT_NE(log.find("[verify:compose_services_running] OK all 2 service(s) running"), std::string::npos) << log;
  EXPECT_EQ(log.find(target_->sudo_user().password), std::string::npos);
  EXPECT_NE(
      target_->fake_calls("docker").find("compose --project-directory /opt/tessaryn -f install/docker-compose.yml"),
      std::string::npos);
  std::string left;
  target_->exec("ls /tmp | grep -c tessaryn-job || true", &left);
  EXPECT_EQ(str::trim(left), "0");  // the job's folder is gone
  s_->remote_install.history().ensure(s_->remote_install.last_finished(tenant::Tenant::local()));
  EXPECT_EQ(s_->remote_install.history().list(tenant::Tenant::local()).size(), 1u);
}

// A key login whose sudo asks for a password of its own: every step, and the removal of the job's
// folder, take the request's sudo password.
TEST_F(InstallJobsOnTarget, KeyLoginWithASudoPasswordLeavesNothingBehind) {
  up();
  json body = request();
  body.erase("password");
  body["private_key"] = target_->private_key(testing_support::TargetKey::kEd25519);
  body["sudo_password"] = target_->sudo_user().password;
  json r = wait_done(s_->remote_install.reverify(body, json::object(), tenant::Tenant::local())["job_id"]);
  ASSERT_EQ(r["status"], "completed") << log_of(r);
  std::string left;
  target_->exec("ls /tmp | grep -c tessaryn-job || true", &left);
  EXPECT_EQ(str::trim(left), "0");
}

TEST_F(InstallJobsOnTarget, FreshInstallWithABootstrapAdministrator) {
  target_->exec("rm -rf /opt/tessaryn");
  set_health(R"({"status":"healthy","version":"9.8.7","database":"sqlite","migrations_ready":true})");
  json body = request();
  body["frontend_port"] = 8080;
  body["bootstrap_admin_email"] = "admin@example.com";
  body["bootstrap_admin_password"] = "s3cret-Pass";
  json r = run_to_end(body);
  std::string log = log_of(r);
  ASSERT_EQ(r["status"], "completed") << log;
  EXPECT_EQ(r["progress"], 100);
  EXPECT_EQ(r["session_kind"], "install");
  EXPECT_EQ(r["bootstrap_used"], true);
  EXPECT_EQ(r["open_url"], "http://127.0.0.1:8080/");
  EXPECT_EQ(r["install_resolved"]["backend_health_version"], "9.8.7");
  EXPECT_NE(log.find("[8/8] Building and starting the stack"), std::string::npos) << log;
  EXPECT_NE(log.find("Database backend: SQLite (default)"), std::string::npos);
  // The archive's VERSION, the product tree without this machine's data, and .env root 0600.
  EXPECT_EQ(testing_support::read_file(target_->path("/opt/tessaryn/VERSION")), "9.8.7\n");
  EXPECT_TRUE(std::filesystem::exists(target_->path("/opt/tessaryn/app/server/app/main.cc")));
  EXPECT_FALSE(std::filesystem::exists(target_->path("/opt/tessaryn/app/server/data/tessaryn.db")));
  std::string env_stat;
  target_->exec("stat -c '%a %U' /opt/tessaryn/.env", &env_stat);
  EXPECT_EQ(str::trim(env_stat), "600 root");
  std::string env_text = testing_support::read_file(target_->path("/opt/tessaryn/.env"));
  EXPECT_NE(env_text.find("TESSARYN_FRONTEND_PORT=8080"), std::string::npos);
  EXPECT_NE(env_text.find("TESSARYN_BOOTSTRAP_ADMIN_EMAIL='admin@example.com'"), std::string::npos);
  // The address the edition's own page signs in from: the request's host and web port.
  EXPECT_NE(env_text.find("\nAPP_PUBLIC_URL='http://127.0.0.1:8080'\n"), std::string::npos) << env_text;
  // No secret in the record, its log or the history, the Base64 of the password included.
  std::string all = r.dump();
  for (const std::string& secret :
       {std::string("s3cret-Pass"), std::string("czNjcmV0LVBhc3M="), target_->sudo_user().password}) {
    EXPECT_EQ(all.find(secret), std::string::npos) << secret;
    EXPECT_EQ(s_->remote_install.history().list(tenant::Tenant::local()).dump().find(secret), std::string::npos)
        << secret;
  }
  EXPECT_EQ(s_->remote_install.history().list(tenant::Tenant::local()).size(), 1u);
  std::string left;
  target_->exec("ls /tmp | grep -c tessaryn-job || true", &left);
  EXPECT_EQ(str::trim(left), "0");
}

// The shared table of what stays on this machine, through a whole install: none of it reaches the
// target or the image build context, the job's log counts it, and the product's code is all there.
TEST_F(InstallJobsOnTarget, NothingThatStaysOnThisMachineReachesTheTarget) {
  namespace cases = archive::testing_cases;
  const std::filesystem::path app = tmp_ / "src/app";
  for (const auto& c : cases::checkout_cases())
    testing_support::write_file(app / c.path, c.stays ? cases::kSecretLine : "code\n");
  use_settings([&](Environment&, Paths& folders) { folders.data = cases::configured_data_dir(app); });
  target_->exec("rm -rf /opt/tessaryn");
  set_health(R"({"status":"healthy","version":"9.8.7","database":"sqlite","migrations_ready":true})");
  json body = request();
  body["frontend_port"] = 8080;
  json r = run_to_end(body);
  std::string log = log_of(r);
  ASSERT_EQ(r["status"], "completed") << log;
  std::smatch counted;
  ASSERT_TRUE(std::regex_search(log, counted, std::regex("Left out of the archive: ([0-9]+) files and folders")))
      << log;
  EXPECT_GE(std::stoi(counted[1]), 10);

  std::string listing;
  ASSERT_EQ(target_->exec("cd /opt/tessaryn/app && find . -type f | sed 's|^./||'", &listing), 0);
  std::vector<std::string> members;
  for (const auto& line : str::split(listing, '\n'))
    if (!line.empty()) members.push_back(line);
  EXPECT_EQ(cases::wrong_members(members, ""), std::vector<std::string>{});
  std::string found;
  target_->exec("grep -rl " + std::string(cases::kKnownSecret) + " /opt/tessaryn || true", &found);
  EXPECT_EQ(str::trim(found), "");
  EXPECT_EQ(testing_support::read_file(target_->path("/opt/tessaryn/install/Dockerfile.backend.dockerignore")),
            archive::dockerignore_text());
}

TEST_F(InstallJobsOnTarget, CancelDuringTheInstallScript) {
  target_->exec("rm -rf /opt/tessaryn && echo '30 1' > /etc/fake-docker/up-slow");
  json body = request();
  body["frontend_port"] = 8080;
  std::string id = s_->remote_install.start(body, json::object(), tenant::Tenant::local())["job_id"];
  bool in_script = false;
  for (int i = 0; i < 1200 && !in_script; ++i) {
    auto rec = s_->remote_install.progress(id, tenant::Tenant::local());
    in_script = rec && log_of(*rec).find("[8/8]") != std::string::npos;
    if (!in_script) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(in_script);
  EXPECT_EQ(s_->remote_install.progress(id, tenant::Tenant::local())->at("progress"), 95);  // "[8/8]"
  EXPECT_EQ(s_->remote_install.cancel(id, tenant::Tenant::local())["cancelled"], true);
  json r = wait_done(id);
  const json& log = r["log"];
  ASSERT_EQ(r["status"], "cancelled") << log_of(r);
  EXPECT_EQ(r["error"], "Installation cancelled by user.");
  ASSERT_GE(log.size(), 2u);
  std::string last_script_line = log[log.size() - 2];
  std::string last = log.back();
  EXPECT_NE(last_script_line.find("] [cancelled] Stopped by user (SSH session closed)."), std::string::npos)
      << log_of(r);
  EXPECT_NE(last.find("] Install stopped (cancelled)."), std::string::npos) << log_of(r);
  EXPECT_EQ(s_->remote_install.history().list(tenant::Tenant::local())[0]["install_status"], "cancelled");
  // (The script itself may run on after its channel closed; the target's teardown ends it.)
}

// Sudo that will not run the steps ends the job at its first step with the real cause, never a hang
// nor a Docker message.
TEST_F(InstallJobsOnTarget, SudoRefusalsEndTheJobWithTheirOwnCause) {
  struct Case {
    const char* name;
    std::string user, password, sudo_password, code, error;
  } cases[] = {
      {"wrong sudo password", target_->sudo_user().name, target_->sudo_user().password, "Wrong-Sudo-Pass-1",
       "sudo_password_refused", "The sudo password was refused for tsudo@127.0.0.1."},
      {"no sudo rights", target_->login_user().name, target_->login_user().password, "", "preflight_sudo_denied",
       failure_message("preflight_sudo_denied")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json body = request();
    body["username"] = c.user;
    body["password"] = c.password;
    if (!c.sudo_password.empty()) body["sudo_password"] = c.sudo_password;
    json r = run_to_end(body);
    EXPECT_EQ(r["status"], "error") << log_of(r);
    EXPECT_EQ(r["verification_failure_code"], c.code) << log_of(r);
    EXPECT_EQ(r["error"], c.error);
    EXPECT_EQ(r.dump().find("Wrong-Sudo-Pass-1"), std::string::npos);
  }
}

// An installed desktop app (a bundle folder whose source/ was written by the bundle's install step,
// its backend/ the program's folder, no checkout named): a fresh install packs the product from the
// bundle and puts it on the target.
TEST_F(InstallJobsOnTarget, FreshInstallFromAnInstalledBundle) {
  const std::filesystem::path checkout = std::filesystem::path(TESSARYN_TEST_SUPPORT_DIR).parent_path().parent_path();
  const std::filesystem::path bundle = tmp_ / "installed/tessaryn-3.2.19";
  std::filesystem::create_directories(bundle / "backend");
  auto copied = testing_support::run_shell("cmake -DSOURCE_DIR='" + checkout.string() + "' -DDEST='" +
                                           (bundle / "source").string() + "' -P '" +
                                           (checkout / "cmake/bundle_source.cmake").string() + "' 2>&1");
  ASSERT_EQ(copied.status, 0) << copied.out;
  testing_support::write_file(bundle / "source/server/bundle-mark.txt", "from the installed bundle\n");
  use_settings([&](Environment& settings, Paths& folders) {
    folders.backend_root = bundle / "backend";
    settings.repo_root.clear();
  });
  target_->exec("rm -rf /opt/tessaryn");
  json body = request();
  body["frontend_port"] = 8080;
  json r = run_to_end(body);
  std::string log = log_of(r);
  ASSERT_EQ(r["status"], "completed") << log;
  EXPECT_EQ(r["install_resolved"]["backend_health_version"], "3.2.19");
  for (const char* file : {"server/app/main.cc", "CMakeLists.txt", "shell/ui/package.json"})
    EXPECT_EQ(testing_support::read_file(target_->path(std::string("/opt/tessaryn/app/") + file)),
              testing_support::read_file(checkout / file))
        << file;
  EXPECT_EQ(testing_support::read_file(target_->path("/opt/tessaryn/install/install.sh")),
            testing_support::read_file(checkout / "install/install.sh"));
  EXPECT_EQ(testing_support::read_file(target_->path("/opt/tessaryn/app/server/bundle-mark.txt")),
            "from the installed bundle\n");
}

// An SSH test that fails ends the job before anything runs on the target: the log says the test failed
// and why (the same words as the record's error), whether the login was refused or nobody listens.
TEST_F(InstallJobsOnTarget, AFailedSshTestEndsTheJobWithItsReason) {
  struct Case {
    const char* name;
    json changes;
    const char* reason_part;
  } cases[] = {
      {"login refused", {{"password", "Wrong-Login-Pass-2"}}, "tsudo"},
      {"nobody listening", {{"port", testing_support::free_port()}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json body = request();
    for (const auto& [k, v] : c.changes.items()) body[k] = v;
    json r = run_to_end(body);
    std::string log = log_of(r);
    ASSERT_EQ(r["status"], "error") << log;
    std::string error = r["error"];
    EXPECT_FALSE(error.empty());
    EXPECT_NE(error.find(c.reason_part), std::string::npos) << error;
    std::string last = r["log"].back();
    EXPECT_EQ(last.substr(last.find("] ") + 2), "SSH test failed: " + error) << log;
    EXPECT_NE(log.find("Connecting via SSH…"), std::string::npos) << log;
    EXPECT_EQ(log.find("SSH OK"), std::string::npos) << log;
    EXPECT_EQ(r.dump().find("Wrong-Login-Pass-2"), std::string::npos);
    json stored = s_->remote_install.history().list(tenant::Tenant::local()).at(0);
    EXPECT_EQ(stored["error"], error);
    EXPECT_EQ(stored["log"].back(), r["log"].back());
  }
}

// A step that hangs (compose up held by the target's control file) is ended by Cancel: the session
// closes, the job ends "cancelled", and the next job on the same folder runs.
TEST_F(InstallJobsOnTarget, CancelEndsAHangingStepAndTheNextJobRuns) {
  target_->exec("echo '600 1' > /etc/fake-docker/up-slow");
  std::string id = s_->remote_install.repair(request(), json::object(), tenant::Tenant::local())["job_id"];
  bool in_step = false;
  for (int i = 0; i < 1200 && !in_step; ++i) {
    in_step = target_->exec("grep -q ' up ' /var/log/fake-docker.log") == 0;
    if (!in_step) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(in_step) << log_of(*s_->remote_install.progress(id, tenant::Tenant::local()));
  EXPECT_EQ(s_->remote_install.cancel(id, tenant::Tenant::local())["cancelled"], true);
  json r = wait_done(id);
  EXPECT_EQ(r["status"], "cancelled") << log_of(r);
  EXPECT_EQ(r["error"], "Cancelled by user.");
  EXPECT_NE(log_of(r).find("[cancelled] Stopped by user (SSH session closed)."), std::string::npos) << log_of(r);
  // The folder's lock is free again: the next job starts and finishes.
  r = wait_done(s_->remote_install.repair(request(), json::object(), tenant::Tenant::local())["job_id"]);
  EXPECT_EQ(r["status"], "completed") << log_of(r);
}

// Every step runs within REMOTE_INSTALL_STEP_TIMEOUT_SECONDS: a hanging one fails the job with the time.
TEST_F(InstallJobsOnTarget, AStepPastItsTimeLimitFailsTheJob) {
  use_installer_settings({{"REMOTE_INSTALL_STEP_TIMEOUT_SECONDS", "10"}});
  target_->exec("echo '600 1' > /etc/fake-docker/up-slow");
  json r = wait_done(s_->remote_install.repair(request(), json::object(), tenant::Tenant::local())["job_id"]);
  EXPECT_EQ(r["status"], "error") << log_of(r);
  EXPECT_NE(r["error"].get<std::string>().find("Timed out after 10 s."), std::string::npos) << r["error"];
}

// The download form: the target fetches the install script (here from its own loopback over http),
// nothing is uploaded, and this backend needs no built-in script. The script served writes its own
// port into .env, which the job then follows.
TEST_F(InstallJobsOnTarget, DownloadedScriptAndThePortOfTheTargetsEnv) {
  constexpr const char* kScript = R"SH(set -euo pipefail
echo "[1/2] Writing the stack"
mkdir -p "$TESSARYN_INSTALL_DIR/install"
cp /srv/site/docker-compose.yml "$TESSARYN_INSTALL_DIR/install/"
printf 'TESSARYN_FRONTEND_PORT=8090\nCOMPOSE_PROJECT_NAME=tessaryn-tessaryn\n' > "$TESSARYN_INSTALL_DIR/.env"
echo "[2/2] Starting the stack"
cd "$TESSARYN_INSTALL_DIR" && docker compose --project-directory "$TESSARYN_INSTALL_DIR" -f install/docker-compose.yml up -d
)SH";
  target_->exec("rm -rf /opt/tessaryn && mkdir -p /srv/site && : > /srv/site/empty.sh");
  testing_support::write_file(target_->path("/srv/site/install.sh"), kScript);
  testing_support::write_file(target_->path("/srv/site/docker-compose.yml"), compose_);
  ASSERT_EQ(target_->exec("setsid python3 -m http.server 8765 --bind 127.0.0.1 --directory /srv/site "
                          ">/dev/null 2>&1 < /dev/null &"),
            0);
  bool serving = false;
  for (int i = 0; i < 200 && !serving; ++i) {
    serving = target_->exec("curl -sf -o /dev/null http://127.0.0.1:8765/install.sh") == 0;
    if (!serving) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(serving);
  std::string digest;
  target_->exec("sha256sum /srv/site/install.sh | cut -d' ' -f1", &digest);
  use_settings(
      [&](Environment& settings, Paths&) { settings.install_sh_path = (tmp_ / "no-such-install.sh").string(); });

  json body = request();
  body["frontend_port"] = 8080;
  body["install_script_url"] = "http://127.0.0.1:8765/install.sh";
  json r = run_to_end(body);
  std::string log = log_of(r);
  ASSERT_EQ(r["status"], "completed") << log;
  EXPECT_EQ(r["frontend_port"], 8090);
  EXPECT_EQ(r["open_url"], "http://127.0.0.1:8090/");
  EXPECT_EQ(r["install_resolved"]["frontend_port"], 8090);
  for (const std::string& part : std::vector<std::string>{
           "Install script source: URL (target will curl): http://127.0.0.1:8765/install.sh",
           "[tessaryn-remote] Fetching install script from: http://127.0.0.1:8765/install.sh",
           "[tessaryn-remote] Install script SHA-256: " + str::trim(digest), "[2/2] Starting the stack",
           "Frontend port from target .env: 8090 (was 8080 in request).",
           "Public verification passed from this Tessaryn backend (URL reachable)."}) {
    EXPECT_NE(log.find(part), std::string::npos) << part << "\n" << log;
  }
  EXPECT_EQ(log.find("Source bundle"), std::string::npos);
  EXPECT_EQ(log.find("SFTP"), std::string::npos);
  std::string left;
  target_->exec("ls -A /tmp | grep -c tessaryn || true", &left);
  EXPECT_EQ(str::trim(left), "0");  // nothing uploaded stays behind

  down();
  target_->exec("rm -rf /opt/tessaryn");
  body["install_script_url"] = "http://127.0.0.1:8765/empty.sh";
  r = run_to_end(body);
  log = log_of(r);
  EXPECT_EQ(r["status"], "error") << log;
  EXPECT_NE(log.find("[tessaryn-remote] ERROR: downloaded script is empty (bad URL, 404, or network)."),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Install finished with exit code 22"), std::string::npos) << log;
  EXPECT_FALSE(std::filesystem::exists(target_->path("/opt/tessaryn/.env")));
}

// The download form with this product's own install script: the target fetches install.sh and then,
// through the request's source address and checksum, the source archive, both over https from a
// server on its loopback whose authority the target trusts. A source whose checksum differs is
// refused before anything is installed.
TEST_F(InstallJobsOnTarget, DownloadedInstallScriptFetchesTheSourceItIsGiven) {
  const std::filesystem::path site = tmp_ / "site";
  std::filesystem::create_directories(site);
  std::filesystem::copy_file(tmp_ / "src/install/install.sh", site / "install.sh");
  auto packed = testing_support::run_shell("tar -C '" + (tmp_ / "src").string() + "' -czf '" +
                                           (site / "source.tar.gz").string() + "' VERSION app install");
  ASSERT_EQ(packed.status, 0) << packed.out;
  const std::string digest = testing_support::sha256_of(site / "source.tar.gz");
  testing_support::HttpsFileServer server(site);  // on the target's loopback: this thread is in its network
  // The target trusts the test authority as it would a private one (its /etc is its own).
  const std::filesystem::path store = target_->path("/etc/ssl/certs/ca-certificates.crt");
  testing_support::write_file(
      store, testing_support::read_file(store) + testing_support::read_file(testing_support::test_ca().ca_cert()));
  ASSERT_EQ(target_->exec("rm -rf /opt/tessaryn"), 0);
  set_health(R"({"status":"healthy","version":"9.8.7","database":"sqlite","migrations_ready":true})");
  use_settings(
      [&](Environment& settings, Paths&) { settings.install_sh_path = (tmp_ / "no-such-install.sh").string(); });

  json body = request();
  body["frontend_port"] = 8080;
  body["install_script_url"] = server.url("/install.sh");
  body["source_url"] = server.url("/source.tar.gz");
  body["source_sha256"] = digest;
  json r = run_to_end(body);
  std::string log = log_of(r);
  ASSERT_EQ(r["status"], "completed") << log;
  for (const std::string& part : std::vector<std::string>{
           "App source: the install script downloads " + server.url("/source.tar.gz") + " and checks its SHA-256 " +
               digest,
           "[tessaryn-remote] Source archive (SHA-256 " + digest + ") from: " + server.url("/source.tar.gz"),
           "[3/8] Getting the source archive", "[8/8] Building and starting the stack"}) {
    EXPECT_NE(log.find(part), std::string::npos) << part << "\n" << log;
  }
  EXPECT_EQ(log.find("SFTP"), std::string::npos) << log;
  EXPECT_EQ(testing_support::read_file(target_->path("/opt/tessaryn/VERSION")), "9.8.7\n");
  EXPECT_EQ(testing_support::read_file(target_->path("/opt/tessaryn/app/server/app/main.cc")), "int main() {}\n");
  EXPECT_EQ(testing_support::read_file(target_->path("/opt/tessaryn/install/install.sh")),
            testing_support::read_file(site / "install.sh"));

  down();
  target_->exec("rm -rf /opt/tessaryn");
  body["source_sha256"] = std::string(64, '0');
  r = run_to_end(body);
  log = log_of(r);
  EXPECT_EQ(r["status"], "error") << log;
  EXPECT_NE(log.find("the downloaded source does not match TESSARYN_SOURCE_SHA256"), std::string::npos) << log;
  EXPECT_FALSE(std::filesystem::exists(target_->path("/opt/tessaryn/.env")));
  EXPECT_FALSE(std::filesystem::exists(target_->path("/opt/tessaryn/app")));
}

// A PostgreSQL server started inside the target (the throwaway peer), a database user whose name and
// password need percent-encoding, and the built backend as the stack's backend service, started by the
// install's own entrypoint: the job's database address must be the one the backend really opens.
TEST_F(InstallJobsOnTarget, FreshInstallOnPostgresWithTheRealBackend) {
  std::string out;
  ASSERT_EQ(target_->exec(
                "bash " + testing_support::fixture_path("../peers/postgres.sh").string() + " start /run/pg.env", &out),
            0)
      << out;
  struct StopPeer {
    const TargetHost& t;
    ~StopPeer() {
      t.exec("bash " + testing_support::fixture_path("../peers/postgres.sh").string() + " stop /run/pg.env");
    }
  } stop_peer{*target_};
  std::string peer = testing_support::read_file(target_->path("/run/pg.env"));
  std::smatch m;
  ASSERT_TRUE(std::regex_search(peer, m, std::regex("PEER_PORT=(\\d+)")));
  std::string pg_port = m[1];
  ASSERT_TRUE(std::regex_search(peer, m, std::regex("PEER_DIR=(\\S+)")));
  std::string pg_dir = m[1];
  std::string psql = "runuser -u postgres -- /usr/lib/postgresql/15/bin/psql -h " + pg_dir + " -p " + pg_port +
                     " -U postgres -v ON_ERROR_STOP=1 -qtA ";
  testing_support::write_file(target_->path("/run/pg-setup.sql"),
                              "CREATE ROLE \"a@b\" LOGIN PASSWORD 'p:w/d%';\n"
                              "CREATE DATABASE tessaryn OWNER \"a@b\";\n");
  ASSERT_EQ(target_->exec("chmod 644 /run/pg-setup.sql && " + psql + "-d postgres -f /run/pg-setup.sql", &out), 0)
      << out;

  target_->exec("rm -rf /opt/tessaryn");
  use_real_backend();
  use_installer_settings({{"REMOTE_INSTALL_HEALTH_RETRIES", "60"}});  // the backend's first start creates its tables
  json body = request();
  body["frontend_port"] = 8080;
  body["db_type"] = "PostgreSQL";
  body["db_host"] = "127.0.0.1";
  body["db_port"] = std::stoi(pg_port);
  body["db_user"] = "a@b";
  body["db_password"] = "p:w/d%";
  json r = run_to_end(body);
  std::string log = log_of(r);
  std::string backend_log;
  target_->exec(
      "cd /opt/tessaryn && docker compose --project-directory /opt/tessaryn -f install/docker-compose.yml "
      "logs --no-color --tail=40 backend",
      &backend_log);
  ASSERT_EQ(r["status"], "completed") << log << backend_log;
  EXPECT_NE(log.find("Database backend: PostgreSQL — a@b@127.0.0.1:" + pg_port + "/tessaryn"), std::string::npos)
      << log;
  std::string env_text = testing_support::read_file(target_->path("/opt/tessaryn/.env"));
  EXPECT_NE(env_text.find("ZOM_DB_TYPE='postgresql'\n"), std::string::npos) << env_text;
  EXPECT_NE(
      env_text.find("ZOM_DB_URI='postgresql://%61%40%62:%70%3A%77%2F%64%25@127.0.0.1:" + pg_port + "/tessaryn'\n"),
      std::string::npos)
      << env_text;
  // The backend's own /health, through the published port.
  EXPECT_EQ(r["install_resolved"]["backend_health_version"], "9.8.7");
  EXPECT_EQ(r["install_resolved"]["backend_migrations_ready"], true);
  EXPECT_FALSE(r["install_resolved"]["backend_health_db"].is_null());
  // ... and its tables are in that database, owned by that user.
  ASSERT_EQ(target_->exec(psql + "-d tessaryn -c \"SELECT count(*) FROM pg_tables WHERE tableowner = 'a@b'\"", &out),
            0);
  EXPECT_GT(std::stoi(str::trim(out)), 0) << out;
  // Neither the password nor the address that holds it is in the record or the history.
  std::string all = r.dump() + s_->remote_install.history().list(tenant::Tenant::local()).dump();
  for (const char* secret : {"p:w/d%", "%70%3A%77%2F%64%25", "p%3Aw%2Fd%25"})
    EXPECT_EQ(all.find(secret), std::string::npos) << secret;
}

// A fresh install with the built backend as the stack's backend service (self-host, as the compose file
// runs it): its bootstrap administrator signs in from a page of the edition's own address, which the
// installer recorded as the backend's public address; a page of another origin is still refused.
TEST_F(InstallJobsOnTarget, AFreshEditionSignsInFromItsOwnAddress) {
  target_->exec("rm -rf /opt/tessaryn");
  use_real_backend();
  use_installer_settings({{"REMOTE_INSTALL_HEALTH_RETRIES", "60"}});
  json body = request();
  body["frontend_port"] = 8080;
  body["bootstrap_admin_email"] = "admin@example.com";
  body["bootstrap_admin_password"] = "s3cret-Pass";
  json r = run_to_end(body);
  ASSERT_EQ(r["status"], "completed") << log_of(r);
  std::string env_text = testing_support::read_file(target_->path("/opt/tessaryn/.env"));
  EXPECT_NE(env_text.find("\nAPP_PUBLIC_URL='http://127.0.0.1:8080'\n"), std::string::npos) << env_text;
  testing_support::write_file(target_->path("/run/login.json"),
                              R"({"identifier":"admin@example.com","password":"s3cret-Pass"})");
  auto login_from = [&](const std::string& origin) {
    std::string out;
    target_->exec("curl -s -o /run/login.out -w '%{http_code}' -H 'Content-Type: application/json' -H 'Origin: " +
                      origin + "' --data @/run/login.json http://127.0.0.1:8080/auth/login",
                  &out);
    return str::trim(out) + " " + testing_support::read_file(target_->path("/run/login.out"));
  };
  std::string own = login_from("http://127.0.0.1:8080");
  EXPECT_EQ(own.rfind("200 ", 0), 0u) << own;
  std::string other = login_from("http://evil.example");
  EXPECT_EQ(other.rfind("403 ", 0), 0u) << other;
  EXPECT_NE(other.find("Origin not allowed"), std::string::npos) << other;
}

TEST_F(InstallJobsOnTarget, VerificationFailuresNameTheirCodes) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* code;
    const char* log_part;
    const char* stopped_at;
  } cases[] = {
      {"no services",
       [this] {
         testing_support::write_file(target_->path("/opt/tessaryn/install/docker-compose.yml"), "services: {}\n");
       },
       "compose_no_services", "[verify:compose_services] FAIL empty service list", "compose_services"},
      {"a service exits",
       [this] {
         target_->exec(
             "printf 'echo backend boom one\\necho backend boom two\\nexit 3\\n' > "
             "/etc/fake-docker/backend.sh");
       },
       "compose_service_not_running", "[verify:backend_log] tessaryn-tessaryn-backend-1  | backend boom two",
       "compose_services_running"},
      {"starting forever", [this] { set_health(R"({"status":"starting","version":"1"})"); }, "health_local_timeout",
       "health_attempt 3/3 http=200", "health_local"},
      {"503", [this] { target_->exec("echo 503 > /etc/fake-docker/health-status"); }, "health_local_non_200",
       "http=503", "health_local"},
      {"closed port", [this] { target_->exec("printf 'exec sleep 600\\n' > /etc/fake-docker/web.sh"); },
       "health_local_unreachable", "http=000", "health_local"},
      {"empty version", [this] { set_health(R"({"status":"healthy","version":"","database":"ok"})"); },
       "health_local_missing_version", "[verify:health_local_contract] FAIL health_local_missing_version",
       "health_local_contract"},
      {"migrations pending",
       [this] { set_health(R"({"status":"healthy","version":"1","database":"ok","migrations_ready":false})"); },
       "health_local_migrations_pending", "[verify:health_local_contract] FAIL", "health_local_contract"},
  };
  // Failing runs need no long waits: three attempts of each loop, one second apart.
  use_installer_settings({{"REMOTE_INSTALL_HEALTH_RETRIES", "3"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_stack();
    c.arrange();
    up();
    json body = request();
    body["frontend_port"] = 8090;
    json r = wait_done(s_->remote_install.reverify(body, json::object(), tenant::Tenant::local())["job_id"]);
    std::string log = log_of(r);
    EXPECT_EQ(r["status"], "error") << log;
    EXPECT_EQ(r["verification_failure_code"], c.code) << log;
    EXPECT_EQ(r["error"], failure_message(c.code));
    EXPECT_EQ(r["current"], "Re-verify failed");
    EXPECT_EQ(r["open_url"], "");
    EXPECT_EQ(r["install_verified"], false);
    EXPECT_EQ(r["install_resolved"]["verification_stopped_at"], c.stopped_at);
    EXPECT_NE(log.find(c.log_part), std::string::npos) << log;
    EXPECT_TRUE(row_of(r, "health_public").is_null());  // nothing runs after a stopping failure
    if (std::string(c.code) == "compose_no_services") {
      EXPECT_TRUE(row_of(r, "compose_services_running").is_null());
    }
    if (std::string(c.code) == "compose_service_not_running") {
      std::string tail = r["install_resolved"]["backend_logs_tail"];
      EXPECT_NE(tail.find("backend boom one"), std::string::npos) << tail;
      EXPECT_NE(row_of(r, "compose_services_running")["detail"].get<std::string>().find("Exited (3)"),
                std::string::npos);
    }
  }
}

TEST_F(InstallJobsOnTarget, VerificationPassesWhereTheContractAllows) {
  struct Case {
    const char* name;
    const char* health;
    std::map<std::string, std::optional<std::string>> env;
  } cases[] = {
      {"empty version, strict contract off",
       R"({"status":"healthy","version":"","database":"ok"})",
       {{"REMOTE_INSTALL_HEALTH_STRICT", "off"}}},
      {"migrations_ready absent", R"({"status":"healthy","version":"1.4.0","database":"ok"})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    use_installer_settings(c.env);
    reset_stack();
    set_health(c.health);
    up();
    json r = wait_done(s_->remote_install.reverify(request(), json::object(), tenant::Tenant::local())["job_id"]);
    ASSERT_EQ(r["status"], "completed") << log_of(r);
    EXPECT_EQ(r["install_verified_public"], true);
    EXPECT_TRUE(r["install_resolved"]["backend_migrations_ready"].is_null()) << r["install_resolved"];
    EXPECT_NE(log_of(r).find("[verify:health_local] OK"), std::string::npos);
  }
}

// The public checks run from this backend: a name of the target on which the stack does not listen,
// and the web page check.
TEST_F(InstallJobsOnTarget, PublicChecksFromThisBackend) {
  std::string line = target_->known_hosts_line();
  testing_support::write_file(tmp_ / "known_hosts",
                              line + std::regex_replace(line, std::regex("127\\.0\\.0\\.1"), "127.0.0.2"));
  // The stack answers on 127.0.0.1 only; the host entered is 127.0.0.2.
  target_->exec("echo 127.0.0.1 > /etc/fake-docker/web-bind");
  up();
  json body = request();
  body["host"] = "127.0.0.2";
  json r = wait_done(s_->remote_install.reverify(body, json::object(), tenant::Tenant::local())["job_id"]);
  std::string log = log_of(r);
  ASSERT_EQ(r["status"], "completed") << log;
  EXPECT_EQ(r["install_verified_local"], true);
  EXPECT_EQ(r["install_verified_public"], false);
  EXPECT_EQ(r["open_url"], "http://127.0.0.2:8090/");
  EXPECT_EQ(row_of(r, "health_public")["ok"], false);
  EXPECT_EQ(row_of(r, "health_public")["detail"].get<std::string>().rfind("health_public_unreachable:", 0), 0u)
      << row_of(r, "health_public");
  EXPECT_NE(log.find("Re-verify succeeded.\n"), std::string::npos);
  EXPECT_NE(log.find("[verify:note] Public URL not reachable from this Tessaryn backend — firewall/DNS common; "
                     "browser may still work."),
            std::string::npos)
      << log;

  // The page of / against its minimum length (64 bytes by default).
  struct Case {
    const char* name;
    std::string page;
    bool strict;
    const char* status;
  } cases[] = {
      {"20-byte page, strict", std::string(20, 'x'), true, "error"},
      {"20-byte page, not strict", std::string(20, 'x'), false, "completed"},
      {"a whole page, strict", "<!doctype html><title>Tessaryn</title>" + std::string(80, ' ') + "<div id=app>", true,
       "completed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    use_installer_settings(
        {{"REMOTE_INSTALL_CHECK_PUBLIC_UI", "1"}, {"REMOTE_INSTALL_PUBLIC_UI_STRICT", c.strict ? "yes" : "0"}});
    reset_stack();
    testing_support::write_file(target_->path("/etc/fake-docker/index.html"), c.page);
    up();
    r = wait_done(s_->remote_install.reverify(request(), json::object(), tenant::Tenant::local())["job_id"]);
    EXPECT_EQ(r["status"], c.status) << log_of(r);
    bool short_page = c.page.size() < 64;
    EXPECT_EQ(r["install_resolved"]["public_ui_ok"], !short_page);
    EXPECT_EQ(row_of(r, "public_ui")["detail"], short_page ? "body too short (20 < 64)" : "http://127.0.0.1:8090/");
    if (std::string(c.status) == "error") {
      EXPECT_EQ(r["verification_failure_code"], "health_public_ui_failed");
      EXPECT_EQ(r["error"], failure_message("health_public_ui_failed") + " (body too short (20 < 64))");
      EXPECT_EQ(r["install_resolved"]["verification_stopped_at"], "public_ui");
      EXPECT_EQ(r["install_verified_public"], true);  // the public /health itself passed
    }
  }
}

// root over SSH with its key: no step goes through sudo (a sudo here would fail the job), and the
// repair waits its default grace.
TEST_F(InstallJobsOnTarget, RootRepairsWithoutSudoAfterTheDefaultGrace) {
  up();
  testing_support::write_file(target_->path("/usr/local/sbin/sudo"),
                              "#!/bin/sh\necho \"sudo $*\" >> /var/log/fake-sudo.log\nexit 1\n");
  ASSERT_EQ(target_->exec("chmod 755 /usr/local/sbin/sudo && : > /var/log/fake-sudo.log && "
                          ": > /var/log/fake-docker.log"),
            0);
  use_installer_settings({{"REMOTE_INSTALL_REPAIR_GRACE_SEC", std::nullopt}});
  json body = {{"host", target_->host()},
               {"port", target_->port()},
               {"username", "root"},
               {"private_key", target_->private_key(testing_support::TargetKey::kEd25519)}};
  std::string id = s_->remote_install.repair(body, json::object(), tenant::Tenant::local())["job_id"];
  // Whoever sees the job ended finds it as the last result (what the history lists) at that moment.
  ASSERT_TRUE(testing_support::wait_until(
      [&] {
        auto p = s_->remote_install.progress(id, tenant::Tenant::local());
        std::string status = p ? p->value("status", "") : "";
        return status == "completed" || status == "error" || status == "cancelled";
      },
      std::chrono::minutes(2)));
  auto last = s_->remote_install.last_finished(tenant::Tenant::local());
  ASSERT_TRUE(last);
  EXPECT_EQ((*last)["job_id"], id);
  json r = wait_done(id);
  std::string log = log_of(r);
  ASSERT_EQ(r["status"], "completed") << log;
  EXPECT_EQ(r["session_kind"], "repair");
  EXPECT_EQ(r["current"], "Repair complete");
  EXPECT_EQ(r["install_verified"], true);
  for (const char* part : {"[repair] Checking SSH…", "[preflight] Docker daemon reachable OK",
                           "[repair] docker compose pull…", "[repair] docker compose up -d…",
                           "[repair] compose commands finished OK", "[repair] Waiting 8.0s for services…",
                           "[verify:health_local] OK", "[repair] Succeeded — stack updated and verified."}) {
    EXPECT_NE(log.find(part), std::string::npos) << part << "\n" << log;
  }
  EXPECT_LT(log.find("[repair] compose commands finished OK"), log.find("[repair] Waiting 8.0s"));
  EXPECT_LT(log.find("[repair] Waiting 8.0s"), log.find("[verify:compose_file]"));
  EXPECT_EQ(testing_support::read_file(target_->path("/var/log/fake-sudo.log")), "");
  std::string left;
  target_->exec("ls /tmp | grep -c tessaryn-job || true", &left);
  EXPECT_EQ(str::trim(left), "0");  // the job's folder is gone, removed without sudo too
  std::string calls = target_->fake_calls("docker");
  EXPECT_NE(calls.find("install/docker-compose.yml pull"), std::string::npos) << calls;
  EXPECT_NE(calls.find("install/docker-compose.yml up -d"), std::string::npos) << calls;
}

TEST_F(InstallJobsOnTarget, RepairPullsStartsWaitsAndVerifies) {
  json started = s_->remote_install.repair(request(), json::object(), tenant::Tenant::local());
  try {
    s_->remote_install.upgrade(request(), json::object(), tenant::Tenant::local());
    ADD_FAILURE() << "a second changing job for the same directory started";
  } catch (const http::HttpError& e) {
    EXPECT_EQ(e.status(), 409);
    EXPECT_EQ(std::string(e.what()), "A remote install job is already running for /opt/tessaryn on 127.0.0.1.");
  }
  // (A cancel now ends a repair: CancelEndsAHangingStepAndTheNextJobRuns.)
  json r = wait_done(started["job_id"]);
  std::string log = log_of(r);
  ASSERT_EQ(r["status"], "completed") << log;
  EXPECT_NE(log.find("[repair] docker compose pull…"), std::string::npos);
  EXPECT_NE(log.find("[preflight] Skipping port-free check (repair / existing stack)."), std::string::npos);
  EXPECT_NE(log.find("[repair] Waiting 0.2s for services…"), std::string::npos) << log;
  EXPECT_NE(log.find("[repair] Succeeded — stack updated and verified."), std::string::npos);
  EXPECT_EQ(s_->remote_install.cancel(started["job_id"], tenant::Tenant::local())["message"], "Job is not active");
  EXPECT_EQ(s_->remote_install.cancel("nope", tenant::Tenant::local())["error_code"], "job_not_found");
}

TEST_F(InstallJobsOnTarget, PreflightFailureStopsTheJobWithItsCode) {
  target_->exec("touch /etc/fake-docker/fail-info");
  json r = wait_done(s_->remote_install.repair(request(), json::object(), tenant::Tenant::local())["job_id"]);
  EXPECT_EQ(r["status"], "error") << log_of(r);
  EXPECT_EQ(r["verification_failure_code"], "preflight_docker_unavailable");
  EXPECT_EQ(r["error"], "Docker is not running or not reachable on the target (preflight).");
  EXPECT_EQ(r["current"], "Repair preflight failed");
}

// ---- Safe update and manual rollback ----

class UpdateOnTarget : public InstallJobsOnTarget {
 protected:
  void SetUp() override {
    InstallJobsOnTarget::SetUp();
    if (IsSkipped()) return;
    // v1 installed, with instance data; this machine's tree is v2.
    target_->exec("rm -f /etc/fake-docker/health.json");
    testing_support::write_file(target_->path("/opt/tessaryn/app/VERSION"), "1.0.0\n");
    testing_support::write_file(target_->path("/opt/tessaryn/app/server/app/main.cc"), "int main() { return 1; }\n");
    testing_support::write_file(target_->path("/opt/tessaryn/data/tessaryn.db"), "rows 1 2 3");
    testing_support::write_file(target_->path("/opt/tessaryn/app/server/zom/data/old.db"), "old rows");
    testing_support::write_file(tmp_ / "src/app/VERSION", "2.0.0\n");
    up();
  }

  json update() {
    return wait_done(s_->remote_install.update(request(), json::object(), tenant::Tenant::local())["job_id"]);
  }
  std::string tree_digest(const std::string& dir) {
    std::string out;
    target_->exec(
        "cd " + dir + " && find . -type f ! -path './server/zom/data/*' -print0 | sort -z | xargs -0 sha256sum", &out);
    return out;
  }
  std::string data_digest() {
    std::string out;
    target_->exec("cat /opt/tessaryn/data/tessaryn.db /opt/tessaryn/app/server/zom/data/old.db", &out);
    return out;
  }
  bool web_running() {
    std::string out;
    target_->exec(compose("ps --status running -q web"), &out);
    return !str::trim(out).empty();
  }
  std::vector<std::string> archives() {
    std::string out;
    target_->exec("ls -1 /opt/tessaryn/.tessaryn-rollback 2>/dev/null", &out);
    std::vector<std::string> names;
    for (const auto& l : str::split(str::trim(out), '\n'))
      if (!str::trim(l).empty()) names.push_back(str::trim(l));
    return names;
  }
};

TEST_F(UpdateOnTarget, SuccessReachesTheLocalVersionAndKeepsTheData) {
  json r = update();
  std::string log = log_of(r);
  ASSERT_EQ(r["status"], "completed") << log;
  EXPECT_EQ(r["progress"], 100);
  EXPECT_EQ(r["session_kind"], "update");
  EXPECT_EQ(r["current"], "Update complete (verified)");
  EXPECT_EQ(r["from_version"], "1.0.0");
  EXPECT_EQ(r["to_version"], "2.0.0");
  EXPECT_EQ(r["rollback_attempted"], false);
  EXPECT_TRUE(r["verification_failure_code"].is_null());
  EXPECT_EQ(r["open_url"], "http://127.0.0.1:8090/");
  std::string path = r["rollback_artifact_path"];
  EXPECT_EQ(path.rfind("/opt/tessaryn/.tessaryn-rollback/tessaryn-code-", 0), 0u) << path;
  EXPECT_EQ(r["backup_created_at"].get<std::string>().size(), 20u);
  std::string modes;
  target_->exec("stat -c '%a %U' /opt/tessaryn/.tessaryn-rollback '" + path + "'", &modes);
  EXPECT_EQ(modes, "700 root\n600 root\n");
  EXPECT_NE(log.find("[update] Success — server now at version 2.0.0 (matches this panel)."), std::string::npos) << log;
  EXPECT_NE(log.find("[update] Server version before update (from target /health): 1.0.0"), std::string::npos);
  EXPECT_NE(log.find("[update:precheck] Existing install, compose, and data paths OK."), std::string::npos);
  EXPECT_EQ(data_digest(), "rows 1 2 3old rows");
  EXPECT_EQ(testing_support::read_file(target_->path("/opt/tessaryn/app/VERSION")), "2.0.0\n");
  auto history = s_->remote_install.history().list(tenant::Tenant::local());
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0]["session_kind"], "update");
  EXPECT_EQ(history[0]["from_version"], "1.0.0");
  EXPECT_EQ(history[0]["rollback_attempted"], false);
  EXPECT_EQ(history[0]["rollback_succeeded"], false);
  EXPECT_EQ(log.find(target_->sudo_user().password), std::string::npos);
}

TEST_F(UpdateOnTarget, AnotherVersionIsRolledBackAndVerifiedAgain) {
  std::string before = tree_digest("/opt/tessaryn/app");
  testing_support::write_file(target_->path("/etc/fake-docker/health-version"), "2.0.1\n");
  json r = update();
  std::string log = log_of(r);
  ASSERT_EQ(r["status"], "error") << log;
  EXPECT_NE(log.find("[update] Version mismatch: expected '2.0.0' from this panel, target /health reports '2.0.1'."),
            std::string::npos)
      << log;
  EXPECT_EQ(r["rollback_attempted"], true);
  EXPECT_EQ(r["rollback_succeeded"], true);
  EXPECT_EQ(r["verification_failure_code"], "update_failed_rollback_succeeded");
  EXPECT_EQ(r["error"],
            failure_message("update_version_mismatch") + " " + failure_message("update_failed_rollback_succeeded"));
  EXPECT_EQ(r["current"], "Update failed");
  EXPECT_EQ(r["install_verified_local"], true);  // the second run, after the restore
  EXPECT_NE(log.find("[update] Rollback complete; post-rollback verification: OK"), std::string::npos) << log;
  EXPECT_EQ(tree_digest("/opt/tessaryn/app"), before);
  EXPECT_EQ(data_digest(), "rows 1 2 3old rows");
}

TEST_F(UpdateOnTarget, AFailingInstallScriptIsRestoredOrReportedRaw) {
  std::string before = tree_digest("/opt/tessaryn/app");
  target_->exec("echo 1 > /etc/fake-docker/up-fail");
  json r = update();
  std::string log = log_of(r);
  ASSERT_EQ(r["status"], "error") << log;
  EXPECT_EQ(r["verification_failure_code"], "update_failed_rollback_succeeded") << log;
  EXPECT_EQ(r["error"], failure_message("update_failed_rollback_succeeded"));
  EXPECT_EQ(r["current"], "Update failed (rollback attempted)");
  EXPECT_NE(log.find("); attempting rollback…"), std::string::npos);
  EXPECT_EQ(tree_digest("/opt/tessaryn/app"), before);
  EXPECT_TRUE(web_running());

  target_->exec("echo 2 > /etc/fake-docker/up-fail");
  r = update();
  log = log_of(r);
  ASSERT_EQ(r["status"], "error") << log;
  EXPECT_EQ(r["rollback_succeeded"], false);
  EXPECT_EQ(r["verification_failure_code"], "update_failed_rollback_failed");
  std::string error = r["error"];
  std::string head = failure_message("update_failed_rollback_failed") + " Raw: ";
  EXPECT_EQ(error.rfind(head, 0), 0u) << error;
  EXPECT_NE(error.find("failed to start (fake)"), std::string::npos) << error;  // the script's tail
  EXPECT_EQ(data_digest(), "rows 1 2 3old rows");
}

TEST_F(UpdateOnTarget, CancelDuringTheScriptRestores) {
  std::string before = tree_digest("/opt/tessaryn/app");
  target_->exec("echo '6 1' > /etc/fake-docker/up-slow");  // only the install script's up waits
  std::string id = s_->remote_install.update(request(), json::object(), tenant::Tenant::local())["job_id"];
  json rollback = request();
  rollback["filename"] = "tessaryn-code-20200101T000000Z.tar.gz";
  try {
    s_->remote_install.rollback(rollback, tenant::Tenant::local());  // one changing job per install directory
    ADD_FAILURE() << "a rollback started beside a running update";
  } catch (const http::HttpError& e) {
    EXPECT_EQ(e.status(), 409);
  }
  for (int i = 0; i < 600; ++i) {
    auto rec = s_->remote_install.progress(id, tenant::Tenant::local());
    if (rec && log_of(*rec).find("[8/8]") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(s_->remote_install.cancel(id, tenant::Tenant::local())["cancelled"], true);
  json r = wait_done(id);
  std::string log = log_of(r);
  EXPECT_EQ(r["status"], "cancelled") << log;
  EXPECT_EQ(r["error"], "Update cancelled.");
  EXPECT_EQ(r["rollback_attempted"], true);
  EXPECT_EQ(r["rollback_succeeded"], true) << log;
  EXPECT_NE(log.find("[update] Rollback restore finished (verify manually if needed)."), std::string::npos);
  // The install script may run on after its channel closed; wait for it before comparing.
  for (int i = 0; i < 150 && target_->exec("pgrep -f '[i]nstall.sh' >/dev/null") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(data_digest(), "rows 1 2 3old rows");
}

TEST_F(UpdateOnTarget, PrecheckRefusalsTouchNothing) {
  struct Case {
    const char* name;
    const char* arrange;
    const char* code;
  } cases[] = {
      {"no .env", "mv /opt/tessaryn/.env /opt/env.kept", "update_data_layout_unknown"},
      {"no app/", "mv /opt/tessaryn/app /opt/app.kept", "update_data_layout_unknown"},
      {"broken YAML",
       "cp /opt/tessaryn/install/docker-compose.yml /opt/compose.kept && "
       "printf 'services: [\\n  bad' > /opt/tessaryn/install/docker-compose.yml",
       "update_compose_invalid"},
      {"no services",
       "cp /opt/tessaryn/install/docker-compose.yml /opt/compose.kept && "
       "printf 'services: {}\\n' > /opt/tessaryn/install/docker-compose.yml",
       "update_services_unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(target_->exec(c.arrange), 0);
    target_->exec(": > /var/log/fake-docker.log");
    json r = update();
    EXPECT_EQ(r["status"], "error") << log_of(r);
    EXPECT_EQ(r["verification_failure_code"], c.code) << log_of(r);
    EXPECT_EQ(r["error"], failure_message(c.code));
    EXPECT_EQ(r["current"], "Update pre-check failed");
    std::string calls = target_->fake_calls("docker");
    EXPECT_EQ(calls.find(" down"), std::string::npos) << calls;
    if (std::string(c.code) == "update_data_layout_unknown") {
      EXPECT_EQ(calls.find("compose"), std::string::npos);
    }
    EXPECT_TRUE(archives().empty());
    target_->exec(
        "[ -e /opt/env.kept ] && mv /opt/env.kept /opt/tessaryn/.env; "
        "[ -e /opt/app.kept ] && mv /opt/app.kept /opt/tessaryn/app; "
        "[ -e /opt/compose.kept ] && mv /opt/compose.kept /opt/tessaryn/install/docker-compose.yml; true");
    EXPECT_TRUE(web_running());  // the stack was never stopped
  }
}

TEST_F(UpdateOnTarget, PortTakenMigrationsAndSsh) {
  // The stack's listener stays after `down`: the preflight finds the port taken and the stack runs again.
  target_->exec("touch /etc/fake-docker/keep-listener");
  json r = update();
  EXPECT_EQ(r["verification_failure_code"], "preflight_port_in_use") << log_of(r);
  EXPECT_EQ(r["current"], "Update preflight failed");
  EXPECT_NE(log_of(r).find("[update] Starting compose again after preflight failure…"), std::string::npos);
  EXPECT_TRUE(archives().empty());
  EXPECT_TRUE(web_running());
  target_->exec("rm -f /etc/fake-docker/keep-listener");

  target_->exec("touch /etc/fake-docker/migrations-not-ready");
  r = update();
  std::string log = log_of(r);
  EXPECT_EQ(r["status"], "error") << log;
  EXPECT_NE(log.find("[update] Post-update check failed (update_migration_failed); attempting rollback…"),
            std::string::npos)
      << log;
  EXPECT_EQ(r["error"].get<std::string>().rfind(failure_message("update_migration_failed"), 0), 0u);
  EXPECT_EQ(r["rollback_succeeded"], true);
  EXPECT_NE(log.find("post-rollback verification: still failing — check logs"), std::string::npos);
  target_->exec("rm -f /etc/fake-docker/migrations-not-ready");

  json body = request();
  body["password"] = "wrong-password";
  r = wait_done(s_->remote_install.update(body, json::object(), tenant::Tenant::local())["job_id"]);
  EXPECT_EQ(r["status"], "error");
  EXPECT_EQ(r["verification_failure_code"], "update_health_failed");
  EXPECT_FALSE(r["error"].get<std::string>().empty());
  EXPECT_EQ(r.dump().find("wrong-password"), std::string::npos);
  EXPECT_NE(log_of(r).find("SSH test failed: " + r["error"].get<std::string>()), std::string::npos) << log_of(r);
  // Stopped before any backup: no rollback was tried, and the stored entry says so.
  EXPECT_EQ(r["rollback_attempted"], false);
  json stored = s_->remote_install.history().list(tenant::Tenant::local()).at(0);
  EXPECT_EQ(stored["rollback_attempted"], false) << stored.dump();
  EXPECT_EQ(stored["rollback_succeeded"], false);
}

TEST_F(UpdateOnTarget, ManualRollbackRestoresAKeptSnapshot) {
  std::string v1 = tree_digest("/opt/tessaryn/app");
  json updated = update();
  ASSERT_EQ(updated["status"], "completed") << log_of(updated);
  std::string name = std::filesystem::path(updated["rollback_artifact_path"].get<std::string>()).filename();
  json last = *s_->remote_install.last_finished(tenant::Tenant::local());
  size_t history = s_->remote_install.history().list(tenant::Tenant::local()).size();

  json body = request();
  body["filename"] = name;
  json r = wait_done(s_->remote_install.rollback(body, tenant::Tenant::local())["job_id"]);
  std::string log = log_of(r);
  ASSERT_EQ(r["status"], "completed") << log;
  EXPECT_EQ(r["progress"], 100);
  EXPECT_EQ(r["session_kind"], "update");
  EXPECT_EQ(r["current"], "Rollback complete!");
  EXPECT_NE(log.find("Starting rollback to " + name + "..."), std::string::npos);
  EXPECT_EQ(tree_digest("/opt/tessaryn/app"), v1);
  EXPECT_EQ(data_digest(), "rows 1 2 3old rows");
  EXPECT_EQ(*s_->remote_install.last_finished(tenant::Tenant::local()), last);
  EXPECT_EQ(s_->remote_install.history().list(tenant::Tenant::local()).size(), history);

  // A missing archive: the restore exits 2 before anything changes.
  target_->exec(": > /var/log/fake-docker.log");
  body["filename"] = "tessaryn-code-20200101T000000Z.tar.gz";
  r = wait_done(s_->remote_install.rollback(body, tenant::Tenant::local())["job_id"]);
  EXPECT_EQ(r["status"], "error");
  EXPECT_EQ(r["error"], "Rollback script failed.");
  EXPECT_NE(log_of(r).find("[update:rollback] Restore script exited 2"), std::string::npos) << log_of(r);
  EXPECT_EQ(target_->fake_calls("docker").find(" down"), std::string::npos);

  // Archives that would write elsewhere are refused before the stack is touched.
  ASSERT_EQ(target_->exec(R"SH(cd /opt/tessaryn/.tessaryn-rollback && python3 - <<'PY'
import io, tarfile
def make(name, member, kind=tarfile.REGTYPE):
    with tarfile.open(name, "w:gz") as t:
        for d in ("app", "install"):
            i = tarfile.TarInfo(d); i.type = tarfile.DIRTYPE; t.addfile(i)
        i = tarfile.TarInfo(member); i.type = kind
        if kind == tarfile.SYMTYPE:
            i.linkname = "/etc/passwd"; t.addfile(i)
        else:
            i.size = 2; t.addfile(i, io.BytesIO(b"x\n"))
make("tessaryn-code-dotdot.tar.gz", "../x")
make("tessaryn-code-link.tar.gz", "app/passwd", tarfile.SYMTYPE)
make("tessaryn-code-cron.tar.gz", "etc/cron.d/x")
PY
chmod 600 tessaryn-code-*.tar.gz)SH"),
            0);
  std::string now = tree_digest("/opt/tessaryn/app");
  for (const char* evil : {"tessaryn-code-dotdot.tar.gz", "tessaryn-code-link.tar.gz", "tessaryn-code-cron.tar.gz"}) {
    SCOPED_TRACE(evil);
    target_->exec(": > /var/log/fake-docker.log");
    body["filename"] = evil;
    r = wait_done(s_->remote_install.rollback(body, tenant::Tenant::local())["job_id"]);
    EXPECT_EQ(r["error"], "Rollback script failed.") << log_of(r);
    EXPECT_EQ(target_->fake_calls("docker").find(" down"), std::string::npos);
    EXPECT_EQ(tree_digest("/opt/tessaryn/app"), now);
    EXPECT_FALSE(std::filesystem::exists(target_->path("/opt/x")));
    EXPECT_FALSE(std::filesystem::exists(target_->path("/opt/tessaryn/etc")));
  }
  EXPECT_TRUE(web_running());

  // Names that are no plain snapshot name: 400, no job.
  size_t jobs = s_->remote_install.table().size();
  for (const char* bad : {"a/b", "..", "x.txt", "a\\b", ""}) {
    body["filename"] = bad;
    try {
      s_->remote_install.rollback(body, tenant::Tenant::local());
      ADD_FAILURE() << bad;
    } catch (const http::HttpError& e) {
      EXPECT_EQ(e.status(), 400) << bad;
    }
  }
  EXPECT_EQ(s_->remote_install.table().size(), jobs);
}

// ---- Sync upgrade ----

TEST_F(UpdateOnTarget, UpgradeKeepsSettingsAndDataAndReplacesTheCode) {
  target_->exec("echo 'KEPT_SETTING=1' >> /opt/tessaryn/.env && echo old > /opt/tessaryn/app/only-on-target.txt");
  std::string env_before = testing_support::read_file(target_->path("/opt/tessaryn/.env"));
  json r = wait_done(s_->remote_install.upgrade(request(), json::object(), tenant::Tenant::local())["job_id"]);
  std::string log = log_of(r);
  ASSERT_EQ(r["status"], "completed") << log;
  EXPECT_EQ(r["session_kind"], "upgrade");
  EXPECT_EQ(r["progress"], 100);
  EXPECT_EQ(r["current"], "Upgrade complete (verified)");
  EXPECT_EQ(r["frontend_port"], 8090);
  EXPECT_EQ(r["open_url"], "http://127.0.0.1:8090/");
  EXPECT_EQ(r["install_resolved"]["backend_health_version"], "2.0.0");  // the new tree answers
  for (const char* part : {"[upgrade] Stopping compose on target (so preflight can check the HTTP port)…",
                           "[preflight] Docker daemon reachable OK",
                           "SFTP complete; running install.sh with "
                           "TESSARYN_UPGRADE=1 on target…",
                           "[upgrade] Succeeded — source synced, images rebuilt, health OK."}) {
    EXPECT_NE(log.find(part), std::string::npos) << part << "\n" << log;
  }
  EXPECT_EQ(testing_support::read_file(target_->path("/opt/tessaryn/.env")), env_before);
  EXPECT_EQ(data_digest(), "rows 1 2 3old rows");
  EXPECT_EQ(testing_support::read_file(target_->path("/opt/tessaryn/app/VERSION")), "2.0.0\n");
  EXPECT_EQ(testing_support::read_file(target_->path("/opt/tessaryn/app/server/app/main.cc")), "int main() {}\n");
  EXPECT_FALSE(std::filesystem::exists(target_->path("/opt/tessaryn/app/only-on-target.txt")));
  EXPECT_FALSE(std::filesystem::exists(target_->path("/opt/tessaryn/app/server/data/tessaryn.db")));
  EXPECT_TRUE(archives().empty());  // only the safe update keeps a snapshot
  EXPECT_TRUE(s_->remote_install.history().list(tenant::Tenant::local()).empty());  // nor is an upgrade in the history
}

TEST_F(UpdateOnTarget, UpgradeWithoutAPortLineUses8080) {
  down();
  target_->exec("sed -i '/^TESSARYN_FRONTEND_PORT=/d' /opt/tessaryn/.env");
  up();  // the web service falls back to 8080 too
  json r = wait_done(s_->remote_install.upgrade(request(), json::object(), tenant::Tenant::local())["job_id"]);
  ASSERT_EQ(r["status"], "completed") << log_of(r);
  EXPECT_EQ(r["frontend_port"], 8080);
  EXPECT_EQ(r["open_url"], "http://127.0.0.1:8080/");
  EXPECT_EQ(r["install_resolved"]["health_url_local"], "http://127.0.0.1:8080/health");
  std::string env_text = testing_support::read_file(target_->path("/opt/tessaryn/.env"));
  EXPECT_NE(env_text.find("TESSARYN_FRONTEND_PORT=8080\n"), std::string::npos) << env_text;
}

// A preflight failure after the stop starts the stack that the upgrade stopped again.
TEST_F(UpdateOnTarget, UpgradePreflightFailureStartsTheStackAgain) {
  target_->exec("touch /etc/fake-docker/fail-info && : > /var/log/fake-docker.log");
  json r = wait_done(s_->remote_install.upgrade(request(), json::object(), tenant::Tenant::local())["job_id"]);
  EXPECT_EQ(r["status"], "error") << log_of(r);
  EXPECT_EQ(r["verification_failure_code"], "preflight_docker_unavailable");
  EXPECT_EQ(r["error"], failure_message("preflight_docker_unavailable"));
  EXPECT_EQ(r["current"], "Upgrade preflight failed");
  EXPECT_NE(log_of(r).find("[preflight] Failed: preflight_docker_unavailable"), std::string::npos);
  std::string calls = target_->fake_calls("docker");
  EXPECT_NE(calls.find(" down --remove-orphans"), std::string::npos) << calls;
  EXPECT_LT(calls.find(" down --remove-orphans"), calls.rfind(" up -d")) << calls;
  EXPECT_TRUE(web_running());
  EXPECT_EQ(testing_support::read_file(target_->path("/opt/tessaryn/app/VERSION")), "1.0.0\n");  // nothing replaced
}

TEST_F(UpdateOnTarget, SixUpdatesKeepFiveArchives) {
  for (int i = 0; i < 6; ++i) {
    json r = update();
    ASSERT_EQ(r["status"], "completed") << i << log_of(r);
  }
  EXPECT_EQ(archives().size(), 5u);
}

}  // namespace
}  // namespace zom::server_edition
