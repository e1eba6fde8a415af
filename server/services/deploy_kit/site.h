// The web-server site of a deployed app: Caddy (/etc/caddy/conf.d/{slug}.conf) or Nginx
// (/etc/nginx/sites-available/{slug}.conf, linked from sites-enabled), with the security-header
// baseline and the Content-Security-Policy built from the app's settings; the port-conflict check
// and the Nginx TLS template choice that run before anything changes on the server.
//
// The text builders are pure; the remote steps take the job's SSH session and step log. A new site
// that fails `caddy validate` or `nginx -t` never stays: the previous file (and link) is put back
// byte for byte, or the new one is removed. Uploads go into the job's own remote folder (made with
// `mktemp -d`, 0700, by the engine), never to fixed /tmp names.
//
// Shared by the framework engine, the Node.js engine (hosts, both header builders, the Caddy and
// Nginx install sequences) and remote installs.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/environment.h"
#include "services/deploy_kit/deploy_options.h"
#include "services/deploy_kit/layout.h"
#include "services/deploy_kit/step_log.h"
#include "services/remote/command.h"
#include "services/remote/ssh_executor.h"

namespace zom::deploy_kit {

// ---- Hosts, prefixes, origins -------------------------------------------------------------------

// The domain (trimmed, lower case) when not empty, then each alias trimmed and in lower case,
// skipping empty ones and repeats.
std::vector<std::string> build_site_hosts(const std::string& domain,
                                          const std::optional<std::vector<std::string>>& aliases);
// The Caddy site label: the hosts joined by ", " (the domain as given when there are none).
std::string caddy_site_label(const std::string& domain, const std::vector<std::string>& hosts);

// "/" stays "/"; none, empty or blank gives "/workspace"; else the segments between "/" (empty
// ones dropped) joined as "/a/b" ("/workspace" when none is left). " api//v2/ " -> "/api/v2".
std::string normalize_route_prefix(const std::optional<std::string>& prefix);
// The prefix an app is deployed with: the normalised prefix, except that "/" and "/workspace"
// become "/" plus the trimmed service name without one leading "zom-" or "app-" (when the service
// name is not blank and something is left). ("/workspace", "zom-shop") -> "/shop".
std::string effective_route_prefix(const std::optional<std::string>& prefix, const std::string& service_name);

// The site origin used in connect-src: 'self' for a blank domain; scheme://netloc for a domain
// with http:// or https://; "http://" + domain for a host without "." or an IPv4 address (digits
// and dots), else "https://" + domain.
std::string primary_site_origin(const std::string& domain);

// ---- Security headers ---------------------------------------------------------------------------

// The fields the header builders read; both engines fill it from their own options.
struct SiteSecurity {
  bool headers_enabled = true;
  std::string domain;
  std::vector<std::string> extra_script_src;
  std::vector<std::string> extra_connect_src;
  std::vector<std::string> extra_frame_src;
  std::vector<std::string> extra_media_src;
};
SiteSecurity site_security(const DeployOptions& options);

// The built-in Google origins of the policy.
inline constexpr const char* kGoogleAccountsOrigin = "https://accounts.google.com";
inline constexpr const char* kGoogleApisOrigin = "https://apis.google.com";
inline constexpr const char* kGoogleOAuthTokenOrigin = "https://oauth2.googleapis.com";
inline constexpr const char* kGoogleFontsStyleOrigin = "https://fonts.googleapis.com";
inline constexpr const char* kGoogleFontsFileOrigin = "https://fonts.gstatic.com";

std::string build_csp_value(const SiteSecurity& security);
// Tab-indented lines for inside a Caddy site (empty when the headers are off); ends with "".
std::vector<std::string> caddy_security_header_lines(const SiteSecurity& security);
// A tab-indented block of add_header lines ending with a newline and an empty line; "" when off.
std::string nginx_security_header_block(const SiteSecurity& security);

// ---- Caddy site text ----------------------------------------------------------------------------

// The backend blocks (prefix, auth, verify-email POST, /admin, /api, /files, /health, custom routes).
std::vector<std::string> caddy_backend_proxy_lines(const std::string& prefix, int port,
                                                   const std::optional<std::vector<std::string>>& custom_routes);
// The frontend: hashed assets cached for a year, then the SPA catch-all that always revalidates.
std::vector<std::string> caddy_spa_cache_lines(const std::string& web_root);
// The full site: label, headers, backend routes, frontend; ends with a newline.
std::string caddy_full_site(const std::string& label, const SiteSecurity& security, const std::string& prefix, int port,
                            const std::optional<std::vector<std::string>>& custom_routes, const std::string& web_root);
// The frontend-only site: label, headers, `encode zstd gzip`, frontend; no reverse_proxy.
std::string caddy_spa_site(const std::string& label, const SiteSecurity& security, const std::string& web_root);
// The hosts named in the labels of a Caddy file's top-level site blocks (lower case, without
// scheme and port). "shop.test, http://www.shop.test:80 {" -> shop.test, www.shop.test.
std::vector<std::string> caddy_label_hosts(const std::string& caddy_text);

// ---- Nginx site text ----------------------------------------------------------------------------

inline constexpr const char* kNginxHttpsTemplate = "nginx_https.conf.j2";
inline constexpr const char* kNginxHttpTemplate = "nginx_http.conf.j2";
inline constexpr const char* kNginxSpaHttpsTemplate = "nginx_spa_https.conf.j2";
inline constexpr const char* kNginxSpaHttpTemplate = "nginx_spa_http.conf.j2";
inline constexpr const char* kSystemdTemplate = "systemd.service.j2";

// One location block per custom route not empty after trimming: the route without its trailing
// "*" and then "/" characters, plus "/". A location equal to "{prefix}/" or repeated is skipped
// (Nginx refuses two equal locations).
std::string nginx_custom_route_blocks(const std::optional<std::vector<std::string>>& custom_routes,
                                      const std::string& upstream, const std::string& prefix);

// Values of the full Nginx templates, in the order they are filled.
struct NginxSiteValues {
  std::string domain;       // server_name: the site hosts joined by " " (the domain when none)
  std::string cert_domain;  // folder under /etc/letsencrypt/live/ (HTTPS templates)
  int zom_port = 0;
  std::string route_prefix;
  std::string remote_root;
  std::string web_root;
  std::string upstream_name;
  std::string custom_routes;     // nginx_custom_route_blocks
  std::string security_headers;  // nginx_security_header_block
};
std::vector<std::pair<std::string, std::string>> nginx_template_values(const NginxSiteValues& v);

// ---- Templates ----------------------------------------------------------------------------------

// The deploy templates shipped with the program: the folder deploy_templates in the backend's
// folder `backend_root` (s.paths.backend_root).
std::filesystem::path templates_dir(const std::filesystem::path& backend_root);
// Where a deploy reads its templates: TESSARYN_DEPLOY_TEMPLATES_DIR as read at start-up
// (env.deploy_templates_dir) when set, else the shipped ones.
std::filesystem::path templates_dir(const Environment& env, const std::filesystem::path& backend_root);
// The text of one template in `dir`. Throws std::runtime_error "Deploy template not found: {path}".
std::string load_template(const std::string& name, const std::filesystem::path& dir);
// Replaces every "{{name}}" (no blanks inside the braces) of the template with its value (the first
// pair of that name), in one pass: a value goes in as it is and is never read again, so a value that
// holds "{{name}}" stays so. Nothing else is interpreted; a placeholder without a value stays.
std::string render_template(std::string text, const std::vector<std::pair<std::string, std::string>>& values);

// ---- Remote steps -------------------------------------------------------------------------------

enum class WebServer { kCaddy, kNginx };

// What a site write needs beyond the session and the log.
struct SiteJob {
  const DeployOptions& options;
  const RemoteLayout& layout;
  std::string route_prefix;         // effective_route_prefix
  std::string job_dir;              // the job's remote temporary folder (mktemp -d, 0700)
  std::filesystem::path templates;  // the deploy templates (templates_dir)
  // The Nginx TLS template decided earlier in the deploy (planned_site_scheme's); none: resolved here.
  std::optional<std::string> tls_template;
};

// The outcome of a site write. `scheme`/`port` tell how the written site answers the public
// health check: https:443 for Caddy and the Nginx HTTPS templates, http:80 for the HTTP ones.
struct SiteOutcome {
  std::optional<std::string> error;  // set: the deploy ends with this (already logged)
  std::string scheme = "https";
  int port = 443;
  std::string nginx_template;  // the Nginx template used (empty for Caddy)
};

// The public health check of a written site, run without sudo on the server:
// curl -kfsS --max-time 20 --resolve '{domain}:{port}:127.0.0.1' '{scheme}://{domain}/health'
remote::Command public_health_check(const std::string& domain, const SiteOutcome& site);

// The front page of a written site through the web server, run without sudo; prints the status code:
// curl -ksS -o /dev/null -w '%{http_code}' --max-time 20 --resolve '{domain}:{port}:127.0.0.1' '{scheme}://{domain}/'
remote::Command front_page_check(const std::string& domain, const SiteOutcome& site);

// Port conflict check: another zom-*.service whose unit names `--port {zom_port}` is a conflict,
// "Port {port} is already used by service {file}. Choose a different ZOM port."; the app's own unit
// never is. An inspection failure is logged and counts as no conflict.
std::optional<std::string> check_port_conflict(remote::Session& ssh, const DeployOptions& options, StepLog& log);

// The Nginx TLS template for `tls_mode` ("https", "http", else probe the certificate files of the
// domain): kNginxHttpsTemplate or kNginxHttpTemplate.
std::string resolve_tls_template(remote::Session& ssh, const DeployOptions& options, StepLog& log);

// The scheme the site a deploy writes will answer with, decided before it is written (a frontend is
// built for it first): Caddy's from its site label, Nginx's from `tls_template` (resolve_tls_template's).
std::string planned_site_scheme(WebServer server, const DeployOptions& options, const std::string& tls_template);

// Uploads the text to `tmp_path` (in the job folder) and installs it at `destination` (0644) only
// when the upload arrived whole. An upload failure logs "{label} upload failed: {error}" and is
// answered; a failed install is a required command labelled `label`.
std::optional<std::string> install_remote_text(remote::Session& ssh, const std::string& content,
                                               const std::string& tmp_path, const std::string& destination,
                                               StepLog& log, const std::string& label);

// Caddy install sequence shared by the engines: conf.d folder, master import, the site file (the
// previous one kept in the job folder), stale files whose label names one of `hosts` (moved aside),
// `caddy validate` (failure: previous site and stale files restored, or the new site removed).
// No reload: see reload_caddy.
struct CaddyInstall {
  std::string conf_name;               // file name in /etc/caddy/conf.d, "{slug}.conf"
  std::string content;                 // the site file
  std::vector<std::string> hosts;      // stale-file removal for these hosts (none: no removal)
  std::string job_dir;                 // remote job folder
  std::string upload_name;             // file name of the upload in the job folder
  bool report_upload_failure = false;  // true: an upload failure is answered, not thrown
  bool show_listing = false;           // log "Remote: {ls -la of the site file}" after the install
  std::string validate_failure_prefix = "Caddy config validation failed: ";
  std::string validate_failure_suffix = ".";
};
std::optional<std::string> install_caddy_site(remote::Session& ssh, StepLog& log, const CaddyInstall& install);
// `caddy reload --config /etc/caddy/Caddyfile`: failure logs "Caddy reload failed: {error}" and is answered.
std::optional<std::string> reload_caddy(remote::Session& ssh, StepLog& log);

// Nginx install sequence: the previous site and link kept in the job folder, the site installed in
// sites-available, linked from sites-enabled and `nginx -t`; any failure is the required command
// `label` ("{label} failed: {error}") and puts the previous site and link back (or removes both).
// Throws remote::SshError when the upload fails.
std::optional<std::string> install_nginx_site(remote::Session& ssh, StepLog& log, const std::string& conf_name,
                                              const std::string& content, const std::string& job_dir,
                                              const std::string& label = "Nginx site config install");

// The full site during a backend deploy (phase 15).
SiteOutcome write_backend_site(remote::Session& ssh, StepLog& log, const SiteJob& job, WebServer server);
// The site during a frontend-only deploy: the full site while the service runs (or the current site
// proxies to it), else the SPA-only site. Nginx is reloaded here.
SiteOutcome write_frontend_only_site(remote::Session& ssh, StepLog& log, const SiteJob& job, WebServer server);

// ---- Command texts (tested as text) -------------------------------------------------------------

namespace site_commands {
remote::Command list_framework_units();                // cd /etc/systemd/system && ls -1 zom-*.service 2>/dev/null
remote::Command read_unit(const std::string& file);    // cat /etc/systemd/system/{file}
remote::Command tls_probe(const std::string& domain);  // test -f .../fullchain.pem -a -f .../privkey.pem
remote::Command read_file_or_empty(const std::string& path);  // cat {path} 2>/dev/null || true
remote::Command caddy_add_master_import();                    // printf ... >> /etc/caddy/Caddyfile
remote::Command caddy_labels();                               // top-level block openers of conf.d/*.conf
remote::Command keep_previous(const std::string& path, const std::string& keep);     // copy aside when present
remote::Command restore_previous(const std::string& path, const std::string& keep);  // put back or remove
// An uploaded file installed through a staging name (remote::commands::install_uploaded_file), run
// in a `bash -c` of its own so that it can be chained: its final `exit` ends only that shell.
remote::Command install_file(const std::string& tmp, const std::string& dest, unsigned mode,
                             const std::optional<std::string>& owner = std::nullopt);
remote::Command install_text(const std::string& tmp, const std::string& dest);  // test -s tmp && install 0644
remote::Command nginx_enable_and_test(const std::string& available, const std::string& enabled);
remote::Command caddy_validate();
remote::Command caddy_reload();
remote::Command is_active(const std::string& service);  // systemctl is-active {service}
}  // namespace site_commands

}  // namespace zom::deploy_kit
