// The site builders as text: hosts, prefixes, origins, the policy, the header blocks, the Caddy
// routes and the Nginx custom routes; the generated Caddy files go through the real `caddy adapt`,
// and the keep/restore commands through a real shell.
#include "services/deploy_kit/site.h"

#include <gtest/gtest.h>

#include "base/paths.h"
#include "base/strings.h"
#include "platform/subprocess.h"
#include "support/testing.h"

namespace zom::deploy_kit {
namespace {

using testing_support::TempDir;

// Hosts are trimmed, lowered and listed once, the domain first. In the first case "SHOP.test"
// repeats the domain and "" is blank, so only the www alias is added. The label joins the hosts
// with a comma and a space; with no hosts at all it falls back to the domain exactly as given,
// which is why " " stays " ".
TEST(SiteTextTest, HostsAndLabel) {
  struct Case {
    std::string domain;
    std::optional<std::vector<std::string>> aliases;
    std::vector<std::string> hosts;
    std::string label;
  };
  const Case cases[] = {
      {" Shop.Test ",
       std::vector<std::string>{"WWW.Shop.test", "SHOP.test", ""},
       {"shop.test", "www.shop.test"},
       "shop.test, www.shop.test"},
      {"shop.test", std::nullopt, {"shop.test"}, "shop.test"},
      {"", std::vector<std::string>{" a.test ", "A.TEST"}, {"a.test"}, "a.test"},
      {" ", std::nullopt, {}, " "},
  };
  for (const auto& c : cases) {
    auto hosts = build_site_hosts(c.domain, c.aliases);
    EXPECT_EQ(hosts, c.hosts) << c.domain;
    EXPECT_EQ(caddy_site_label(c.domain, hosts), c.label) << c.domain;
  }
}

// Two steps are checked side by side. Normalizing settles the slashes, and the effective prefix
// then replaces the generic values "/workspace" and "/" with one derived from the service name. A
// prefix the user chose, such as "/api/v2", is left alone whatever the service is called.
TEST(SiteTextTest, RoutePrefixes) {
  struct Case {
    std::optional<std::string> prefix;
    std::string service;
    std::string normalized;
    std::string effective;
  };
  // Just one leading "zom-" or "app-" is cut from the service: "zom-app-shop" gives "/app-shop".
  // "zom-" and " " leave nothing to use, so the normalized value stays. Only the exact string "/"
  // is kept as the root; " / " and "///" normalize to "/workspace".
  const Case cases[] = {
      {std::nullopt, "zom-shop", "/workspace", "/shop"},
      {"", "app-shop", "/workspace", "/shop"},
      {"/", "shop", "/", "/shop"},
      {"/", "", "/", "/"},
      {" / ", "zom-shop", "/workspace", "/shop"},
      {"/workspace", "  zom-shop ", "/workspace", "/shop"},
      {"/workspace", "zom-app-shop", "/workspace", "/app-shop"},
      {"/workspace", "zom-", "/workspace", "/workspace"},
      {"/workspace", " ", "/workspace", "/workspace"},
      {" api//v2/ ", "zom-shop", "/api/v2", "/api/v2"},
      {"/api/v2/", "zom-shop", "/api/v2", "/api/v2"},
      {"///", "zom-shop", "/workspace", "/shop"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_route_prefix(c.prefix), c.normalized) << c.prefix.value_or("<none>");
    EXPECT_EQ(effective_route_prefix(c.prefix, c.service), c.effective) << c.prefix.value_or("<none>") << c.service;
  }
}

TEST(SiteTextTest, SiteOrigins) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "'self'"},
      {"  ", "'self'"},
      {"10.0.0.5:8080", "http://10.0.0.5:8080"},
      {"10.0.0.5", "http://10.0.0.5"},
      {"localhost", "http://localhost"},
      {"localhost:3000", "http://localhost:3000"},
      {"shop.test", "https://shop.test"},
      {" Shop.test ", "https://Shop.test"},
      {"https://shop.test:8443/app?x=1", "https://shop.test:8443"},
      {"http://shop.test", "http://shop.test"},
      {"http://", "'self'"},
  };
  for (const auto& [domain, origin] : cases) EXPECT_EQ(primary_site_origin(domain), origin) << domain;
}

