// The project registry file and the deploy settings taken from it, against real lockwyn sealing.
#include "services/projects/registry.h"

#include "services/remote/connections.h"

#include <gtest/gtest.h>
#include <lockwyn/lockwyn.h>

#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <thread>

#include "base/tenant_testing.h"
#include "http/http_error.h"
#include "services/host.h"
#include "services/projects/allowed_roots.h"
#include "services/services.h"
#include "support/testing.h"

namespace zom::projects {
namespace {

namespace fs = std::filesystem;
using testing_support::file_mode;
using testing_support::list_folder;
using testing_support::read_file;
using testing_support::write_file;

// The two keys have to differ: tests seal values with the second one to get envelopes that a
// registry built on the first cannot open.
constexpr const char* kKey = "q0Ywv5x8Ld1vqZqkW3uNpgB7r2cJ0dKx7G5mVQn9yWc=";
constexpr const char* kOtherKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

// GoogleTest builds a new fixture for each test, so no test sees the registry file or the kept
// list of another. Helpers go straight to the file, which lets a test compare what the registry
// answers with what is really on disk.
class RegistryTest : public ::testing::Test {
 protected:
  // Writes the records past the registry, so nothing is sealed on the way and plain secrets reach
  // the file. The registry gets no notice of it and has to find the new bytes at its next read.
  void put(const json& projects) { write_file(registry.file(), projects.dump(2)); }
  // Parses the file itself instead of asking the registry, so an assertion cannot be met by a list
  // that was kept in memory but never written.
  json stored() const { return json::parse(read_file(registry.file())); }
  // "~" is the workspace's home folder, handed to the registry.
  testing_support::Workspace ws_;
  // The registry's key, and a key of another installation.
  const lockwyn::Keyring keys_ = lockwyn::Keyring::with_key(kKey);
  const lockwyn::Keyring other_keys_ = lockwyn::Keyring::with_key(kOtherKey);
  // Declared last because members are initialised in declaration order and this one takes both the
  // workspace and the key.
  Registry registry{ws_.deploy_data(), keys_, ws_.root() / "home"};
};

// Holds a plain value in each place that sealing covers. The variable names also test the
// clean-up: " API_URL " is trimmed and the blank name is dropped, so three entries become two. The
// second record has a number as its id.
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
  ::chmod(registry.file().c_str(), 0644);

  // The resolve is a read with a side effect: it answers opened values, while the load beneath it
  // replaces the plain file by a sealed one. The other secrets of the record are sealed in the
  // same pass, though the deploy asked for variables alone.
  EXPECT_EQ(resolve_project_env_vars(registry, "p1", json::object()),
            json({{"API_URL", "https://api.example.org"}, {"DB_PASSWORD", "db-secret-1"}}));

  std::string raw = read_file(registry.file());
  for (const char* secret : {"db-secret-1", "team-token-1", "admin-pass-1", "api-key-1", "https://api.example.org"})
    EXPECT_EQ(raw.find(secret), std::string::npos) << secret;
  // The file was opened up to 0644 before the resolve, so this shows that the rewrite sets its own
  // mode and does not take over the old one.
  EXPECT_EQ(file_mode(registry.file()), 0600);
  json p1 = stored()[0];
  EXPECT_EQ(p1["deployConfig"]["envVars"].size(), 2u);
  EXPECT_TRUE(lockwyn::is_secret_envelope(p1["deployConfig"]["envVars"]["API_URL"]));
  EXPECT_TRUE(lockwyn::is_secret_envelope(p1["deployConfig"]["teamServerToken"]));
  EXPECT_TRUE(lockwyn::is_secret_envelope(p1["adminLogins"][0]["pass"]));
  EXPECT_TRUE(lockwyn::is_secret_envelope(p1["apis"][0]["key"]));
  EXPECT_EQ(p1["adminLogins"][0]["user"], "admin");
  // Keys that hold no secret have to come through the rewrite with their values unchanged.
  EXPECT_EQ(p1["versionNotes"], plain_registry()[0]["versionNotes"]);
  EXPECT_EQ(p1["deployConfig"]["zomTimezone"], "Europe/Berlin");

