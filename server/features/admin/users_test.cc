// The account administration from outside, against the built backend in self-host mode (no local
// identity, so the first account is the only administrator): creating, changing and deleting
// accounts, what a change or a delete does to issued credentials, the last administrator, the
// first-administrator promotion and the list-metadata repair.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <string>

#include "base/local_time.h"
#include "db/adapter.h"
#include "db/migrations.h"
#include "db/peer_databases_testing.h"
#include "support/json_caller.h"
#include "support/testing.h"

namespace zom::admin {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using testing_support::Backend;
using testing_support::JsonAnswer;
using testing_support::JsonCaller;
using testing_support::query_sqlite;
using testing_support::run_sqlite;

// Owners manage users like administrators; technicians (every account after the first) do not.
const std::string kConfig =
    testing_support::TestConfig{.roles = {testing_support::kAdminRole,
                                          {"owner", {"can_query", "can_execute", "can_manage_users"}},
                                          testing_support::kAgentRole,
                                          testing_support::kTechnicianRole}}
        .yaml();

// Returns a new copy on each call, so the engine test can point its copy at another database
// without changing the options of the other backends.
testing_support::BackendOptions self_hosted() {
  testing_support::BackendOptions o;
  o.config_yaml = kConfig;
  o.env["TESSARYN_MODE"] = "self-host";
  return o;
}

// The tests in this fixture share one running backend and its database, so accounts made by one
// test are still there for the next. Each test therefore uses usernames of its own, and a test
// that creates a second administrator has to take the flag away again, because
// TheLastAdministratorStays counts on root being the only one.
class AdminUsers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    backend = new Backend(self_hosted());
    // This must be the first account on the new backend, since only that one becomes administrator
    // by itself. std::tie assigns into the caller that admin already points to, so admin must not
    // be null here.
    std::tie(*admin, admin_id) = testing_support::new_account(*backend, "root@example.com");
  }
  static void TearDownTestSuite() {
    delete backend;
    backend = nullptr;
  }

  static fs::path db() { return backend->dir() / "data" / "tessaryn.db"; }
  // The folder carries the account id and not the username, so a rename leaves the path valid.
  static fs::path user_dir(const std::string& id) {
    return backend->dir() / "storage" / "app_workspace" / "users" / ("user_" + id);
  }
  // Reads the stored row directly, so a test can compare what was written with what the API
  // answered. An unknown username gives an empty row instead of a failure.
  static testing_support::SqlRow account(const std::string& username) {
    auto rows = query_sqlite(db(), "SELECT * FROM users WHERE username = '" + username + "'");
    return rows.empty() ? testing_support::SqlRow{} : rows[0];
  }
  // new_account hands out an id while the admin routes address accounts by username; this lookup
  // links the two. It gives an empty string when no row has the id.
  static std::string account_by_id(const std::string& id) {
    auto rows = query_sqlite(db(), "SELECT username FROM users WHERE id = '" + id + "'");
    return rows.empty() ? "" : rows[0]["username"];
  }
  static JsonAnswer create(const json& body) { return admin->post("/admin/users", body); }
  // Signs in through a caller without a token, so the administrator's credential plays no part. A
  // failed login is recorded with EXPECT, because gtest's ASSERT macros cannot be used in a
  // function that returns a value; the test then goes on with an empty token.
  static std::string sign_in(const std::string& identifier, const std::string& password) {
    JsonAnswer a = JsonCaller{backend}.post("/auth/login", {{"identifier", identifier}, {"password", password}});
    EXPECT_EQ(a.status, 200) << a.raw;
    return a.body.value("access_token", "");
  }
  // Probes whether a credential is still accepted: 200 means it works, 401 that it has been
  // retired. Agent keys are probed the same way, with a path passed in for them.
  static int status_with(const std::string& token, const std::string& path = "/auth/profile") {
    return JsonCaller{backend, token}.get(path).status;
  }

  static Backend* backend;
  static std::unique_ptr<JsonCaller> admin;
  static std::string admin_id;
};

