// A deploy's project settings read from a real registry file (sealed with lockwyn), and the engine
// options of a request with them: what the request gives wins, the project fills the rest.
#include "services/deploy/project_settings.h"

#include <gtest/gtest.h>
#include <lockwyn/lockwyn.h>

#include "base/tenant_testing.h"
#include "http/http_error.h"
#include "support/testing.h"

namespace zom::deploy {
namespace {

using L = std::vector<std::string>;
using O = std::optional<std::string>;

// Has to differ from the key in VariablesThatDoNotOpenFailTheOptionsNotTheRead, which relies on
// this keyring failing to open what the other one sealed.
constexpr const char* kKey = "q0Ywv5x8Ld1vqZqkW3uNpgB7r2cJ0dKx7G5mVQn9yWc=";

// Each test gets its own registry file and home folder under one temporary directory. Tests store
// records with put() before resolving them, or build a ProjectSettings by hand and go straight to
// options_for.
class ProjectSettingsTest : public ::testing::Test {
 protected:
  // Replaces the whole registry file with the records as given, variables in plain text unless the
  // test sealed them itself.
  void put(const json& projects) { testing_support::write_file(registry_.file(), projects.dump(2)); }
  // Goes through parse_deploy_request, so fields a test leaves out hold the parser's real
  // defaults. `changes` is laid over the base body key by key and can replace any of it.
  DeployRequest request(const json& changes = json::object()) const {
    json body = {{"host", "203.0.113.7"},
                 {"username", "deploy"},
                 {"project_folder", folder_.string()},
                 {"domain", "app.example.com"},
                 {"app_project_id", "p1"}};
    for (const auto& [k, v] : changes.items()) body[k] = v;
    return parse_deploy_request(body);
  }