  // Sealed once: a second resolve opens the envelopes and leaves the file as it is.
  EXPECT_EQ(resolve_project_env_vars(registry, "p1", json::object())["DB_PASSWORD"], "db-secret-1");
  // Byte equality shows that stored envelopes are passed through as they are. Sealing or saving
  // them again on each deploy would turn every read into a write.
  EXPECT_EQ(read_file(registry.file()), raw);
  // A numeric id is matched as text.
  EXPECT_EQ(resolve_project_env_vars(registry, "7", json::object()), json({{"N", "seven"}}));
}

TEST_F(RegistryTest, RequestVariablesOverlayTheProjectsOnes) {
  put(plain_registry());
  // One entry for each rule of the overlay: a name that is already stored, a blank name, a null
  // under a name that needs trimming, and a number.
  json got = resolve_project_env_vars(
      registry, "p1", json{{"DB_PASSWORD", "from-request"}, {"   ", "dropped"}, {" EXTRA ", nullptr}, {"COUNT", 5}});
  // Objects of ordered_json compare with their key order, so the order counts here too:
  // DB_PASSWORD keeps its stored place and takes the request's value, then EXTRA and COUNT follow
  // in the order they were sent.
  EXPECT_EQ(
      got,
      json({{"API_URL", "https://api.example.org"}, {"DB_PASSWORD", "from-request"}, {"EXTRA", ""}, {"COUNT", "5"}}));
  // No project, an unknown one or an empty id: the request's variables alone.
  for (std::optional<std::string> id :
       {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("nope")}) {
    // A project that is not found is no error here; the stored side of the overlay is simply
    // empty.
    EXPECT_EQ(resolve_project_env_vars(registry, id, json{{"A", "1"}}), json({{"A", "1"}}));
  }
}

TEST_F(RegistryTest, AVariableSealedUnderAnotherKeyStopsTheDeployWithLockwynsMessage) {
  // This is a well-formed envelope, so loading and sealing leave it alone; the failure comes when
  // the value is opened for the deploy.
  json foreign = other_keys_.encrypt_secret("sealed-elsewhere");
  put(json::array({json{{"id", "p1"}, {"deployConfig", {{"envVars", {{"TOKEN", foreign}}}}}}}));
  try {
    resolve_project_env_vars(registry, "p1", json::object());
    // ADD_FAILURE does not end the test, so the check of the stored envelope below still runs.
    ADD_FAILURE() << "expected a 400";
  } catch (const http::HttpError& e) {
    EXPECT_EQ(e.status(), 400);
    // The caller gets lockwyn's fixed message, which does not tell which variable failed or why.
    EXPECT_EQ(e.detail(), std::string(lockwyn::kDecryptFailedMessage));
  }
  // The envelope itself is kept as it was.
  EXPECT_EQ(stored()[0]["deployConfig"]["envVars"]["TOKEN"], foreign);
}

TEST_F(RegistryTest, TimezoneComesFromTheRequestTheProjectOrTheProjectsConfig) {
  // The quoted value in this config keeps its outer blanks through YAML parsing, so the expected
  // "America/Chicago" also shows that the file's timezone is trimmed.
  fs::path with_config = ws_.project("app");
  write_file(with_config / "server" / "zom" / "config.yaml", "platform:\n  timezone: ' America/Chicago '\n");
  // The unclosed list makes the YAML parser fail. The resolve has to go on to "none" then, because
  // a damaged project config must not stop a deploy.
  fs::path broken_config = ws_.project("broken");
  write_file(broken_config / "server" / "zom" / "config.yaml", "platform: [unclosed\n");
  fs::path home_app = ws_ / "home" / "app2";  // the registry's home folder
  write_file(home_app / "server" / "zom" / "config.yaml", "platform:\n  timezone: Asia/Tokyo\n");
  // Two records share the id "none". The lookup ends at the first, whose deployConfig is not an
  // object, so the timezone of the second must not turn up in a result.
  put(json::array({
      json{{"id", "berlin"}, {"deployConfig", {{"zomTimezone", "  "}, {"timezone", " Europe/Berlin "}}}},
      json{{"id", "platform"}, {"deployConfig", {{"platformTimezone", "UTC"}}}},
      json{{"id", "none"}, {"deployConfig", "not a map"}},
      json{{"id", "none"}, {"deployConfig", {{"zomTimezone", "Never/Consulted"}}}},
  }));
  using O = std::optional<std::string>;
  struct Case {
    O project, folder, request, expected;
  };
  // The cases go down the order of precedence. In the second, the request is blank, zomTimezone is
  // blank too, and " Europe/Berlin " is taken from timezone and trimmed. In the third, the
  // record's "UTC" wins over the folder's config. The fourth gets as far as the config, since
  // neither the request nor the record gives a value.
  const Case cases[] = {
      {"berlin", O(), O(" Australia/Perth "), O("Australia/Perth")},
      {"berlin", O(), O("   "), O("Europe/Berlin")},
      {"platform", O(with_config.string()), O(), O("UTC")},
      {"none", O(with_config.string()), O(""), O("America/Chicago")},
      {"none", O(), O(), O()},
      {"unknown", O(broken_config.string()), O(), O()},
      {"unknown", O((ws_ / "missing").string()), O(), O()},
      {O(), O("~/app2"), O(), O("Asia/Tokyo")},
  };
  for (const auto& c : cases) {
    // The three inputs are printed on a failure, with "-" for an absent one, as the loop would
    // otherwise not tell which case went wrong.
    EXPECT_EQ(resolve_project_timezone(registry, c.project, c.folder, c.request), c.expected)
        << c.project.value_or("-") << " " << c.folder.value_or("-") << " " << c.request.value_or("-");
  }
}

TEST_F(RegistryTest, SecuritySettingsFromTheProjectUnlessTheRequestGivesThem) {
  using L = std::vector<std::string>;
  // A deployConfig of the wrong type reads like an empty one: headers on, and no list at all,
  // which is not the same as four empty lists.
  SecurityFields defaults = security_fields_from_deploy_config(json("not a map"));
  EXPECT_EQ(defaults, (SecurityFields{.security_headers_enabled = true}));
  // Each list shows another shape: a mixed one loses its number, a text in place of a list counts
  // as absent, an empty list stays a value of its own, and cspExtraConnectSrc is left out
  // altogether.
  json dc = {{"securityHeadersEnabled", false},
             {"cspExtraScriptSrc", {"https://cdn.example.org", 5}},
             {"cspExtraFrameSrc", "not a list"},
             {"cspExtraMediaSrc", json::array()}};
  SecurityFields stored = security_fields_from_deploy_config(dc);
  EXPECT_EQ(stored, (SecurityFields{.security_headers_enabled = false,
                                    .csp_extra_script_src = L{"https://cdn.example.org"},
                                    .csp_extra_media_src = L{}}));

  put(json::array({json{{"id", "p1"}, {"deployConfig", dc}}}));
  // The request's true stands against a stored false, which shows that a setting is taken from the
  // request because it is present, whatever its value.
  SecurityFields request{.security_headers_enabled = true, .csp_extra_connect_src = L{"wss://x.example.org"}};
  EXPECT_EQ(resolve_project_security(registry, "p1", request),
            (SecurityFields{.security_headers_enabled = true,
                            .csp_extra_script_src = L{"https://cdn.example.org"},
                            .csp_extra_connect_src = L{"wss://x.example.org"},
                            .csp_extra_media_src = L{}}));
  // An empty request overrides nothing, so the stored settings come back whole, including the
  // false for the headers.
  EXPECT_EQ(resolve_project_security(registry, "p1", {}), stored);
  // An unknown project gives no settings at all. The default of true for the headers belongs to a
  // project that exists, so even that field stays empty here.
  EXPECT_EQ(resolve_project_security(registry, "other", {}), SecurityFields{});
}

TEST_F(RegistryTest, ReadingAndSavingTheFile) {
  // Missing, damaged and non-array files read as empty lists; nothing is written by reading them.
  EXPECT_EQ(load_projects(registry), json::array());
  EXPECT_FALSE(fs::exists(registry.file()));
  // The first text is valid JSON of the wrong type, the second is cut off in the middle. Both
  // loaders can write when they find plain secrets, so the bytes are compared after each pair of
  // calls.
  for (const char* text : {"{\"id\": \"p1\"}", "[{\"id\": "}) {
    write_file(registry.file(), text);
    EXPECT_EQ(load_projects(registry), json::array()) << text;
    EXPECT_EQ(load_projects_for_secrets(registry), json::array()) << text;
    EXPECT_EQ(read_file(registry.file()), text);
  }

  // A save keeps the damaged file aside, seals a copy and leaves the caller's list alone.
  json list = plain_registry();
  const json before = list;
  // The cut-off text of the last loop round is still on disk here, and this save is the first
  // write to meet it.
  save_projects(registry, list);
  EXPECT_EQ(list, before);
  EXPECT_EQ(file_mode(registry.file()), 0600);
  std::vector<std::string> names = list_folder(registry.file().parent_path());
  // Exactly two names: the new file and one copy kept aside. The earlier reads of damaged files
  // made no copies, and the save leaves no temporary file behind.
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "mcp_projects.json");
  EXPECT_EQ(names[1].rfind("mcp_projects.json.unreadable-", 0), 0u) << names[1];
  EXPECT_EQ(read_file(registry.file()).find("db-secret-1"), std::string::npos);
  // What was just saved is fully sealed, so a load answers the file's content as it stands.
  EXPECT_EQ(load_projects(registry), stored());