Backend* AdminUsers::backend = nullptr;
// Created during static initialization because SetUpTestSuite writes through the pointer and does
// not allocate the caller itself.
std::unique_ptr<JsonCaller> AdminUsers::admin = std::make_unique<JsonCaller>();
std::string AdminUsers::admin_id;

TEST_F(AdminUsers, CreateAnswersTheSummaryAndRefusesTakenNamesAndAddresses) {
  JsonAnswer a = create(
      {{"username", "carla"}, {"password", "carla-pass"}, {"email", "Carla@Example.com"}, {"display_name", "Carla C"}});
  ASSERT_EQ(a.status, 201) << a.raw;
  EXPECT_EQ(a.body["email"], "carla@example.com");
  EXPECT_EQ(a.body["email_verified"], true);
  EXPECT_EQ(a.body["verification_pending"], false);
  // A creation answers null for the size, whereas a later change of an account answers a number.
  EXPECT_EQ(a.body["storage_bytes"], nullptr);
  EXPECT_EQ(a.body["display_name"], "Carla C");
  EXPECT_EQ(a.body["role"], "agent") << "no known role in the metadata, no administrator flag";
  EXPECT_EQ(a.body["created_via_signup"], false);
  EXPECT_EQ(a.body["pending_signup_approval"], false);
  auto row = account("carla");
  EXPECT_TRUE(fs::is_directory(user_dir(row["id"]))) << "the folder is named by the account id";
  EXPECT_TRUE(row.count("email_verified") && row["email_verified"] == "1");

  // Without an address there is nothing to verify, so the account is neither verified nor waiting
  // for verification.
  JsonAnswer plain = create({{"username", "dan"}, {"password", "dan-pass"}});
  ASSERT_EQ(plain.status, 201) << plain.raw;
  EXPECT_EQ(plain.body["email_verified"], false);
  EXPECT_EQ(plain.body["verification_pending"], false);

  // Each body breaks one rule. The first three collide with carla, twice by name and once by
  // address, and the differing capitals show that both comparisons ignore case. The last two are
  // too short: a username of two characters, where dan with three was accepted above, and a
  // password of five.
  struct Refusal {
    json body;
    int status;
    const char* error;
  } refusals[] = {
      {{{"username", "carla"}, {"password", "secret1"}}, 409, "Username already exists"},
      {{{"username", "CARLA"}, {"password", "secret1"}}, 409, "Username already exists"},
      {{{"username", "carla2"}, {"password", "secret1"}, {"email", "CARLA@example.COM"}}, 409, "Email already exists"},
      {{{"username", "ca"}, {"password", "secret1"}}, 422, "Validation failed"},
      {{{"username", "carla3"}, {"password", "12345"}}, 422, "Validation failed"},
  };
  for (const auto& r : refusals) {
    JsonAnswer ans = create(r.body);
    EXPECT_EQ(ans.status, r.status) << r.body.dump() << ": " << ans.raw;
    EXPECT_EQ(ans.error(), r.error);
  }
  // The refused requests must leave no row behind. The name carla is not in the query because that
  // account does exist.
  EXPECT_TRUE(query_sqlite(db(), "SELECT id FROM users WHERE username IN ('ca', 'carla2', 'carla3')").empty());

  std::string carla_token = sign_in("carla", "carla-pass");
  // This body has no password and a one-character name, so it would also fail validation. Getting
  // 403 and not 422 shows that the permission is checked before the body.
  JsonAnswer not_admin = JsonCaller{backend, carla_token}.post("/admin/users", {{"username", "x"}});
  EXPECT_EQ(not_admin.status, 403);
  EXPECT_EQ(not_admin.error(), "Insufficient permissions. Required: can_manage_users");
  EXPECT_EQ(JsonCaller{backend}.get("/admin/users").status, 401);
}