// The first half compares the whole policy, so the order of directives and sources and every
// separator count. The second half checks how extra sources are merged into the defaults.
TEST(SiteTextTest, PolicyWithAndWithoutExtras) {
  SiteSecurity s;
  s.domain = "shop.test";
  EXPECT_EQ(build_csp_value(s),
            "default-src 'self'; "
            "script-src 'self' 'unsafe-eval' https://accounts.google.com https://apis.google.com; "
            "style-src 'self' 'unsafe-inline' https://fonts.googleapis.com; "
            "font-src 'self' https://fonts.gstatic.com data:; "
            "img-src 'self' data: blob: https:; "
            "media-src 'self' blob: https:; "
            "connect-src 'self' https://shop.test wss: https://accounts.google.com https://oauth2.googleapis.com; "
            "frame-src 'self' blob: https://accounts.google.com; "
            "object-src 'self' blob:; worker-src 'self' blob:; child-src 'self' blob:; "
            "frame-ancestors 'self'; base-uri 'self'; form-action 'self'");

  // With a blank domain the site's origin becomes 'self', which connect-src already holds, so it
  // must not show up a second time.
  s.domain = "";
  // Four inputs that should leave one new source: the first is trimmed, the second is blank, the
  // third repeats the first and the last is already a default.
  s.extra_script_src = {" https://cdn.test ", "", "https://cdn.test", "'self'"};
  s.extra_connect_src = {"https://oauth2.googleapis.com", "https://api.test"};
  s.extra_frame_src = {"https://accounts.google.com", "https://pay.test"};
  s.extra_media_src = {"https://media.test"};
  std::string csp = build_csp_value(s);
  EXPECT_NE(csp.find("script-src 'self' 'unsafe-eval' https://accounts.google.com https://apis.google.com "
                     "https://cdn.test; "),
            std::string::npos)
      << csp;
  // The OAuth origin sits once, in the extra's place; the blank domain adds no second 'self'.
  EXPECT_NE(csp.find("connect-src 'self' wss: https://oauth2.googleapis.com https://api.test "
                     "https://accounts.google.com; "),
            std::string::npos)
      << csp;
  // The extra that equals a default source appears once, and the new one follows it.
  EXPECT_NE(csp.find("frame-src 'self' blob: https://accounts.google.com https://pay.test; "), std::string::npos);
  EXPECT_NE(csp.find("media-src 'self' blob: https: https://media.test; "), std::string::npos);
}

