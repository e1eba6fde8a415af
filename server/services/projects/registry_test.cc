// The project registry file and the deploy settings taken from it, against real lockwyn sealing.
#include "services/projects/registry.h"

#include <gtest/gtest.h>
#include <lockwyn/lockwyn.h>

#include <sys/stat.h>

#include <cstdlib>
#include <thread>

#include "http/http_error.h"
#include "support/testing.h"

namespace zom::projects {
namespace {

namespace fs = std::filesystem;
using testing_support::file_mode;
using testing_support::list_folder;
using testing_support::read_file;
using testing_support::write_file;

constexpr const char* kKey = "q0Ywv5x8Ld1vqZqkW3uNpgB7r2cJ0dKx7G5mVQn9yWc=";
constexpr const char* kOtherKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TESSARYN_DEPLOY_DATA_DIR", (tmp_ / "deploy_data").c_str(), 1);
    ::setenv(lockwyn::kKeyEnvVar, kKey, 1);
  }
  void TearDown() override {
    ::unsetenv("TESSARYN_DEPLOY_DATA_DIR");
    ::unsetenv(lockwyn::kKeyEnvVar);
  }
  void put(const json& projects) { write_file(registry_file(), projects.dump(2)); }
  json stored() const { return json::parse(read_file(registry_file())); }
  testing_support::TempDir tmp_;
};

json plain_registry() {
  return json::array(
      {json{{"id", "p1"},
            {"slug", "shop"},
            {"deployConfig",
             {{"envVars", {{" API_URL ", "https://api.example.org"}, {"DB_PASSWORD", "db-secret-1"}, {"  ", "x"}}},
              {"teamServerToken", "team-token-1"},
              {"zomTimezone", "Europe/Berlin"}}},
            {"adminLogins", json::array({{{"user", "admin"}, {"pass", "admin-pass-1"}}})},
            {"apis", json::array({{{"name", "maps"}, {"key", "api-key-1"}}})},
            {"versionNotes", json::array({{{"version", "1.0.0"}}})}},
       json{{"id", 7}, {"deployConfig", {{"envVars", {{"N", "seven"}}}}}}});
}

TEST_F(RegistryTest, PlainDeployVariablesAreResolvedAndTheFileIsRewrittenSealed) {
  put(plain_registry());
  ::chmod(registry_file().c_str(), 0644);

  EXPECT_EQ(resolve_project_env_vars("p1", json::object()),
            json({{"API_URL", "https://api.example.org"}, {"DB_PASSWORD", "db-secret-1"}}));

  std::string raw = read_file(registry_file());
  for (const char* secret : {"db-secret-1", "team-token-1", "admin-pass-1", "api-key-1", "https://api.example.org"})
    EXPECT_EQ(raw.find(secret), std::string::npos) << secret;
  EXPECT_EQ(file_mode(registry_file()), 0600);
  json p1 = stored()[0];
  EXPECT_EQ(p1["deployConfig"]["envVars"].size(), 2u);
  EXPECT_TRUE(lockwyn::is_secret_envelope(p1["deployConfig"]["envVars"]["API_URL"]));
  EXPECT_TRUE(lockwyn::is_secret_envelope(p1["deployConfig"]["teamServerToken"]));
  EXPECT_TRUE(lockwyn::is_secret_envelope(p1["adminLogins"][0]["pass"]));
  EXPECT_TRUE(lockwyn::is_secret_envelope(p1["apis"][0]["key"]));
  EXPECT_EQ(p1["adminLogins"][0]["user"], "admin");
  EXPECT_EQ(p1["versionNotes"], plain_registry()[0]["versionNotes"]);
  EXPECT_EQ(p1["deployConfig"]["zomTimezone"], "Europe/Berlin");

  // Sealed once: a second resolve opens the envelopes and leaves the file as it is.
  EXPECT_EQ(resolve_project_env_vars("p1", json::object())["DB_PASSWORD"], "db-secret-1");
  EXPECT_EQ(read_file(registry_file()), raw);
  // A numeric id is matched as text.
  EXPECT_EQ(resolve_project_env_vars("7", json::object()), json({{"N", "seven"}}));
}