// Follows one account through a chain of changes, with the tokens first and second as probes. Each
// step builds on the state left by the one before, so the order matters.
TEST_F(AdminUsers, ChangesFollowTheRulesAndRetireTokensWhenTheyMust) {
  ASSERT_EQ(
      create({{"username", "erin"}, {"password", "erin-pass"}, {"email", "erin@example.com"}, {"display_name", "Erin"}})
          .status,
      201);
  std::string first = sign_in("erin", "erin-pass");
  ASSERT_EQ(status_with(first), 200);

  // The role is trimmed and lower-cased before it is matched: " Owner " is stored and answered as
  // "owner".
  JsonAnswer owner = admin->patch("/admin/users/erin", {{"role", " Owner "}});
  ASSERT_EQ(owner.status, 200) << owner.raw;
  EXPECT_EQ(owner.body["role"], "owner");
  // user_metadata is a column holding JSON text, and the role has to be written under both keys so
  // that they agree.
  json meta = json::parse(account("erin")["user_metadata"]);
  EXPECT_EQ(meta["app_role"], "owner");
  EXPECT_EQ(meta["role"], "owner");
  EXPECT_EQ(status_with(first), 401) << "a role change retires the tokens that carry the old role";
  // The role change ended the first token, so a new one is needed. It has to survive every step up
  // to the password change.
  std::string second = sign_in("erin", "erin-pass");

  // An unknown role and a null display name are skipped without an error. Null means no change
  // here, while an empty string, used further down, clears the field.
  JsonAnswer ignored = admin->patch("/admin/users/erin", {{"role", "wizard"}, {"display_name", nullptr}});
  EXPECT_EQ(ignored.status, 200);
  EXPECT_EQ(ignored.body["role"], "owner");
  EXPECT_EQ(ignored.body["display_name"], "Erin");
  EXPECT_EQ(status_with(second), 200) << "nothing changed, nothing retired";

  // Taking the verified flag off an account that has an address starts a verification: a token and
  // its expiry time are stored with the account.
  JsonAnswer unverified = admin->patch("/admin/users/erin", {{"email_verified", false}});
  EXPECT_EQ(unverified.body["verification_pending"], true);
  auto row = account("erin");
  ASSERT_TRUE(row.count("verification_token"));
  auto expires = local_time::parse_local_datetime(row["verification_token_expires"]);
  // The value is in hours, despite its name. duration_cast drops the fraction, so an expiry seven
  // days ahead, read a moment later, gives 167 and not 168; both are accepted.
  auto in_days = std::chrono::duration_cast<std::chrono::hours>(expires - local_time::now_local()).count();
  EXPECT_TRUE(in_days >= 7 * 24 - 1 && in_days <= 7 * 24) << in_days;

  // Empty strings clear both fields to null. With the address gone there is nothing left to
  // verify, so the pending state started above ends too.
  JsonAnswer cleared = admin->patch("/admin/users/erin", {{"email", ""}, {"display_name", ""}});
  EXPECT_EQ(cleared.body["email"], nullptr);
  EXPECT_EQ(cleared.body["display_name"], nullptr);
  EXPECT_EQ(cleared.body["verification_pending"], false);

  ASSERT_EQ(create({{"username", "fred"}, {"password", "fred-pass"}}).status, 201);
  // "Fred" differs from the existing fred only by case and still clashes. The password travels in
  // the same request to show that the clash is found before anything is written: otherwise the
  // second token would be dead.
  JsonAnswer clash = admin->patch("/admin/users/erin", {{"username", "Fred"}, {"password", "changed-pass"}});
  EXPECT_EQ(clash.status, 409);
  EXPECT_EQ(clash.error(), "Username already exists");
  EXPECT_EQ(status_with(second), 200) << "a refused change changes nothing, the password included";

  JsonAnswer renamed = admin->patch("/admin/users/erin", {{"username", "erin2"}, {"password", "changed-pass"}});
  ASSERT_EQ(renamed.status, 200) << renamed.raw;
  EXPECT_EQ(renamed.body["username"], "erin2");
  EXPECT_TRUE(renamed.body["storage_bytes"].is_number());
  EXPECT_EQ(status_with(second), 401) << "a new password retires every earlier token";
  EXPECT_FALSE(sign_in("erin2", "changed-pass").empty());
  // The old username no longer leads to the account after the rename.
  EXPECT_EQ(admin->patch("/admin/users/erin", {{"display_name", "x"}}).status, 404);
}