  // A registry holding an item that is not a record is not used for deploy secrets.
  put(json::array({json{{"id", "p1"}, {"deployConfig", {{"envVars", {{"A", "plain"}}}}}}, "stray"}));
  const std::string raw = read_file(registry.file());
  // The failure is swallowed and gives an empty list, while the file keeps its bytes, its plain
  // variable included. The full load below is the one that seals this file.
  EXPECT_EQ(load_projects_for_secrets(registry), json::array());
  EXPECT_EQ(read_file(registry.file()), raw);
  // The full load seals what it can and keeps the stray item where it was.
  json loaded = load_projects(registry);
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_TRUE(lockwyn::is_secret_envelope(loaded[0]["deployConfig"]["envVars"]["A"]));
  EXPECT_EQ(loaded[1], "stray");
}

TEST_F(RegistryTest, TheLockSerialisesReadChangeWrite) {
  // A lost update is what this test looks for: if two threads loaded the same list, the later save
  // would drop the record the earlier one had added.
  put(json::array());
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 5; ++i) {
        // The callback captures i and t by reference or from the thread's own copy, which holds
        // because update_projects runs it before it returns. It calls nothing on the registry, as
        // the lock is already held.
        update_projects(registry, [&](json& list) {
          list.push_back(json{{"id", std::to_string(t) + "-" + std::to_string(i)}});
          return true;
        });
      }
    });
  }
  // The threads use the fixture's registry, so they have to end before the file is read and before
  // the fixture is destroyed.
  for (auto& t : threads) t.join();
  // Eight threads with five additions each make 40; a smaller number would mean that a save had
  // overwritten another's.
  EXPECT_EQ(stored().size(), 40u);
}

// ---- The sync merge ----------------------------------------------------------------------------------

// One stored record with a key of every kind the merge treats differently.
json stored_shop() {
  // apis and routePrefix are keys the UI manages, so a sync that omits them drops them.
  // versionNotes, vekProjectId, iac, cspExtraFrameSrc and others are not, and are carried forward.
  // envVars is managed as well, but has a rule of its own that keeps stored names.
  return json{{"id", "p1"},
              {"slug", "shop"},
              {"name", "Shop"},
              {"apis", json::array({{{"name", "maps"}, {"key", "api-key-1"}}})},
              {"versionNotes", json::array({{{"version", "1.0.0"}, {"title", "First"}}})},
              {"releaseNotesPublic", true},
              {"vekProjectId", "vek-p1"},
              {"iac", {{"appType", "zom"}}},
              {"agentBriefing", "Mind the cache."},
              {"deployConfig",
               {{"envVars", {{"A", "env a-1!"}, {"B", "env b-1!"}}},
                {"routePrefix", "/api"},
                {"cspExtraFrameSrc", json::array({"https://frames.example.org"})},
                {"teamServerUrl", "https://team.example.org"}}}};
}

