// Remote-install jobs against the test target host (sshd in its own namespaces), with the compose
// emulator of tests/target_host/fakes/docker standing in for Docker Compose: each service is a real
// process from a launcher this test writes, answering /health on the published port.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "base/strings.h"
#include "http/http_error.h"
#include "services/server_edition/install_jobs.h"
#include "services/services.h"
#include "support/testing.h"
#include "target_host/target_host.h"

namespace zom::server_edition {
namespace {

using testing_support::NetworkScope;
using testing_support::ScopedEnv;
using testing_support::TargetHost;
using testing_support::TempDir;
using json = nlohmann::ordered_json;

// A web service that answers /health with the body of /etc/fake-docker/health.json on the published port.
constexpr const char* kWebLauncher = R"PY(exec python3 -c '
import http.server, os
port = int(os.environ.get("TESSARYN_FRONTEND_PORT", "8080"))
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = open("/etc/fake-docker/health.json").read().encode()
        self.send_response(200 if self.path == "/health" else 404)
        self.send_header("Content-Type", "application/json")
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a):
        pass
http.server.ThreadingHTTPServer(("0.0.0.0", port), H).serve_forever()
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
    env_ = std::make_unique<ScopedEnv>(std::vector<ScopedEnv::Var>{
        {"ZOM_SSH_KNOWN_HOSTS", (tmp_ / "known_hosts").string()},
        {"ZOM_SSH_VERIFY_HOST_KEY", std::nullopt},
        {"TESSARYN_DATA_DIR", (tmp_ / "data").string()},
        {"REMOTE_INSTALL_COMPOSE_RUNNING_RETRIES", "3"},
        {"REMOTE_INSTALL_COMPOSE_RUNNING_DELAY_SEC", "1"},
        {"REMOTE_INSTALL_HEALTH_RETRIES", "20"},
        {"REMOTE_INSTALL_HEALTH_DELAY_SEC", "1"},
        {"REMOTE_INSTALL_REPAIR_GRACE_SEC", "0.2"},
        {"REMOTE_INSTALL_PREFLIGHT_MIN_DISK_MB", "256"},
        {"TESSARYN_REPO_ROOT", (tmp_ / "src").string()},
        {"TESSARYN_INSTALL_SH_PATH", std::nullopt},
    });
    // A small source tree in the install form: the real install/ bundle beside a tiny app/.
    testing_support::write_file(tmp_ / "src/app/server/app/main.cc", "int main() {}\n");
    testing_support::write_file(tmp_ / "src/app/server/data/tessaryn.db", "local data");
    testing_support::write_file(tmp_ / "src/VERSION", "9.8.7\n");
    std::filesystem::copy(testing_support::fixture_path("../../install"), tmp_ / "src/install",
                          std::filesystem::copy_options::recursive);
    s_ = std::make_unique<Services>(json::object());
    std::string compose = testing_support::read_file(testing_support::fixture_path("../../install/docker-compose.yml"));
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
    env_.reset();
    net_.reset();
    target_.reset();
  }

  void set_health(const std::string& body) {
    testing_support::write_file(target_->path("/etc/fake-docker/health.json"), body);
  }
  static constexpr const char* kCompose =
      "cd /opt/tessaryn && docker compose --project-directory /opt/tessaryn -f install/docker-compose.yml ";
  void up() {
    std::string out;
    ASSERT_EQ(target_->exec(std::string(kCompose) + "up -d", &out), 0) << out;
  }
  void down() { target_->exec(std::string(kCompose) + "down"); }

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
      auto r = s_->remote_install.progress(id);
      if (r && !s_->remote_install.table().is_active(id) && s_->jobs.running() == 0) return *r;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "job did not end";
    return *s_->remote_install.progress(id);
  }

  static std::string log_of(const json& r) {
    std::string all;
    for (const auto& l : r["log"]) all += l.get<std::string>() + "\n";
    return all;
  }

  TempDir tmp_;
  std::unique_ptr<TargetHost> target_;
  std::unique_ptr<NetworkScope> net_;
  std::unique_ptr<ScopedEnv> env_;
  std::unique_ptr<Services> s_;
};

TEST_F(InstallJobsOnTarget, ReverifyReadsThePortAndTheHealthFactsThroughSudo) {
  up();
  json started = s_->remote_install.reverify(request());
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
  s_->remote_install.history().ensure(s_->remote_install.last_finished());
  EXPECT_EQ(s_->remote_install.history().list().size(), 1u);
}

