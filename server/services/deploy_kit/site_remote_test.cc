// The site writers and the app files against a real target host (tests/target_host): real
// `nginx -t`, `caddy validate`, sudo and SFTP, files read back from inside the target.
#include <gtest/gtest.h>

#include <memory>

#include "base/strings.h"
#include "services/deploy_kit/app_files.h"
#include "services/deploy_kit/site.h"
#include "target_host/target_host.h"

namespace zom::deploy_kit {
namespace {

using testing_support::NetworkScope;
using testing_support::ScopedEnv;
using testing_support::TargetHost;
using testing_support::TempDir;

class SiteOnTargetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = TargetHost::unavailable_reason();
    if (!why.empty()) GTEST_SKIP() << why;
    target_ = std::make_unique<TargetHost>();
    net_ = std::make_unique<NetworkScope>(*target_);
    testing_support::write_file(tmp_ / "known_hosts", target_->known_hosts_line());
    env_ = std::make_unique<ScopedEnv>(std::vector<ScopedEnv::Var>{
        {"ZOM_SSH_KNOWN_HOSTS", (tmp_ / "known_hosts").string()},
        {"ZOM_CONFIG_PATH", (tmp_ / "config.yaml").string()},
        {"ZOM_SSH_VERIFY_HOST_KEY", std::nullopt},
    });
    remote::SSHCredentials creds;
    creds.host = target_->host();
    creds.port = target_->port();
    creds.username = target_->sudo_user().name;
    creds.password = target_->sudo_user().password;
    ssh_ = std::make_unique<remote::Session>(creds);
    auto made = ssh_->run("mktemp -d /tmp/tessaryn-job.XXXXXXXX");
    ASSERT_EQ(made.exit_code, 0) << made.err;
    job_dir_ = str::trim(made.out);
    // nginx -t opens its log and temporary folders, which the target starts without.
    ASSERT_EQ(in_target("mkdir -p /var/lib/nginx /var/log/nginx"), 0);

    options_.project_folder = "/work/shop";
    options_.remote_app_root = "/opt/shop";
    options_.web_root = "/var/www/shop";
    options_.service_name = "zom-shop";
    options_.domain = "shop.test";
    options_.domain_aliases = std::vector<std::string>{"WWW.Shop.test", "SHOP.test", ""};
    options_.route_prefix = "/workspace";
    options_.namespace_name = "Shop";
    options_.zom_port = 8020;
    options_.custom_routes = std::vector<std::string>{"/hooks/*"};
  }
  void TearDown() override {
    ssh_.reset();
    env_.reset();
    net_.reset();
    target_.reset();
  }

  RemoteLayout layout() const { return make_layout(options_); }
  SiteJob job(const RemoteLayout& l) const {
    return SiteJob{.options = options_, .layout = l, .route_prefix = "/shop", .job_dir = job_dir_};
  }
  std::string file(const std::string& p) const { return testing_support::read_file(target_->path(p)); }
  bool exists(const std::string& p) const {
    std::error_code ec;
    return std::filesystem::symlink_status(target_->path(p), ec).type() != std::filesystem::file_type::not_found;
  }
  void plant(const std::string& p, const std::string& text) {
    auto dir = std::filesystem::path(p).parent_path().string();
    ASSERT_EQ(target_->exec("mkdir -p '" + dir + "' && cat > '" + p + "' <<'EOF'\n" + text + "EOF\n"), 0) << p;
  }
  int in_target(const std::string& script, std::string* out = nullptr) const { return target_->exec(script, out); }
  static std::string all(const StepLog& log) { return str::join(log.lines(), "\n"); }

  TempDir tmp_;
  std::unique_ptr<TargetHost> target_;
  std::unique_ptr<NetworkScope> net_;
  std::unique_ptr<ScopedEnv> env_;
  std::unique_ptr<remote::Session> ssh_;
  std::string job_dir_;
  DeployOptions options_;
};

TEST_F(SiteOnTargetTest, NginxHttpSitePassesNginxTestAndRewritesOnRedeploy) {
  RemoteLayout l = layout();
  StepLog log(nullptr, {});
  SiteOutcome out = write_backend_site(*ssh_, log, job(l), WebServer::kNginx);
  ASSERT_EQ(out.error, std::nullopt) << all(log);
  EXPECT_EQ(out.nginx_template, kNginxHttpTemplate);
  EXPECT_EQ(out.scheme, "http");
  EXPECT_EQ(out.port, 80);
  std::string text = all(log);
  EXPECT_NE(text.find("Determining TLS availability on remote host (auto mode)..."), std::string::npos);
  EXPECT_NE(text.find("TLS certificates not found; generating HTTP-only nginx config."), std::string::npos);
  EXPECT_NE(text.find("Writing Nginx site config..."), std::string::npos);

  std::string site = file("/etc/nginx/sites-available/shop.conf");
  EXPECT_NE(site.find("server_name shop.test www.shop.test;"), std::string::npos) << site;
  EXPECT_NE(site.find("upstream zom_shop {\n\tserver 127.0.0.1:8020;"), std::string::npos);
  EXPECT_NE(site.find("\tlocation ^~ /hooks/ {\n\t\tproxy_pass http://zom_shop$request_uri;"), std::string::npos);
  EXPECT_NE(site.find("location ^~ /shop/ {"), std::string::npos);
  EXPECT_NE(site.find("add_header Content-Security-Policy \"default-src 'self'; script-src 'self' 'unsafe-eval'"),
            std::string::npos);
  EXPECT_EQ(std::filesystem::read_symlink(target_->path("/etc/nginx/sites-enabled/shop.conf")),
            "/etc/nginx/sites-available/shop.conf");
  EXPECT_EQ(testing_support::file_mode(target_->path("/etc/nginx/sites-available/shop.conf")), 0644);
  std::string nginx_out;
  EXPECT_EQ(in_target("nginx -t 2>&1", &nginx_out), 0) << nginx_out;

  // Headers off: the next deploy's site has no add_header at all.
  options_.security_headers_enabled = false;
  StepLog again(nullptr, {});
  out = write_backend_site(*ssh_, again, job(l), WebServer::kNginx);
  ASSERT_EQ(out.error, std::nullopt) << all(again);
  site = file("/etc/nginx/sites-available/shop.conf");
  EXPECT_EQ(site.find("add_header X-"), std::string::npos);
  EXPECT_EQ(site.find("Content-Security-Policy"), std::string::npos);
  EXPECT_NE(site.find("add_header Cache-Control \"no-cache\" always;"), std::string::npos);
  // Nothing of the job is left outside the job folder.
  std::string listing;
  in_target("ls -A /tmp /etc/nginx/sites-available", &listing);
  EXPECT_EQ(listing.find("zom_site"), std::string::npos) << listing;
  EXPECT_EQ(listing.find(".tessaryn-new"), std::string::npos) << listing;
}