// Both servers are given the same policy value, built by build_csp_value, in their own syntax.
// Switching the headers off must leave no trace in either.
TEST(SiteTextTest, SecurityHeadersOnAndOff) {
  SiteSecurity s;
  s.domain = "shop.test";
  auto caddy = caddy_security_header_lines(s);
  // The lines below are addressed by index, so the size is asserted first to keep a shorter list
  // from being read out of bounds. The last element is an empty line that separates the block from
  // what follows.
  ASSERT_EQ(caddy.size(), 10u);
  EXPECT_EQ(caddy[0], "\t# --- Security headers (Tessaryn baseline) ---");
  EXPECT_EQ(caddy[1], "\theader {");
  EXPECT_EQ(caddy[3], "\t\tX-Frame-Options \"SAMEORIGIN\"");
  EXPECT_EQ(caddy[6], "\t\tContent-Security-Policy \"" + build_csp_value(s) + "\"");
  EXPECT_EQ(caddy[7], "\t\t-Server");
  EXPECT_EQ(caddy[9], "");

  std::string nginx = nginx_security_header_block(s);
  // The prefix test fixes the heading and the order of the first headers. `always` makes nginx
  // send them on error answers as well, not just on successful ones.
  EXPECT_EQ(nginx.rfind("\t# --- Security headers (Tessaryn baseline) ---\n"
                        "\tadd_header X-Content-Type-Options \"nosniff\" always;\n"
                        "\tadd_header X-Frame-Options \"SAMEORIGIN\" always;\n",
                        0),
            0u)
      << nginx;
  EXPECT_NE(nginx.find("\tadd_header Content-Security-Policy \"" + build_csp_value(s) + "\" always;\n\n"),
            std::string::npos);
  // Caddy drops its Server header with a "-Server" line; the nginx block has no counterpart to
  // that line.
  EXPECT_EQ(nginx.find("Server"), std::string::npos);

  s.headers_enabled = false;
  EXPECT_TRUE(caddy_security_header_lines(s).empty());
  EXPECT_EQ(nginx_security_header_block(s), "");
  std::string site = caddy_full_site("shop.test", s, "/shop", 8020, std::nullopt, "/var/www/shop");
  // Searching for "header {" finds the security block only. The single-line `header Cache-Control`
  // rules of the static files are still in the site and do not match.
  EXPECT_EQ(site.find("header {"), std::string::npos);
  EXPECT_EQ(site.find("-Server"), std::string::npos);
}

// Puts line breaks between the lines but none after the last. A list that ends with an empty
// string therefore gives a text that ends in a single newline.
std::string text_of(const std::vector<std::string>& lines) { return str::join(lines, "\n"); }

// Looks at the proxy rules without the site around them, first with no custom routes and then with
// a list full of entries that have to be dropped.
TEST(SiteTextTest, CaddyBackendRoutes) {
  // `flush_interval -1` makes Caddy pass on each piece of a response at once, which streamed
  // answers need.
  std::string lines = text_of(caddy_backend_proxy_lines("/shop", 8020, std::nullopt));
  EXPECT_EQ(lines.rfind("\t# --- Backend API (/shop/*) ---\n"
                        "\thandle /shop/* {\n"
                        "\t\treverse_proxy 127.0.0.1:8020 {\n"
                        "\t\t\tflush_interval -1\n"
                        "\t\t}\n"
                        "\t}\n"
                        "\n"
                        "\t# --- Auth API endpoints ---\n"
                        "\t@authAPI {\n"
                        "\t\tpath /auth/login /auth/signup ",
                        0),
            0u)
      << lines;
  const char* in_order[] = {"@verifyEmailPost {\n\t\tmethod POST\n\t\tpath /auth/verify-email\n\t}",
                            "# --- Admin API ---\n\thandle /admin/*", "# --- App API ---\n\thandle /api/*",
                            "# --- File uploads/downloads ---\n\thandle /files/*",
                            "# --- Health check ---\n\thandle /health {"};
  // Each search starts where the previous part was found, so the parts must not only exist but
  // come in this order. ASSERT stops at a missing part, because npos would be useless as the next
  // starting point.
  size_t at = 0;
  for (const char* part : in_order) {
    size_t found = lines.find(part, at);
    ASSERT_NE(found, std::string::npos) << part;
    at = found;
  }
  // Without custom routes even the heading of their group has to be missing.
  EXPECT_EQ(lines.find("Custom app routes"), std::string::npos);

  // A prefix of /api writes one /api/* block; custom routes drop blanks, repeats and covered matchers.
  lines = text_of(caddy_backend_proxy_lines(
      "/api", 8020, std::vector<std::string>{" /hooks/* ", "/api/*", "", "/hooks/*", "/health", "/api"}));
  EXPECT_NE(lines.find("# --- Backend API (/api/*) ---"), std::string::npos);
  EXPECT_EQ(lines.find("# --- App API ---"), std::string::npos);
  EXPECT_NE(lines.find("\t# --- Custom app routes ---\n"
                       "\thandle /hooks/* {\n"
                       "\t\treverse_proxy 127.0.0.1:8020 {\n"
                       "\t\t\tflush_interval -1\n"
                       "\t\t}\n"
                       "\t}\n"
                       "\thandle /api {\n"),
            std::string::npos)
      << lines;
  EXPECT_EQ(lines.substr(lines.size() - 3), "\t}\n") << "the custom group ends with one empty line";
}

