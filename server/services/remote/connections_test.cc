// Saved server connections: sealing, older names, the API view, organisation scoping and the routes.
#include "services/remote/connections.h"
#include "services/deploy/deploy_routes_testing.h"

#include <gtest/gtest.h>
#include <lockwyn/lockwyn.h>
#include <sys/stat.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "base/environment_testing.h"
#include "base/errors.h"
#include "base/tenant_testing.h"
#include "http/app.h"
#include "http/request_testing.h"
#include "services/feature_module.h"
#include "support/testing.h"

namespace zom::deploy {
FeatureModule module();
}

namespace zom::remote::connections {
namespace {

using testing_support::read_file;
using testing_support::write_file;

const tenant::Tenant kLocal = tenant::Tenant::local();
constexpr const char* kSecretsKey = "q0Ywv5x8Ld1vqZqkW3uNpgB7r2cJ0dKx7G5mVQn9yWc=";
tenant::Tenant org(const std::string& id) { return tenant::TenantTesting::organisation(id); }

class ConnectionsTest : public ::testing::Test {
 protected:
  json file() const { return json::parse(read_file(conns_.file())); }
  // No plain secret text anywhere in the stored file.
  void expect_sealed(const std::vector<std::string>& secrets) const {
    std::string raw = read_file(conns_.file());
    for (const auto& s : secrets) EXPECT_EQ(raw.find(s), std::string::npos) << s;
    json stored = file();
    for (auto& [id, rec] : stored.items()) {
      if (!rec.is_object()) continue;
      for (auto f : {"password", "privateKey", "sudoPassword"}) {
        if (rec.contains(f)) {
          EXPECT_TRUE(lockwyn::is_secret_envelope(rec[f])) << id << "." << f;
        }
      }
      EXPECT_FALSE(rec.contains("private_key"));
      EXPECT_FALSE(rec.contains("sudo_password"));
    }
  }
  // The context of a local backend laid out in the workspace, sealing with the test's key.
  std::unique_ptr<Services> services(Environment settings = {}) const {
    if (settings.settings_dir.empty()) settings = env_testing::settings_under(ws_.root());
    return std::make_unique<Services>(json::object(), Host{.paths = Paths::under(ws_.root())}.with_key(kSecretsKey),
                                      settings);
  }
  testing_support::Workspace ws_;
  // The key the connections are sealed with, handed to every call and context of the test.
  const lockwyn::Keyring keys_ = lockwyn::Keyring::with_key(kSecretsKey);
  // The saved connections in the workspace's deploy-data folder: the ones services() sees.
  const SavedConnections conns_{ws_.deploy_data(), keys_};
};

const std::string kKey =
    "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAA\n-----END OPENSSH PRIVATE KEY-----\n";

TEST_F(ConnectionsTest, SavesEnvelopesOnlyAndShowsNoSecret) {
  conns_.save_from_api(json{{"conn_1",
                             {{"id", "conn_1"},
                              {"name", "web"},
                              {"host", "203.0.113.5"},
                              {"username", "deploy"},
                              {"password", "login-pass"},
                              {"privateKey", kKey},
                              {"sudoPassword", "sudo-pass"},
                              {"provider", "hetzner"},
                              {"hasPassword", false},
                              {"__internal", 1}}}},
                       kLocal);
  expect_sealed({"login-pass", "sudo-pass", "b3BlbnNzaC1rZXktdjEAAAA"});
  struct stat st {};
  ASSERT_EQ(::stat(conns_.file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  json view = conns_.load_for_api(kLocal)["conn_1"];
  EXPECT_EQ(view, (json{{"id", "conn_1"},
                        {"name", "web"},
                        {"host", "203.0.113.5"},
                        {"username", "deploy"},
                        {"provider", "hetzner"},
                        {"org_id", nullptr},
                        {"hasPassword", true},
                        {"hasPrivateKey", true}}));

  json secrets = conns_.decrypt_secrets(*conns_.record("conn_1", kLocal));
  EXPECT_EQ(secrets, (json{{"password", "login-pass"}, {"privateKey", kKey}, {"sudoPassword", "sudo-pass"}}));
}

TEST_F(ConnectionsTest, MergingKeepsClearsAndSealsSecrets) {
  conns_.save_from_api(json{{"c", {{"name", "a"}, {"password", "first-pass"}, {"custom", {1, 2}}}}}, kLocal);
  struct Step {
    const char* name;
    json password;  // absent when discarded
    bool has_password;
  } steps[] = {
      {"member absent keeps it", json::value_t::discarded, true},
      {"null keeps it", nullptr, true},
      {"blanks clear it", "   ", false},
      {"a number is sealed as its text", 123456, true},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    json rec = {{"name", "renamed"}};
    if (!s.password.is_discarded()) rec["password"] = s.password;
    conns_.save_from_api(json{{"c", rec}}, kLocal);
    json view = conns_.load_for_api(kLocal)["c"];
    EXPECT_EQ(view["hasPassword"], s.has_password);
    EXPECT_EQ(view["name"], "renamed");
    EXPECT_EQ(view["custom"], json({1, 2}));
  }
  EXPECT_EQ(conns_.decrypt_secrets(*conns_.record("c", kLocal))["password"], "123456");
  expect_sealed({"123456"});
  // An envelope is stored as it is; one with an empty ciphertext counts as no secret.
  json env = keys_.encrypt_secret("from-envelope");
  conns_.save_from_api(json{{"c", {{"password", env}}}}, kLocal);
  EXPECT_EQ((*conns_.record("c", kLocal))["password"], env);
  conns_.save_from_api(
      json{{"c", {{"password", {{"__tessaryn_secret__", "tessaryn.secret.v1"}, {"ciphertext", " "}}}}}}, kLocal);
  EXPECT_FALSE(conns_.load_for_api(kLocal)["c"]["hasPassword"]);
  EXPECT_FALSE(conns_.decrypt_secrets(*conns_.record("c", kLocal)).contains("password"));
  // Entries that are not objects are ignored; an empty unscoped save deletes everything.
  conns_.save_from_api(json{{"c", "not a record"}, {"d", {{"name", "d"}}}}, kLocal);
  EXPECT_EQ(conns_.load_for_api(kLocal).size(), 1u);
  conns_.save_from_api(json::object(), kLocal);
  EXPECT_TRUE(conns_.load_for_api(kLocal).empty());
}

TEST_F(ConnectionsTest, OlderFilesAreFoldedAndSealedOnFirstUse) {
  std::filesystem::create_directories(conns_.profiles_dir());
  write_file(
      conns_.file(),
      json{{"old", {{"host", "h"}, {"password", "plain-pass"}, {"private_key", kKey}, {"sudo_password", "plain-sudo"}}},
           {"both", {{"privateKey", "new-key-text"}, {"private_key", "old-key-text"}}},
           {"junk", 42}}
          .dump());
  json view = conns_.load_for_api(kLocal);
  EXPECT_EQ(view.size(), 2u);
  EXPECT_TRUE(view["old"]["hasPassword"]);
  EXPECT_TRUE(view["old"]["hasPrivateKey"]);
  expect_sealed({"plain-pass", "plain-sudo", "b3BlbnNzaC1rZXktdjEAAAA", "new-key-text", "old-key-text"});
  EXPECT_EQ(file()["junk"], 42);  // survives the migration
  EXPECT_EQ(conns_.decrypt_secrets(*conns_.record("both", kLocal))["privateKey"], "new-key-text");
  EXPECT_EQ(conns_.decrypt_secrets(*conns_.record("old", kLocal)),
            (json{{"password", "plain-pass"}, {"privateKey", kKey}, {"sudoPassword", "plain-sudo"}}));
  conns_.save_from_api(json{{"old", json::object()}}, kLocal);
  EXPECT_FALSE(file().contains("junk"));

  // A secret sealed under another key cannot be opened: left out, never an exception.
  json rec = *conns_.record("old", kLocal);
  rec["password"] = {{"__tessaryn_secret__", "tessaryn.secret.v1"}, {"ciphertext", "gAAAAABnotavalidtoken"}};
  EXPECT_FALSE(conns_.decrypt_secrets(rec).contains("password"));
}

TEST_F(ConnectionsTest, OrganisationsNeverSeeOrChangeEachOthersConnections) {
  conns_.save_from_api(json{{"a1", {{"name", "A one"}, {"password", "pass-a1"}}}}, org("org-a"));
  conns_.save_from_api(json{{"b1", {{"name", "B one"}, {"password", "pass-b1"}}}}, org("org-b"));
  ASSERT_EQ(file().size(), 2u);
  EXPECT_EQ(conns_.load_for_api(org("org-a")).size(), 1u);
  EXPECT_TRUE(conns_.load_for_api(org("org-a")).contains("a1"));
  EXPECT_FALSE(conns_.record("b1", org("org-a")));
  EXPECT_TRUE(conns_.record("b1", org("org-b")));

  // Building credentials from B's connection inside A reads as a missing one.
  try {
    conns_.build_ssh_credentials({.host = "h", .username = "u", .connection_id = "b1"}, org("org-a"));
    ADD_FAILURE() << "expected Connection not found";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), "Connection not found: b1");
  }
  // A caller without an organisation sees none and saves none.
  const tenant::Tenant nobody = tenant::TenantTesting::nobody();
  EXPECT_TRUE(conns_.load_for_api(nobody).empty());
  EXPECT_FALSE(conns_.record("a1", nobody));
  std::string before = read_file(conns_.file());
  EXPECT_THROW(conns_.save_from_api(json{{"a1", {{"name", "mine"}}}}, nobody), errors::StatusError);
  EXPECT_THROW(conns_.save_from_api(json::object(), nobody), errors::StatusError);
  EXPECT_EQ(read_file(conns_.file()), before);

  // An empty save of an organisation deletes only its own connections; ownerless records stay out of reach.
  conns_.save_from_api(json{{"free", {{"name", "no org"}}}}, kLocal);
  EXPECT_EQ(file().size(), 1u) << "the whole-instance save replaced the whole file";
  conns_.save_from_api(json{{"a2", {{"name", "A two"}}}}, org("org-a"));
  EXPECT_FALSE(conns_.load_for_api(org("org-a")).contains("free"));
  EXPECT_TRUE(conns_.load_for_api(kLocal).contains("free"));
  conns_.save_from_api(json::object(), org("org-a"));
  EXPECT_TRUE(file().contains("free"));
  EXPECT_FALSE(file().contains("a2"));
}

// An id another organisation holds answers exactly like a free one: the save succeeds, each
// organisation reads, changes and deletes its own record under that id, and neither learns of the other.
TEST_F(ConnectionsTest, TwoOrganisationsMayEachHoldTheSameId) {
  conns_.save_from_api(json{{"c_bob", {{"host", "a.example"}, {"password", "pass-a"}}}}, org("org-a"));
  const json a_before = *conns_.record("c_bob", org("org-a"));

  for (const std::string holder : {"", "org-a"}) {
    SCOPED_TRACE(holder.empty() ? "an ownerless record holds the id" : "organisation A holds the id");
    if (holder.empty()) conns_.save_from_api(json{{"c_bob", {{"host", "free.example"}}}}, kLocal);
    else conns_.save_from_api(json{{"c_bob", {{"host", "a.example"}, {"password", "pass-a"}}}}, org("org-a"));
    const json holder_record = *conns_.record("c_bob", holder.empty() ? kLocal : org(holder));

    // B saves the same id, as it would a free one.
    EXPECT_EQ(conns_.save_from_api(json{{"c_bob", {{"host", "b.example"}, {"password", "pass-b"}}}}, org("org-b")),
              std::nullopt);
    json b_view = conns_.load_for_api(org("org-b"));
    ASSERT_EQ(b_view.size(), 1u) << b_view.dump();
    EXPECT_EQ(b_view["c_bob"]["host"], "b.example");
    EXPECT_EQ(b_view["c_bob"].dump().find("__"), std::string::npos) << b_view.dump();
    EXPECT_EQ(conns_.decrypt_secrets(*conns_.record("c_bob", org("org-b")))["password"], "pass-b");
    // A client cannot name the internal member to move its record elsewhere.
    conns_.save_from_api(json{{"c_bob", {{"host", "b2.example"}, {"__connection_id", "other"}}}}, org("org-b"));
    EXPECT_EQ(conns_.load_for_api(org("org-b"))["c_bob"]["host"], "b2.example");
    EXPECT_FALSE(conns_.record("other", org("org-b")));

    // The holder's record is unchanged, and its own view shows only itself.
    EXPECT_EQ(*conns_.record("c_bob", holder.empty() ? kLocal : org(holder)), holder_record);
    if (!holder.empty()) {
      EXPECT_EQ(conns_.load_for_api(org("org-a")).size(), 1u);
      EXPECT_EQ(conns_.load_for_api(org("org-a"))["c_bob"]["host"], "a.example");
    }
    // B deletes its own: the holder's stays.
    conns_.save_from_api(json::object(), org("org-b"));
    EXPECT_FALSE(conns_.record("c_bob", org("org-b")));
    EXPECT_EQ(*conns_.record("c_bob", holder.empty() ? kLocal : org(holder)), holder_record);
  }
  EXPECT_EQ(conns_.record("c_bob", org("org-a"))->at("host"), a_before["host"]);

  // The holder leaves the id and a third organisation takes it: B's internal record stays B's.
  conns_.save_from_api(json{{"c_bob", {{"host", "b.example"}}}}, org("org-b"));
  conns_.save_from_api(json::object(), org("org-a"));
  conns_.save_from_api(json{{"c_bob", {{"host", "c.example"}}}}, org("org-c"));
  EXPECT_EQ(conns_.record("c_bob", org("org-b"))->at("host"), "b.example");
  EXPECT_EQ(conns_.record("c_bob", org("org-c"))->at("host"), "c.example");
  EXPECT_FALSE(conns_.record("c_bob", org("org-a")));
}

// A file of an earlier version (every record under its own id) loads as it always did, for the
// organisation that owns each record.
TEST_F(ConnectionsTest, FilesWithoutInternalKeysLoadUnchanged) {
  std::filesystem::create_directories(conns_.profiles_dir());
  write_file(
      conns_.file(),
      json{{"old_a", {{"host", "a"}, {"org_id", "org-a"}}}, {"old_free", {{"host", "f"}, {"org_id", nullptr}}}}.dump());
  EXPECT_EQ(conns_.record("old_a", org("org-a"))->at("host"), "a");
  EXPECT_FALSE(conns_.record("old_a", org("org-b")));
  EXPECT_EQ(conns_.load_for_api(kLocal).size(), 2u);
  EXPECT_TRUE(conns_.load_for_api(org("org-a")).contains("old_a"));
  conns_.save_from_api(json{{"old_a", {{"host", "a2"}}}}, org("org-a"));
  EXPECT_TRUE(file().contains("old_a"));
  EXPECT_EQ(file()["old_a"]["host"], "a2");
  EXPECT_FALSE(file()["old_a"].contains("__connection_id"));
}

// Saves of several organisations at once, with reads between them: each save's read-change-write is
// whole, so every organisation's last connection is there at the end and no call waits on itself.
TEST_F(ConnectionsTest, ConcurrentSavesOfSeveralOrganisationsAllLand) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([this, t] {
      const std::string org = "org-" + std::to_string(t);
      for (int i = 0; i < 4; ++i) {
        const std::string id = org + "-c" + std::to_string(i);
        conns_.save_from_api(json{{id, {{"name", id}, {"password", "pass-" + id}}}},
                             zom::remote::connections::org(org));
        EXPECT_TRUE(conns_.record(id, zom::remote::connections::org(org))) << id;
        EXPECT_EQ(conns_.load_for_api(zom::remote::connections::org(org)).size(), 1u) << id;
      }
    });
  }
  for (auto& t : threads) t.join();
  const json stored = file();
  EXPECT_EQ(stored.size(), 6u) << stored.dump(2);
  for (int t = 0; t < 6; ++t) {
    const std::string org = "org-" + std::to_string(t);
    EXPECT_TRUE(stored.contains(org + "-c3")) << org;
  }
  EXPECT_FALSE(conns_.migrate_file()) << "a save left a plain secret behind";
}