TEST_F(RegistryTest, SyncMergeCarriesForwardWhatTheUiDoesNotManage) {
  // The stored side is sealed once, and the expected envelopes are taken from this same list, so a
  // kept secret can be compared as an envelope without being opened.
  const json sealed_store = seal_projects(keys_, json::array({stored_shop()}));
  const json& st = sealed_store[0];
  const json& env = st["deployConfig"]["envVars"];
  using Expect = std::map<std::string, std::optional<json>>;  // JSON pointer -> value, nullopt: absent
  struct Case {
    const char* what;
    json incoming;
    Expect expect;
  };
  // It leaves out apis and deployConfig, so that each case adds just the keys it is about.
  const json base = {{"id", "p1"}, {"slug", "shop"}, {"name", "Shop 2"}};
  // update replaces whole top-level keys and does not merge nested objects, so a case's
  // deployConfig is exactly what it wrote.
  auto with = [&](json extra) {
    json r = base;
    r.update(extra);
    return r;
  };
  // Leaving a key out and sending it as null differ: an omitted versionNotes takes the stored
  // notes, a null one stays null. envVars is the exception, where null or an empty map still
  // brings back A and B.
  const Case cases[] = {
      {"omitted keys",
       with({{"deployConfig", json::object()}}),
       {{"/name", json("Shop 2")},
        {"/versionNotes", st["versionNotes"]},
        {"/releaseNotesPublic", json(true)},
        {"/vekProjectId", json("vek-p1")},
        {"/iac", st["iac"]},
        {"/agentBriefing", json("Mind the cache.")},
        {"/apis", std::nullopt},
        {"/deployConfig/cspExtraFrameSrc", st["deployConfig"]["cspExtraFrameSrc"]},
        {"/deployConfig/teamServerUrl", json("https://team.example.org")},
        {"/deployConfig/routePrefix", std::nullopt},
        {"/deployConfig/envVars", env}}},
      {"a sent key wins, even empty or null",
       with({{"agentBriefing", ""}, {"versionNotes", nullptr}, {"deployConfig", {{"cspExtraFrameSrc", nullptr}}}}),
       {{"/agentBriefing", json("")},
        {"/versionNotes", json(nullptr)},
        {"/deployConfig/cspExtraFrameSrc", json(nullptr)},
        {"/vekProjectId", json("vek-p1")}}},
      {"envVars empty", with({{"deployConfig", {{"envVars", json::object()}}}}), {{"/deployConfig/envVars", env}}},
      {"envVars null", with({{"deployConfig", {{"envVars", nullptr}}}}), {{"/deployConfig/envVars", env}}},
      {"no deployConfig", base, {{"/deployConfig/envVars", env}, {"/deployConfig/routePrefix", std::nullopt}}},
      {"deployConfig not a map",
       with({{"deployConfig", "x"}}),
       {{"/deployConfig/envVars", env}, {"/deployConfig/teamServerUrl", json("https://team.example.org")}}},
      {"one new value",
       with({{"deployConfig", {{"envVars", {{"A", "n"}}}}}}),
       {{"/deployConfig/envVars/A", json("n")}, {"/deployConfig/envVars/B", env["B"]}}},
      {"envVars of another type", with({{"deployConfig", {{"envVars", "x"}}}}), {{"/deployConfig/envVars", json("x")}}},
      {"matched by slug in another case",
       json{{"id", "other-id"}, {"slug", " SHOP "}},
       {{"/vekProjectId", json("vek-p1")}, {"/id", json("other-id")}}},
      {"no counterpart",
       json{{"id", "p9"}, {"slug", "new"}},
       {{"/vekProjectId", std::nullopt}, {"/deployConfig", std::nullopt}}},
  };
  for (const auto& c : cases) {
    // The merge works on lists alone and neither writes nor seals, which is why the case with one
    // new value expects the plain "n" for A beside the stored envelope for B.
    json merged = merge_synced_projects(keys_, sealed_store, json::array({c.incoming}));
    ASSERT_EQ(merged.size(), 1u) << c.what;
    for (const auto& [pointer, value] : c.expect) {
      json::json_pointer ptr(pointer);
      // An expectation of nullopt means that the key must not exist; a key that is present with a
      // null value would fail here.
      if (!value) EXPECT_FALSE(merged[0].contains(ptr)) << c.what << " " << pointer << ": " << merged[0].dump();
      else if (!merged[0].contains(ptr)) ADD_FAILURE() << c.what << " " << pointer << " missing";
      else EXPECT_EQ(merged[0][ptr], *value) << c.what << " " << pointer;
    }
  }
}