// Compares the site with a backend to the one that only serves files, then lets Caddy parse both
// texts, which catches syntax errors that the string checks cannot see.
TEST(SiteTextTest, CaddyFullAndSpaOnlySites) {
  SiteSecurity s;
  s.domain = "shop.test";
  std::string full = caddy_full_site("shop.test, www.shop.test", s, "/shop", 8020, std::vector<std::string>{"/hooks/*"},
                                     "/var/www/shop");
  EXPECT_EQ(full.rfind("shop.test, www.shop.test {\n\t# --- Security headers", 0), 0u);
  // The two cache rules depend on each other. Hashed assets may be kept for a year since changed
  // content gets a new name, but index.html names those assets, so browsers must ask for it again
  // each time.
  EXPECT_NE(full.find("\t# --- Static build assets (Vite-hashed filenames — safe to cache forever) ---\n"
                      "\thandle /assets/* {\n"
                      "\t\troot * /var/www/shop\n"
                      "\t\theader Cache-Control \"public, max-age=31536000, immutable\"\n"
                      "\t\tfile_server\n"
                      "\t}\n"
                      "\n"
                      "\t# --- Frontend SPA (catch-all) — index.html must always revalidate ---\n"
                      "\thandle {\n"
                      "\t\troot * /var/www/shop\n"
                      "\t\theader Cache-Control \"no-cache\"\n"
                      "\t\ttry_files {path} /index.html\n"
                      "\t\tfile_server\n"
                      "\t}\n"
                      "}\n"),
            std::string::npos);
  EXPECT_EQ(full.substr(full.size() - 5), "\t}\n}\n");

  std::string spa = caddy_spa_site("shop.test", s, "/var/www/shop");
  // In this variant the compression line comes directly after the header block, in the place where
  // the full site has its proxy rules.
  EXPECT_NE(spa.find("\t}\n\n\tencode zstd gzip\n\t# --- Static build assets"), std::string::npos) << spa;
  EXPECT_EQ(spa.find("reverse_proxy"), std::string::npos);

  // Both parse as Caddy configurations.
  TempDir dir;
  // Both texts go through the same steps, with the name used for the file and in the failure
  // message.
  for (const auto& [name, text] : {std::pair{"full", full}, std::pair{"spa", spa}}) {
    auto file = dir.path() / (std::string(name) + ".Caddyfile");
    testing_support::write_file(file, text);
    // `caddy adapt` converts the file to JSON without starting a server, so neither ports nor
    // certificates are needed. The arguments are passed without a shell, and both streams are
    // piped so that a failure can show them.
    process::SpawnSpec launch{.argv = {"caddy", "adapt", "--config", file.string(), "--adapter", "caddyfile"}};
    launch.out = launch.err = process::SpawnSpec::Stream::kPipe;
    auto r = process::run_to_completion(launch, std::chrono::seconds(30));
    // Not being able to start the program is treated as a missing Caddy, not as a failure. The
    // text checks above have already run by then.
    if (!r.started) GTEST_SKIP() << "caddy is not installed";
    EXPECT_TRUE(r.succeeded()) << name << ": " << r.error_output << r.output;
  }
}