TEST_F(ConnectionsTest, CredentialsPreferGivenSecretsOverSavedOnes) {
  conns_.save_from_api(json{{"c", {{"password", "saved-pass"}, {"privateKey", kKey}}}}, org("org-a"));
  SSHCredentials c = conns_.build_ssh_credentials(
      {.host = "h", .port = 2200, .username = "u", .password = "   ", .connection_id = "c"}, org("org-a"));
  EXPECT_EQ(c.host, "h");
  EXPECT_EQ(c.port, 2200);
  EXPECT_EQ(c.password, "saved-pass");
  EXPECT_EQ(c.private_key, kKey);
  c = conns_.build_ssh_credentials(
      {.host = "h", .username = "u", .password = " given ", .private_key = "", .connection_id = "c"}, org("org-a"));
  EXPECT_EQ(c.password, "given");
  EXPECT_EQ(c.private_key, kKey);
  c = conns_.build_ssh_credentials({.host = "h", .username = "u"}, org("org-a"));
  EXPECT_FALSE(c.password);
  EXPECT_FALSE(c.private_key);
  EXPECT_THROW(conns_.build_ssh_credentials({.host = "h", .connection_id = "nope"}, org("org-a")),
               std::invalid_argument);
}

TEST_F(ConnectionsTest, CredentialsOfAStoredRecord) {
  conns_.save_from_api(json{{"c", {{"host", "srv"}, {"username", "deployer"}, {"password", "saved-pass"}}}}, kLocal);
  SSHCredentials c = conns_.credentials_of(*conns_.record("c", kLocal));
  EXPECT_EQ(c.host, "srv");
  EXPECT_EQ(c.username, "deployer");
  EXPECT_EQ(c.password, "saved-pass");  // opened, not the envelope
  EXPECT_FALSE(c.private_key);

  struct Case {
    json port;
    int expected;
  } cases[] = {{2222, 2222}, {"2200", 2200}, {0, 22}, {"x", 22}, {-5, 22}, {70000, 22}, {nullptr, 22}};
  for (const auto& k : cases) {
    EXPECT_EQ(conns_.credentials_of(json{{"host", "h"}, {"port", k.port}}).port, k.expected) << k.port;
  }
}