TEST_F(RegistryTest, SyncMergeFindsTheCounterpartByIdBeforeSlug) {
  // p2 and p3 share the slug "b" on purpose. A lookup by that slug has to give p3, the later one,
  // while the id "p2" still leads to its own record.
  const json stored_list = json::array({json{{"id", "p1"}, {"slug", "a"}, {"vekProjectId", "from-p1"}},
                                        json{{"id", "p2"}, {"slug", "b"}, {"vekProjectId", "from-p2"}},
                                        json{{"id", "p3"}, {"slug", "b"}, {"vekProjectId", "later-b"}}});
  // The first record points to p1 by its id and to p3 by its slug, and the id decides. The third
  // has no id, so its "B" is matched in lower case.
  json merged = merge_synced_projects(keys_, stored_list,
                                      json::array({json{{"id", "p1"}, {"slug", "b"}}, json{{"id", " p2 "}},
                                                   json{{"slug", "B"}}, json{{"id", 7}, {"slug", ""}}}));
  EXPECT_EQ(merged[0]["vekProjectId"], "from-p1");
  EXPECT_EQ(merged[1]["vekProjectId"], "from-p2");  // the id trimmed
  EXPECT_EQ(merged[2]["vekProjectId"], "later-b");  // a shared slug: the later record counts
  // The number 7 matches no stored id, and an empty slug is no key at all, so it cannot pair this
  // record with another.
  EXPECT_FALSE(merged[3].contains("vekProjectId"));
  EXPECT_EQ(merged[0]["slug"], "b");  // the incoming values stay

  EXPECT_THROW(merge_synced_projects(keys_, stored_list, json::object()), std::invalid_argument);
  // One item that is not an object refuses the whole list, even though the record before it could
  // be merged.
  EXPECT_THROW(merge_synced_projects(keys_, stored_list, json::array({json{{"id", "p1"}}, 1})), std::invalid_argument);
}

TEST_F(RegistryTest, AnEmptySecretPostedBackKeepsAnEnvelopeThatNoLongerOpens) {
  const json foreign_token = other_keys_.encrypt_secret("team-token");
  const json foreign_pass = other_keys_.encrypt_secret("admin-pass");
  const json foreign_key = other_keys_.encrypt_secret("api-key");
  // This one opens under the registry's key, so an empty value posted for it is a real change and
  // not the answer to an unreadable secret.
  const json own_pass = keys_.encrypt_secret("opens");
  put(json::array({json{{"id", "p1"},
                        {"deployConfig", {{"teamServerToken", foreign_token}}},
                        {"adminLogins", json::array({{{"user", "root"}, {"pass", foreign_pass}},
                                                     {{"user", "ops"}, {"pass", foreign_pass}},
                                                     {{"user", "dev"}, {"pass", own_pass}}})},
                        {"apis", json::array({{{"name", "maps"}, {"key", foreign_key}}})}}}));
  const std::string before = read_file(registry.file());

  // What GET answers for these: "" for the ones that do not open. The second login was renamed in the
  // UI, so its "" is a new (empty) password; the third one opened and was cleared on purpose.
  json posted = json{{"id", "p1"},
                     {"deployConfig", {{"teamServerToken", ""}}},
                     {"adminLogins", json::array({{{"pass", ""}, {"user", "root"}},
                                                  {{"user", "ops-renamed"}, {"pass", ""}},
                                                  {{"user", "dev"}, {"pass", ""}}})},
                     {"apis", json::array({{{"name", "maps"}, {"key", ""}}})}};
  sync_projects(registry, json::array({posted}));
  json p1 = stored()[0];
  EXPECT_EQ(p1["deployConfig"]["teamServerToken"], foreign_token);
  // This login was posted with its keys in the other order. The two items still count as the same,
  // so the comparison of the remaining keys must not depend on their order.
  EXPECT_EQ(p1["adminLogins"][0]["pass"], foreign_pass);
  // At this position the stored user is "ops" and the posted one "ops-renamed". The items disagree
  // on another key, so the envelope is not carried over.
  EXPECT_EQ(p1["adminLogins"][1]["pass"], "");
  EXPECT_EQ(p1["adminLogins"][2]["pass"], "");
  EXPECT_EQ(p1["apis"][0]["key"], foreign_key);
  // The kept envelopes are written byte for byte as they were.
  EXPECT_NE(read_file(registry.file()).find(foreign_token["ciphertext"].get<std::string>()), std::string::npos);
  // The sync did write the file, so the envelopes above were kept by the merge and not because
  // nothing was saved.
  EXPECT_NE(read_file(registry.file()), before);

  // A new value replaces it.
  posted["deployConfig"]["teamServerToken"] = "fresh";
  // The rest of the posted record is unchanged; the token alone goes from empty to a value, and a
  // non-empty value wins even over an envelope that cannot be opened.
  sync_projects(registry, json::array({posted}));
  EXPECT_EQ(keys_.decrypt_secret(stored()[0]["deployConfig"]["teamServerToken"]), "fresh");
}

TEST_F(RegistryTest, SyncWritesTheMergedListSealedAndRegistrationIdsAreStoredOnce) {
  // The record "gone" is not in the list sent below, and a sync of the whole list removes what it
  // does not find there.
  put(json::array({stored_shop(), json{{"id", "gone"}}}));
  auto saved = sync_projects(
      registry, json::array({json{{"id", "p1"}, {"slug", "shop"}, {"deployConfig", {{"envVars", {{"C", "env c-1!"}}}}}},
                             json{{"id", "p2"}, {"name", "Two"}}}));
  // The answer is the list in its sealed form, as it was written, so a caller cannot read the
  // posted plain values from it.
  EXPECT_EQ(*saved, stored());
  EXPECT_EQ(file_mode(registry.file()), 0600);
  std::string raw = read_file(registry.file());
  // Values with characters no sealed envelope holds (a blank, "!"): a short value could turn up by
  // chance in the envelopes' Base64.
  for (const char* secret : {"env a-1!", "env b-1!", "env c-1!"})
    EXPECT_EQ(raw.find(secret), std::string::npos) << secret;
  ASSERT_EQ(saved->size(), 2u);
  // The UI sent C alone. A and B were added from the stored record, as a sync does not remove a
  // variable.
  EXPECT_EQ(keys_.decrypt_project_env_vars((*saved)[0]),
            json({{"C", "env c-1!"}, {"A", "env a-1!"}, {"B", "env b-1!"}}));

  // Of the three entries one is stored: p1 already has an id, which stays, and "unknown" matches
  // no record, so p2 alone is counted.
  EXPECT_EQ(store_vek_project_ids(registry, {{"p1", "vek-new"}, {"p2", "vek-p2"}, {"unknown", "x"}}), 1);
  EXPECT_EQ(stored()[0]["vekProjectId"], "vek-p1");
  EXPECT_EQ(stored()[1]["vekProjectId"], "vek-p2");
  raw = read_file(registry.file());
  // p2 got its id in the call before, so the second one is ignored. With nothing changed the save
  // is skipped, which the byte comparison confirms.
  EXPECT_EQ(store_vek_project_ids(registry, {{"p2", "vek-other"}}), 0);
  EXPECT_EQ(read_file(registry.file()), raw);

  // An explicit empty list empties the registry.
  EXPECT_EQ(*sync_projects(registry, json::array()), json::array());
  EXPECT_EQ(stored(), json::array());
}

