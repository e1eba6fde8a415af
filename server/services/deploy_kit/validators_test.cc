// The local checks that run before any SSH connection: the shared path-safety rule, the value
// character sets, and the refusals of whole option records.
#include "services/deploy_kit/validators.h"

#include <gtest/gtest.h>

#include "services/deploy_kit/shop_options_testing.h"

namespace zom::deploy_kit {
namespace {

// Runs a table of paths through the check under the field name web_root. Each refusal must begin
// with that name and contain the case's text, so a path refused by the wrong rule also fails the
// test.
TEST(RemotePathSafetyTest, AcceptsAppFoldersAndRefusesSharedAndSystemFolders) {
  struct Case {
    std::string path;
    bool ok;
    // Left empty for accepted paths. If such a path were refused, searching for an empty text
    // would succeed, and the has_value comparison would report the failure.
    std::string says;  // part of the refusal
  };
  // The expected texts also pin the order of the rules. "/opt/shop/../../etc" is refused for its
  // \"..\" components, not for /etc, and "/" fails the component count because it has none.
  // "/usr/local/shop" has no entry of its own and is caught by the /usr tree. "/opt/./shop"
  // expects the same text as a \"..\" path, since one message covers both names.
  const Case cases[] = {
      {"/opt/shop", true, ""},
      {"/opt//shop/", true, ""},
      {"/var/www/shop", true, ""},
      {"/srv/apps/shop-2@v1", true, ""},
      {"/home/tsudo/app", true, ""},
      {"", false, "absolute"},
      {"opt/shop", false, "absolute"},
      {"/opt", false, "at least two"},
      {"/", false, "at least two"},
      {"/opt/shop/../../etc", false, "\"..\""},
      {"/opt/./shop", false, "\"..\""},
      {"/var/www", false, "shared folder /var/www"},
      {"/var/www/", false, "shared folder /var/www"},
      {"/var/lib", false, "shared folder"},
      {"/opt/projects", false, "shared folder"},
      {"/srv/git/", false, "shared folder"},
      {"/var/backups", false, "shared folder"},
      {"/etc/shop", false, "under /etc"},
      {"/usr/local/shop", false, "under /usr"},
      {"/boot/x", false, "under /boot"},
      {"/proc/self", false, "under /proc"},
      {"/sys/x", false, "under /sys"},
      {"/dev/shm/x", false, "under /dev"},
      {"/lib/x", false, "under /lib"},
      {"/opt/my shop", false, "characters"},
      {"/opt/shop;rm", false, "characters"},
      {"/opt/$HOME", false, "characters"},
      {"/opt/sh\nop", false, "characters"},
  };
  for (const auto& c : cases) {
    auto r = check_remote_path_safety(c.path, "web_root");
    EXPECT_EQ(!r.has_value(), c.ok) << c.path << ": " << r.value_or("");
    if (r) {
      // rfind with position 0 can match only at the start, so this is a prefix test. The blank
      // after the name keeps a longer field name from matching.
      EXPECT_EQ(r->rfind("web_root ", 0), 0u) << *r;
      EXPECT_NE(r->find(c.says), std::string::npos) << *r;
    }
  }
}

TEST(RemotePathSafetyTest, OverlapIsByWholeComponents) {
  EXPECT_TRUE(paths_overlap("/opt/shop", "/opt/shop/web"));
  // Has the inner folder first, the reverse of the line above, along with a trailing and a doubled
  // slash. The lists are {opt, shop, web} and {opt, shop}, so the second contains the first.
  EXPECT_TRUE(paths_overlap("/opt/shop/web/", "/opt//shop"));
  EXPECT_TRUE(paths_overlap("/var/lib/shop", "/var/lib/shop"));
  // "/opt/shopping" begins with the text "/opt/shop", but its second component differs. A plain
  // prefix comparison would wrongly report an overlap.
  EXPECT_FALSE(paths_overlap("/opt/shop", "/opt/shopping"));
  EXPECT_FALSE(paths_overlap("/var/lib/shop2", "/var/lib/shop"));
  EXPECT_TRUE(path_within("/opt/shop/server/zom/static", "/opt/shop/server/zom"));
  // path_within works in one direction: the outer path has four components and the inner one two,
  // so the size test already answers false.
  EXPECT_FALSE(path_within("/opt/shop", "/opt/shop/server/zom"));
}

// Puts the single-value checks through one table. Only acceptance or refusal is compared; the
// wording is printed when a case fails.
TEST(DeployValueChecksTest, CharacterSetsOfGeneratedFileValues) {
  using Check = std::optional<std::string> (*)(const std::string&);
  struct Case {
    const char* what;
    Check check;
    std::string value;
    bool ok;
  };
  // The wrappers are needed because the checks take a second parameter, and a default argument is
  // not part of a function's type. A lambda without captures converts to the one-parameter pointer
  // type Check.
  auto user = [](const std::string& v) { return check_service_user(v); };
  auto service = [](const std::string& v) { return check_service_name(v); };
  auto ns = [](const std::string& v) { return check_namespace(v); };
  auto tz = [](const std::string& v) { return check_timezone(v); };
  auto domain = [](const std::string& v) { return check_domain(v); };
  auto route = [](const std::string& v) { return check_route(v); };
  // check_csp_source has no default field name, so the wrapper supplies one.
  auto csp = [](const std::string& v) { return check_csp_source(v, "csp_extra_script_src"); };
  auto slug = [](const std::string& v) { return check_slug(v); };
  // Several cases sit on a limit or fail for a less obvious reason. The two long user names have
  // 32 and 33 characters, either side of the maximum. " api//v2/ " is trimmed first and then
  // refused because it starts with "a" instead of "/"; its blanks and doubled slash play no part.
  // "Café" shows that bytes above 0x7f are not taken for control characters. "UTC;" and the line
  // feed case show that a valid name with something added is still refused.
  const Case cases[] = {
      {"user", user, "www-data", true},
      {"user", user, "_svc1", true},
      {"user", user, "Www", false},
      {"user", user, "1abc", false},
      {"user", user, "a234567890123456789012345678901x", true},
      {"user", user, "a234567890123456789012345678901xy", false},
      {"user", user, "root;id", false},
      {"service", service, "zom-shop", true},
      {"service", service, "app@1.v2", true},
      {"service", service, "-x", false},
      {"service", service, "zom shop", false},
      {"service", service, "a/b", false},
      {"namespace", ns, "My Shop", true},
      {"namespace", ns, "Café", true},
      {"namespace", ns, "100%", false},
      {"namespace", ns, "say \"hi\"", false},
      {"namespace", ns, "a\\b", false},
      {"namespace", ns, "a\nb", false},
      {"namespace", ns, "  ", false},
      {"timezone", tz, "Europe/Berlin", true},
      {"timezone", tz, "Etc/GMT+3", true},
      {"timezone", tz, "America/Argentina/Buenos_Aires", true},
      {"timezone", tz, "", true},
      {"timezone", tz, "../etc/passwd", false},
      {"timezone", tz, "Europe/Berlin\nX=1", false},
      {"timezone", tz, "UTC;", false},
      {"domain", domain, "shop.test", true},
      {"domain", domain, "WWW.Shop.test", true},
      {"domain", domain, "10.0.0.5:8080", true},
      {"domain", domain, "https://shop.test", false},
      {"domain", domain, "http://shop.test:8080", false},
      {"domain", domain, "*.shop.test", true},
      {"domain", domain, "", true},
      {"domain", domain, "shop.test {", false},
      {"domain", domain, "shop.test,evil.test", false},
      {"domain", domain, "shop.test/x", false},
      {"domain", domain, "shop.test:80a", false},
      {"domain", domain, "a..b", false},
      {"route", route, "/hooks/*", true},
      {"route", route, "/api/v2", true},
      {"route", route, " api//v2/ ", false},
      {"route", route, "/a b", false},
      {"route", route, "/a;b", false},
      {"route", route, "/a{b}", false},
      {"route", route, "/a*/b", false},
      {"route", route, "/../x", false},
      {"csp", csp, "https://cdn.example.com", true},
      {"csp", csp, "*.example.com", true},
      {"csp", csp, "https://x; script-src *", false},
      {"csp", csp, "https://x,https://y", false},
      {"csp", csp, "'unsafe-inline'", false},
      {"csp", csp, "https://{host}", false},
      {"csp", csp, "https://$host", false},
      {"slug", slug, "shop", true},
      {"slug", slug, "zom_app", true},
      {"slug", slug, ".hidden", false},
      {"slug", slug, "-x", false},
  };
  for (const auto& c : cases) {
    auto r = c.check(c.value);
    EXPECT_EQ(!r.has_value(), c.ok) << c.what << " " << c.value << ": " << r.value_or("");
  }
}

TEST(DeployValueChecksTest, EnvNamesAndValues) {
  // Comparing the optional with a text also fails when the optional is empty, so this tests both
  // the refusal and its exact wording.
  EXPECT_EQ(check_env_name("1BAD"), "Invalid environment variable name: 1BAD");
  // The name is reported without its outer blanks, because the check trims before it builds the
  // message.
  EXPECT_EQ(check_env_name(" A-B "), "Invalid environment variable name: A-B");
  EXPECT_FALSE(check_env_name(" _OK_1 "));
  // A blank name counts as skipped, not as wrong.
  EXPECT_FALSE(check_env_name(" "));
  auto r = check_no_control_chars("line one\nline two", "env_vars.TOKEN");
  // ASSERT ends the test here if there is no refusal, because the next line dereferences r.
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "env_vars.TOKEN must not hold control characters");
  // A tab is 0x09, below the 0x20 limit, so it is refused like a line feed.
  EXPECT_TRUE(check_no_control_chars("a\tb", "x"));
  // The non-ASCII letters and the dash are UTF-8 bytes of 0x80 and above, which the check accepts.
  EXPECT_FALSE(check_no_control_chars("it's fine — ünïcode", "x"));
}

// Extends the shared fixture with values for optional fields, so that an accepted record also
// passes through the environment, timezone, route and CSP checks. The call must stay qualified:
// this function has the same name, and an unqualified call would call itself without end.
DeployOptions shop_options() {
  DeployOptions o = deploy_kit_testing::shop_options();
  o.service_user = "tsudo";
  // Must be set, because two cases below write through *o.env_vars, which is undefined for an
  // empty optional.
  o.env_vars = std::map<std::string, std::string>{{"FIXTURE_TOKEN", "tok-Secret-123"}};
  o.zom_timezone = "Europe/Berlin";
  o.custom_routes = std::vector<std::string>{"/hooks/*"};
  o.csp_extra_connect_src = std::vector<std::string>{"https://api.example.com"};
  return o;
}

TEST(ValidateDeployOptionsTest, RefusesBeforeAnySshAndNamesTheField) {
  // The unchanged options have to pass first. Otherwise a refusal in the table could come from the
  // fixture instead of the case's own change.
  EXPECT_EQ(validate_deploy_options(shop_options()), std::nullopt);

  struct Case {
    const char* what;
    // Changes a fresh copy of the options in place. The lambdas in the table capture nothing, so
    // they convert to this plain function pointer.
    void (*change)(DeployOptions&);
    std::string expected;  // exact when it starts with "=", else a part
  };
  // The folder cases depend on the fixture: "/opt/shop/" equals its root once normalised, and
  // /var/lib/shop and /var/log/shop are the data and log folders the layout gives for a root named
  // shop. Moving the root to /var/lib/shop keeps that last name, so the root then meets its own
  // data folder.
  const Case cases[] = {
      {"web root equal to the root", [](DeployOptions& o) { o.web_root = "/opt/shop/"; },
       "=Web root must differ from the backend root to avoid wiping server/zom."},
      {"web root escaping with ..", [](DeployOptions& o) { o.web_root = "/opt/shop/../../etc"; }, "web_root "},
      {"web root above the root",
       [](DeployOptions& o) {
         // Both folders move here because the parent of /opt/shop is /opt, which would be refused
         // for having a single component before the containment rule is reached. /srv/apps has
         // two.
         o.web_root = "/srv/apps";
         o.remote_app_root = "/srv/apps/shop";
       },
       "web_root must not contain the application root"},
      {"web root inside the framework folder", [](DeployOptions& o) { o.web_root = "/opt/shop/server/zom/static"; },
       "web_root must not lie inside the framework folder /opt/shop/server/zom"},
      {"web root inside the data folder", [](DeployOptions& o) { o.web_root = "/var/lib/shop/www"; },
       "web_root must not overlap the app's folder /var/lib/shop"},
      {"root is the data folder", [](DeployOptions& o) { o.remote_app_root = "/var/lib/shop"; },
       "remote_app_root must not overlap the app's folder /var/lib/shop"},
      {"root inside the log folder", [](DeployOptions& o) { o.remote_app_root = "/var/log/shop"; },
       "remote_app_root must not overlap the app's folder /var/log/shop"},
      {"shared root", [](DeployOptions& o) { o.remote_app_root = "/opt/projects"; }, "remote_app_root must not be"},
      {"service with a blank", [](DeployOptions& o) { o.service_name = "zom shop"; }, "service_name "},
      {"domain with a brace", [](DeployOptions& o) { o.domain = "shop.test {"; }, "domain "},
      {"alias with a comma", [](DeployOptions& o) { o.domain_aliases = std::vector<std::string>{"a.test,b.test"}; },
       "domain_aliases "},
      {"prefix with a semicolon", [](DeployOptions& o) { o.route_prefix = "/api;x"; }, "route_prefix "},
      {"namespace with %", [](DeployOptions& o) { o.namespace_name = "50%"; }, "namespace "},
      {"port", [](DeployOptions& o) { o.zom_port = 0; }, "zom_port"},
      {"user", [](DeployOptions& o) { o.service_user = "Admin"; }, "service_user "},
      {"env name", [](DeployOptions& o) { (*o.env_vars)["1BAD"] = "x"; }, "=Invalid environment variable name: 1BAD"},
      {"env value with a line feed", [](DeployOptions& o) { (*o.env_vars)["TOKEN"] = "abc\nZOM_X=1"; },
       "=env_vars.TOKEN must not hold control characters"},
      {"auth secret with a line feed", [](DeployOptions& o) { o.set_auth_secret = "s\nX"; }, "set_auth_secret "},
      {"timezone", [](DeployOptions& o) { o.zom_timezone = "Europe/Ber\nlin"; }, "zom_timezone "},
      {"custom route", [](DeployOptions& o) { o.custom_routes = std::vector<std::string>{"/a }"}; }, "custom_routes "},
      {"csp source",
       [](DeployOptions& o) { o.csp_extra_script_src = std::vector<std::string>{"https://x; script-src *"}; },
       "csp_extra_script_src "},
      {"firebase domain", [](DeployOptions& o) { o.firebase_auth_domain = "x\"y"; }, "firebase_auth_domain "},
  };
  for (const auto& c : cases) {
    // Each case starts from new options, so a change made by one cannot cause the refusal expected
    // by another.
    DeployOptions o = shop_options();
    c.change(o);
    auto r = validate_deploy_options(o);
    // Ends the whole test on a missing refusal, since the lines below dereference r.
    ASSERT_TRUE(r) << c.what;
    // substr(1) takes off the "=" marker before the exact comparison. Other cases look for a part,
    // which can be as short as the field name and a blank.
    if (c.expected[0] == '=') EXPECT_EQ(*r, c.expected.substr(1)) << c.what;
    else EXPECT_NE(r->find(c.expected), std::string::npos) << c.what << ": " << *r;
    // "abc" is the start of the TOKEN value in the line feed case, so finding it would mean that
    // the refusal had copied the value.
    EXPECT_EQ(r->find("abc"), std::string::npos) << "a refusal never repeats a value: " << *r;
  }
}

}  // namespace
}  // namespace zom::deploy_kit