http::Request request(const std::string& method, const std::string& body = "") {
  return http::test_request(method, "/api/deploy/connections", body);
}

TEST_F(ConnectionsTest, RoutesAnswerViewsWithoutSecrets) {
  http::App app;
  std::unique_ptr<Services> local = services();
  deploy::deploy_testing::mount_deploy_routes(app, *local);
  auto post =
      request("POST", json{{"conn_1", {{"name", "web"}, {"password", "route-pass"}, {"privateKey", kKey}}}}.dump());
  http::Response res = app.handle(post);
  ASSERT_EQ(res.status, 200) << res.body;
  json body = json::parse(res.body);
  EXPECT_EQ(body["status"], "ok");
  EXPECT_EQ(body["message"], "Connections saved");
  EXPECT_TRUE(body["connections"]["conn_1"]["hasPassword"]);
  EXPECT_TRUE(body["connections"]["conn_1"]["hasPrivateKey"]);
  expect_sealed({"route-pass", "b3BlbnNzaC1rZXktdjEAAAA"});

  auto get = request("GET");
  res = app.handle(get);
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.body.find("route-pass"), std::string::npos);
  EXPECT_EQ(res.body.find("privateKey"), std::string::npos);
  EXPECT_EQ(json::parse(res.body)["connections"]["conn_1"]["name"], "web");

  auto bad = request("POST", "[1, 2]");
  EXPECT_EQ(app.handle(bad).status, 422);

  // A file that cannot be written: a fixed text; the library's, with its path, only in the log.
  std::filesystem::remove(conns_.file());
  std::filesystem::create_directories(conns_.file() / "in-the-way");
  auto blocked = request("POST", json{{"conn_2", {{"name", "db"}}}}.dump());
  res = app.handle(blocked);
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(json::parse(res.body), (json{{"status", "error"}, {"error", "Could not save the connections."}}));
  std::filesystem::remove_all(conns_.file());

  // Self-host mode: nobody signed in, nothing served.
  Environment self_host = env_testing::settings_under(ws_.root());
  self_host.mode = "self-host";  // TESSARYN_MODE as start-up reads it
  http::App self_host_app;
  std::unique_ptr<Services> self_hosted = services(self_host);
  deploy::deploy_testing::mount_deploy_routes(self_host_app, *self_hosted);
  auto anon = request("GET");
  res = self_host_app.handle(anon);
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(json::parse(res.body)["error"], "Sign in required.");
}