TEST_F(SiteOnTargetTest, NginxSiteThatFailsTheTestIsTakenBackOrRemoved) {
  RemoteLayout l = layout();
  plant("/etc/nginx/sites-enabled/broken.conf", "server {\n\tlisten 80;\n\tno_such_directive on;\n}\n");

  // First deploy: no site before, so nothing of ours stays.
  StepLog log(nullptr, {});
  SiteOutcome out = write_backend_site(*ssh_, log, job(l), WebServer::kNginx);
  ASSERT_TRUE(out.error);
  EXPECT_NE(out.error->find("no_such_directive"), std::string::npos) << *out.error;
  std::string text = all(log);
  EXPECT_NE(text.find("Nginx site config install failed: "), std::string::npos) << text;
  EXPECT_NE(text.find("New Nginx site config removed."), std::string::npos) << text;
  EXPECT_FALSE(exists("/etc/nginx/sites-available/shop.conf"));
  EXPECT_FALSE(exists("/etc/nginx/sites-enabled/shop.conf"));

  // A redeploy over a working site: the previous file and link come back byte for byte.
  ASSERT_EQ(in_target("mv /etc/nginx/sites-enabled/broken.conf /etc/nginx/broken.off"), 0);
  StepLog first(nullptr, {});
  ASSERT_EQ(write_backend_site(*ssh_, first, job(l), WebServer::kNginx).error, std::nullopt) << all(first);
  ASSERT_EQ(in_target("printf '# hand edit\\n' >> /etc/nginx/sites-available/shop.conf && "
                      "chmod 0640 /etc/nginx/sites-available/shop.conf && "
                      "mv /etc/nginx/broken.off /etc/nginx/sites-enabled/broken.conf"),
            0);
  std::string before = file("/etc/nginx/sites-available/shop.conf");
  options_.custom_routes = std::vector<std::string>{"/other/*"};
  StepLog second(nullptr, {});
  out = write_backend_site(*ssh_, second, job(l), WebServer::kNginx);
  ASSERT_TRUE(out.error);
  EXPECT_NE(all(second).find("Previous Nginx site config restored."), std::string::npos) << all(second);
  EXPECT_EQ(file("/etc/nginx/sites-available/shop.conf"), before);
  EXPECT_EQ(testing_support::file_mode(target_->path("/etc/nginx/sites-available/shop.conf")), 0640);
  EXPECT_EQ(std::filesystem::read_symlink(target_->path("/etc/nginx/sites-enabled/shop.conf")),
            "/etc/nginx/sites-available/shop.conf");
}

TEST_F(SiteOnTargetTest, PortConflictCountsOtherFrameworkUnitsOnly) {
  plant("/etc/systemd/system/zom-other.service",
        "[Service]\nExecStart=/opt/other/.venv/bin/python3 main.py --host 127.0.0.1 --port   8020\n");
  plant("/etc/systemd/system/zom-shop.service", "[Service]\nExecStart=/x --port 8030\n");
  plant("/etc/systemd/system/zom-empty.service", "");
  plant("/etc/systemd/system/node-app.service", "[Service]\nExecStart=/x --port 8030\n");

  StepLog log(nullptr, {});
  EXPECT_EQ(check_port_conflict(*ssh_, options_, log),
            "Port 8020 is already used by service zom-other.service. Choose a different ZOM port.");
  options_.zom_port = 8030;
  EXPECT_EQ(check_port_conflict(*ssh_, options_, log), std::nullopt) << "the app's own unit is never a conflict";
  options_.deploy_backend = false;
  options_.zom_port = 8020;
  EXPECT_EQ(check_port_conflict(*ssh_, options_, log), std::nullopt);
}

TEST_F(SiteOnTargetTest, TlsTemplateChoice) {
  struct Case {
    std::string mode;
    std::string tmpl;
    std::string line;
  };
  const Case cases[] = {
      {"HTTPS", kNginxHttpsTemplate, "TLS mode forced to HTTPS."},
      {"http", kNginxHttpTemplate, "TLS mode forced to HTTP-only."},
      {"auto", kNginxHttpTemplate, "TLS certificates not found; generating HTTP-only nginx config."},
      {"", kNginxHttpTemplate, "TLS certificates not found; generating HTTP-only nginx config."},
  };
  for (const auto& c : cases) {
    options_.tls_mode = c.mode;
    StepLog log(nullptr, {});
    EXPECT_EQ(resolve_tls_template(*ssh_, options_, log), c.tmpl) << c.mode;
    EXPECT_NE(all(log).find(c.line), std::string::npos) << c.mode << ": " << all(log);
  }
}

}  // namespace
}  // namespace zom::deploy_kit