TEST_F(AdminUsers, DeleteRemovesTheFolderAndEveryCredentialOfTheAccount) {
  auto [gail, gail_id] = testing_support::new_account(*backend, "gail@example.com");
  // The inner braces build a JSON array with one element, so scopes is sent as ["*"]. The key
  // gives the account a second kind of credential next to its sign-in token.
  JsonAnswer key = gail.post("/api/agent-keys", {{"name", "ci"}, {"scopes", {"*"}}});
  ASSERT_EQ(key.status, 201) << key.raw;
  std::string agent_key = key.body["key"];
  // Shows that the key works on this path before the delete, so that the 401 on the same path
  // afterwards can be put down to the delete.
  ASSERT_EQ(status_with(agent_key, "/api/agent-keys"), 200);
  ASSERT_EQ(gail.post("/workspace/lists", {{"name", "G"}}).status, 200);  // the first write makes the folder
  ASSERT_TRUE(fs::is_directory(user_dir(gail_id)));
  std::string username = account_by_id(gail_id);

  JsonAnswer gone = admin->del("/admin/users/" + username);
  ASSERT_EQ(gone.status, 200) << gone.raw;
  EXPECT_EQ(gone.body, json({{"success", true}}));
  EXPECT_FALSE(fs::exists(user_dir(gail_id)));
  EXPECT_EQ(status_with(gail.token), 401);
  EXPECT_EQ(status_with(gail.token, "/api/events/stream"), 401);
  EXPECT_EQ(status_with(agent_key, "/api/agent-keys"), 401);
  // The key's row outlives the account: it is switched off and stamped with a deletion time, not
  // removed.
  auto keys = query_sqlite(db(), "SELECT is_active, deleted_at FROM api_keys WHERE user_id = '" + gail_id + "'");
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0]["is_active"], "0");
  EXPECT_TRUE(keys[0].count("deleted_at"));
  EXPECT_EQ(admin->del("/admin/users/" + username).status, 404);
}

TEST_F(AdminUsers, TheLastAdministratorStays) {
  std::string root = account_by_id(admin_id);
  // Both ways of losing the administrator must be refused. A null body becomes nullopt, so DELETE
  // is sent without a body while PATCH carries its JSON.
  for (auto [method, body] : {std::pair<const char*, json>{"PATCH", {{"is_admin", false}}}, {"DELETE", nullptr}}) {
    JsonAnswer a = admin->call(method, "/admin/users/" + root, body.is_null() ? std::nullopt : std::optional(body));
    EXPECT_EQ(a.status, 409) << method << ": " << a.raw;
    EXPECT_EQ(a.error(), "Cannot remove the last administrator");
  }
  EXPECT_EQ(account(root)["is_admin"], "1");

  // With a second administrator either one may go.
  ASSERT_EQ(create({{"username", "hank"}, {"password", "hank-pass"}, {"is_admin", true}}).status, 201);
  // Signed in while hank is still an administrator, so the token can show the effect of losing the
  // flag.
  std::string hank = sign_in("hank", "hank-pass");
  EXPECT_EQ(admin->patch("/admin/users/hank", {{"is_admin", false}}).status, 200);
  EXPECT_EQ(status_with(hank), 401) << "losing the administrator flag retires the tokens";
  // With hank demoted, root is the last administrator again and is refused once more. This also
  // leaves the shared backend with a single administrator, as the other tests expect.
  EXPECT_EQ(admin->patch("/admin/users/" + root, {{"is_admin", false}}).status, 409);
}

