// Organisations kept apart by the tenant, against the built backend in self-host mode: two
// organisations with an administrator each, and an administrator without an organisation. Agent keys,
// vector records, notification channels, agent roles and workspaces of one organisation are absent to
// the other's administrator, a foreign id answering exactly as an unknown one; the administrator
// without an organisation sees and changes nothing.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/json_caller.h"
#include "support/testing.h"

namespace zom::rls {
namespace {

using json = nlohmann::ordered_json;
using testing_support::Backend;
using testing_support::BackendOptions;
using testing_support::JsonAnswer;
using testing_support::JsonCaller;

constexpr const char* kPassword = "Correct-Horse-42-battery";
constexpr const char* kNoOrganisation = "Could not resolve organization membership";

class Organisations : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    BackendOptions o;
    o.config_yaml = testing_support::TestConfig{.secret_key = "change-me-in-production",
                                                .token_minutes = 60,
                                                .roles = {testing_support::kAdminRole, testing_support::kTechnicianRole,
                                                          testing_support::kAgentRole},
                                                .host = std::nullopt}
                        .yaml();
    o.env["ZOM_AUTH_SECRET_KEY"] = "test-signing-secret-0123456789abcdef";
    o.env["TESSARYN_MODE"] = "self-host";
    backend = new Backend(o);
    // The first account is the server's first administrator, of an organisation of its own.
    a = new JsonCaller{backend, testing_support::sign_up_and_sign_in(*backend, "a@example.com")};
    b = new JsonCaller{backend, administrator("b@example.com", true)};
    nobody = new JsonCaller{backend, administrator("nobody@example.com", false)};
  }
  static void TearDownTestSuite() {
    delete nobody;
    delete b;
    delete a;
    delete backend;
  }

  static std::filesystem::path db_file() { return backend->dir() / "data" / "tessaryn.db"; }
  static std::string user_id(const std::string& email) {
    auto rows = testing_support::query_sqlite(db_file(), "SELECT id FROM users WHERE email = '" + email + "'");
    return rows.empty() ? "" : rows[0]["id"];
  }
  // A new account made an administrator; without its organisation when `with_org` is false (as
  // accounts made before every account had one).
  static std::string administrator(const std::string& email, bool with_org) {
    testing_support::sign_up_and_sign_in(*backend, email);
    std::string sql = "UPDATE users SET is_admin = 1 WHERE email = '" + email + "';";
    if (!with_org) sql += "DELETE FROM organization_members WHERE user_id = '" + user_id(email) + "';";
    testing_support::run_sqlite(db_file(), sql);
    auto r = backend->client()->Post("/auth/login", json{{"identifier", email}, {"password", kPassword}}.dump(),
                                     "application/json");
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
    return r ? json::parse(r->body).value("access_token", "") : "";
  }
  // The answer without its time stamp and path, to compare a foreign id's answer with an unknown one's.
  static json comparable(const JsonAnswer& x) {
    json body = x.body;
    if (body.is_object()) {
      body.erase("timestamp");
      body.erase("path");
    }
    return {{"status", x.status}, {"body", body}};
  }

  static Backend* backend;
  static JsonCaller *a, *b, *nobody;
};
Backend* Organisations::backend = nullptr;
JsonCaller* Organisations::a = nullptr;
JsonCaller* Organisations::b = nullptr;
JsonCaller* Organisations::nobody = nullptr;