// Reads back the hosts that a site file claims. Scheme and port are cut off and letters lowered,
// commas and blanks both separate labels, and later blocks of the same file count too. The
// brackets of "[::1]" have to be respected, or a colon inside the address would be taken for the
// start of the port.
TEST(SiteTextTest, CaddyLabelHosts) {
  struct Case {
    std::string text;
    std::vector<std::string> hosts;
  };
  // The case with an empty result gathers what must not be read as a site: the global options
  // block, a snippet in parentheses, a commented-out label and an indented line that looks like
  // one. "myshop.test" has to come back whole and not as "shop.test".
  const Case cases[] = {
      {"shop.test {\n\troot * /x\n}\n", {"shop.test"}},
      {"Shop.test, https://WWW.shop.test:443 {\n}\n", {"shop.test", "www.shop.test"}},
      {"http://a.test b.test:8080 {\n}\nc.test {\n}\n", {"a.test", "b.test", "c.test"}},
      {"myshop.test {\n}\n", {"myshop.test"}},
      {"{\n\temail x@y\n}\n(snip) {\n}\n# shop.test {\n\tshop.test {\n}\n", {}},
      {"[::1]:8080 {\n}\n", {"[::1]"}},
  };
  for (const auto& c : cases) EXPECT_EQ(caddy_label_hosts(c.text), c.hosts) << c.text;
}

TEST(SiteTextTest, NginxCustomRoutes) {
  std::string blocks = nginx_custom_route_blocks(
      std::vector<std::string>{"/hooks/*", " ", "/hooks/", "/shop/*", "/pay**//"}, "zom_shop", "/shop");
  // Every route gets the same proxying block; only its comment and location differ.
  auto route_block = [](const std::string& route, const std::string& location) {
    // Mirrors the expected text by hand instead of calling the code under test. The comment shows
    // the route as the user wrote it, the location its cleaned form.
    return "\t# Custom app route: " + route +
           "\n"
           "\tlocation ^~ " +
           location +
           " {\n"
           "\t\tproxy_pass http://zom_shop$request_uri;\n"
           "\t\tproxy_set_header Host $host;\n"
           "\t\tproxy_set_header X-Real-IP $remote_addr;\n"
           "\t\tproxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;\n"
           "\t\tproxy_set_header X-Forwarded-Proto $scheme;\n"
           "\t\tproxy_set_header Authorization $http_authorization;\n"
           "\t\tproxy_http_version 1.1;\n"
           "\t\tproxy_buffering off;\n"
           "\t\tproxy_cache off;\n"
           "\t\tproxy_read_timeout 3600s;\n"
           "\t}\n";
  };
  EXPECT_EQ(blocks, route_block("/hooks/*", "/hooks/") + route_block("/pay**//", "/pay**/"));
  // No list and a list of blanks both give an empty string, so the template's placeholder
  // disappears without leaving a heading behind.
  EXPECT_EQ(nginx_custom_route_blocks(std::nullopt, "u", "/p"), "");
  EXPECT_EQ(nginx_custom_route_blocks(std::vector<std::string>{"", " "}, "u", "/p"), "");
}

// The nginx site of the shop on zom_port 8020 under /shop, with the given extra blocks.
NginxSiteValues shop_site_values(const std::string& custom_routes, const std::string& security_headers) {
  // `domain` carries all host names separated by blanks, as server_name expects them, while
  // `cert_domain` is the single name that appears in the certificate path. The two parameters are
  // finished blocks of configuration and are inserted as they are.
  return NginxSiteValues{.domain = "shop.test www.shop.test",
                         .cert_domain = "shop.test",
                         .zom_port = 8020,
                         .route_prefix = "/shop",
                         .remote_root = "/opt/shop",
                         .web_root = "/var/www/shop",
                         .upstream_name = "zom_shop",
                         .custom_routes = custom_routes,
                         .security_headers = security_headers};
}