TEST_F(AdminUsers, RepairReplacesInlinedAttachmentsByTheirReferences) {
  auto [ivy, ivy_id] = testing_support::new_account(*backend, "ivy@example.com");
  std::string name = account_by_id(ivy_id);
  std::string big(400, 'A');
  // The description field is itself JSON text, so the notes are serialized first and then sent as
  // a string inside the request body. Returns the id of the new list.
  auto list = [&](const json& notes) {
    JsonAnswer a = ivy.post("/workspace/lists", {{"name", "L"}, {"description", json{{"projectNotes", notes}}.dump()}});
    EXPECT_EQ(a.status, 200) << a.raw;
    return a.body.value("id", "");
  };
  // Three cases in one list: a1 holds inlined data that must go, a2 holds a file path that must
  // move to url, and the bare string is not an object and must be dropped.
  std::string inlined =
      list({{"attachments",
             {{{"id", "a1"}, {"name", "x.pdf"}, {"type", "application/pdf"}, {"size", 3}, {"data", big}},
              {{"id", "a2"}, {"name", "y.png"}, {"data", "/files/" + ivy_id + "/y.png"}},
              "not an attachment"}}});
  std::string small = list({{"attachments", {{{"id", "s1"}, {"data", "short"}}}}});
  // A description nested 300,000 deep, stored through the ordinary list route, is left as it is.
  JsonAnswer planted = ivy.post("/workspace/lists",
                                {{"name", "Deep"}, {"description", "{\"projectNotes\":" + std::string(300000, '[')}});
  ASSERT_EQ(planted.status, 200) << planted.raw.substr(0, 300);
  std::string deep = planted.body.value("id", "");
  // A trigger stored in the user's file never runs when the administrator repairs it.
  fs::path ivy_db = user_dir(ivy_id) / "database.db";
  // The table is looked up by the end of its name, and exactly one match is required because that
  // name goes into the trigger below.
  auto tables = query_sqlite(ivy_db, "SELECT name FROM sqlite_master WHERE type = 'table' AND name LIKE '%lists'");
  ASSERT_EQ(tables.size(), 1u);
  // The trigger would add a row to planted on every update of a list. The repair has to update
  // one, so an empty planted table afterwards proves that the trigger did not fire.
  testing_support::run_sqlite(ivy_db, "CREATE TABLE planted (x); CREATE TRIGGER planted_on_update AFTER UPDATE ON \"" +
                                          tables[0]["name"] + "\" BEGIN INSERT INTO planted VALUES (1); END;");

  JsonAnswer a = admin->post("/admin/users/" + name + "/repair-metadata", json::object());
  ASSERT_EQ(a.status, 200) << a.raw;
  // Only the list with the long data counts as repaired; the one with short data and the deeply
  // nested one are not included.
  EXPECT_EQ(a.body["message"], "Repaired 1 lists");
  ASSERT_EQ(a.body["repairs"].size(), 1u);
  EXPECT_EQ(a.body["repairs"][0]["list_id"], inlined);
  // In compact JSON, a1 loses 410 characters with its data member and the dropped string takes 20
  // more, while a2 gains 24 for its null type and size and saves one by the shorter key. That is a
  // net 407, so the bound of 300 leaves room.
  EXPECT_GT(a.body["total_reduction_bytes"].get<long long>(), 300) << "the 400 inlined characters are gone";
  // The server still answers, so meeting the deeply nested description did not bring the process
  // down.
  EXPECT_EQ(admin->get("/health").status, 200);
  EXPECT_TRUE(query_sqlite(ivy_db, "SELECT x FROM planted").empty()) << "the planted trigger ran";

  json lists = ivy.get("/workspace/lists").body;
  for (const auto& l : lists) {
    // The brackets of this description are never closed, so json::parse would throw on it.
    if (l["id"] == deep) continue;
    json meta = json::parse(l["description"].get<std::string>());
    if (l["id"] == inlined) {
      // ordered_json compares objects with their key order, so the repaired entries must come out
      // exactly in this order. The type and size that a2 lacked are filled in as null.
      EXPECT_EQ(meta["projectNotes"]["attachments"],
                json::parse(R"([{"id":"a1","name":"x.pdf","type":"application/pdf","size":3},)"
                            R"({"id":"a2","name":"y.png","type":null,"size":null,"url":"/files/)" +
                            ivy_id + R"(/y.png"}])"));
    } else if (l["id"] == small) {
      EXPECT_EQ(meta["projectNotes"]["attachments"][0]["data"], "short") << "short data stays";
    }
  }

  // No database: 404, and none is made.
  ASSERT_EQ(create({{"username", "jon"}, {"password", "jon-pass"}}).status, 201);
  std::string jon_id = account("jon")["id"];
  // fs::remove returns false without throwing when the file does not exist, so this works whether
  // or not the creation made a database.
  fs::remove(user_dir(jon_id) / "database.db");
  JsonAnswer none = admin->post("/admin/users/jon/repair-metadata", json::object());
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.error(), "User database not found");
  EXPECT_FALSE(fs::exists(user_dir(jon_id) / "database.db"));
  EXPECT_EQ(admin->post("/admin/users/nobody/repair-metadata", json::object()).error(), "User not found");

  JsonAnswer help = admin->get("/admin/users/anyone/performance-report");
  // A braced list of two plain strings becomes a JSON array, not a key and value pair.
  EXPECT_EQ(help.body["localStorage_keys"], json({"zom_perf_report", "zom_perf_detailed"}));
}

