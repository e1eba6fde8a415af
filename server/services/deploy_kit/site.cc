/*
 * Produces the web server configuration of one deployed application and installs it on the server,
 * for Caddy or Nginx. The pure text builders (hosts, prefix, security headers, proxy routes,
 * static files) feed write_backend_site and write_frontend_only_site, which assemble one site
 * file. Installing follows a fixed order: keep a copy of the present file in the job folder,
 * upload, put in place, validate, and restore the copy on refusal. Install steps return an
 * optional error text, where an empty optional means success, and SiteOutcome carries that error
 * with the scheme and port that the site checks use.
 */
#include "services/deploy_kit/site.h"

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "base/lines.h"
#include "base/strings.h"
#include "base/template.h"
#include "platform/app_paths.h"
#include "services/remote/commands/files.h"

namespace zom::deploy_kit {

namespace fs = std::filesystem;
using remote::any;
using remote::chain;
using remote::Command;
using remote::Word;

namespace {

const char* const kCaddyfile = "/etc/caddy/Caddyfile";
const char* const kCaddyConfDir = "/etc/caddy/conf.d";
const char* const kNginxAvailable = "/etc/nginx/sites-available/";
const char* const kNginxEnabled = "/etc/nginx/sites-enabled/";
const char* const kStagingSuffix = ".tessaryn-new";

const remote::ExecOptions kSudo{.sudo = true};
const remote::ExecOptions kPlain{.sudo = false};

// Keeps the order of first appearance, which becomes the order of names in site labels and of
// sources in the policy. Empty values are dropped here, so callers need no check of their own.
void add_unique(std::vector<std::string>& list, const std::string& value) {
  if (value.empty()) return;
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

void add_extras(std::vector<std::string>& list, const std::vector<std::string>& extras) {
  for (const auto& e : extras) add_unique(list, str::trim(e));
}

std::string joined_lines(const std::vector<std::string>& lines) { return str::join(lines, "\n") + "\n"; }

// The last `n` non-blank lines of a text.
std::vector<std::string> last_lines(const std::string& text, size_t n) {
  std::vector<std::string> all;
  for (auto& l : str::lines(text)) {
    if (!str::trim(l).empty()) all.push_back(l);
  }
  // With 12 non-blank lines and n = 8 the first 4 are removed; a shorter text comes back whole.
  if (all.size() > n) all.erase(all.begin(), all.end() - static_cast<long>(n));
  return all;
}

// A negative flush_interval makes Caddy pass on each piece of a response at once, which streamed
// replies need.
void proxy_handle(std::vector<std::string>& out, const std::string& matcher, int port) {
  out.push_back("\thandle " + matcher + " {");
  out.push_back("\t\treverse_proxy 127.0.0.1:" + std::to_string(port) + " {");
  out.push_back("\t\t\tflush_interval -1");
  out.push_back("\t\t}");
  out.push_back("\t}");
}

void proxy_block(std::vector<std::string>& out, const std::string& title, const std::string& matcher, int port) {
  out.push_back("\t# --- " + title + " ---");
  proxy_handle(out, matcher, port);
  out.push_back("");
}

std::string site_scheme_of_label(const std::string& label) {
  return str::starts_with(str::lower(str::trim(label)), "http://") ? "http" : "https";
}

std::string conf_path(const std::string& conf_name) { return std::string(kCaddyConfDir) + "/" + conf_name; }

// Trailing slashes are removed before joining: "/tmp/job//" and "a.conf" give "/tmp/job/a.conf".
// The loop stops at one character, so a lone "/" is not emptied.
std::string job_file(const std::string& job_dir, const std::string& name) {
  std::string dir = job_dir;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir + "/" + name;
}

// The host of one Caddy site address: no scheme, path or port, lower case.
std::string address_host(std::string address) {
  auto scheme = address.find("://");
  if (scheme != std::string::npos) address = address.substr(scheme + 3);
  auto slash = address.find('/');
  if (slash != std::string::npos) address = address.substr(0, slash);
  // An IPv6 address has colons of its own, so it is cut after "]" and "[::1]:8080" becomes
  // "[::1]". The last-colon cut of the other branch would turn a plain "[::1]" into "[:".
  if (!address.empty() && address.front() == '[') {
    auto close = address.find(']');
    address = close == std::string::npos ? address : address.substr(0, close + 1);
  } else {
    auto colon = address.rfind(':');
    // An address that is only a port, such as ":8080", becomes empty here, and add_unique later
    // drops it.
    if (colon != std::string::npos) address = address.substr(0, colon);
  }
  return str::lower(address);
}

}  // namespace

// ---- Hosts, prefixes, origins -------------------------------------------------------------------

std::vector<std::string> build_site_hosts(const std::string& domain,
                                          const std::optional<std::vector<std::string>>& aliases) {
  std::vector<std::string> hosts;
  add_unique(hosts, str::lower(str::trim(domain)));
  if (aliases) {
    for (const auto& a : *aliases) add_unique(hosts, str::lower(str::trim(a)));
  }
  return hosts;
}

std::string caddy_site_label(const std::string& domain, const std::vector<std::string>& hosts) {
  // hosts is empty when the domain and its aliases are all blank; the domain is then passed
  // through as it was given.
  return hosts.empty() ? domain : str::join(hosts, ", ");
}

std::string normalize_route_prefix(const std::optional<std::string>& prefix) {
  // Only the exact text "/" selects the root. No value, a blank one, or one made of slashes and
  // blanks at the ends falls back to "/workspace".
  if (prefix && *prefix == "/") return "/";
  if (!prefix) return "/workspace";
  std::string p = str::trim(*prefix);
  if (p.empty() || p == "/") return "/workspace";
  std::vector<std::string> segments;
  for (auto& s : str::split(p, '/')) {
    if (!s.empty()) segments.push_back(s);
  }
  if (segments.empty()) return "/workspace";
  return "/" + str::join(segments, "/");
}

// A prefix the user chose is kept; only the two general ones, "/" and "/workspace", give way to a
// prefix named after the service, so that applications on one host do not share a route.
// "zom-shop" gives "/shop".
std::string effective_route_prefix(const std::optional<std::string>& prefix, const std::string& service_name) {
  std::string p = normalize_route_prefix(prefix);
  std::string service = str::trim(service_name);
  if ((p != "/" && p != "/workspace") || service.empty()) return p;
  std::string slug = service;
  // At most one lead is stripped, so "zom-app-x" becomes "app-x". A service named just "zom-"
  // leaves nothing, and the normalized prefix is then kept.
  if (str::starts_with(slug, "zom-")) slug = slug.substr(4);
  else if (str::starts_with(slug, "app-")) slug = slug.substr(4);
  return slug.empty() ? p : "/" + slug;
}

std::string primary_site_origin(const std::string& domain) {
  std::string d = str::trim(domain);
  if (d.empty()) return "'self'";
  for (const char* scheme : {"http://", "https://"}) {
    if (str::starts_with(d, scheme)) {
      std::string rest = d.substr(std::string(scheme).size());
      auto end = rest.find_first_of("/?#");
      std::string netloc = rest.substr(0, end);
      if (netloc.empty()) return "'self'";
      return std::string(scheme) + netloc;
    }
  }
  std::string host = d.substr(0, d.find(':'));
  // A host of digits and dots is taken for an IPv4 address. Such hosts, and names without a dot,
  // get http, since they usually have no public certificate.
  bool ipv4 =
      !host.empty() && std::all_of(host.begin(), host.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
  if (host.find('.') == std::string::npos || ipv4) return "http://" + d;
  return "https://" + d;
}

// ---- Security headers ---------------------------------------------------------------------------

SiteSecurity site_security(const DeployOptions& o) {
  // An option that is not set leaves the default of its field, so the builders below work on plain
  // lists without testing for absence.
  SiteSecurity s;
  s.headers_enabled = o.security_headers_enabled;
  s.domain = o.domain;
  if (o.csp_extra_script_src) s.extra_script_src = *o.csp_extra_script_src;
  if (o.csp_extra_connect_src) s.extra_connect_src = *o.csp_extra_connect_src;
  if (o.csp_extra_frame_src) s.extra_frame_src = *o.csp_extra_frame_src;
  if (o.csp_extra_media_src) s.extra_media_src = *o.csp_extra_media_src;
  return s;
}

// Builds the one policy string used by both the Caddy and the Nginx headers. Extra sources from
// the options are added to the built-in ones and can't remove any, and a source already in its
// list is not repeated.
std::string build_csp_value(const SiteSecurity& s) {
  std::vector<std::pair<std::string, std::vector<std::string>>> d;
  std::vector<std::string> script = {"'self'", "'unsafe-eval'", kGoogleAccountsOrigin, kGoogleApisOrigin};
  add_extras(script, s.extra_script_src);
  std::vector<std::string> media = {"'self'", "blob:", "https:"};
  add_extras(media, s.extra_media_src);
  std::vector<std::string> connect = {"'self'"};
  // With a blank domain this yields 'self', which add_unique folds into the entry already there.
  add_unique(connect, primary_site_origin(s.domain));
  add_unique(connect, "wss:");
  add_extras(connect, s.extra_connect_src);
  // These go through add_unique because an extra source may already have named the same origin.
  add_unique(connect, kGoogleAccountsOrigin);
  add_unique(connect, kGoogleOAuthTokenOrigin);
  std::vector<std::string> frame = {"'self'", "blob:", kGoogleAccountsOrigin};
  add_extras(frame, s.extra_frame_src);

  // A vector of pairs keeps the directives in this order, so the same options give the same header
  // text on each deploy.
  d.push_back({"default-src", {"'self'"}});
  d.push_back({"script-src", script});
  d.push_back({"style-src", {"'self'", "'unsafe-inline'", kGoogleFontsStyleOrigin}});
  d.push_back({"font-src", {"'self'", kGoogleFontsFileOrigin, "data:"}});
  d.push_back({"img-src", {"'self'", "data:", "blob:", "https:"}});
  d.push_back({"media-src", media});
  d.push_back({"connect-src", connect});
  d.push_back({"frame-src", frame});
  d.push_back({"object-src", {"'self'", "blob:"}});
  d.push_back({"worker-src", {"'self'", "blob:"}});
  d.push_back({"child-src", {"'self'", "blob:"}});
  d.push_back({"frame-ancestors", {"'self'"}});
  d.push_back({"base-uri", {"'self'"}});
  d.push_back({"form-action", {"'self'"}});
  std::vector<std::string> parts;
  for (const auto& [name, sources] : d) parts.push_back(name + " " + str::join(sources, " "));
  return str::join(parts, "; ");
}

std::vector<std::string> caddy_security_header_lines(const SiteSecurity& s) {
  // With headers switched off the list is empty, and callers append it without a special case.
  if (!s.headers_enabled) return {};
  // The policy goes inside double quotes, which suits its single-quoted keywords such as 'self'.
  // The minus before Server tells Caddy to delete that header, not to set one.
  return {
      "\t# --- Security headers (Tessaryn baseline) ---",
      "\theader {",
      "\t\tX-Content-Type-Options \"nosniff\"",
      "\t\tX-Frame-Options \"SAMEORIGIN\"",
      "\t\tReferrer-Policy \"strict-origin-when-cross-origin\"",
      "\t\tPermissions-Policy \"camera=(), microphone=(), geolocation=()\"",
      "\t\tContent-Security-Policy \"" + build_csp_value(s) + "\"",
      "\t\t-Server",
      "\t}",
      "",
  };
}

std::string nginx_security_header_block(const SiteSecurity& s) {
  if (!s.headers_enabled) return "";
  // "always" makes Nginx send these on error responses too; without it add_header covers only a
  // set of success and redirect codes.
  std::vector<std::string> lines = {
      "\t# --- Security headers (Tessaryn baseline) ---",
      "\tadd_header X-Content-Type-Options \"nosniff\" always;",
      "\tadd_header X-Frame-Options \"SAMEORIGIN\" always;",
      "\tadd_header Referrer-Policy \"strict-origin-when-cross-origin\" always;",
      "\tadd_header Permissions-Policy \"camera=(), microphone=(), geolocation=()\" always;",
      "\tadd_header Content-Security-Policy \"" + build_csp_value(s) + "\" always;",
      "",
  };
  return joined_lines(lines);
}

// ---- Caddy site text ----------------------------------------------------------------------------

std::vector<std::string> caddy_backend_proxy_lines(const std::string& prefix, int port,
                                                   const std::optional<std::vector<std::string>>& custom_routes) {
  std::vector<std::string> out;
  std::vector<std::string> written;
  auto block = [&](const std::string& title, const std::string& matcher) {
    if (std::find(written.begin(), written.end(), matcher) != written.end()) return;
    written.push_back(matcher);
    proxy_block(out, title, matcher, port);
  };
  block("Backend API (" + prefix + "/*)", prefix + "/*");

  out.push_back("\t# --- Auth API endpoints ---");
  out.push_back("\t@authAPI {");
  out.push_back(
      "\t\tpath /auth/login /auth/signup /auth/change-password /auth/logout /auth/me /auth/profile "
      "/auth/resend-verification /auth/link-account /auth/linked-accounts /auth/switch /auth/generate-link-code "
      "/auth/link-by-code /auth/app-config* /auth/status /auth/invite-owner /auth/regenerate-owner-invite "
      "/auth/activation-info /auth/complete-activation");
  out.push_back("\t}");
  proxy_handle(out, "@authAPI", port);
  out.push_back("");

  // Both conditions of a named matcher must hold, so a GET of the same path does not match and
  // reaches the catch-all handler of the frontend.
  out.push_back("\t# --- Email verify: POST → backend, GET → SPA ---");
  out.push_back("\t@verifyEmailPost {");
  out.push_back("\t\tmethod POST");
  out.push_back("\t\tpath /auth/verify-email");
  out.push_back("\t}");
  proxy_handle(out, "@verifyEmailPost", port);
  out.push_back("");

  block("Admin API", "/admin/*");
  block("App API", "/api/*");
  block("File uploads/downloads", "/files/*");
  block("Health check", "/health");

  std::vector<std::string> custom;
  if (custom_routes) {
    for (const auto& r : *custom_routes) {
      std::string route = str::trim(r);
      if (route.empty()) continue;
      if (std::find(written.begin(), written.end(), route) != written.end()) continue;
      if (std::find(custom.begin(), custom.end(), route) != custom.end()) continue;
      custom.push_back(route);
    }
  }
  // The title is written only if a route survived the filters, so no heading stands over nothing.
  if (!custom.empty()) {
    out.push_back("\t# --- Custom app routes ---");
    for (const auto& route : custom) proxy_handle(out, route, port);
    out.push_back("");
  }
  return out;
}

// Caddy runs only one of several sibling handle blocks, and the one without a matcher takes what
// the others leave. Asset names change with their content, so they may be cached for good;
// index.html names the current assets and must be fetched afresh. The asset handler has no
// try_files, so a missing asset is not answered with index.html, while an unknown page path is,
// which lets the app do its own routing.
std::vector<std::string> caddy_spa_cache_lines(const std::string& web_root) {
  return {
      "\t# --- Static build assets (Vite-hashed filenames — safe to cache forever) ---",
      "\thandle /assets/* {",
      "\t\troot * " + web_root,
      "\t\theader Cache-Control \"public, max-age=31536000, immutable\"",
      "\t\tfile_server",
      "\t}",
      "",
      "\t# --- Frontend SPA (catch-all) — index.html must always revalidate ---",
      "\thandle {",
      "\t\troot * " + web_root,
      "\t\theader Cache-Control \"no-cache\"",
      "\t\ttry_files {path} /index.html",
      "\t\tfile_server",
      "\t}",
  };
}

std::string caddy_full_site(const std::string& label, const SiteSecurity& security, const std::string& prefix, int port,
                            const std::optional<std::vector<std::string>>& custom_routes, const std::string& web_root) {
  // The proxy routes and the static handlers share one site block, so whatever no proxy route
  // claims goes to the frontend.
  std::vector<std::string> lines = {label + " {"};
  for (auto& l : caddy_security_header_lines(security)) lines.push_back(l);
  for (auto& l : caddy_backend_proxy_lines(prefix, port, custom_routes)) lines.push_back(l);
  for (auto& l : caddy_spa_cache_lines(web_root)) lines.push_back(l);
  lines.push_back("}");
  return joined_lines(lines);
}

// Has no proxy routes at all: a request to /api/x would be answered with index.html. Writing this
// over the site of an application with a backend cuts that backend off, which is why
// frontend_caddy_text looks for one first.
std::string caddy_spa_site(const std::string& label, const SiteSecurity& security, const std::string& web_root) {
  std::vector<std::string> lines = {label + " {"};
  for (auto& l : caddy_security_header_lines(security)) lines.push_back(l);
  lines.push_back("\tencode zstd gzip");
  for (auto& l : caddy_spa_cache_lines(web_root)) lines.push_back(l);
  lines.push_back("}");
  return joined_lines(lines);
}

std::vector<std::string> caddy_label_hosts(const std::string& caddy_text) {
  std::vector<std::string> hosts;
  for (const auto& line : str::lines(caddy_text)) {
    if (line.empty() || line[0] == ' ' || line[0] == '\t' || line[0] == '#') continue;
    std::string t = str::trim(line);
    if (t.empty() || t.back() != '{') continue;
    std::string label = str::trim(t.substr(0, t.size() - 1));
    if (label.empty() || label[0] == '(' || label[0] == '@') continue;  // global options, snippets
    std::string word;
    // The comma added at the end flushes the last word, so the loop needs no extra step after it.
    for (char c : label + ",") {
      if (c == ',' || c == ' ' || c == '\t') {
        if (!word.empty()) add_unique(hosts, address_host(word));
        word.clear();
      } else {
        word += c;
      }
    }
  }
  return hosts;
}

// ---- Nginx site text ----------------------------------------------------------------------------

std::string nginx_custom_route_blocks(const std::optional<std::vector<std::string>>& custom_routes,
                                      const std::string& upstream, const std::string& prefix) {
  if (!custom_routes) return "";
  std::vector<std::string> seen = {prefix + "/"};
  std::vector<std::string> lines;
  for (const auto& r : *custom_routes) {
    std::string route = str::trim(r);
    if (route.empty()) continue;
    std::string location = route;
    while (!location.empty() && location.back() == '*') location.pop_back();
    while (!location.empty() && location.back() == '/') location.pop_back();
    location += "/";
    if (std::find(seen.begin(), seen.end(), location) != seen.end()) continue;
    seen.push_back(location);
    lines.push_back("\t# Custom app route: " + route);
    // "^~" makes Nginx stop at this prefix when it is the longest match, so no regular-expression
    // location can take the request away.
    lines.push_back("\tlocation ^~ " + location + " {");
    // $request_uri is the path and query as the client sent them, so the backend sees the full
    // route, with its encoding unchanged.
    lines.push_back("\t\tproxy_pass http://" + upstream + "$request_uri;");
    lines.push_back("\t\tproxy_set_header Host $host;");
    lines.push_back("\t\tproxy_set_header X-Real-IP $remote_addr;");
    lines.push_back("\t\tproxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;");
    lines.push_back("\t\tproxy_set_header X-Forwarded-Proto $scheme;");
    lines.push_back("\t\tproxy_set_header Authorization $http_authorization;");
    lines.push_back("\t\tproxy_http_version 1.1;");
    // Unbuffered, uncached and with up to an hour between reads, so a slow or streamed reply is
    // neither held back nor cut off at the Nginx default of 60 seconds.
    lines.push_back("\t\tproxy_buffering off;");
    lines.push_back("\t\tproxy_cache off;");
    lines.push_back("\t\tproxy_read_timeout 3600s;");
    lines.push_back("\t}");
  }
  return lines.empty() ? "" : joined_lines(lines);
}

// The keys are the placeholder names of the templates. render_template keeps names it does not
// know, so a key renamed on one side only would leave its placeholder standing in the written
// configuration.
std::vector<std::pair<std::string, std::string>> nginx_template_values(const NginxSiteValues& v) {
  return {
      {"domain", v.domain},
      {"cert_domain", v.cert_domain},
      {"zom_port", std::to_string(v.zom_port)},
      {"route_prefix", v.route_prefix},
      {"remote_root", v.remote_root},
      {"web_root", v.web_root},
      {"upstream_name", v.upstream_name},
      {"custom_routes", v.custom_routes},
      {"security_headers", v.security_headers},
  };
}

// ---- Templates ----------------------------------------------------------------------------------

fs::path templates_dir(const fs::path& backend_root) { return backend_root / "deploy_templates"; }

fs::path templates_dir(const Environment& env, const fs::path& backend_root) {
  // A folder set in the environment wins outright; there is no fallback to the built-in folder for
  // a template it lacks.
  if (!env.deploy_templates_dir.empty()) return fs::path(env.deploy_templates_dir);
  return templates_dir(backend_root);
}

std::string load_template(const std::string& name, const fs::path& dir) {
  fs::path file = dir / name;
  std::ifstream in(file, std::ios::binary);
  // Throws where the install steps return an error text, so a missing template leaves the site
  // writers as an exception, before the new site is installed.
  if (!in) throw std::runtime_error("Deploy template not found: " + file.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string render_template(std::string text, const std::vector<std::pair<std::string, std::string>>& values) {
  nlohmann::ordered_json context = nlohmann::ordered_json::object();
  // The first value given for a name wins; later ones are ignored.
  for (const auto& [name, value] : values)
    if (!context.contains(name)) context[name] = value;
  // Unknown placeholders stay in the text as they are, so anything in a template that only looks
  // like one is not lost.
  return tmpl::render(text, context, {.keep_unknown = true});
}

// ---- Command texts ------------------------------------------------------------------------------

namespace site_commands {

// The cd makes ls print bare file names, which check_port_conflict compares with the name of its
// own unit. With no match ls fails, and that caller takes the non-zero exit as nothing to compare.
Command list_framework_units() { return Command::script("cd /etc/systemd/system && ls -1 zom-*.service 2>/dev/null"); }

Command read_unit(const std::string& file) { return Command{"cat", Word::path("/etc/systemd/system/" + file)}; }

Command tls_probe(const std::string& domain) {
  std::string live = "/etc/letsencrypt/live/" + domain + "/";
  // Certificate and key must both be present, because Nginx refuses an HTTPS site that lacks
  // either one.
  return Command{"test", "-f", Word::path(live + "fullchain.pem"), "-a", "-f", Word::path(live + "privkey.pem")};
}

// A missing file reads as empty text with success, so callers can search the output without
// treating a first deploy as an error.
Command read_file_or_empty(const std::string& path) {
  return remote::or_true(Command{"cat", Word::path(path), "2>/dev/null"});
}

// The doubled backslash leaves "\n" for printf on the server to expand. The newline in front keeps
// the import from being glued to a last line that has no line end.
Command caddy_add_master_import() {
  return Command::script("printf '\\nimport /etc/caddy/conf.d/*.conf\\n' >> /etc/caddy/Caddyfile");
}

// The file name in front of each line lets install_caddy_site tell which file claims a host. The
// closing "true" turns a missing folder or a lack of matches into an empty list with exit status
// 0.
Command caddy_labels() {
  // "file:line" for every top-level block opener ("label {") of the site files.
  return Command::script(
      "cd /etc/caddy/conf.d 2>/dev/null && for f in *.conf; do [ -f \"$f\" ] || continue; "
      "grep -E '^[^[:space:]#].*\\{[[:space:]]*$' -- \"$f\" | sed \"s|^|$f:|\"; done; true");
}

// The old copy is deleted first, so afterwards a missing copy means that nothing stood at the
// path. Testing both -e and -L matters for a dangling link, which -e reports as absent. cp -a
// copies a link as a link.
Command keep_previous(const std::string& path, const std::string& keep) {
  return chain({
      Command{"rm", "-f", Word::path(keep)},
      any({chain({Command{"test", "!", "-e", Word::path(path)}, Command{"test", "!", "-L", Word::path(path)}}),
           Command{"cp", "-a", Word::path(path), Word::path(keep)}}),
  });
}

// The mirror of keep_previous, which must have run before: the path is deleted first, and without
// a kept copy it stays deleted. That is the right end for a first deploy, where no earlier file
// existed.
Command restore_previous(const std::string& path, const std::string& keep) {
  return chain({
      Command{"rm", "-f", Word::path(path)},
      any({chain({Command{"test", "!", "-e", Word::path(keep)}, Command{"test", "!", "-L", Word::path(keep)}}),
           Command{"cp", "-a", Word::path(keep), Word::path(path)}}),
  });
}

Command install_file(const std::string& tmp, const std::string& dest, unsigned mode,
                     const std::optional<std::string>& owner) {
  return remote::bash_c(remote::commands::install_uploaded_file(tmp, dest, mode, owner, kStagingSuffix));
}

Command install_text(const std::string& tmp, const std::string& dest) {
  // The size test stops the chain on an empty or missing upload, so such a file does not replace a
  // working site. Mode 0644 lets the web server's own account read the result.
  return chain({Command{"test", "-s", Word::path(tmp)}, install_file(tmp, dest, 0644)});
}

// The link has to come first, since nginx -t reads only what the main configuration includes. A
// refused site therefore stays linked until install_nginx_site restores the earlier state.
Command nginx_enable_and_test(const std::string& available, const std::string& enabled) {
  return chain({Command{"ln", "-sf", Word::path(available), Word::path(enabled)}, Command{"nginx", "-t"}});
}

// Checks the main file together with what it imports, so a fault in another application's site
// file fails this check as well.
Command caddy_validate() { return Command{"caddy", "validate", "--config", "/etc/caddy/Caddyfile"}; }
Command caddy_reload() { return Command{"caddy", "reload", "--config", "/etc/caddy/Caddyfile"}; }
Command is_active(const std::string& service) { return Command{"systemctl", "is-active", Word(service)}; }

}  // namespace site_commands

// ---- Remote steps -------------------------------------------------------------------------------

namespace {

// curl {options} --max-time 20 --resolve '{domain}:{port}:127.0.0.1' '{scheme}://{domain}{path}': a
// request to the written site through the web server on the server itself.
remote::Command site_request(Command curl, const std::string& domain, const SiteOutcome& site,
                             const std::string& path) {
  // --resolve points the name at the loopback address while the URL keeps the domain, so the Host
  // header and the TLS server name are those of a real visitor even if DNS does not lead to this
  // server yet.
  std::string d = str::trim(domain);
  return curl.add({"--max-time", "20", "--resolve", Word(d + ":" + std::to_string(site.port) + ":127.0.0.1"),
                   Word(site.scheme + "://" + d + path)});
}

}  // namespace

remote::Command public_health_check(const std::string& domain, const SiteOutcome& site) {
  // -f turns an HTTP status of 400 or above into a failing exit, and -k accepts a certificate that
  // does not verify, so the exit status is about the backend's answer and not about trust in the
  // certificate.
  return site_request(Command{"curl", "-kfsS"}, domain, site, "/health");
}

remote::Command front_page_check(const std::string& domain, const SiteOutcome& site) {
  // Without -f an HTTP error is still a completed request: the body is discarded and the status
  // code is printed for the caller to judge.
  return site_request(Command{"curl", "-ksS", "-o", "/dev/null", "-w", "'%{http_code}'"}, domain, site, "/");
}

// A returned text means a conflict was found. An empty result means none was found or the server
// could not be asked, so this check never blocks a deploy because its own listing failed.
std::optional<std::string> check_port_conflict(remote::Session& ssh, const DeployOptions& options, StepLog& log) {
  if (!options.deploy_backend) return std::nullopt;
  remote::CommandResult listing;
  try {
    listing = ssh.run(site_commands::list_framework_units(), kSudo);
  } catch (const std::exception& e) {
    log.step("Unable to inspect existing services for port conflicts (" + log.redact(e.what()) +
             "); proceeding without port validation.");
    return std::nullopt;
  }
  if (listing.exit_code != 0) return std::nullopt;
  // Reads the form "--port 8020", with blanks between flag and number, and takes the first one in
  // the unit. A unit without it is skipped.
  static const std::regex port_re(R"(--port[ \t]+([0-9]+))");
  std::string own = str::trim(options.service_name) + ".service";
  for (const auto& line : str::lines(listing.out)) {
    std::string file = str::trim(line);
    // The application's own unit is skipped, since deploying again on the same port is no
    // conflict.
    if (file.empty() || file == own || file.find('/') != std::string::npos) continue;
    auto unit = ssh.run(site_commands::read_unit(file), kSudo);
    if (unit.exit_code != 0 || str::trim(unit.out).empty()) continue;
    std::smatch m;
    if (!std::regex_search(unit.out, m, port_re)) continue;
    // The number is compared as text, so an overlong run of digits in a foreign unit can't
    // overflow a conversion.
    if (m[1].str() == std::to_string(options.zom_port)) {
      return "Port " + std::to_string(options.zom_port) + " is already used by service " + file +
             ". Choose a different ZOM port.";
    }
  }
  return std::nullopt;
}

// Returns the template name of a full site; write_frontend_nginx_site maps it to the single-page
// one. Any mode other than "http" and "https", including an empty one, means asking the server.
std::string resolve_tls_template(remote::Session& ssh, const DeployOptions& options, StepLog& log) {
  std::string mode = str::lower(str::trim(options.tls_mode));
  if (mode == "https") {
    log.step("TLS mode forced to HTTPS.");
    return kNginxHttpsTemplate;
  }
  if (mode == "http") {
    log.step("TLS mode forced to HTTP-only.");
    return kNginxHttpTemplate;
  }
  log.step("Determining TLS availability on remote host (auto mode)...");
  // The certificate folder is normally readable by root only, so a different login needs sudo for
  // the probe to see the files.
  bool sudo = !str::iequals(ssh.credentials().username, "root");
  remote::CommandResult probe;
  try {
    probe = ssh.run(site_commands::tls_probe(options.domain), remote::ExecOptions{.sudo = sudo});
  } catch (const std::exception& e) {
    // HTTP is the fallback for a failed probe because an HTTPS site without its certificate files
    // would not pass nginx -t.
    log.step("TLS probe failed (" + log.redact(e.what()) + "); defaulting to HTTP.");
    return kNginxHttpTemplate;
  }
  if (probe.exit_code == 0) {
    log.step("TLS certificates found; generating HTTPS nginx config.");
    return kNginxHttpsTemplate;
  }
  log.step("TLS certificates not found; generating HTTP-only nginx config.");
  return kNginxHttpTemplate;
}

std::optional<std::string> install_remote_text(remote::Session& ssh, const std::string& content,
                                               const std::string& tmp_path, const std::string& destination,
                                               StepLog& log, const std::string& label) {
  try {
    // The uploaded copy is readable by its owner only; install_text gives the installed file its
    // wider mode.
    ssh.put_text(content, tmp_path, remote::PutOptions{.mode = 0600});
  } catch (const std::exception& e) {
    std::string error = log.redact(str::trim(e.what()));
    // A blank message would still count as an error but tell the user nothing, so a general text
    // takes its place.
    if (error.empty()) error = label + " upload failed.";
    log.step(label + " upload failed: " + error);
    return error;
  }
  return run_required(ssh, log, label, site_commands::install_text(tmp_path, destination).render());
}

namespace {

// After a refused site config: what putting the previous one back (`back`) came to, told by whether a
// config stands at `dest` now (there was one before: restored; none: the new one went).
void report_restore(remote::Session& ssh, StepLog& log, const remote::CommandResult& back, const std::string& dest,
                    const std::string& server) {
  auto had = ssh.run(Command{"test", "-e", Word::path(dest)}, kSudo);
  if (back.exit_code != 0) {
    log.step("Could not put the previous " + server + " site config back: " + log.redact(command_error_text(back, "")));
  } else if (had.exit_code == 0) {
    log.step("Previous " + server + " site config restored.");
  } else {
    log.step("New " + server + " site config removed.");
  }
}

}  // namespace

// Writes the site file and validates the whole configuration but does not reload Caddy; callers do
// that with reload_caddy after success. On a refused configuration the earlier files are put back
// and the validation error is returned. After success the kept copy and any files moved aside
// remain in the job folder.
std::optional<std::string> install_caddy_site(remote::Session& ssh, StepLog& log, const CaddyInstall& in) {
  const std::string label = "Caddy site config install";
  if (auto e = run_required(ssh, log, "Caddy config directory setup", "mkdir -p /etc/caddy/conf.d")) return e;
  auto master = ssh.run(Command{"cat", Word::path(kCaddyfile)}, kSudo);
  // Without the import the files in conf.d would have no effect. The search keeps a second deploy
  // from adding the line again, and a main file that can't be read is left alone.
  if (master.exit_code == 0 && master.out.find("import /etc/caddy/conf.d") == std::string::npos) {
    log.step("Adding 'import /etc/caddy/conf.d/*.conf' to master Caddyfile...");
    if (auto e =
            run_required(ssh, log, "Caddy master import update", site_commands::caddy_add_master_import().render())) {
      return e;
    }
  }

  std::string dest = conf_path(in.conf_name);
  std::string keep = job_file(in.job_dir, in.conf_name + ".previous");
  std::string upload = job_file(in.job_dir, in.upload_name);
  log.step("Writing Caddy site config → " + dest);
  // Must run before the new text is installed, otherwise the "previous" copy would be the new file
  // and a restore would bring back the refused one.
  if (auto e = run_required(ssh, log, label, site_commands::keep_previous(dest, keep).render())) return e;
  // Here a failed upload comes back as an error text; in the other branch an exception from
  // put_text goes on to the caller.
  if (in.report_upload_failure) {
    if (auto e = install_remote_text(ssh, in.content, upload, dest, log, label)) return e;
  } else {
    ssh.put_text(in.content, upload, remote::PutOptions{.mode = 0600});
    if (auto e = run_required(ssh, log, label, site_commands::install_text(upload, dest).render())) return e;
  }
  if (in.show_listing) {
    auto ls = ssh.run(Command{"ls", "-la", Word::path(dest), "2>&1"}, kSudo);
    std::string out = str::trim(ls.out);
    if (!out.empty()) log.step("Remote: " + log.redact(out));
  }

  // Other site files that claim one of our hosts in their label would make Caddy refuse the
  // configuration (or serve the wrong app): they are moved into the job folder, and put back if
  // the new configuration does not validate.
  std::vector<std::pair<std::string, std::string>> moved;  // (path, kept copy)
  // Without a host list no other file is touched. write_frontend_caddy_site sets none, so only a
  // backend deploy moves other sites aside.
  if (!in.hosts.empty()) {
    auto labels = ssh.run(site_commands::caddy_labels(), kSudo);
    std::vector<std::pair<std::string, std::string>> stale;  // (file, host)
    for (const auto& line : str::lines(labels.out)) {
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string file = line.substr(0, colon);
      // Skips our own new file, which claims these hosts rightly, and names that are not plain
      // ".conf" files of this folder.
      if (file == in.conf_name || file.find('/') != std::string::npos || !str::ends_with(file, ".conf")) continue;
      // One shared host is enough to move a whole file, so each file is recorded once, with the
      // first host that matched.
      bool known = std::any_of(stale.begin(), stale.end(), [&](auto& s) { return s.first == file; });
      if (known) continue;
      for (const auto& host : caddy_label_hosts(line.substr(colon + 1))) {
        if (std::find(in.hosts.begin(), in.hosts.end(), host) != in.hosts.end()) {
          stale.emplace_back(file, host);
          break;
        }
      }
    }
    for (const auto& [file, host] : stale) {
      std::string path = conf_path(file);
      std::string aside = job_file(in.job_dir, "stale-" + file);
      log.step("Removing stale Caddy conf " + path + " (duplicate host " + host + ")");
      auto mv = ssh.run(Command{"mv", "-f", Word::path(path), Word::path(aside)}, kSudo);
      // Only moves that worked are recorded, so the way back does not try to return a file that
      // never left.
      if (mv.exit_code == 0) moved.emplace_back(path, aside);
    }
  }

  // Runs after the conflicting files are gone, so that their duplicate hosts do not make Caddy
  // refuse the new site.
  auto check = ssh.run(site_commands::caddy_validate(), kSudo);
  if (check.exit_code == 0) return std::nullopt;
  std::string error = log.redact(command_error_text(check, "Caddy config validation failed."));
  log.step(in.validate_failure_prefix + error + in.validate_failure_suffix);
  auto back = ssh.run(site_commands::restore_previous(dest, keep), kSudo);
  // The moved files return only after the new site has been taken out, so the two claims on one
  // host do not meet again.
  for (const auto& [path, aside] : moved) ssh.run(Command{"mv", "-f", Word::path(aside), Word::path(path)}, kSudo);
  report_restore(ssh, log, back, dest, "Caddy");
  // The caller gets the reason for the refusal; how the restore went is only logged.
  return error;
}

// Works on a configuration that has already been validated. If the reload fails, Caddy goes on
// serving the old one from memory, and the new file stays on disk because nothing is restored
// here.
std::optional<std::string> reload_caddy(remote::Session& ssh, StepLog& log) {
  auto r = ssh.run(site_commands::caddy_reload(), kSudo);
  if (r.exit_code == 0) return std::nullopt;
  std::string error = log.redact(command_error_text(r, "Caddy reload failed."));
  log.step("Caddy reload failed: " + error);
  return error;
}

std::optional<std::string> install_nginx_site(remote::Session& ssh, StepLog& log, const std::string& conf_name,
                                              const std::string& content, const std::string& job_dir,
                                              const std::string& label) {
  std::string available = kNginxAvailable + conf_name;
  std::string enabled = kNginxEnabled + conf_name;
  std::string keep_site = job_file(job_dir, conf_name + ".previous");
  // The link in sites-enabled is kept apart from the file, because it may have been missing or
  // have led elsewhere, and a restore has to bring back that state too.
  std::string keep_link = job_file(job_dir, conf_name + ".link.previous");
  std::string upload = job_file(job_dir, "nginx-" + conf_name);
  if (auto e = run_required(
          ssh, log, label,
          chain({site_commands::keep_previous(available, keep_site), site_commands::keep_previous(enabled, keep_link)})
              .render())) {
    return e;
  }
  // An exception from here passes to the caller, but at this point only copies have been made and
  // the live site is unchanged.
  ssh.put_text(content, upload, remote::PutOptions{.mode = 0600});
  // One chain covers installing, linking and testing, so a failure at any point leads to the same
  // restore below. Nginx is not reloaded here.
  auto error = run_required(
      ssh, log, label,
      chain({site_commands::install_text(upload, available), site_commands::nginx_enable_and_test(available, enabled)})
          .render());
  if (!error) return std::nullopt;
  auto back = ssh.run(chain({site_commands::restore_previous(available, keep_site),
                             site_commands::restore_previous(enabled, keep_link)}),
                      kSudo);
  report_restore(ssh, log, back, available, "Nginx");
  return error;
}

namespace {

// Derives scheme and port from the template name, so the later checks ask on the port the template
// serves. Every name other than the two HTTPS ones counts as http on port 80.
SiteOutcome nginx_outcome(const std::string& tmpl) {
  SiteOutcome o;
  o.nginx_template = tmpl;
  bool https = tmpl == kNginxHttpsTemplate || tmpl == kNginxSpaHttpsTemplate;
  o.scheme = https ? "https" : "http";
  o.port = https ? 443 : 80;
  return o;
}

SiteOutcome caddy_outcome(const std::string& label) {
  SiteOutcome o;
  o.scheme = site_scheme_of_label(label);
  o.port = o.scheme == "http" ? 80 : 443;
  return o;
}

std::string nginx_full_text(const SiteJob& job, const std::string& tmpl, const std::string& server_names) {
  const auto& o = job.options;
  NginxSiteValues v;
  v.domain = server_names;
  // The certificate folder goes by the single main domain, while v.domain may hold several server
  // names separated by blanks. The two must not be merged.
  v.cert_domain = str::trim(o.domain);
  v.zom_port = job.layout.port;
  v.route_prefix = job.route_prefix;
  v.remote_root = job.layout.root;
  v.web_root = job.layout.web;
  v.upstream_name = job.layout.upstream;
  v.custom_routes = nginx_custom_route_blocks(o.custom_routes, job.layout.upstream, job.route_prefix);
  v.security_headers = nginx_security_header_block(site_security(o));
  return render_template(load_template(tmpl, job.templates), nginx_template_values(v));
}

}  // namespace

// Tells the scheme before anything is written. It goes through the same outcome functions as the
// writers, so plan and result agree for the same template. The template is ignored for Caddy.
std::string planned_site_scheme(WebServer server, const DeployOptions& options, const std::string& tls_template) {
  if (server == WebServer::kCaddy)
    return caddy_outcome(caddy_site_label(options.domain, build_site_hosts(options.domain, options.domain_aliases)))
        .scheme;
  return nginx_outcome(tls_template).scheme;
}

SiteOutcome write_backend_site(remote::Session& ssh, StepLog& log, const SiteJob& job, WebServer server) {
  const auto& o = job.options;
  auto hosts = build_site_hosts(o.domain, o.domain_aliases);
  std::string conf_name = job.layout.slug + ".conf";
  if (server == WebServer::kCaddy) {
    log.step("Caddy detected — writing per-app Caddy config...");
    std::string label = caddy_site_label(o.domain, hosts);
    SiteOutcome out = caddy_outcome(label);
    CaddyInstall install;
    install.conf_name = conf_name;
    install.content =
        caddy_full_site(label, site_security(o), job.route_prefix, job.layout.port, o.custom_routes, job.layout.web);
    // Passing the hosts lets the install move aside other site files that claim one of them.
    install.hosts = hosts;
    install.job_dir = job.job_dir;
    install.upload_name = job.layout.slug + "_caddy.conf";
    // Assigns and tests in one step: a failed install returns at once with its error in the
    // outcome, so the reload is only reached with a validated configuration.
    if ((out.error = install_caddy_site(ssh, log, install))) return out;
    if ((out.error = reload_caddy(ssh, log))) return out;
    log.step("Caddy reloaded successfully — config live at " + conf_path(conf_name));
    return out;
  }
  // A template already chosen for the job is used as it is, which saves the probe and keeps the
  // result in line with what was planned.
  std::string tmpl = job.tls_template ? *job.tls_template : resolve_tls_template(ssh, o, log);
  SiteOutcome out = nginx_outcome(tmpl);
  log.step("Writing Nginx site config...");
  // Nginx separates server names with blanks, while a Caddy label uses commas, so the list is
  // joined anew here.
  std::string names = hosts.empty() ? o.domain : str::join(hosts, " ");
  std::string text = nginx_full_text(job, tmpl, names);
  // This branch ends with a tested configuration; unlike the Caddy branch, it does not reload the
  // server.
  out.error = install_nginx_site(ssh, log, conf_name, text, job.job_dir);
  return out;
}

namespace {

// The Caddy site of a frontend-only deploy: the full site while a backend serves (or an existing site
// proxies to one), else the single-page site alone.
std::string frontend_caddy_text(remote::Session& ssh, StepLog& log, const SiteJob& job, bool active,
                                const std::string& label, const std::string& dest) {
  const auto& o = job.options;
  const auto& l = job.layout;
  if (active) {
    log.step("Backend service '" + l.service + "' is active — using full Caddy config to preserve API routing...");
    return caddy_full_site(label, site_security(o), job.route_prefix, l.port, o.custom_routes, l.web);
  }
  // The service may only be stopped for the moment, so the present file decides whether API routes
  // must survive. It has to be read before the install replaces it; a missing file reads as empty
  // and leads to the frontend-only site.
  auto current = ssh.run(site_commands::read_file_or_empty(dest), kSudo);
  if (current.out.find("reverse_proxy") != std::string::npos) {
    log.step("Backend service '" + l.service +
             "' is inactive but existing Caddy config has reverse_proxy rules — preserving full config to avoid "
             "breaking API routes.");
    return caddy_full_site(label, site_security(o), job.route_prefix, l.port, o.custom_routes, l.web);
  }
  log.step("No active backend service found — writing Caddy SPA-only config...");
  return caddy_spa_site(label, site_security(o), l.web);
}

// What the site answers over HTTPS on the server itself, and Caddy's recent journal (for certificate
// errors), into the log.
void log_caddy_probe(remote::Session& ssh, StepLog& log, const std::string& domain) {
  // With -v curl writes the TLS handshake to stderr, so 2>&1 is needed to bring it into the pipe.
  // The exit status is not looked at: this output is for the reader of the log and does not decide
  // the deploy.
  auto probe = ssh.run(remote::pipe({Command{"curl", "-vkfsS", "--max-time", "15", "--resolve",
                                             Word(domain + ":443:127.0.0.1"), Word("https://" + domain + "/"), "2>&1"},
                                     Command{"tail", "-n", "12"}}),
                       kPlain);
  if (!str::trim(probe.out).empty()) {
    log.step("Local HTTPS probe (loopback + SNI):");
    for (const auto& line : last_lines(probe.out, 8)) log.step("  probe> " + line);
  }
  auto journal = ssh.run(Command::script("journalctl -u caddy -n 30 --no-pager 2>/dev/null || true"), kSudo);
  if (!str::trim(journal.out).empty()) {
    log.step("Recent Caddy journal (for ACME / TLS errors):");
    for (const auto& line : last_lines(journal.out, 12)) log.step("  caddy> " + line);
  }
}

SiteOutcome write_frontend_caddy_site(remote::Session& ssh, StepLog& log, const SiteJob& job, bool active) {
  const auto& o = job.options;
  const auto& l = job.layout;
  std::string conf_name = l.slug + ".conf";
  std::string label = caddy_site_label(o.domain, build_site_hosts(o.domain, o.domain_aliases));
  SiteOutcome out = caddy_outcome(label);
  CaddyInstall install;
  install.conf_name = conf_name;
  // The text is chosen before install_caddy_site runs, while the old file can still be searched
  // for proxy rules.
  install.content = frontend_caddy_text(ssh, log, job, active, label, conf_path(conf_name));
  install.job_dir = job.job_dir;
  install.upload_name = l.slug + "_caddy_spa.conf";
  install.report_upload_failure = true;
  install.show_listing = true;
  install.validate_failure_prefix = "Caddy validate failed: ";
  install.validate_failure_suffix = "";
  if ((out.error = install_caddy_site(ssh, log, install))) return out;
  if ((out.error = reload_caddy(ssh, log))) return out;
  std::string domain = str::trim(o.domain);
  log.step("Caddy reloaded — https://" + domain + "/ should serve files from " + l.web);
  // Comes last, after the outcome is settled; what the probe prints does not change the returned
  // error.
  log_caddy_probe(ssh, log, domain);
  return out;
}

SiteOutcome write_frontend_nginx_site(remote::Session& ssh, StepLog& log, const SiteJob& job, bool active) {
  const auto& o = job.options;
  const auto& l = job.layout;
  std::string conf_name = l.slug + ".conf";
  // An active backend settles the choice. Otherwise proxy rules in the present file do, so a
  // frontend deploy during a backend stop does not remove the API routes.
  bool full = active;
  if (active) {
    log.step("Backend service '" + l.service + "' is active — using full nginx config to preserve API routing...");
  } else {
    auto current = ssh.run(site_commands::read_file_or_empty(kNginxAvailable + conf_name), kSudo);
    if (current.out.find("proxy_pass") != std::string::npos) {
      full = true;
      log.step("Backend service '" + l.service +
               "' is inactive but existing Nginx config has proxy_pass rules — preserving full config to avoid "
               "breaking API routes.");
    }
  }
  std::string tmpl = job.tls_template ? *job.tls_template : resolve_tls_template(ssh, o, log);
  SiteOutcome out;
  std::string text;
  if (full) {
    out = nginx_outcome(tmpl);
    text = nginx_full_text(job, tmpl, o.domain);
  } else {
    // The TLS choice is made in terms of the full templates and carried over here: HTTPS stays
    // HTTPS, and anything else becomes the plain HTTP variant.
    std::string spa = tmpl == kNginxHttpsTemplate ? kNginxSpaHttpsTemplate : kNginxSpaHttpTemplate;
    out = nginx_outcome(spa);
    log.step("Writing Nginx SPA-only site (" + spa + ")...");
    text = render_template(load_template(spa, job.templates),
                           {{"domain", o.domain},
                            {"cert_domain", str::trim(o.domain)},
                            {"web_root", l.web},
                            {"security_headers", nginx_security_header_block(site_security(o))}});
  }
  // Returning here keeps Nginx from being reloaded after a refused site; the reload below runs
  // only once nginx -t has passed.
  if ((out.error = install_nginx_site(ssh, log, conf_name, text, job.job_dir))) return out;
  log.step("Reloading Nginx...");
  out.error = run_required(ssh, log, "Nginx reload", "systemctl reload nginx");
  return out;
}

}  // namespace

SiteOutcome write_frontend_only_site(remote::Session& ssh, StepLog& log, const SiteJob& job, WebServer server) {
  // systemctl is-active exits with 0 only for an active unit, so a stopped, failed or unknown
  // service counts as inactive and the choice falls to the existing site file.
  bool active = ssh.run(site_commands::is_active(job.layout.service), kPlain).exit_code == 0;
  return server == WebServer::kCaddy ? write_frontend_caddy_site(ssh, log, job, active)
                                     : write_frontend_nginx_site(ssh, log, job, active);
}

}  // namespace zom::deploy_kit