// Pins down the rules of the renderer on small strings, then the error for a missing file, then
// the four shipped nginx templates.
TEST(SiteTextTest, TemplatesRenderPlainPlaceholdersAndAMissingOneRaises) {
  // The placeholder with inner blanks is not recognised and stays as text. The value of b looks
  // like a placeholder itself and must be inserted unread.
  EXPECT_EQ(render_template("{{a}}-{{ a }}-{{a}}{{b}}", {{"a", "1"}, {"b", "{{a}}"}}), "1-{{ a }}-1{{a}}");
  // One pass: a value is never read again, whatever the order of the values.
  EXPECT_EQ(render_template("{{a}}{{b}}", {{"a", "{{b}}"}, {"b", "2"}}), "{{b}}2");
  // In "{{{a}}}" the outer braces are plain text, so "{1}" is left. The unknown name and the
  // unclosed "{{a" are copied unchanged, and of two values with the same name the first one wins.
  EXPECT_EQ(render_template("{{{a}}}-{{c}}-{{a", {{"a", "1"}, {"a", "2"}}), "{1}-{{c}}-{{a");
  TempDir dir;
  // The inner catch compares the message and then throws the same exception again, because
  // EXPECT_THROW sees only the type and needs the exception to leave the block.
  EXPECT_THROW(
      {
        try {
          load_template("nginx_http.conf.j2", dir.path());
        } catch (const std::runtime_error& e) {
          EXPECT_EQ(std::string(e.what()),
                    "Deploy template not found: " + (dir.path() / "nginx_http.conf.j2").string());
          throw;
        }
      },
      std::runtime_error);

  // The shipped templates: every placeholder they hold is one the builders fill.
  for (const char* name : {kNginxHttpTemplate, kNginxHttpsTemplate, kNginxSpaHttpTemplate, kNginxSpaHttpsTemplate}) {
    // Empty blocks are enough here, since only leftover placeholders and the host names are of
    // interest.
    NginxSiteValues v = shop_site_values("", "");
    std::string text = render_template(load_template(name, deploy_kit::templates_dir(Paths::resolve().backend_root)),
                                       nginx_template_values(v));
    EXPECT_EQ(text.find("{{"), std::string::npos) << name;
    EXPECT_NE(text.find("server_name shop.test www.shop.test;"), std::string::npos) << name;
    // The template's own name decides what is expected. The comparison below works both ways: an
    // HTTPS template must refer to the certificate and an HTTP one must not.
    bool https = std::string(name).find("https") != std::string::npos;
    EXPECT_EQ(text.find("/etc/letsencrypt/live/shop.test/fullchain.pem") != std::string::npos, https) << name;
  }
}

// The plain one-pass substitution the deploy templates were rendered with before they went through
// the shared renderer: the shipped templates must come out byte for byte the same.
std::string reference_substitution(const std::string& text,
                                   const std::vector<std::pair<std::string, std::string>>& values) {
  // `at` is the first character of the text not yet copied. Each round either replaces one
  // placeholder or steps over one brace, so the loop always moves forward.
  std::string out;
  size_t at = 0;
  while (true) {
    size_t open = text.find("{{", at);
    if (open == std::string::npos) break;
    // Starts behind the two opening braces. If no closing pair follows, the loop ends and the
    // remainder, opening braces included, is copied as text.
    size_t close = text.find("}}", open + 2);
    if (close == std::string::npos) break;
    std::string name = text.substr(open + 2, close - open - 2);
    auto value = std::find_if(values.begin(), values.end(), [&](const auto& v) { return v.first == name; });
    if (value == values.end()) {
      // Copies up to and including one brace and tries again one character later. For "{{{a}}}"
      // the first name read is "{a", which is unknown; the second try starts at the next brace,
      // finds "a" and yields "{1}" for the value 1.
      out.append(text, at, open + 1 - at);
      at = open + 1;
      continue;
    }
    out.append(text, at, open - at);
    // The value goes straight to the output and the search resumes behind the placeholder in the
    // template, so braces inside a value are not looked at again.
    out += value->second;
    at = close + 2;
  }
  out.append(text, at, std::string::npos);
  return out;
}