// Two contexts side by side in one process, each with folders and a key of its own: each saves and
// reads only the connections in its own deploy-data folder (through its routes and through
// s.connections alike), and neither file is touched by the other context.
TEST_F(ConnectionsTest, TwoContextsSideBySideEachKeepOnlyTheirOwnConnections) {
  testing_support::TempDir other_root;
  std::unique_ptr<Services> first = services();
  Services second(
      json::object(),
      Host{.paths = Paths::under(other_root.path())}.with_key("bFQ2rnOt6gQlassc75GvWjiiehk6YJ_olux-1hcrV4U="),
      env_testing::settings_under(other_root.path()));
  ASSERT_EQ(first->connections.file(), ws_.deploy_data() / "profiles" / "deploy-connections.json");
  ASSERT_EQ(second.connections.file(), other_root.path() / "deploy_data" / "profiles" / "deploy-connections.json");

  http::App first_app;
  http::App second_app;
  deploy::deploy_testing::mount_deploy_routes(first_app, *first);
  deploy::deploy_testing::mount_deploy_routes(second_app, second);
  auto post_first =
      request("POST", json{{"conn_first", {{"host", "first.example"}, {"password", "first-pass"}}}}.dump());
  ASSERT_EQ(first_app.handle(post_first).status, 200);
  second.connections.save_from_api(json{{"conn_second", {{"host", "second.example"}, {"password", "second-pass"}}}},
                                   kLocal);

  // Each context answers its own connection only, by its routes and by s.connections.
  auto get_first = request("GET");
  auto get_second = request("GET");
  const json first_listed = json::parse(first_app.handle(get_first).body)["connections"];
  const json second_listed = json::parse(second_app.handle(get_second).body)["connections"];
  EXPECT_EQ(first_listed.size(), 1u) << first_listed.dump();
  EXPECT_EQ(first_listed["conn_first"]["host"], "first.example");
  EXPECT_EQ(second_listed.size(), 1u) << second_listed.dump();
  EXPECT_EQ(second_listed["conn_second"]["host"], "second.example");
  EXPECT_FALSE(first->connections.record("conn_second", kLocal));
  EXPECT_FALSE(second.connections.record("conn_first", kLocal));

  // Each opens its own secret with its own key; the other's key opens none of them.
  EXPECT_EQ(first->connections.decrypt_secrets(*first->connections.record("conn_first", kLocal))["password"],
            "first-pass");
  EXPECT_EQ(second.connections.decrypt_secrets(*second.connections.record("conn_second", kLocal))["password"],
            "second-pass");
  EXPECT_FALSE(
      second.connections.decrypt_secrets(*first->connections.record("conn_first", kLocal)).contains("password"));

  // Each file holds its own context's record alone; an empty save of one leaves the other's as it was.
  EXPECT_EQ(json::parse(read_file(first->connections.file())).size(), 1u);
  EXPECT_EQ(json::parse(read_file(second.connections.file())).size(), 1u);
  const std::string second_before = read_file(second.connections.file());
  first->connections.save_from_api(json::object(), kLocal);
  EXPECT_TRUE(first->connections.load_for_api(kLocal).empty());
  EXPECT_EQ(read_file(second.connections.file()), second_before);
  EXPECT_TRUE(second.connections.record("conn_second", kLocal));
}

