/*
 * Tests the table routes and the scoped context beneath them against a SQLite file in a temporary
 * folder. The fixture wires up sign-in, the database and the app, then registers routes over
 * generic_records and settings. The first two tests send requests through the app with signed
 * tokens, so the access guard, the query checks and the handlers all take part. The last two leave
 * HTTP out and build ScopedContext objects directly, each with its own session and a tenant chosen
 * by hand.
 */
#include "services/crud/crud_router.h"

#include <gtest/gtest.h>

#include "auth/auth_manager.h"
#include "base/tenant_testing.h"
#include "db/adapter.h"
#include "db/tables.h"
#include "http/app.h"
#include "http/http_error.h"
#include "http/request_testing.h"
#include "services/rls/rls.h"
#include "services/services.h"
#include "support/testing.h"

namespace zom::crud {
namespace {

using json = nlohmann::ordered_json;

class CrudRouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The role has no permissions at all, so the passing calls show that these routes ask only for
    // a signed-in caller.
    json cfg = {{"auth", {{"secret_key", "crud-test-secret-0123456789"}, {"algorithm", "HS256"}}},
                {"roles", {{"technician", {{"permissions", json::array()}}}}}};
    services.auth_manager.set(std::make_unique<auth::AuthManager>(cfg, tmp / "auth_secret.key"));
    adapter = db::create_adapter("sqlite", "sqlite:///" + (tmp / "crud.db").string());
    services.database.set(adapter);
    // Sign-in tokens speak only for accounts that exist.
    auto session = adapter->get_session();
    // The id and the "user-" name must stay in step with what token() puts into its claims.
    for (const auto& id : {u1, u2})
      db::insert_row(*session, db::Dialect::kSqlite, "users",
                     {{"id", id},
                      {"username", "user-" + id},
                      {"hashed_password", "x"},
                      {"created_at", "2026-01-01 00:00:00.000000"},
                      {"updated_at", "2026-01-01 00:00:00.000000"}});
    // Requests work on sessions of their own, which see these accounts only once they are
    // committed.
    session->commit();
    app.set_access_guard(services.auth.access_guard());
    add_crud_routes(app.router(), services, "generic_records", "/records");
    // Here user_scoped keeps its default of true, but the table has no user_id column, so the
    // handlers fall back to the tenant context.
    add_crud_routes(app.router(), services, "settings", "/settings",
                    {.writeable_fields = std::vector<std::string>{"key", "value"}});
  }

  std::string token(const std::string& user_id) {
    return services.auth_manager.get().create_access_token(
        json{{"sub", "user-" + user_id}, {"user_id", user_id}, {"role", "technician"}});
  }
  // An empty tok makes the call without a sign-in, and an empty query leaves the "?" off the path.
  http::Response call(const std::string& method, const std::string& path, const std::string& tok,
                      const std::string& query = "", const json& body = nullptr) {
    return app.call(http::test_call(method, query.empty() ? path : path + "?" + query, body, tok));
  }

  // Members are destroyed in reverse order, so the folder, declared first, outlives the adapter
  // and the services that use files in it.
  testing_support::TempDir tmp;
  std::shared_ptr<db::Adapter> adapter;
  http::App app;
  Services services{json::object()};
  const std::string u1 = "11111111-2222-3333-4444-555555555555";
  const std::string u2 = "66666666-7777-8888-9999-000000000000";
};

TEST_F(CrudRouterTest, FiveRoutesWorkOnTheCallersRowsOnly) {
  // The body also sends user_id and created_at. Neither is in the default writeable set, so
  // create_row drops both and the row gets its owner from the token.
  auto created = call("POST", "/records/", token(u1), "",
                      {{"table_name", "notes"}, {"data", {{"a", 1}}}, {"user_id", u2}, {"created_at", "1999-01-01"}});
  ASSERT_EQ(created.status, 201) << created.body;
  json row = json::parse(created.body);
  std::string id = row["id"];
  EXPECT_EQ(row["user_id"], u1);  // never taken from the body
  EXPECT_NE(row["created_at"], "1999-01-01");
  EXPECT_EQ(row["data"]["a"], 1);

  EXPECT_EQ(json::parse(call("GET", "/records/", token(u1)).body).size(), 1u);
  EXPECT_TRUE(json::parse(call("GET", "/records/", token(u2)).body).empty());
  // Another user's row answers 404, just like one that does not exist. PUT and DELETE stop at the
  // same lookup before they write, which is why the row is still there for its owner below.
  EXPECT_EQ(call("GET", "/records/" + id, token(u2)).status, 404);
  EXPECT_EQ(call("PUT", "/records/" + id, token(u2), "", {{"table_name", "x"}}).status, 404);
  EXPECT_EQ(call("DELETE", "/records/" + id, token(u2)).status, 404);

  // One body mixes a writeable field with user_id: the update succeeds, takes table_name and
  // ignores the owner.
  auto put = call("PUT", "/records/" + id, token(u1), "", {{"table_name", "renamed"}, {"user_id", u2}});
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(json::parse(put.body)["table_name"], "renamed");
  EXPECT_EQ(json::parse(put.body)["user_id"], u1);
  EXPECT_EQ(call("DELETE", "/records/" + id, token(u1)).status, 204);
  EXPECT_EQ(call("GET", "/records/" + id, token(u1)).status, 404);
}