TEST(SiteTextTest, TheDeployTemplatesRenderAsTheyDidBeforeTheSharedRenderer) {
  // Uses filled blocks with several lines, tabs, quotes and single braces, so that the comparison
  // also covers text the renderer has to pass through untouched.
  NginxSiteValues v =
      shop_site_values("\tlocation /x {\n\t\treturn 204;\n\t}\n", "\tadd_header X-Frame-Options \"DENY\" always;\n");
  for (const char* name : {kNginxHttpTemplate, kNginxHttpsTemplate, kNginxSpaHttpTemplate, kNginxSpaHttpsTemplate}) {
    std::string text = load_template(name, deploy_kit::templates_dir(Paths::resolve().backend_root));
    EXPECT_EQ(render_template(text, nginx_template_values(v)), reference_substitution(text, nginx_template_values(v)))
        << name;
  }
  // Written out by hand because the unit is rendered here without the builder that normally
  // supplies its values. Each name must match a placeholder in the template exactly.
  std::vector<std::pair<std::string, std::string>> unit = {{"remote_zom_dir", "/opt/shop/server/zom"},
                                                           {"namespace", "shop"},
                                                           {"route_prefix", "/shop"},
                                                           {"service_user", "shop"},
                                                           {"service_name", "zom-shop"},
                                                           {"app_slug", "shop"},
                                                           {"persistent_data_dir", "/var/lib/shop/data"},
                                                           {"persistent_storage_dir", "/var/lib/shop/storage"},
                                                           {"logs_dir", "/var/log/shop"},
                                                           {"db_filename", "shop.db"},
                                                           {"zom_timezone", "UTC"},
                                                           {"etc_dir", "/etc/shop"},
                                                           {"zom_port", "8020"}};
  std::string text = load_template("systemd.service.j2", deploy_kit::templates_dir(Paths::resolve().backend_root));
  EXPECT_EQ(render_template(text, unit), reference_substitution(text, unit));
  // Two equal results could still share an unfilled placeholder, so this makes sure that the list
  // above is complete.
  EXPECT_EQ(render_template(text, unit).find("{{"), std::string::npos);
}

// Compares the rendered shell text literally, since the quoting is what matters: names and paths
// must reach the remote shell as single words.
TEST(SiteTextTest, CommandTexts) {
  SiteOutcome http{.scheme = "http", .port = 80};
  // The blanks around the domain are trimmed before it is used in both the --resolve entry and the
  // URL. The port comes from the outcome of the site writer.
  EXPECT_EQ(public_health_check(" shop.test ", http).render(),
            "curl -kfsS --max-time 20 --resolve 'shop.test:80:127.0.0.1' 'http://shop.test/health'");
  // An outcome that was not filled in stands for HTTPS on port 443.
  EXPECT_EQ(public_health_check("shop.test", SiteOutcome{}).render(),
            "curl -kfsS --max-time 20 --resolve 'shop.test:443:127.0.0.1' 'https://shop.test/health'");
  // Prints just the status code and throws the page away. There is no -f here, unlike in the
  // health check, so an error status is printed instead of making curl fail.
  EXPECT_EQ(front_page_check(" shop.test ", http).render(),
            "curl -ksS -o /dev/null -w '%{http_code}' --max-time 20 --resolve 'shop.test:80:127.0.0.1' "
            "'http://shop.test/'");
  // A quote inside a single-quoted word is written by closing the word, adding an escaped quote
  // and opening it again. Both the certificate and its key have to exist for the probe to succeed.
  EXPECT_EQ(site_commands::tls_probe("x'y").render(),
            "test -f '/etc/letsencrypt/live/x'\\''y/fullchain.pem' -a -f '/etc/letsencrypt/live/x'\\''y/privkey.pem'");
  EXPECT_EQ(site_commands::read_unit("zom-a.service").render(), "cat '/etc/systemd/system/zom-a.service'");
  // With no matching unit the shell leaves the pattern as it is and ls complains about it; the
  // redirection hides that message.
  EXPECT_EQ(site_commands::list_framework_units().render(),
            "cd /etc/systemd/system && ls -1 zom-*.service 2>/dev/null");
  // The install runs in a shell of its own: its final `exit` must not end the commands chained after it.
  EXPECT_EQ(
      site_commands::install_text("/tmp/j/a.conf", "/etc/caddy/conf.d/shop.conf").render(),
      "test -s '/tmp/j/a.conf' && bash -c 'umask 077 && install -m 0644 '\\''/tmp/j/a.conf'\\'' "
      "'\\''/etc/caddy/conf.d/shop.conf.tessaryn-new'\\'' && mv -f '\\''/etc/caddy/conf.d/shop.conf.tessaryn-new'\\'' "
      "'\\''/etc/caddy/conf.d/shop.conf'\\''; rc=$?; rm -f '\\''/tmp/j/a.conf'\\'' "
      "'\\''/etc/caddy/conf.d/shop.conf.tessaryn-new'\\''; exit $rc'");
  EXPECT_EQ(site_commands::caddy_validate().render(), "caddy validate --config /etc/caddy/Caddyfile");
  EXPECT_EQ(site_commands::is_active("zom-shop").render(), "systemctl is-active 'zom-shop'");
}