TEST_F(RegistryTest, RecordsByIdOrSlugAndTheirFolders) {
  // The stray text at the front shows that lookups pass over items that are not objects. "myapp"
  // is the id of the last record and, in lower case, the slug of the one before it.
  const json list =
      json::array({"stray", json{{"id", 7}, {"slug", "seven"}, {"project_folder", "/srv/seven"}},
                   json{{"id", "p1"}, {"slug", "MyApp"}, {"projectFolder", "  "}, {"project_folder", "/srv/p1"}},
                   json{{"id", "myapp"}, {"projectFolder", "/srv/second"}}});
  struct Case {
    std::string key;
    std::optional<std::string> id_found;
  };
  // The key "myapp" finds p1, not the record with that very id: each record is tested for id and
  // slug together, and the first hit in list order wins.
  for (const Case& c : {Case{"7", "7"}, Case{"SEVEN", "7"}, Case{"myapp", "p1"}, Case{"MYAPP", "p1"},
                        Case{"nope", std::nullopt}, Case{"", std::nullopt}}) {
    auto p = find_project_by_id_or_slug(list, c.key);
    EXPECT_EQ(p ? std::optional<std::string>(project_id_of(*p)) : std::nullopt, c.id_found) << c.key;
  }
  EXPECT_EQ(project_folder(list[1]), "/srv/seven");
  // projectFolder is present but blank, so it does not hide the older spelling of the key.
  EXPECT_EQ(project_folder(list[2]), "/srv/p1");
  EXPECT_EQ(project_folder(list[3]), "/srv/second");
  // A record that is not an object has no folder; asking for one is allowed and does not throw.
  EXPECT_EQ(project_folder(list[0]), std::nullopt);
  EXPECT_EQ(project_folder(json{{"projectFolder", 5}}), std::nullopt);
}

TEST_F(RegistryTest, AFileChangedBehindTheBackendIsReadAfreshAndKeptAsideWhenDamaged) {
  save_projects(registry, json::array({json{{"id", "p1"}, {"name", "aaaa"}}}));
  EXPECT_EQ(load_projects(registry)[0]["name"], "aaaa");
  // Edited by hand to the same length, in place: the new bytes count.
  std::string raw = read_file(registry.file());
  // The same length matters: a check of the file's size alone would miss this edit and go on
  // answering "aaaa".
  raw.replace(raw.find("aaaa"), 4, "bbbb");
  write_file(registry.file(), raw);
  EXPECT_EQ(load_projects(registry)[0]["name"], "bbbb");
  // The unsealed read goes through the same kept list, so it has to notice the edit as well.
  EXPECT_EQ(read_projects(registry)[0]["name"], "bbbb");

  // Damaged after it was read: the next save keeps the damaged file aside.
  raw.replace(raw.find("bbbb\""), 5, "bbbb ");
  write_file(registry.file(), raw);
  EXPECT_EQ(read_projects(registry), json::array());
  // The last successful parse was of good bytes. The save has to judge the file as it is now, or
  // the damaged text would be overwritten without a copy.
  save_projects(registry, json::array({json{{"id", "p2"}}}));
  std::vector<std::string> names = list_folder(registry.file().parent_path());
  ASSERT_EQ(names.size(), 2u) << ::testing::PrintToString(names);
  EXPECT_EQ(read_file(registry.file().parent_path() / names[1]), raw);
  EXPECT_EQ(stored(), json::array({json{{"id", "p2"}}}));
}