TEST_F(CrudRouterTest, PagingBoundsAndTablesWithoutUserId) {
  // Each query breaks one bound: limit runs from 1 to 1000 and offset starts at 0.
  for (const char* q : {"limit=0", "limit=1001", "offset=-1"}) {
    auto r = call("GET", "/records/", token(u1), q);
    EXPECT_EQ(r.status, 422) << q;
    // The error key is the parameter name behind "query.", so "limit=1001" is looked up as
    // "query.limit".
    std::string field = std::string("query.") + std::string(q).substr(0, std::string(q).find('='));
    EXPECT_TRUE(json::parse(r.body)["details"]["field_errors"].contains(field)) << r.body;
  }
  // settings has no user_id column: user_scoped lists every row.
  ASSERT_EQ(call("POST", "/settings/", token(u1), "", {{"key", "k1"}, {"value", 1}}).status, 201);
  ASSERT_EQ(call("POST", "/settings/", token(u2), "", {{"key", "k2"}, {"value", 2}}).status, 201);
  // Two rows exist by now, one from each user. The limit cuts the list to one here, and the call
  // without a limit below shows both to the second user.
  auto all = json::parse(call("GET", "/settings/", token(u1), "limit=1").body);
  EXPECT_EQ(all.size(), 1u);
  EXPECT_EQ(json::parse(call("GET", "/settings/", token(u2)).body).size(), 2u);
  // A caller is checked before anything else.
  EXPECT_EQ(call("GET", "/records/", "", "limit=0").status, 401);
  // Keep this last: from here on the services have no database, and even a valid token gets 503.
  services.database.set(nullptr);
  EXPECT_EQ(call("GET", "/records/", token(u1)).status, 503);
}

TEST_F(CrudRouterTest, TenantContextHidesOtherOrganisationsAndBlocksSystemFields) {
  auto table = rls::table_of("settings");
  rls::ScopedContext a(adapter->get_session(), db::Dialect::kSqlite, tenant::TenantTesting::organisation("org-a"));
  // The id and created_at passed as fields are ignored, and the context fills in its own.
  json row = a.create(table, {{"id", "mine"}, {"key", "k"}, {"value", 1}, {"created_at", "1999-01-01"}});
  EXPECT_NE(row["id"], "mine");
  EXPECT_NE(row["created_at"], "1999-01-01");
  std::string id = row["id"];
  rls::QueryOptions o;
  EXPECT_EQ(a.query(table, o).size(), 1u);
  // settings has no org_id column, so the organisation scope does not apply there; api_keys has one.
  auto keys = rls::table_of("api_keys");
  // org_id is given as org-b in both arguments, yet the row lands in org-a: the context's tenant
  // wins over either one.
  json key = a.create(keys, {{"name", "n"}, {"org_id", "org-b"}},
                      {{"key_hash", "h1"}, {"user_id", u1}, {"role", "agent"}, {"org_id", "org-b"}});
  EXPECT_EQ(key["org_id"], "org-a");
  rls::ScopedContext b(adapter->get_session(), db::Dialect::kSqlite, tenant::TenantTesting::organisation("org-b"));
  for (rls::ScopedContext* other : {&b}) {
    try {
      other->get_or_404(keys, key["id"]);
      FAIL() << "another organisation's row was found";
    } catch (const http::HttpError& e) {
      EXPECT_EQ(e.status(), 404);
      EXPECT_STREQ(e.what(), "Not found");
    }
    EXPECT_TRUE(other->query(keys).empty());
    EXPECT_THROW(other->update(keys, key["id"], {{"name", "taken"}}), http::HttpError);
    EXPECT_THROW(other->remove(keys, key["id"]), http::HttpError);
  }
  // Reading the old name back shows that the refused update and remove left the row unchanged.
  EXPECT_EQ(a.get_or_404(keys, key["id"])["name"], "n");
  // The whole instance sees every organisation's row.
  rls::ScopedContext local(adapter->get_session(), db::Dialect::kSqlite, tenant::Tenant::local());
  EXPECT_EQ(local.query(keys).size(), 1u);
}

TEST_F(CrudRouterTest, NobodySeesNoRowAndCreatesNone) {
  auto keys = rls::table_of("api_keys");
  rls::ScopedContext a(adapter->get_session(), db::Dialect::kSqlite, tenant::TenantTesting::organisation("org-a"));
  // Both tables get a row first, so the empty results below come from the scope and not from empty
  // tables.
  a.create(keys, {{"name", "n"}}, {{"key_hash", "h1"}, {"user_id", u1}, {"role", "agent"}});
  a.create(rls::table_of("settings"), {{"key", "k"}, {"value", 1}});
  // The context carries the id of the very user who owns the key, so a match on user_id alone
  // would have found it.
  rls::ScopedContext nobody(adapter->get_session(), db::Dialect::kSqlite, tenant::TenantTesting::nobody(), u1);
  // Not even instance tables or the caller's own user rows: nobody is never unscoped.
  EXPECT_TRUE(nobody.query(keys).empty());
  EXPECT_TRUE(nobody.query(rls::table_of("settings")).empty());
  try {
    nobody.create(keys, {{"name", "n"}}, {{"key_hash", "h2"}, {"role", "agent"}});
    FAIL() << "nobody created a row";
  } catch (const http::HttpError& e) {
    EXPECT_EQ(e.status(), 401);
    EXPECT_STREQ(e.what(), "Could not resolve organization membership");
  }
}

}  // namespace
}  // namespace zom::crud