// Without any administrator a signed-in account may claim the role once; keys never may.
TEST(AdminBootstrap, PromotesTheCallerOnlyWhileThereIsNoAdministrator) {
  // Uses a backend of its own, because the test strips every administrator and would break the
  // shared one.
  Backend b(self_hosted());
  auto [first, first_id] = testing_support::new_account(b, "first@example.com");
  auto [second, second_id] = testing_support::new_account(b, "second@example.com");
  JsonAnswer taken = second.post("/admin/bootstrap/make-current-admin", json::object());
  EXPECT_EQ(taken.status, 403);
  EXPECT_EQ(taken.error(), "Admin already exists");

  JsonAnswer key = second.post("/api/agent-keys", {{"name", "k"}, {"scopes", {"*"}}});
  ASSERT_EQ(key.status, 201) << key.raw;
  // The flag is cleared directly in the database because the API refuses to remove the last
  // administrator.
  run_sqlite(b.dir() / "data" / "tessaryn.db", "UPDATE users SET is_admin = 0");
  // The key belongs to the same account that succeeds with its sign-in token just below, so the
  // refusal is due to the kind of credential and not to the account.
  JsonAnswer by_key = JsonCaller{&b, key.body["key"]}.post("/admin/bootstrap/make-current-admin", json::object());
  EXPECT_EQ(by_key.status, 404);
  EXPECT_EQ(by_key.error(), "Current user not found");

  JsonAnswer promoted = second.post("/admin/bootstrap/make-current-admin", json::object());
  ASSERT_EQ(promoted.status, 200) << promoted.raw;
  EXPECT_EQ(promoted.body["message"], "Current user promoted to admin");
  // The promotion must reach the caller alone; the account that was administrator earlier does not
  // get its flag back.
  auto rows = query_sqlite(b.dir() / "data" / "tessaryn.db", "SELECT id FROM users WHERE is_admin = 1");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["id"], second_id);
  EXPECT_EQ(first.post("/admin/bootstrap/make-current-admin", json::object()).status, 403);
}

// The same account rows on each database: flags, metadata, key revocation and the last administrator.
class AdminUsersOnEngines : public ::testing::TestWithParam<std::string> {};