// keep_previous / restore_previous run by a real shell: a file comes back byte for byte with its
// mode, a link comes back as the same link, and what did not exist is removed.
TEST(SiteTextTest, KeepAndRestoreBringBackFilesAndLinks) {
  // Plays through a deploy and its rollback for three paths: a regular file, a link and a path
  // that does not exist yet.
  TempDir dir;
  auto p = [&](const char* name) { return (dir.path() / name).string(); };
  // Runs the rendered text the way a remote shell would. A command without an exit status, for
  // instance one that could not be started, becomes -1 and so cannot pass as success.
  auto sh = [&](const remote::Command& c) {
    auto r = process::run_to_completion({.argv = {"bash", "-c", c.render()}}, std::chrono::seconds(10));
    return r.exit_status.value_or(-1);
  };
  testing_support::write_file(p("site.conf"), "old site\n");
  // A mode unlike the usual 0644, so that a restore which copied only the content would show.
  std::filesystem::permissions(p("site.conf"), std::filesystem::perms(0640));
  std::filesystem::create_symlink(p("site.conf"), p("link.conf"));

  ASSERT_EQ(sh(site_commands::keep_previous(p("site.conf"), p("keep.site"))), 0);
  ASSERT_EQ(sh(site_commands::keep_previous(p("link.conf"), p("keep.link"))), 0);
  // Keeping something that is absent has to succeed and leave no copy. The missing copy is what
  // later tells the restore to delete the path.
  ASSERT_EQ(sh(site_commands::keep_previous(p("absent.conf"), p("keep.absent"))), 0);
  EXPECT_FALSE(std::filesystem::exists(p("keep.absent")));

  testing_support::write_file(p("site.conf"), "new broken site\n");
  // The old link must go first: create_symlink fails when the name is taken, and writing through
  // the link would change site.conf instead. The new link points to a file that does not exist, so
  // the restore also has to cope with a dangling link.
  std::filesystem::remove(p("link.conf"));
  std::filesystem::create_symlink(p("elsewhere.conf"), p("link.conf"));
  testing_support::write_file(p("absent.conf"), "new\n");

  ASSERT_EQ(sh(site_commands::restore_previous(p("site.conf"), p("keep.site"))), 0);
  ASSERT_EQ(sh(site_commands::restore_previous(p("link.conf"), p("keep.link"))), 0);
  ASSERT_EQ(sh(site_commands::restore_previous(p("absent.conf"), p("keep.absent"))), 0);
  EXPECT_EQ(testing_support::read_file(p("site.conf")), "old site\n");
  EXPECT_EQ(std::filesystem::status(p("site.conf")).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0640));
  // A copy that followed the link while saving it would have turned it into a regular file, so
  // both its type and its stored target are checked.
  EXPECT_TRUE(std::filesystem::is_symlink(p("link.conf")));
  EXPECT_EQ(std::filesystem::read_symlink(p("link.conf")), p("site.conf"));
  EXPECT_FALSE(std::filesystem::exists(p("absent.conf")));
}

}  // namespace
}  // namespace zom::deploy_kit