  testing_support::TempDir tmp_;
  std::filesystem::path folder_ = tmp_ / "home/app";
  // Declared after tmp_ because members are initialised in order and the registry's paths come
  // from it. Its home is the parent of folder_, which makes "~/app" and folder_ the same place.
  projects::Registry registry_{tmp_ / "deploy_data", lockwyn::Keyring::with_key(kKey), tmp_ / "home"};
};

// Another organisation's project gives a deploy nothing: its settings are those of an unknown id.
TEST_F(ProjectSettingsTest, AnotherOrganisationsProjectGivesNoSettings) {
  put(json::array({json{{"id", "p1"},
                        {"org_id", "org-a"},
                        {"deployConfig", {{"envVars", {{"DB_PASSWORD", "a-secret"}}}, {"remoteAppRoot", "/srv/a"}}}}}));
  const tenant::Tenant a = tenant::TenantTesting::organisation("org-a");
  // Two ways of not owning the record: a tenant of a different organisation, and one that belongs
  // to nobody.
  for (const tenant::Tenant& t : {tenant::TenantTesting::organisation("org-b"), tenant::TenantTesting::nobody()}) {
    ProjectSettings theirs = resolve_project_settings(registry_, t, "p1", std::nullopt);
    EXPECT_EQ(theirs.env_vars, json::object()) << t.describe();
    EXPECT_FALSE(theirs.target.remote_app_root) << t.describe();
  }
  // The owner reads the same record in full, which shows that the empty results above come from
  // ownership and not from a record that cannot be read.
  EXPECT_EQ(resolve_project_settings(registry_, a, "p1", std::nullopt).target.remote_app_root, "/srv/a");
  EXPECT_EQ(resolve_project_settings(registry_, a, "p1", std::nullopt).env_vars, json({{"DB_PASSWORD", "a-secret"}}));
  // The local tenant gets the project although the record names an organisation.
  EXPECT_EQ(resolve_project_settings(registry_, tenant::Tenant::local(), "p1", std::nullopt).target.remote_app_root,
            "/srv/a");
}

TEST_F(ProjectSettingsTest, OneReadGivesVariablesTimezoneSecurityAndPlacement) {
  // A different timezone from the project's, so the assertions below can tell which source was
  // used: Berlin while the project is found, Tokyo once it is not.
  testing_support::write_file(folder_ / "server/zom/config.yaml", "platform:\n  timezone: Asia/Tokyo\n");
  // webRoot, serviceName and namespace take one branch of set_value each: empty text, null, and a
  // value that is not text. The spaces around the timezone check that it is trimmed.
  put(json::array({json{{"id", "p1"},
                        {"deployConfig",
                         {{"envVars", {{"API_URL", "https://api.example.org"}, {"DB_PASSWORD", "db-secret-1"}}},
                          {"zomTimezone", " Europe/Berlin "},
                          {"securityHeadersEnabled", false},
                          {"cspExtraScriptSrc", {"https://cdn.example.org"}},
                          {"remoteAppRoot", "/srv/shop"},
                          {"webRoot", ""},
                          {"serviceName", nullptr},
                          {"namespace", 5},
                          {"routePrefix", "/shop-api"}}}}}));
  ProjectSettings p = resolve_project_settings(registry_, tenant::Tenant::local(), "p1", folder_.string());
  EXPECT_EQ(p.env_vars, json({{"API_URL", "https://api.example.org"}, {"DB_PASSWORD", "db-secret-1"}}));
  EXPECT_FALSE(p.env_vars_error);
  EXPECT_EQ(p.timezone, "Europe/Berlin");
  EXPECT_EQ(p.security, (projects::SecurityFields{.security_headers_enabled = false,
                                                  .csp_extra_script_src = L{"https://cdn.example.org"}}));
  EXPECT_EQ(p.target.remote_app_root, "/srv/shop");
  EXPECT_EQ(p.target.web_root, std::nullopt) << "\"\" is unset";
  EXPECT_EQ(p.target.service_name, std::nullopt) << "null is unset";
  EXPECT_EQ(p.target.namespace_, "5") << "not text: its JSON text, for validation to judge";
  EXPECT_EQ(p.target.route_prefix, "/shop-api");
  // put() wrote this value in plain text, so its absence from the file now means that resolving
  // the settings also rewrote the registry.
  EXPECT_EQ(testing_support::read_file(registry_.file()).find("db-secret-1"), std::string::npos)
      << "read through the deploy reader, which seals plain variables";

  // No project (no id, an unknown one): nothing but the folder's timezone.
  for (O id : {O(), O(""), O("nope")}) {
    // Passes the folder as "~/app", so finding Asia/Tokyo also proves that "~" is expanded to the
    // registry's home.
    ProjectSettings none = resolve_project_settings(registry_, tenant::Tenant::local(), id, "~/app");
    EXPECT_EQ(none.env_vars, json::object());
    EXPECT_EQ(none.timezone, "Asia/Tokyo");
    EXPECT_EQ(none.security, projects::SecurityFields{});
    EXPECT_FALSE(none.target.remote_app_root || none.target.web_root || none.target.service_name ||
                 none.target.namespace_ || none.target.route_prefix);
  }
}

TEST_F(ProjectSettingsTest, OptionsTakeTheRequestsValuesAndTheProjectFillsTheRest) {
  // Filled in by hand, without the registry, so that only the merge in options_for is under test.
  ProjectSettings project;
  project.env_vars = {{"A", "project"}, {"B", "project"}};
  project.timezone = "Europe/Berlin";
  project.security = {.security_headers_enabled = false,
                      .csp_extra_script_src = L{"https://cdn.example.org"},
                      .csp_extra_frame_src = L{"https://frames.example.org"}};
  project.target.remote_app_root = "/srv/not-used";  // the placement is the request's already

  // Meets the project in three ways: B and the frame list are given by both sides, A and the
  // script list by the project alone, C by the request alone. The connect list is given by neither
  // and stays unset.
  deploy_kit::DeployOptions o = options_for(request({{"env_vars", {{"B", "request"}, {"C", "request"}}},
                                                     {"csp_extra_frame_src", {"https://mine.example.org"}},
                                                     {"preserve_paths", " uploads/ , ,*.sqlite "},
                                                     {"service_user", "  "},
                                                     {"remote_app_root", "/srv/app"}}),
                                            project, tmp_ / "home");
  EXPECT_EQ(o.env_vars, (std::map<std::string, std::string>{{"A", "project"}, {"B", "request"}, {"C", "request"}}));
  EXPECT_EQ(o.zom_timezone, "Europe/Berlin");
  // The project's false does not get through, although this request never mentions the flag.
  EXPECT_TRUE(o.security_headers_enabled) << "the request's flag always has a value";
  EXPECT_EQ(o.csp_extra_script_src, L{"https://cdn.example.org"});
  EXPECT_EQ(o.csp_extra_frame_src, L{"https://mine.example.org"});
  EXPECT_EQ(o.csp_extra_connect_src, std::nullopt);
  EXPECT_EQ(o.preserve_paths, (L{"uploads/", "*.sqlite"}));
  EXPECT_EQ(o.service_user, "www-data");
  EXPECT_EQ(o.project_folder, folder_.string());
  EXPECT_EQ(o.remote_app_root, "/srv/app");
  EXPECT_EQ(o.domain_aliases, L{});
  EXPECT_EQ(o.domain, "app.example.com");
  // Neither the port nor the namespace is in the body, so both values are the parser's defaults.
  EXPECT_EQ(o.zom_port, 8020);
  EXPECT_EQ(o.namespace_name, "MyApp");

  // The other side of the same rules: a timezone and a flag of the request's own win, while the
  // absent preserve_paths and env_vars fall back to the default list and the project's variables.
  deploy_kit::DeployOptions own = options_for(
      request({{"zom_timezone", " Asia/Tokyo "}, {"security_headers_enabled", false}}), project, tmp_ / "home");
  EXPECT_EQ(own.zom_timezone, "Asia/Tokyo");
  EXPECT_FALSE(own.security_headers_enabled);
  EXPECT_EQ(own.preserve_paths, (L{"storage/", "*.db"}));
  EXPECT_EQ(own.env_vars, (std::map<std::string, std::string>{{"A", "project"}, {"B", "project"}}));

  EXPECT_EQ(options_for(request(), ProjectSettings{}, tmp_ / "home").env_vars, (std::map<std::string, std::string>{}));
}

// Variables sealed under another key: the settings still read (placement and all); the options, built
// inside the job, fail with lockwyn's message as an HTTP 400.
TEST_F(ProjectSettingsTest, VariablesThatDoNotOpenFailTheOptionsNotTheRead) {
  // A properly sealed value, so the failure comes from the key and not from a malformed secret.
  json foreign =
      lockwyn::Keyring::with_key("AAUIAtANDqtOTPzRFC1OWrPPAwXKESOQNOeeKrhjHt1=").encrypt_secret("sealed-elsewhere");
  put(json::array(
      {json{{"id", "p1"}, {"deployConfig", {{"envVars", {{"TOKEN", foreign}}}, {"remoteAppRoot", "/srv/shop"}}}}}));
  // Must not throw: the error is carried in the settings, next to a placement that was read
  // normally.
  ProjectSettings p = resolve_project_settings(registry_, tenant::Tenant::local(), "p1", std::nullopt);
  EXPECT_EQ(p.env_vars_error, std::string(lockwyn::kDecryptFailedMessage));
  EXPECT_EQ(p.target.remote_app_root, "/srv/shop");
  try {
    options_for(request(), p, tmp_ / "home");
    // Reached only when options_for returns; without it a missing exception would let the test
    // pass.
    ADD_FAILURE() << "expected a 400";
  } catch (const http::HttpError& e) {
    EXPECT_EQ(e.status(), 400);
    EXPECT_EQ(e.detail(), std::string(lockwyn::kDecryptFailedMessage));
  }
}

}  // namespace
}  // namespace zom::deploy