TEST_F(Organisations, AgentKeysOfOneOrganisationAreAbsentToAnotherAdministrator) {
  auto made = a->post("/api/agent-keys", {{"name", "ci"}, {"scopes", json::array()}});
  ASSERT_EQ(made.status, 201) << made.raw;
  std::string id = made.body["id"];
  EXPECT_EQ(a->get("/api/agent-keys").body.size(), 1u);
  EXPECT_EQ(b->get("/api/agent-keys").body, json::array());
  EXPECT_EQ(comparable(b->patch("/api/agent-keys/" + id, {{"name", "taken"}})),
            comparable(b->patch("/api/agent-keys/no-such-key", {{"name", "taken"}})));
  EXPECT_EQ(comparable(b->del("/api/agent-keys/" + id)), comparable(b->del("/api/agent-keys/no-such-key")));
  EXPECT_EQ(b->del("/api/agent-keys/" + id).status, 404);
  // Without an organisation: no key is listed and none is made.
  for (const auto& answer :
       {nobody->get("/api/agent-keys"), nobody->post("/api/agent-keys", {{"name", "x"}, {"scopes", json::array()}}),
        nobody->del("/api/agent-keys/" + id)}) {
    EXPECT_EQ(answer.status, 401) << answer.raw;
    EXPECT_EQ(answer.error(), kNoOrganisation);
  }
  EXPECT_EQ(a->get("/api/agent-keys").body.size(), 1u) << "nothing changed A's key";
}

TEST_F(Organisations, VectorCollectionsOfOneOrganisationAreAbsentToAnotherAndToNobody) {
  auto ensured = a->post("/api/vector/org_kb/ensure", {{"dims", 3}});
  ASSERT_EQ(ensured.status, 201) << ensured.raw;
  json doc = {
      {"record_id", "doc-a"}, {"embedding", {1, 0, 0}}, {"metadata", {{"text", "A's"}}}, {"user_scoped", false}};
  ASSERT_EQ(a->post("/api/vector/org_kb/upsert", doc).status, 200);
  json query = {{"embedding", {1, 0, 0}}, {"k", 5}, {"user_scoped", false}};
  EXPECT_EQ(a->post("/api/vector/org_kb/search", query).body.size(), 1u);
  // To B's administrator A's collection is an unknown one.
  EXPECT_EQ(b->get("/api/vector/collections").body, json::array());
  auto info = b->get("/api/vector/org_kb/info");
  EXPECT_EQ(info.status, 404) << info.raw;
  EXPECT_EQ(info.error(), "Collection 'org_kb' not found");
  EXPECT_EQ(b->post("/api/vector/org_kb/search", query).status, 404);
  EXPECT_EQ(b->del("/api/vector/org_kb/doc-a").error(), "Collection 'org_kb' not found");

  // A self-host administrator without an organisation has no collections and makes none.
  EXPECT_EQ(nobody->get("/api/vector/collections").body, json::array());
  json planted = doc;
  planted["record_id"] = "doc-nobody";
  for (const auto& answer :
       {nobody->post("/api/vector/org_kb/search", query), nobody->get("/api/vector/org_kb/info"),
        nobody->del("/api/vector/org_kb/doc-a"), nobody->post("/api/vector/org_kb/upsert", planted),
        nobody->post("/api/vector/own_kb/ensure", {{"dims", 3}})}) {
    EXPECT_EQ(answer.status, 401) << answer.raw;
    EXPECT_EQ(answer.error(), kNoOrganisation);
  }
  EXPECT_EQ(a->post("/api/vector/org_kb/search", query).body.size(), 1u) << "A's record is still there";
  EXPECT_EQ(a->get("/api/vector/collections").body, json::array({"org_kb"}));
}