TEST_F(ConnectionsTest, WrongBodiesAnswer422AndLeaveTheFileAsItWas) {
  http::App app;
  std::unique_ptr<Services> local = services();
  deploy::deploy_testing::mount_deploy_routes(app, *local);
  auto first = request(
      "POST",
      json{{"conn_1",
            {{"name", "web"}, {"host", "10.0.0.5"}, {"port", 22}, {"username", "deploy"}, {"password", "kept-pass"}}}}
          .dump());
  ASSERT_EQ(app.handle(first).status, 200);
  const std::string before = read_file(conns_.file());

  const std::string long_name(256, 'n');
  const std::string long_multibyte_ok = [] {
    std::string s;
    for (int i = 0; i < 255; ++i) s += "\xc3\xa9";  // 255 characters, 510 bytes
    return s;
  }();
  struct Case {
    std::string what;
    std::string body;
    std::string field;  // where the 422 points
  };
  const Case cases[] = {
      {"a list of records under one key", R"({"connections":[{"name":"p2"}]})", "connections"},
      {"a list", R"([{"name":"p2"}])", "body"},
      {"a record that is text", R"({"conn_1":"web"})", "conn_1"},
      {"a record that is null", R"({"conn_1":null})", "conn_1"},
      {"a name that is a number", R"({"conn_1":{"name":5}})", "conn_1.name"},
      {"a name over 255 characters", json{{"conn_1", {{"name", long_name}}}}.dump(), "conn_1.name"},
      {"a port that is no number", R"({"conn_1":{"port":"ssh"}})", "conn_1.port"},
      {"a port that is a fraction", R"({"conn_1":{"port":22.5}})", "conn_1.port"},
      {"a port out of range", R"({"conn_1":{"port":70000}})", "conn_1.port"},
      {"a host that is a list", R"({"conn_1":{"host":["a"]}})", "conn_1.host"},
      {"a password that is a list", R"({"conn_1":{"password":["x"]}})", "conn_1.password"},
      {"a private key that is an object but no envelope", R"({"conn_1":{"privateKey":{"pem":"x"}}})",
       "conn_1.privateKey"},
      {"a bad second record", R"({"conn_1":{"name":"ok"},"conn_2":{"username":false}})", "conn_2.username"},
  };
  for (const auto& c : cases) {
    auto post = request("POST", c.body);
    http::Response res = app.handle(post);
    EXPECT_EQ(res.status, 422) << c.what << ": " << res.body;
    json body = json::parse(res.body);
    EXPECT_TRUE(body["details"]["field_errors"].contains(c.field)) << c.what << ": " << res.body;
    EXPECT_EQ(read_file(conns_.file()), before) << c.what;
  }

  // A name of 255 characters counts characters, not bytes; null secrets and unknown members pass.
  auto ok = request("POST", json{{"conn_1",
                                  {{"name", json::parse("\"" + long_multibyte_ok + "\"")},
                                   {"port", "2222"},
                                   {"password", nullptr},
                                   {"hasPassword", false},
                                   {"color", "blue"}}}}
                                .dump());
  http::Response res = app.handle(ok);
  ASSERT_EQ(res.status, 200) << res.body;
  json view = json::parse(res.body)["connections"]["conn_1"];
  EXPECT_TRUE(view["hasPassword"]) << "a null password keeps the stored one";
  EXPECT_EQ(view["host"], "10.0.0.5") << "members left out keep their stored values";
  EXPECT_EQ(view["color"], "blue");
}

}  // namespace
}  // namespace zom::remote::connections
