// The site writers and the app files against a real target host (tests/target_host): real
// `nginx -t`, `caddy validate`, sudo and SFTP, files read back from inside the target.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "base/paths.h"
#include "base/strings.h"
#include "services/deploy_kit/app_files.h"
#include "services/deploy_kit/shop_options_testing.h"
#include "services/deploy_kit/site.h"
#include "services/jobs/deploy_progress.h"
#include "services/jobs/registry.h"
#include "services/remote/target_connection_testing.h"
#include "target_host/target_host.h"

namespace zom::deploy_kit {
namespace {

using testing_support::NetworkScope;
using testing_support::TargetHost;
using testing_support::TempDir;

// The fixture's framework folder; "" when the checkout has none.
std::string fixture_folder() {
  // The check runs where the test program runs, while the one caller hands the same string to `cp
  // -r` inside the target, so the folder has to be visible at the same path on both sides.
  std::filesystem::path dir = testing_support::fixture_path("framework_app") / "server/zom";
  return std::filesystem::exists(dir) ? dir.string() : "";
}

// Google Test builds a new object of this class for each test, so every test starts with its own
// target, SSH session, job folder and options, and a change to options_ cannot leak into the next
// one. The code under test reaches the target through ssh_; setup and inspection go through
// target_ instead, so the checks do not depend on the session being tested.
class SiteOnTargetTest : public ::testing::Test {
 protected:
  // GTEST_SKIP returns at once with the three pointers still null. The test body is then not run
  // but TearDown is, which is harmless because reset() on an empty unique_ptr does nothing.
  void SetUp() override {
    std::string why = TargetHost::unavailable_reason();
    if (!why.empty()) GTEST_SKIP() << why;
    target_ = std::make_unique<TargetHost>();
    net_ = std::make_unique<NetworkScope>(*target_);
    testing_support::write_file(tmp_ / "known_hosts", target_->known_hosts_line());
    // The known_hosts file must be written before this point, since the executor is given its path
    // and the session is opened in the same expression. The login is the target's sudo user,
    // because the writers have to change root-owned files under /etc.
    ssh_ = std::make_unique<remote::Session>(
        remote::Executor({.known_hosts = tmp_ / "known_hosts"})
            .open(remote::testing::target_credentials(*target_, target_->sudo_user())));
    // mktemp replaces the X's with random characters and prints the path followed by a newline.
    // Without the trim that newline would end up inside every path built from job_dir_. A failed
    // ASSERT in SetUp also keeps the test body from running.
    auto made = ssh_->run("mktemp -d /tmp/tessaryn-job.XXXXXXXX");
    ASSERT_EQ(made.exit_code, 0) << made.err;
    job_dir_ = str::trim(made.out);

    options_ = deploy_kit_testing::shop_options();
    options_.custom_routes = std::vector<std::string>{"/hooks/*"};
  }
  // Takes things down in the reverse order of SetUp: the session closes while its host still runs,
  // and the network scope, which was built from the target, goes before the target itself.
  void TearDown() override {
    ssh_.reset();
    net_.reset();
    target_.reset();
  }