// Runs the account life cycle once per database engine, each time with its own database and
// backend. An engine that cannot be reached skips the test instead of failing it.
TEST_P(AdminUsersOnEngines, CreateChangeAndDeleteAccounts) {
  const std::string engine = GetParam();
  db::testing::FreshDatabase fresh(engine);
  if (!fresh.available()) GTEST_SKIP() << engine << " peer not available (run through ctest)";
  testing_support::BackendOptions o = self_hosted();
  // The options must point at the fresh database before the backend is built from them.
  fresh.use_in(o);
  Backend b(o);
  auto [admin, admin_id] = testing_support::new_account(b, "root@example.com");
  JsonAnswer made = admin.post("/admin/users", {{"username", "kim"}, {"password", "kim-pass"}, {"email", "kim@x.io"}});
  ASSERT_EQ(made.status, 201) << made.raw;
  EXPECT_EQ(made.body["email_verified"], true);

  JsonAnswer changed =
      admin.patch("/admin/users/kim", {{"role", "Developer"}, {"email_verified", false}, {"signup_approved", false}});
  ASSERT_EQ(changed.status, 200) << changed.raw;
  EXPECT_EQ(changed.body["role"], "developer");
  EXPECT_EQ(changed.body["verification_pending"], true);
  EXPECT_EQ(changed.body["signup_approved"], false);
  EXPECT_EQ(changed.body["pending_signup_approval"], false) << "made by an administrator, not by sign-up";
  // Takes the last entry as root, which relies on the list ending with the oldest account; kim was
  // created later.
  std::string root = admin.get("/admin/users").body["data"].back()["username"];
  EXPECT_EQ(admin.patch("/admin/users/" + root, {{"is_admin", false}}).error(), "Cannot remove the last administrator");

  // A sign-up waits for approval in self-host mode; the administrator gives it here.
  JsonCaller anonymous{&b};
  ASSERT_EQ(anonymous.post("/auth/signup", {{"email", "lee@x.io"}, {"password", "lee-pass"}}).status, 200);
  // The sign-up request sent only an address, so the username that the admin routes need is looked
  // up in the account list.
  std::string lee_name;
  JsonAnswer listed = admin.get("/admin/users");
  for (const auto& u : listed.body["data"])
    if (u["email"] == "lee@x.io") {
      lee_name = u["username"];
      EXPECT_EQ(u["pending_signup_approval"], true);
    }
  // The same address and password are accepted after the approval, so this 403 comes from the
  // missing approval and not from wrong credentials.
  EXPECT_EQ(anonymous.post("/auth/login", {{"identifier", "lee@x.io"}, {"password", "lee-pass"}}).status, 403);
  JsonAnswer approved = admin.patch("/admin/users/" + lee_name, {{"signup_approved", true}});
  EXPECT_EQ(approved.body["pending_signup_approval"], false) << approved.raw;
  JsonAnswer signed_in = anonymous.post("/auth/login", {{"identifier", "lee@x.io"}, {"password", "lee-pass"}});
  ASSERT_EQ(signed_in.status, 200) << signed_in.raw;
  JsonCaller lee{&b, signed_in.body["access_token"]};
  // The id is taken from the token before the account is deleted, because the key row is later
  // looked up by user_id.
  std::string lee_id = testing_support::user_id_of_token(lee.token);
  JsonAnswer key = lee.post("/api/agent-keys", {{"name", "k"}, {"scopes", {"*"}}});
  ASSERT_EQ(key.status, 201) << key.raw;
  ASSERT_EQ(admin.del("/admin/users/" + lee_name).status, 200);
  JsonCaller by_key{&b, key.body["key"]};
  EXPECT_EQ(by_key.get("/api/agent-keys").status, 401);
  db::reset_migrations_for_testing();
  // For SQLite this opens the backend's own file; the other engines use the address of the fresh
  // database.
  std::string uri = engine == "sqlite" ? "sqlite:///" + (b.dir() / "data" / "tessaryn.db").string() : fresh.uri();
  json keys = db::create_adapter(engine, uri)
                  ->execute_query("SELECT is_active, deleted_at FROM api_keys WHERE user_id = :u", {{"u", lee_id}});
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_FALSE(keys[0]["deleted_at"].is_null());
  // The flag may come back as a boolean or as a number. nlohmann does not treat false and 0 as
  // equal, so both forms are checked.
  EXPECT_TRUE(keys[0]["is_active"] == false || keys[0]["is_active"] == 0) << keys.dump();
}

// The generator uses the engine name as the test suffix, as in
// CreateChangeAndDeleteAccounts/sqlite. gtest allows only letters, digits and underscores there,
// so a new engine name must keep to them.
INSTANTIATE_TEST_SUITE_P(Engines, AdminUsersOnEngines, ::testing::Values("sqlite", "postgresql", "mysql"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace zom::admin