TEST_F(Organisations, ChannelsAndRolesOfOneOrganisationAreAbsentToAnotherAdministrator) {
  auto channel = a->post("/api/deploy/notifications/channels",
                         {{"type", "webhook"}, {"target_url", "https://hooks.example.org/a"}});
  ASSERT_EQ(channel.status, 200) << channel.raw;
  std::string channel_id = channel.body["channel"]["id"];
  EXPECT_EQ(b->get("/api/deploy/notifications/channels").body["channels"], json::array());
  EXPECT_EQ(comparable(b->del("/api/deploy/notifications/channels/" + channel_id)),
            comparable(b->del("/api/deploy/notifications/channels/no-such-channel")));

  auto role = a->post("/api/agent-roles", {{"role_id", "a_release"}, {"label", "A's release role"}});
  ASSERT_EQ(role.status, 200) << role.raw;
  auto listed = b->get("/api/agent-roles");
  ASSERT_EQ(listed.status, 200) << listed.raw;
  EXPECT_EQ(listed.raw.find("a_release"), std::string::npos);
  EXPECT_EQ(comparable(b->get("/api/agent-roles/a_release")), comparable(b->get("/api/agent-roles/no_such_role")));
  EXPECT_EQ(comparable(b->del("/api/agent-roles/a_release")), comparable(b->del("/api/agent-roles/no_such_role")));

  // The administrator without an organisation: refused, and nothing of A's changed.
  for (const auto& answer : {nobody->get("/api/deploy/notifications/channels"),
                             nobody->del("/api/deploy/notifications/channels/" + channel_id),
                             nobody->get("/api/agent-roles"), nobody->del("/api/agent-roles/a_release")}) {
    EXPECT_EQ(answer.status, 401) << answer.raw;
    EXPECT_EQ(answer.error(), kNoOrganisation);
  }
  EXPECT_EQ(a->get("/api/deploy/notifications/channels").body["channels"].size(), 1u);
  EXPECT_EQ(a->get("/api/agent-roles/a_release").status, 200);

  // Role ids are per organisation: B makes its own role of A's id; each reads its own.
  auto bs = b->post("/api/agent-roles", {{"role_id", "a_release"}, {"label", "B's release role"}});
  ASSERT_EQ(bs.status, 200) << bs.raw;
  EXPECT_EQ(b->post("/api/agent-roles", {{"role_id", "a_release"}, {"label", "again"}}).error(),
            "A role with this role_id already exists.");
  EXPECT_EQ(b->get("/api/agent-roles/a_release").body["role"]["label"], "B's release role");
  EXPECT_EQ(a->get("/api/agent-roles/a_release").body["role"]["label"], "A's release role");
  EXPECT_EQ(b->del("/api/agent-roles/a_release").status, 200);
  EXPECT_EQ(a->get("/api/agent-roles/a_release").body["role"]["label"], "A's release role");
}

TEST_F(Organisations, AnAdministratorReachesOnlyWorkspacesOfItsOwnOrganisation) {
  std::string a_user = user_id("a@example.com"), b_user = user_id("b@example.com");
  auto mine = a->post("/workspace/lists", {{"name", "A's list"}});
  ASSERT_LT(mine.status, 300) << mine.raw;
  // B's administrator names A's account: answered as a user that does not exist.
  auto foreign = b->as(a_user).get("/workspace/lists");
  auto unknown = b->as("no-such-user").get("/workspace/lists");
  EXPECT_EQ(foreign.status, 403) << foreign.raw;
  EXPECT_EQ(comparable(foreign), comparable(unknown));
  EXPECT_EQ(foreign.raw.find("A's list"), std::string::npos);
  EXPECT_EQ(b->as(a_user).post("/workspace/lists", {{"name", "planted"}}).status, 403);
  EXPECT_EQ(nobody->as(a_user).get("/workspace/lists").status, 403);

  // A member of the administrator's own organisation is reachable.
  auto orgs = testing_support::query_sqlite(db_file(),
                                            "SELECT org_id FROM organization_members WHERE user_id = '" + b_user + "'");
  ASSERT_EQ(orgs.size(), 1u);
  testing_support::run_sqlite(db_file(),
                              "INSERT INTO organization_members (id, org_id, user_id, org_role) VALUES "
                              "('m-a-in-b', '" +
                                  orgs[0]["org_id"] + "', '" + a_user + "', 'member')");
  auto reached = b->as(a_user).get("/workspace/lists");
  EXPECT_EQ(reached.status, 200) << reached.raw;
  EXPECT_NE(reached.raw.find("A's list"), std::string::npos) << reached.raw;
  testing_support::run_sqlite(db_file(), "DELETE FROM organization_members WHERE id = 'm-a-in-b'");
}

}  // namespace
}  // namespace zom::rls