  // Computed from options_ as they are at the call. Tests take one layout at the start and change
  // options_ afterwards, so only options that should leave the paths alone may be changed without
  // calling this again.
  RemoteLayout layout() const { return make_layout(options_); }
  // The templates shipped beside the test program.
  static std::filesystem::path templates() { return deploy_kit::templates_dir(Paths::resolve().backend_root); }
  // Picks up the current options_, so a test changes a field and calls this again to describe the
  // next deploy. Callers keep the layout in a local variable that outlives the write, which is
  // right whether the job copies it or refers to it.
  SiteJob job(const RemoteLayout& l) const {
    return SiteJob{
        .options = options_, .layout = l, .route_prefix = "/shop", .job_dir = job_dir_, .templates = templates()};
  }
  std::string file(const std::string& p) const { return testing_support::read_file(target_->path(p)); }
  // symlink_status looks at the link itself, so a link whose file is gone still counts as present.
  // That matters after a rollback, where a dangling entry in sites-enabled would be a leftover.
  // The error_code overload turns a failed lookup into a value instead of an exception.
  bool exists(const std::string& p) const {
    std::error_code ec;
    return std::filesystem::symlink_status(target_->path(p), ec).type() != std::filesystem::file_type::not_found;
  }
  // The quoted 'EOF' stops the shell from expanding `$`, backticks or backslashes in the text. The
  // text must be empty or end in a newline, otherwise the closing EOF would be glued to its last
  // line, and the path must hold no single quote. ASSERT_EQ returns from this helper only: the
  // calling test goes on with the failure recorded.
  void plant(const std::string& p, const std::string& text) {
    auto dir = std::filesystem::path(p).parent_path().string();
    ASSERT_EQ(target_->exec("mkdir -p '" + dir + "' && cat > '" + p + "' <<'EOF'\n" + text + "EOF\n"), 0) << p;
  }
  int in_target(const std::string& script, std::string* out = nullptr) const { return target_->exec(script, out); }
  static std::string all(const StepLog& log) { return str::join(log.lines(), "\n"); }
  // A built frontend in the web root: index.html and one hashed asset.
  void plant_frontend() {
    // The title is the marker by which later checks recognise the SPA page, whatever URL was asked
    // for. The second file sits under /assets/ so that it is answered by the rule for hashed build
    // files and not by the catch-all.
    plant("/var/www/shop/index.html", "<!doctype html><title>shop</title>\n");
    plant("/var/www/shop/assets/app-1a2b3c.js", "console.log('shop');\n");
  }
  // `curl -sS -i` inside the target, the site's name resolved to its loopback.
  std::string fetch(const std::string& url, const std::string& extra = "") const {
    // curl's exit code is dropped: with -sS and 2>&1 a refused connection leaves its message in
    // the returned text, where a failing check prints it. -k accepts the target's own certificate.
    // `extra` is left unquoted so that "-X POST" splits into two arguments, while the URL is
    // quoted because of characters such as `?`.
    std::string out;
    in_target("curl -sS -i -k --max-time 10 --resolve shop.test:443:127.0.0.1 --resolve shop.test:80:127.0.0.1 " +
                  extra + " '" + url + "' 2>&1",
              &out);
    return str::replace_all(out, "\r\n", "\n");
  }
  // The same until the answer holds `needle` (at most 5 s): a reloaded nginx switches workers a
  // moment after `nginx -s reload` returns.
  std::string fetch_until(const std::string& url, const std::string& needle) const {
    // Sleeps 100 ms after each miss and tries up to 50 times. When the needle does not turn up,
    // the last answer is returned rather than an error, so callers still have to check the text,
    // and their failure message shows what the server really said.
    std::string out;
    for (int i = 0; i < 50; ++i) {
      out = fetch(url);
      if (out.find(needle) != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return out;
  }

  // Declared first and so destroyed last, after the session that was given the known_hosts path
  // inside it.
  TempDir tmp_;
  std::unique_ptr<TargetHost> target_;
  std::unique_ptr<NetworkScope> net_;
  std::unique_ptr<remote::Session> ssh_;
  // A path on the target, not on the test machine, without a trailing slash or newline. Each job
  // gets it as the place for its staged files.
  std::string job_dir_;
  DeployOptions options_;
};

// No certificate exists on a fresh target, so automatic TLS detection has to settle on the plain
// HTTP template. The second half deploys again over the first site, to show that the file is
// replaced as a whole and not merged with the old one.
TEST_F(SiteOnTargetTest, NginxHttpSitePassesNginxTestAndRewritesOnRedeploy) {
  RemoteLayout l = layout();
  // There is no job record to report to here; the lines stay in the log object and are read back
  // with all(log).
  StepLog log(nullptr, {});
  SiteOutcome out = write_backend_site(*ssh_, log, job(l), WebServer::kNginx);
  // ASSERT rather than EXPECT, since everything below reads the site this call should have
  // written. The whole log is printed on failure because the reason is usually in a remote
  // command's output.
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
  // read_symlink returns the text stored in the link without following it. The expected value is
  // therefore the path as the target sees it, not one mapped through target_->path().
  EXPECT_EQ(std::filesystem::read_symlink(target_->path("/etc/nginx/sites-enabled/shop.conf")),
            "/etc/nginx/sites-available/shop.conf");
  EXPECT_EQ(testing_support::file_mode(target_->path("/etc/nginx/sites-available/shop.conf")), 0644);
  std::string nginx_out;
  // `nginx -t` parses the whole configuration, so this is a check independent of the one the
  // deploy ran. It reports on stderr, hence the 2>&1.
  EXPECT_EQ(in_target("nginx -t 2>&1", &nginx_out), 0) << nginx_out;

  // Headers off: the next deploy's site has no add_header at all.
  options_.security_headers_enabled = false;
  StepLog again(nullptr, {});
  // Uses a fresh log, so a failure prints the lines of this run alone.
  out = write_backend_site(*ssh_, again, job(l), WebServer::kNginx);
  ASSERT_EQ(out.error, std::nullopt) << all(again);
  site = file("/etc/nginx/sites-available/shop.conf");
  EXPECT_EQ(site.find("add_header"), std::string::npos) << site;
  EXPECT_EQ(site.find("Content-Security-Policy"), std::string::npos);
  // Nothing of the job is left outside the job folder.
  std::string listing;
  // `ls -A` also shows dot files but does not descend, so the job folder appears by name while its
  // contents stay out of the listing. A hit for either name below therefore means a staged file or
  // a half-installed sibling was left behind.
  in_target("ls -A /tmp /etc/nginx/sites-available", &listing);
  EXPECT_EQ(listing.find("zom_site"), std::string::npos) << listing;
  EXPECT_EQ(listing.find(".tessaryn-new"), std::string::npos) << listing;
}

// The shop site itself is valid here. The planted broken.conf makes `nginx -t` fail for the
// configuration as a whole, which is enough to make the deploy take its own change back.
TEST_F(SiteOnTargetTest, NginxSiteThatFailsTheTestIsTakenBackOrRemoved) {
  RemoteLayout l = layout();
  plant("/etc/nginx/sites-enabled/broken.conf", "server {\n\tlisten 80;\n\tno_such_directive on;\n}\n");

  // First deploy: no site before, so nothing of ours stays.
  StepLog log(nullptr, {});
  SiteOutcome out = write_backend_site(*ssh_, log, job(l), WebServer::kNginx);
  ASSERT_TRUE(out.error);
  // The error has to carry nginx's own message, not just the fact of a failure, so that the user
  // can find the offending directive.
  EXPECT_NE(out.error->find("no_such_directive"), std::string::npos) << *out.error;
  std::string text = all(log);
  EXPECT_NE(text.find("Nginx site config install failed: "), std::string::npos) << text;
  EXPECT_NE(text.find("New Nginx site config removed."), std::string::npos) << text;
  EXPECT_FALSE(exists("/etc/nginx/sites-available/shop.conf"));
  EXPECT_FALSE(exists("/etc/nginx/sites-enabled/shop.conf"));

  // A redeploy over a working site: the previous file and link come back byte for byte.
  ASSERT_EQ(in_target("mv /etc/nginx/sites-enabled/broken.conf /etc/nginx/broken.off"), 0);
  // With the broken file moved out of sites-enabled this deploy must succeed; it provides the
  // working site that the later failure has to bring back.
  StepLog first(nullptr, {});
  ASSERT_EQ(write_backend_site(*ssh_, first, job(l), WebServer::kNginx).error, std::nullopt) << all(first);
  // The extra line and mode 0640 make the file differ from anything a deploy writes, in content
  // and in mode. A rollback that regenerated the site, or installed it with the usual 0644, would
  // be caught by the checks below.
  ASSERT_EQ(in_target("printf '# hand edit\\n' >> /etc/nginx/sites-available/shop.conf && "
                      "chmod 0640 /etc/nginx/sites-available/shop.conf && "
                      "mv /etc/nginx/broken.off /etc/nginx/sites-enabled/broken.conf"),
            0);
  std::string before = file("/etc/nginx/sites-available/shop.conf");
  // A different route makes the new site's text differ from the kept one; with equal texts a
  // missing restore could go unnoticed.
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

// Covers behaviour that `nginx -t` cannot show: which location answers a request and which headers
// arrive. It goes through HTTP first, then adds a certificate and repeats the deploy on the same
// running server.
TEST_F(SiteOnTargetTest, NginxServesTheHttpSiteAndTheHttpsSiteWithACertificate) {
  RemoteLayout l = layout();
  plant_frontend();
  StepLog log(nullptr, {});
  SiteOutcome out = write_backend_site(*ssh_, log, job(l), WebServer::kNginx);
  ASSERT_EQ(out.error, std::nullopt) << all(log);
  // Started after the site is written, so nginx loads it at startup and no reload is needed for
  // this first half.
  target_->start_web_server("nginx");
  std::string page = fetch("http://shop.test/");
  EXPECT_NE(page.find("HTTP/1.1 200"), std::string::npos) << page;
  EXPECT_NE(page.find("Content-Security-Policy: default-src 'self'; script-src 'self' 'unsafe-eval'"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("X-Frame-Options: SAMEORIGIN"), std::string::npos);
  EXPECT_NE(page.find("Cache-Control: no-cache"), std::string::npos);
  EXPECT_NE(page.find("<title>shop</title>"), std::string::npos);
  std::string asset = fetch("http://shop.test/assets/app-1a2b3c.js");
  // In nginx an add_header inside a location cancels those inherited from the server block. The
  // asset is therefore checked for both its one-year lifetime (365 × 86400 = 31536000 seconds) and
  // a security header.
  EXPECT_NE(asset.find("Cache-Control: max-age=31536000"), std::string::npos) << asset;
  EXPECT_NE(asset.find("X-Content-Type-Options: nosniff"), std::string::npos) << asset;
  // No such file exists in the web root, so getting the title back proves the fallback to
  // index.html that client-side routes rely on.
  EXPECT_NE(fetch("http://shop.test/some/client/route").find("<title>shop</title>"), std::string::npos);
  // Backend routes go to the upstream, which is not running: 502 rather than the SPA page.
  for (const char* path : {"/hooks/github", "/shop/health", "/api/x", "/health", "/auth/login"}) {
    EXPECT_NE(fetch(std::string("http://shop.test") + path).find("HTTP/1.1 502"), std::string::npos) << path;
  }
  EXPECT_NE(fetch("http://shop.test/auth/verify-email?token=x").find("<title>shop</title>"), std::string::npos)
      << "a GET of the verification link is the SPA's";
  EXPECT_NE(fetch("http://shop.test/auth/verify-email", "-X POST").find("HTTP/1.1 502"), std::string::npos);

  // With a certificate for the domain and its alias the HTTPS template is chosen and served.
  target_->make_certificate("shop.test", {"www.shop.test"});
  // The certificate has to exist before this deploy, because automatic mode decides by looking for
  // the files on the target at that moment.
  StepLog tls(nullptr, {});
  out = write_backend_site(*ssh_, tls, job(l), WebServer::kNginx);
  ASSERT_EQ(out.error, std::nullopt) << all(tls);
  EXPECT_NE(all(tls).find("TLS certificates found; generating HTTPS nginx config."), std::string::npos);
  EXPECT_EQ(out.nginx_template, kNginxHttpsTemplate);
  EXPECT_EQ(out.scheme, "https");
  EXPECT_EQ(out.port, 443);
  EXPECT_EQ(public_health_check(options_.domain, out).render(),
            "curl -kfsS --max-time 20 --resolve 'shop.test:443:127.0.0.1' 'https://shop.test/health'");
  // nginx reads its files at startup and on reload, so the running server must be told before
  // HTTPS is tried.
  ASSERT_EQ(in_target("systemctl reload nginx"), 0);
  // HTTP/2 sends header names in lower case, which is why the policy header is spelled differently
  // here than in the HTTP/1.1 checks above.
  page = fetch_until("https://shop.test/", "HTTP/2 200");
  EXPECT_NE(page.find("HTTP/2 200"), std::string::npos) << page;
  EXPECT_NE(page.find("content-security-policy: default-src 'self'"), std::string::npos) << page;
  std::string redirect = fetch_until("http://shop.test/x", "301");
  EXPECT_NE(redirect.find("HTTP/1.1 301"), std::string::npos) << redirect;
  EXPECT_NE(redirect.find("Location: https://shop.test/x"), std::string::npos) << redirect;
}

// Caddy is already running when the site is written, so here the deploy's own reload puts the
// configuration live. The second half makes validation fail and expects every file touched in that
// run to be back as it was.
TEST_F(SiteOnTargetTest, CaddySiteServesRemovesStaleHostsAndIsRestoredWhenInvalid) {
  RemoteLayout l = layout();
  plant_frontend();
  target_->start_web_server("caddy");
  // A stale file claiming our host goes; one whose host only contains ours as text stays.
  plant("/etc/caddy/conf.d/old.conf", "shop.test {\n\trespond \"old\"\n}\n");
  // "myshop.test" ends in "shop.test", so a plain substring search would delete somebody else's
  // site. Hosts have to be compared as whole names.
  plant("/etc/caddy/conf.d/myshop.conf", "myshop.test {\n\trespond \"mine\"\n}\n");
  StepLog log(nullptr, {});
  SiteOutcome out = write_backend_site(*ssh_, log, job(l), WebServer::kCaddy);
  ASSERT_EQ(out.error, std::nullopt) << all(log);
  EXPECT_EQ(out.scheme, "https");
  EXPECT_EQ(out.port, 443);
  std::string text = all(log);
  for (const char* line : {"Caddy detected — writing per-app Caddy config...",
                           "Adding 'import /etc/caddy/conf.d/*.conf' to master Caddyfile...",
                           "Writing Caddy site config → /etc/caddy/conf.d/shop.conf",
                           "Removing stale Caddy conf /etc/caddy/conf.d/old.conf (duplicate host shop.test)",
                           "Caddy reloaded successfully — config live at /etc/caddy/conf.d/shop.conf"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  EXPECT_FALSE(exists("/etc/caddy/conf.d/old.conf"));
  EXPECT_TRUE(exists("/etc/caddy/conf.d/myshop.conf"));
  std::string site = file("/etc/caddy/conf.d/shop.conf");
  // rfind with position 0 can match at the very start only, which makes it a prefix test: the
  // label must be the first thing in the file.
  EXPECT_EQ(site.rfind("shop.test, www.shop.test {\n", 0), 0u) << site;
  // The newlines on both sides require the import to stand on a line of its own, outside any
  // longer line.
  EXPECT_NE(file("/etc/caddy/Caddyfile").find("\nimport /etc/caddy/conf.d/*.conf\n"), std::string::npos);

  std::string page = fetch("https://shop.test/");
  EXPECT_NE(page.find(" 200"), std::string::npos) << page;
  EXPECT_NE(page.find("content-security-policy: default-src 'self'; script-src 'self' 'unsafe-eval'"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("x-frame-options: SAMEORIGIN"), std::string::npos);
  EXPECT_NE(page.find("cache-control: no-cache"), std::string::npos);
  // The line break before "server:" ties the match to the start of a header line; lowering the
  // text first makes the check independent of the protocol's header spelling.
  EXPECT_EQ(str::lower(page).find("\nserver:"), std::string::npos) << page;
  EXPECT_NE(fetch("https://shop.test/assets/app-1a2b3c.js").find("cache-control: public, max-age=31536000, immutable"),
            std::string::npos);
  EXPECT_NE(fetch("https://shop.test/hooks/x").find(" 502"), std::string::npos) << "proxied to the stopped backend";

  // A broken file elsewhere makes the new site fail validation: the previous one comes back byte
  // for byte, and the stale file moved aside in this run comes back too.
  std::string before = site;
  // The master Caddyfile imports everything in conf.d, so this one file fails validation for the
  // whole configuration although the new shop site is fine.
  plant("/etc/caddy/conf.d/broken.conf", "broken.test {\n\tno_such_directive\n}\n");
  plant("/etc/caddy/conf.d/old.conf", "www.shop.test {\n\trespond \"old\"\n}\n");
  options_.custom_routes = std::vector<std::string>{"/other/*"};
  StepLog bad(nullptr, {});
  out = write_backend_site(*ssh_, bad, job(l), WebServer::kCaddy);
  ASSERT_TRUE(out.error);
  text = all(bad);
  EXPECT_NE(text.find("Caddy config validation failed: "), std::string::npos) << text;
  EXPECT_NE(text.find("no_such_directive"), std::string::npos) << text;
  EXPECT_NE(text.find("Previous Caddy site config restored."), std::string::npos) << text;
  EXPECT_EQ(file("/etc/caddy/conf.d/shop.conf"), before);
  EXPECT_EQ(file("/etc/caddy/conf.d/old.conf"), "www.shop.test {\n\trespond \"old\"\n}\n");
  // Validation comes before the reload, so after a failure no reload may be reported and the
  // running Caddy keeps the configuration it had.
  EXPECT_EQ(text.find("Caddy reloaded"), std::string::npos);
}

// Goes through three situations on one target: neither service nor site, a site that proxies to a
// stopped service, and nginx in place of Caddy. Their order matters, since the second needs the
// full site written over the first.
TEST_F(SiteOnTargetTest, FrontendOnlySitesFollowTheService) {
  RemoteLayout l = layout();
  plant_frontend();
  target_->start_web_server("caddy");

  // No service, no site yet: the SPA-only site.
  StepLog log(nullptr, {});
  // The zom-shop service was not installed by this test, so the writer finds no active backend and
  // may leave out all proxy rules.
  SiteOutcome out = write_frontend_only_site(*ssh_, log, job(l), WebServer::kCaddy);
  ASSERT_EQ(out.error, std::nullopt) << all(log);
  std::string text = all(log);
  EXPECT_NE(text.find("No active backend service found — writing Caddy SPA-only config..."), std::string::npos);
  EXPECT_NE(text.find("Remote: -rw-r--r-- 1 root root"), std::string::npos) << text;
  EXPECT_NE(text.find("Caddy reloaded — https://shop.test/ should serve files from /var/www/shop"), std::string::npos);
  EXPECT_NE(text.find("Local HTTPS probe (loopback + SNI):"), std::string::npos) << text;
  EXPECT_NE(text.find("  probe> "), std::string::npos);
  std::string site = file("/etc/caddy/conf.d/shop.conf");
  EXPECT_NE(site.find("\tencode zstd gzip\n"), std::string::npos);
  EXPECT_EQ(site.find("reverse_proxy"), std::string::npos);
  EXPECT_NE(fetch("https://shop.test/").find("<title>shop</title>"), std::string::npos);

  // A site that proxies to the backend is kept whole while the service is stopped.
  StepLog full(nullptr, {});
  // Only the text of this site matters: the backend is still not running. Replacing it with an
  // SPA-only site would cut off the API as soon as the service came back.
  ASSERT_EQ(write_backend_site(*ssh_, full, job(l), WebServer::kCaddy).error, std::nullopt) << all(full);
  StepLog again(nullptr, {});
  ASSERT_EQ(write_frontend_only_site(*ssh_, again, job(l), WebServer::kCaddy).error, std::nullopt) << all(again);
  EXPECT_NE(all(again).find("is inactive but existing Caddy config has reverse_proxy rules"), std::string::npos);
  EXPECT_NE(file("/etc/caddy/conf.d/shop.conf").find("reverse_proxy 127.0.0.1:8020"), std::string::npos);

  // Nginx (Caddy stopped, as on a server that has only one of them): the SPA-only template, then the reload.
  ASSERT_EQ(in_target("systemctl stop caddy"), 0);
  StepLog nginx(nullptr, {});
  // No nginx site exists yet at this point, so there are no proxy rules to preserve and the
  // SPA-only template is chosen.
  out = write_frontend_only_site(*ssh_, nginx, job(l), WebServer::kNginx);
  ASSERT_EQ(out.error, std::nullopt) << all(nginx);
  EXPECT_EQ(out.nginx_template, kNginxSpaHttpTemplate);
  text = all(nginx);
  EXPECT_NE(text.find("Writing Nginx SPA-only site (nginx_spa_http.conf.j2)..."), std::string::npos) << text;
  EXPECT_NE(text.find("Reloading Nginx..."), std::string::npos);
  EXPECT_EQ(file("/etc/nginx/sites-available/shop.conf").find("proxy_pass"), std::string::npos);
  EXPECT_NE(target_->fake_calls("systemctl").find("reload nginx"), std::string::npos);
}

// The units are only planted as files and not started, so the conflict has to be found by reading
// their text. The odd spacing in "--port   8020" checks that the number is recognised after
// several blanks.
TEST_F(SiteOnTargetTest, PortConflictCountsOtherFrameworkUnitsOnly) {
  plant("/etc/systemd/system/zom-other.service",
        "[Service]\nExecStart=/opt/other/.venv/bin/python3 main.py --host 127.0.0.1 --port   8020\n");
  plant("/etc/systemd/system/zom-shop.service", "[Service]\nExecStart=/x --port 8030\n");
  // An empty unit names no port; it must neither count as a conflict nor upset the scan.
  plant("/etc/systemd/system/zom-empty.service", "");
  plant("/etc/systemd/system/node-app.service", "[Service]\nExecStart=/x --port 8030\n");

  StepLog log(nullptr, {});
  EXPECT_EQ(check_port_conflict(*ssh_, options_, log),
            "Port 8020 is already used by service zom-other.service. Choose a different ZOM port.");
  // Port 8030 appears in two units, but zom-shop.service is the app being deployed and
  // node-app.service lacks the zom- prefix, so neither blocks the deploy.
  options_.zom_port = 8030;
  EXPECT_EQ(check_port_conflict(*ssh_, options_, log), std::nullopt) << "the app's own unit is never a conflict";
  options_.deploy_backend = false;
  // The same port was refused a few lines above. Without a backend to deploy nothing will listen
  // on it, so the check has to let it pass.
  options_.zom_port = 8020;
  EXPECT_EQ(check_port_conflict(*ssh_, options_, log), std::nullopt);
}

// The target holds no certificate in any of the cases. "HTTPS" still gives the HTTPS template,
// which shows that a forced mode ignores both letter case and missing files; an empty mode behaves
// like "auto".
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

// The env file, config.yaml and unit written on the target, then the unit run by the target's
// service manager: the app sees what the deploy wrote.
TEST_F(SiteOnTargetTest, AppFilesAreWrittenWithTheirOwnersAndTheUnitRuns) {
  // The apostrophe in the second value tests the quoting of the env file. The first value is also
  // registered as a secret of the log below.
  options_.env_vars = std::map<std::string, std::string>{{"FIXTURE_TOKEN", "tok-Secret-123"}, {"Q", "it's"}};
  options_.zom_timezone = "Europe/Berlin";
  RemoteLayout l = layout();
  std::string fixture = fixture_folder();
  if (fixture.empty()) GTEST_SKIP() << "tests/fixtures/framework_app not found";
  // Copies the fixture so that the unit runs an app inside the target. The virtual environment is
  // made without pip, which the fixture does not need here, and the data folders go to www-data
  // because the service runs as that user.
  ASSERT_EQ(in_target("mkdir -p /opt/shop/server && cp -r '" + fixture +
                      "' /opt/shop/server/zom && "
                      "cd /opt/shop/server/zom && /usr/bin/python3 -m venv --without-pip .venv && "
                      "mkdir -p /var/lib/shop/data /var/lib/shop/storage && chown -R www-data:www-data /var/lib/shop"),
            0);
  // Three kinds of old entries: CUSTOM is unknown to the deploy and must survive, the namespace
  // must be overwritten with the new one, and the relative data folder must be replaced by the
  // persistent one.
  plant("/etc/shop/zom.env", "CUSTOM='a b'\nZOM_APP_NAMESPACE='Old'\nZOM_DATA_DIR='data'\n");

  jobs::Registry registry;
  auto& table = registry.table(jobs::kDeployProgress);
  std::string id = table.create({{"status", "starting"}});
  jobs::Job job_record(table, id);
  // Unlike the other tests this log has a job record behind it, so the hiding of secrets can be
  // checked in both places.
  StepLog log(&job_record, {.secrets = {"tok-Secret-123"}});
  LocalConfig local = parse_local_config(file("/opt/shop/server/zom/config.yaml"));
  AppFilesResult r = write_app_files(*ssh_, log,
                                     AppFilesJob{.options = options_,
                                                 .layout = l,
                                                 .route_prefix = "/shop",
                                                 .local = local,
                                                 .job_dir = job_dir_,
                                                 .templates = templates()});
  ASSERT_EQ(r.error, std::nullopt) << all(log);
  EXPECT_EQ(r.database_uri, "sqlite:////var/lib/shop/data/zom.db");
  EXPECT_EQ(r.timezone, "Europe/Berlin");
  // ASSERT guards the searches below: looking for an empty secret would match at position 0 and
  // make them fail for a misleading reason.
  ASSERT_EQ(r.auth_secret.size(), 64u) << "the fixture's placeholder secret counts as absent";
  std::string text = all(log);
  for (const char* line :
       {"Preparing environment directory and secrets...", "Updating /etc environment configuration...",
        "Merging existing zom.env values with deployment settings.",
        "Injecting custom environment variables: FIXTURE_TOKEN, Q",
        "WARNING: ZOM_DATA_DIR='data' is relative; using persistent directory /var/lib/shop/data.",
        "Writing config.yaml from deploy secrets...", "Writing systemd unit..."}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  // The settled secret is a known secret from now on: never in a line, nor in the job record.
  log.step("echo " + r.auth_secret);
  // The secret was only produced during write_app_files and was not in the list given to the log,
  // so hiding it here proves that it was registered on the way.
  EXPECT_EQ(all(log).find(r.auth_secret), std::string::npos);
  EXPECT_EQ(table.get(id)->dump().find(r.auth_secret), std::string::npos);

  std::string env = file("/etc/shop/zom.env");
  EXPECT_EQ(env.rfind("# Managed by ZOM Deploy\nZOM_APP_NAMESPACE=\"Shop\"\nZOM_APP_ROUTE_PREFIX=\"/shop\"\n"
                      "ZOM_AUTH_SECRET_KEY=\"" +
                          r.auth_secret + "\"\nCUSTOM=\"a b\"\nZOM_DATA_DIR=\"/var/lib/shop/data\"\n",
                      0),
            0u)
      << env;
  EXPECT_NE(env.find("Q=\"it's\"\n"), std::string::npos) << env;
  std::string owners;
  in_target(
      "stat -c '%U:%G %a %n' /etc/shop/zom.env /opt/shop/server/zom/config.yaml "
      "/etc/systemd/system/zom-shop.service",
      &owners);
  // stat prints in the order of its arguments, so the text can be compared whole. The env file
  // holds secrets and is readable by root alone, whereas the app's user owns config.yaml.
  EXPECT_EQ(owners,
            "root:root 600 /etc/shop/zom.env\n"
            "www-data:www-data 640 /opt/shop/server/zom/config.yaml\n"
            "root:root 644 /etc/systemd/system/zom-shop.service\n");
  std::string config = file("/opt/shop/server/zom/config.yaml");
  EXPECT_NE(config.find("  uri: \"sqlite:////var/lib/shop/data/zom.db\"\n"), std::string::npos) << config;
  EXPECT_NE(config.find("  name: \"Shop\"\n  timezone: Europe/Berlin\n"), std::string::npos) << config;
  EXPECT_NE(target_->fake_calls("systemctl").find("daemon-reload"), std::string::npos);
  std::string leftovers;
  in_target("ls -A " + job_dir_ + " /etc/shop /etc/systemd/system", &leftovers);
  EXPECT_EQ(leftovers.find("zom.env.tessaryn-new"), std::string::npos) << leftovers;
  EXPECT_EQ(leftovers.find("zom_config"), std::string::npos) << leftovers;
  EXPECT_EQ(leftovers.find(".service.tessaryn-new"), std::string::npos) << leftovers;

  std::string start;
  ASSERT_EQ(in_target("systemctl start zom-shop 2>&1 && systemctl is-active zom-shop", &start), 0) << start;
  std::string health;
  // "active" means that the process was started, not that it already listens, so the request is
  // repeated. With -f curl fails on an HTTP error too, and the loop ends only on a successful
  // answer.
  for (int i = 0; i < 50; ++i) {
    if (in_target("curl -sf http://127.0.0.1:8020/health", &health) == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_NE(health.find("\"namespace\": \"Shop\""), std::string::npos) << health;
  EXPECT_NE(health.find("\"prefix\": \"/shop\""), std::string::npos) << health;
  EXPECT_NE(health.find("\"timezone\": \"Europe/Berlin\""), std::string::npos) << health;
  EXPECT_NE(health.find("\"database\": \"/var/lib/shop/data/zom.db\""), std::string::npos) << health;
  std::string pid;
  // Asks for the owner of the unit's main process. `user=` suppresses the column heading, so after
  // trimming only the name is left.
  in_target("ps -o user= -p \"$(systemctl show -p MainPID --value zom-shop)\"", &pid);
  EXPECT_EQ(str::trim(pid), "www-data");
}

}  // namespace
}  // namespace zom::deploy_kit