// An organisation's sync replaces its own records only, stamped with its id; the records of others (and
// of no organisation) stay as they were. A record taking another's id, or reaching into another
// organisation's folder, is refused before anything is written.
TEST_F(RegistryTest, AnOrganisationsSyncReplacesItsOwnRecordsOnly) {
  const tenant::Tenant a = tenant::TenantTesting::organisation("org-a");
  const tenant::Tenant b = tenant::TenantTesting::organisation("org-b");
  // The folder "alpha-b" used further down begins with the same text but does not lie in this one,
  // so containment has to be judged by path components and not by a text prefix.
  fs::path alpha = ws_.root() / "srv" / "alpha";
  const json a_record = {{"id", "pa"},
                         {"slug", "shop"},
                         {"projectFolder", alpha.string()},
                         {"org_id", "org-a"},
                         {"versionNotes", json::array({{{"version", "1"}}})}};
  // It has neither an org_id nor a saved server, so no organisation owns it and an organisation's
  // sync must leave it in place.
  const json loose = {{"id", "p0"}, {"name", "Of no organisation"}};
  put(json::array({a_record, loose, {{"id", "pb-old"}, {"org_id", "org-b"}}}));

  // B may reuse the slug "shop", since slugs are per organisation, but its claim to be org-a's is
  // overwritten. pb-old is B's own and not in the list, so it is removed.
  auto saved = sync_projects(registry, b, json::array({{{"id", "pb"}, {"slug", "shop"}, {"org_id", "org-a"}}}));
  ASSERT_EQ(saved->size(), 1u);
  EXPECT_EQ((*saved)[0]["org_id"], "org-b") << "the caller's organisation, whatever the record said";
  json list = stored();
  // Three remain: the two records B does not own, in their file order, and then B's new list.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0], a_record);
  EXPECT_EQ(list[1], loose);
  EXPECT_EQ(list[2]["id"], "pb");
  EXPECT_EQ(read_projects(registry, b).size(), 1u);
  EXPECT_EQ(read_projects(registry, a), json::array({a_record}));
  EXPECT_EQ(load_projects(registry, b)[0]["id"], "pb");

  const std::string before = read_file(registry.file());
  struct Case {
    json record;
    std::string field;
  };
  // The record in question is sent second, hence index 1 in each field. The first two take an id B
  // does not own, where having no owner is no excuse. The last two use a folder inside A's and one
  // that contains it.
  const std::vector<Case> cases = {
      {{{"id", "pa"}}, "projects.1.id"},
      {{{"id", "p0"}}, "projects.1.id"},
      {{{"id", "pc"}, {"projectFolder", (alpha / "inner").string()}}, "projects.1.projectFolder"},
      {{{"id", "pc"}, {"projectFolder", alpha.parent_path().string()}}, "projects.1.projectFolder"},
  };
  for (const auto& c : cases) {
    try {
      sync_projects(registry, b, json::array({{{"id", "pb"}}, c.record}));
      ADD_FAILURE() << "no refusal for " << c.record.dump();
    } catch (const SyncConflict& e) {
      EXPECT_EQ(e.field, c.field);
      EXPECT_EQ(std::string(e.what()).rfind(c.field + ": ", 0), 0u) << e.what();
    }
  }
  // The record "pb" sent ahead of each refused one was acceptable, yet it was not written either:
  // the checks run over the list before the save.
  EXPECT_EQ(read_file(registry.file()), before);
  // A folder beside A's is B's to register, and A's own nested folder is A's.
  EXPECT_NO_THROW(
      sync_projects(registry, b, json::array({{{"id", "pb"}, {"projectFolder", (alpha.string() + "-b")}}})));
  EXPECT_NO_THROW(sync_projects(
      registry, a, json::array({a_record, {{"id", "pa2"}, {"projectFolder", (alpha / "inner").string()}}})));
  // For B the foreign folders are alpha and alpha/inner, both A's. The record of no organisation
  // has no folder and adds nothing.
  EXPECT_EQ(project_folders(registry, b).foreign.size(), 2u);
  EXPECT_EQ(project_folders(registry, a).own.size(), 2u);

  // A caller of no organisation syncs nothing; the whole instance syncs the whole list.
  EXPECT_THROW(sync_projects(registry, tenant::TenantTesting::nobody(), json::array()), std::exception);
  // B's one record, A's two and the one of no organisation are still there, so the refused empty
  // list removed nothing.
  EXPECT_EQ(stored().size(), 4u);
  sync_projects(registry, tenant::Tenant::local(), json::array({loose}));
  EXPECT_EQ(stored(), json::array({loose}));
}

// Each organisation's list has its own revision: another organisation's write leaves it as it was; a
// write based on a stale one is refused with the current records and writes nothing.
TEST_F(RegistryTest, ASyncBasedOnAStaleRevisionIsRefusedPerOrganisation) {
  const tenant::Tenant a = tenant::TenantTesting::organisation("org-a");
  const tenant::Tenant b = tenant::TenantTesting::organisation("org-b");
  put(json::array(
      {{{"id", "pa"}, {"name", "A"}, {"org_id", "org-a"}}, {{"id", "pb"}, {"name", "B"}, {"org_id", "org-b"}}}));
  // The view gives the list and its revision under one lock, so the revision cannot belong to a
  // later state than the records read with it.
  const std::string a0 = load_projects_view(registry, a).revision;
  const std::string b0 = load_projects_view(registry, b).revision;
  EXPECT_NE(a0, b0);

  Synced b1 = sync_projects(registry, b, json::array({{{"id", "pb"}, {"name", "B renamed"}}}), b0);
  EXPECT_NE(b1.revision, b0);
  // The revision a write answers equals that of a new read, so a caller can base its next write on
  // it without loading the list again.
  EXPECT_EQ(load_projects_view(registry, b).revision, b1.revision);
  EXPECT_EQ(load_projects_view(registry, a).revision, a0) << "B's write leaves A's list as it was";

  // a0 was read before B's write and is still accepted. A revision over the whole file would
  // refuse this sync although nothing of A's had changed.
  Synced a1 =
      sync_projects(registry, a, json::array({{{"id", "pa"}, {"name", "A"}}, {{"id", "pa2"}, {"name", "A2"}}}), a0);
  const std::string before = read_file(registry.file());
  try {
    // The sync just before made a0 stale. Taken at face value, this empty list would remove both
    // of A's records, one of which its sender had never seen.
    sync_projects(registry, a, json::array(), a0);
    ADD_FAILURE() << "a stale revision was taken";
  } catch (const StaleRevision& e) {
    // The refusal carries the current records and their revision, so the caller can show the new
    // state and try again without another read.
    EXPECT_EQ(e.revision, a1.revision);
    EXPECT_EQ(e.current.size(), 2u);
  }
  EXPECT_EQ(read_file(registry.file()), before);
  // Backend-only keys do not change a revision; the keys the UI manages do.
  EXPECT_EQ(projects_revision(json::array({{{"id", "p"}, {"vekProjectId", "v1"}}})),
            projects_revision(json::array({{{"id", "p"}, {"vekProjectId", "v2"}}})));
  EXPECT_NE(projects_revision(json::array({{{"id", "p"}, {"name", "x"}}})),
            projects_revision(json::array({{{"id", "p"}, {"name", "y"}}})));
}