TEST_F(RegistryTest, RequestVariablesOverlayTheProjectsOnes) {
  put(plain_registry());
  json got = resolve_project_env_vars(
      "p1", json{{"DB_PASSWORD", "from-request"}, {"   ", "dropped"}, {" EXTRA ", nullptr}, {"COUNT", 5}});
  EXPECT_EQ(
      got,
      json({{"API_URL", "https://api.example.org"}, {"DB_PASSWORD", "from-request"}, {"EXTRA", ""}, {"COUNT", "5"}}));
  // No project, an unknown one or an empty id: the request's variables alone.
  for (std::optional<std::string> id :
       {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("nope")}) {
    EXPECT_EQ(resolve_project_env_vars(id, json{{"A", "1"}}), json({{"A", "1"}}));
  }
}

TEST_F(RegistryTest, AVariableSealedUnderAnotherKeyStopsTheDeployWithLockwynsMessage) {
  ::setenv(lockwyn::kKeyEnvVar, kOtherKey, 1);
  json foreign = lockwyn::encrypt_secret("sealed-elsewhere");
  ::setenv(lockwyn::kKeyEnvVar, kKey, 1);
  put(json::array({json{{"id", "p1"}, {"deployConfig", {{"envVars", {{"TOKEN", foreign}}}}}}}));
  try {
    resolve_project_env_vars("p1", json::object());
    ADD_FAILURE() << "expected a 400";
  } catch (const http::HttpError& e) {
    EXPECT_EQ(e.status(), 400);
    EXPECT_EQ(e.detail(), std::string(lockwyn::kDecryptFailedMessage));
  }
  // The envelope itself is kept as it was.
  EXPECT_EQ(stored()[0]["deployConfig"]["envVars"]["TOKEN"], foreign);
}

TEST_F(RegistryTest, TimezoneComesFromTheRequestTheProjectOrTheProjectsConfig) {
  fs::path with_config = tmp_ / "app";
  write_file(with_config / "server" / "zom" / "config.yaml", "platform:\n  timezone: ' America/Chicago '\n");
  fs::path broken_config = tmp_ / "broken";
  write_file(broken_config / "server" / "zom" / "config.yaml", "platform: [unclosed\n");
  fs::path home_app = tmp_ / "home" / "app2";
  write_file(home_app / "server" / "zom" / "config.yaml", "platform:\n  timezone: Asia/Tokyo\n");
  put(json::array({
      json{{"id", "berlin"}, {"deployConfig", {{"zomTimezone", "  "}, {"timezone", " Europe/Berlin "}}}},
      json{{"id", "platform"}, {"deployConfig", {{"platformTimezone", "UTC"}}}},
      json{{"id", "none"}, {"deployConfig", "not a map"}},
      json{{"id", "none"}, {"deployConfig", {{"zomTimezone", "Never/Consulted"}}}},
  }));
  testing_support::ScopedEnv home("HOME", (tmp_ / "home").string());
  using O = std::optional<std::string>;
  struct Case {
    O project, folder, request, expected;
  };
  const Case cases[] = {
      {"berlin", O(), O(" Australia/Perth "), O("Australia/Perth")},
      {"berlin", O(), O("   "), O("Europe/Berlin")},
      {"platform", O(with_config.string()), O(), O("UTC")},
      {"none", O(with_config.string()), O(""), O("America/Chicago")},
      {"none", O(), O(), O()},
      {"unknown", O(broken_config.string()), O(), O()},
      {"unknown", O((tmp_ / "missing").string()), O(), O()},
      {O(), O("~/app2"), O(), O("Asia/Tokyo")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_project_timezone(c.project, c.folder, c.request), c.expected)
        << c.project.value_or("-") << " " << c.folder.value_or("-") << " " << c.request.value_or("-");
  }
}