TEST_F(InstallJobsOnTarget, FreshInstallWithABootstrapAdministrator) {
  target_->exec("rm -rf /opt/tessaryn");
  set_health(R"({"status":"healthy","version":"9.8.7","database":"sqlite","migrations_ready":true})");
  json body = request();
  body["frontend_port"] = 8080;
  body["bootstrap_admin_email"] = "admin@example.com";
  body["bootstrap_admin_password"] = "s3cret-Pass";
  json r = wait_done(s_->remote_install.start(body)["job_id"]);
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
  // No secret in the record, its log or the history, the Base64 of the password included.
  std::string all = r.dump();
  for (const std::string& secret :
       {std::string("s3cret-Pass"), std::string("czNjcmV0LVBhc3M="), target_->sudo_user().password}) {
    EXPECT_EQ(all.find(secret), std::string::npos) << secret;
    EXPECT_EQ(s_->remote_install.history().list().dump().find(secret), std::string::npos) << secret;
  }
  EXPECT_EQ(s_->remote_install.history().list().size(), 1u);
  std::string left;
  target_->exec("ls /tmp | grep -c tessaryn-job || true", &left);
  EXPECT_EQ(str::trim(left), "0");
}

TEST_F(InstallJobsOnTarget, VerificationFailuresNameTheirCodes) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* code;
    const char* log_part;
  } cases[] = {
      {"a service exits", [this] { target_->exec("echo 'echo backend boom; exit 3' > /etc/fake-docker/backend.sh"); },
       "compose_service_not_running", "[verify:backend_log]"},
      {"starting forever", [this] { set_health(R"({"status":"starting","version":"1"})"); }, "health_local_timeout",
       "health_attempt"},
      {"empty version", [this] { set_health(R"({"status":"healthy","version":"","database":"ok"})"); },
       "health_local_missing_version", "[verify:health_local_contract] FAIL"},
      {"migrations pending",
       [this] { set_health(R"({"status":"healthy","version":"1","database":"ok","migrations_ready":false})"); },
       "health_local_migrations_pending", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    down();
    target_->exec("printf 'exec sleep 600\\n' > /etc/fake-docker/backend.sh");
    set_health(R"({"status":"healthy","version":"3.2.19","database":"sqlite"})");
    c.arrange();
    up();
    json body = request();
    body["frontend_port"] = 8090;
    json r = wait_done(s_->remote_install.reverify(body)["job_id"]);
    EXPECT_EQ(r["status"], "error") << log_of(r);
    EXPECT_EQ(r["verification_failure_code"], c.code) << log_of(r);
    EXPECT_EQ(r["open_url"], "");
    EXPECT_NE(log_of(r).find(c.log_part), std::string::npos) << log_of(r);
  }
}

TEST_F(InstallJobsOnTarget, RepairPullsStartsWaitsAndVerifies) {
  json started = s_->remote_install.repair(request());
  try {
    s_->remote_install.upgrade(request());
    ADD_FAILURE() << "a second changing job for the same directory started";
  } catch (const http::HttpError& e) {
    EXPECT_EQ(e.status(), 409);
    EXPECT_EQ(std::string(e.what()), "A remote install job is already running for /opt/tessaryn on 127.0.0.1.");
  }
  EXPECT_EQ(s_->remote_install.cancel(started["job_id"])["cancelled"], true);  // accepted, no effect
  json r = wait_done(started["job_id"]);
  std::string log = log_of(r);
  ASSERT_EQ(r["status"], "completed") << log;
  EXPECT_NE(log.find("[repair] docker compose pull…"), std::string::npos);
  EXPECT_NE(log.find("[preflight] Skipping port-free check (repair / existing stack)."), std::string::npos);
  EXPECT_NE(log.find("[repair] Waiting 0.2s for services…"), std::string::npos) << log;
  EXPECT_NE(log.find("[repair] Succeeded — stack updated and verified."), std::string::npos);
  EXPECT_EQ(s_->remote_install.cancel(started["job_id"])["message"], "Job is not active");
  EXPECT_EQ(s_->remote_install.cancel("nope")["error_code"], "job_not_found");
}

TEST_F(InstallJobsOnTarget, PreflightFailureStopsTheJobWithItsCode) {
  target_->exec("touch /etc/fake-docker/fail-info");
  json r = wait_done(s_->remote_install.repair(request())["job_id"]);
  EXPECT_EQ(r["status"], "error") << log_of(r);
  EXPECT_EQ(r["verification_failure_code"], "preflight_docker_unavailable");
  EXPECT_EQ(r["error"], "Docker is not running or not reachable on the target (preflight).");
  EXPECT_EQ(r["current"], "Repair preflight failed");
}

}  // namespace
}  // namespace zom::server_edition