TEST_F(RegistryTest, ProjectsSavedWithoutAnOrganisationAreGivenOneAtStartUp) {
  // One connection is saved, and it belongs to org-b. The id "c_gone" used below has none, which
  // stands for a server that can no longer name an owner.
  registry.connections().save_raw(json{{"c_b", {{"name", "b's server"}, {"org_id", "org-b"}}}});
  const json owned = {{"id", "pa"}, {"org_id", "org-a"}};
  put(json::array({owned,
                   {{"id", "p1"}, {"name", "older"}},
                   {{"id", "p2"}, {"serverId", "c_b"}},
                   {{"id", "p3"}, {"serverId", "c_gone"}}}));

  EXPECT_EQ(adopt_ownerless_projects(registry, tenant::TenantTesting::organisation("org-a"), "org-first"), 0u)
      << "only a tenant of the whole instance reads every saved server";
  // p1 has no server, p2 has org-b's and p3 has an unknown one, so three records are stamped. The
  // record that already has an org_id is passed over.
  EXPECT_EQ(adopt_ownerless_projects(registry, tenant::Tenant::system("test"), "org-first"), 3u);
  json list = stored();
  EXPECT_EQ(list[0], owned);
  EXPECT_EQ(list[1]["org_id"], "org-first");
  EXPECT_EQ(list[2]["org_id"], "org-b") << "the organisation of its saved server";
  // A serverId that leads to no saved connection falls back to the given organisation, so that the
  // project stays reachable.
  EXPECT_EQ(list[3]["org_id"], "org-first");
  const std::string before = read_file(registry.file());
  EXPECT_EQ(adopt_ownerless_projects(registry, tenant::Tenant::system("test"), "org-first"), 0u);
  EXPECT_EQ(read_file(registry.file()), before) << "nothing to stamp: the file is not written";
}

// Two contexts in one process, each with its own home folder (Paths::under: <root>/home): "~" in a
// project's folder is each one's own home, whatever HOME says; "~other" and an absolute folder are no
// one's home and read the same in both.
TEST(RegistryHomeFolder, TwoContextsExpandTildeEachToTheirOwnHome) {
  testing_support::TempDir a, b;
  const json config = {{"auth", {{"algorithm", "HS256"}}}, {"roles", json::object()}};
  Services sa(config, Host{.paths = Paths::under(a.path())}, Environment{});
  Services sb(config, Host{.paths = Paths::under(b.path())}, Environment{});
  // With equal homes the comparisons below would hold even if both contexts shared one folder, so
  // the test stops here in that case.
  ASSERT_NE(sa.paths.home, sb.paths.home);

  // The expected folder is a function of the home, as the same cases run once for each context.
  struct Case {
    std::string folder;
    std::function<fs::path(const fs::path& home)> expected;
  };
  // "~other/x" is taken as an ordinary relative path under the working directory: "~" stands for
  // the home when it is alone or followed by a slash.
  const std::vector<Case> cases = {
      {"~", [](const fs::path& home) { return fs::weakly_canonical(home); }},
      {"~/x", [](const fs::path& home) { return fs::weakly_canonical(home / "x"); }},
      {"~other/x", [](const fs::path&) { return fs::weakly_canonical(fs::absolute("~other/x")); }},
      {"/srv/shop", [](const fs::path&) { return fs::weakly_canonical("/srv/shop"); }},
  };
  json records = json::array();
  for (size_t i = 0; i < cases.size(); ++i)
    records.push_back({{"id", "p" + std::to_string(i)}, {"projectFolder", cases[i].folder}});

  for (Services* s : {&sa, &sb}) {
    // The home is created before any path is resolved. weakly_canonical follows links only in the
    // part of a path that exists, so both sides have to see the same folders.
    fs::create_directories(s->paths.home);
    write_file(s->projects.file(), records.dump(2));
    std::vector<fs::path> expected;
    for (const Case& c : cases) expected.push_back(c.expected(s->paths.home));
    // The local tenant owns every record, so all four folders are in `own`. Comparing the vectors
    // also fixes their order to that of the file.
    EXPECT_EQ(project_folders(s->projects, tenant::Tenant::local()).own, expected) << s->paths.home;
    // The allowed project roots take the same home: "~/x" lies in it; the other context's home is
    // just another folder.
    EXPECT_TRUE(is_safe_path(s->env, s->paths.home, "~/x")) << s->paths.home;
    const fs::path& other = s == &sa ? sb.paths.home : sa.paths.home;
    // Whether that folder is allowed is not assumed. It has to get the same answer as with a home
    // that has nothing to do with it, which shows that the other context's home gives no extra
    // access.
    EXPECT_EQ(is_safe_path(s->env, s->paths.home, other / "x"),
              is_safe_path(Environment{}, "/nonexistent", other / "x"));
  }
}

}  // namespace
}  // namespace zom::projects