TEST_F(RegistryTest, SecuritySettingsFromTheProjectUnlessTheRequestGivesThem) {
  using L = std::vector<std::string>;
  SecurityFields defaults = security_fields_from_deploy_config(json("not a map"));
  EXPECT_EQ(defaults, (SecurityFields{.security_headers_enabled = true}));
  json dc = {{"securityHeadersEnabled", false},
             {"cspExtraScriptSrc", {"https://cdn.example.org", 5}},
             {"cspExtraFrameSrc", "not a list"},
             {"cspExtraMediaSrc", json::array()}};
  SecurityFields stored = security_fields_from_deploy_config(dc);
  EXPECT_EQ(stored, (SecurityFields{.security_headers_enabled = false,
                                    .csp_extra_script_src = L{"https://cdn.example.org"},
                                    .csp_extra_media_src = L{}}));

  put(json::array({json{{"id", "p1"}, {"deployConfig", dc}}}));
  SecurityFields request{.security_headers_enabled = true, .csp_extra_connect_src = L{"wss://x.example.org"}};
  EXPECT_EQ(resolve_project_security("p1", request),
            (SecurityFields{.security_headers_enabled = true,
                            .csp_extra_script_src = L{"https://cdn.example.org"},
                            .csp_extra_connect_src = L{"wss://x.example.org"},
                            .csp_extra_media_src = L{}}));
  EXPECT_EQ(resolve_project_security("p1", {}), stored);
  EXPECT_EQ(resolve_project_security("other", {}), SecurityFields{});
}

TEST_F(RegistryTest, ReadingAndSavingTheFile) {
  // Missing, damaged and non-array files read as empty lists; nothing is written by reading them.
  EXPECT_EQ(load_projects(), json::array());
  EXPECT_FALSE(fs::exists(registry_file()));
  for (const char* text : {"{\"id\": \"p1\"}", "[{\"id\": "}) {
    write_file(registry_file(), text);
    EXPECT_EQ(load_projects(), json::array()) << text;
    EXPECT_EQ(load_projects_for_secrets(), json::array()) << text;
    EXPECT_EQ(read_file(registry_file()), text);
  }

  // A save keeps the damaged file aside, seals a copy and leaves the caller's list alone.
  json list = plain_registry();
  const json before = list;
  save_projects(list);
  EXPECT_EQ(list, before);
  EXPECT_EQ(file_mode(registry_file()), 0600);
  std::vector<std::string> names = list_folder(registry_file().parent_path());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "mcp_projects.json");
  EXPECT_EQ(names[1].rfind("mcp_projects.json.unreadable-", 0), 0u) << names[1];
  EXPECT_EQ(read_file(registry_file()).find("db-secret-1"), std::string::npos);
  EXPECT_EQ(load_projects(), stored());

  // A registry holding an item that is not a record is not used for deploy secrets.
  put(json::array({json{{"id", "p1"}, {"deployConfig", {{"envVars", {{"A", "plain"}}}}}}, "stray"}));
  const std::string raw = read_file(registry_file());
  EXPECT_EQ(load_projects_for_secrets(), json::array());
  EXPECT_EQ(read_file(registry_file()), raw);
  // The full load seals what it can and keeps the stray item where it was.
  json loaded = load_projects();
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_TRUE(lockwyn::is_secret_envelope(loaded[0]["deployConfig"]["envVars"]["A"]));
  EXPECT_EQ(loaded[1], "stray");
}

TEST_F(RegistryTest, TheLockIsReentrantAndSerialisesReadChangeWrite) {
  put(json::array());
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 5; ++i) {
        auto guard = lock();
        json list = load_projects();  // takes the lock again
        list.push_back(json{{"id", std::to_string(t) + "-" + std::to_string(i)}});
        save_projects(list);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(stored().size(), 40u);
}

}  // namespace
}  // namespace zom::projects
