// Adapter behaviour on SQLite, PostgreSQL and MariaDB: statements, sessions, errors, migrations.
#include "db/adapter.h"

#include <gtest/gtest.h>

#include <set>

#include "base/log_capture_testing.h"
#include "db/migrations.h"
#include "db/peer_databases_testing.h"
#include "db/schema_catalog.h"
#include "db/tables.h"

namespace zom::db {
namespace {

using log::LogCapture;
using testing::FreshDatabase;

class AdapterTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    reset_migrations_for_testing();
    db_ = std::make_unique<FreshDatabase>(GetParam());
    if (!db_->available()) GTEST_SKIP() << GetParam() << " peer not available (run through ctest)";
    adapter_ = create_adapter(GetParam(), db_->uri());
  }

  long long count(const std::string& table) {
    return adapter_->execute_query("SELECT COUNT(*) AS n FROM " + table)[0]["n"].get<long long>();
  }

  json add_user(const std::string& name, json extra = json::object()) {
    extra["username"] = name;
    if (!extra.contains("hashed_password")) extra["hashed_password"] = "x";
    auto s = adapter_->get_session();
    json row = insert_row(*s, adapter_->dialect(), "users", extra);
    s->commit();
    return row;
  }

  std::unique_ptr<FreshDatabase> db_;
  std::shared_ptr<Adapter> adapter_;
};

TEST_P(AdapterTest, CreatesEveryCoreTableAndRecordsTheRun) {
  auto s = adapter_->get_session();
  auto tables = table_names(*s, adapter_->dialect());
  for (const auto& name : core_table_names()) EXPECT_TRUE(tables.count(name)) << name;
  json st = get_migration_status();
  EXPECT_EQ(st["status"], "ok");
  EXPECT_EQ(st["mode"], "legacy");
  EXPECT_EQ(get_migration_mode(), "legacy");
  EXPECT_FALSE(st["started_at"].is_null());
  EXPECT_EQ(st["started_at"].get<std::string>().size(), 20u);  // 2025-01-31T14:05:09Z
}

TEST_P(AdapterTest, QueryReturnsRowsAsMappingsInColumnOrder) {
  add_user("alice", {{"email", "a@example.com"}});
  add_user("bob");
  auto rows = adapter_->execute_query(
      "SELECT username, email, 'it''s :not_a_param' AS note FROM users WHERE username = :name", {{"name", "alice"}});
  ASSERT_EQ(rows.size(), 1u);
  std::vector<std::string> keys;
  for (const auto& [k, v] : rows[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"username", "email", "note"}));
  EXPECT_EQ(rows[0]["email"], "a@example.com");
  EXPECT_EQ(rows[0]["note"], "it's :not_a_param");
  // The same parameter twice, and no parameters at all.
  EXPECT_EQ(
      adapter_->execute_query("SELECT username FROM users WHERE username = :n OR email = :n", {{"n", "bob"}}).size(),
      1u);
  EXPECT_EQ(adapter_->execute_query("SELECT username FROM users ORDER BY username").size(), 2u);
}

TEST_P(AdapterTest, ValuesKeepTheirTypes) {
  json row = add_user("carol", {{"user_metadata", {{"system", true}}}, {"token_version", 3}});
  auto r = adapter_->execute_query("SELECT * FROM users WHERE id = :id", {{"id", row["id"]}}).at(0);
  EXPECT_EQ(r["id"].get<std::string>().size(), 36u);
  EXPECT_EQ(r["is_active"], true);
  EXPECT_EQ(r["is_admin"], false);
  EXPECT_EQ(r["signup_approved"], true);
  EXPECT_EQ(r["token_version"], 3);
  EXPECT_TRUE(r["last_login"].is_null());
  EXPECT_EQ(json_column(r["user_metadata"]), json({{"system", true}}));
  // Local time with six fractional digits, the same on every engine.
  std::string created = r["created_at"].get<std::string>();
  ASSERT_EQ(created.size(), 26u) << created;
  EXPECT_EQ(created[10], ' ');
  EXPECT_EQ(created[19], '.');
  auto f = adapter_->execute_query("SELECT :f AS f, :n AS n", {{"f", 2.5}, {"n", nullptr}}).at(0);
  EXPECT_TRUE(f["n"].is_null());
}

TEST_P(AdapterTest, QueryOfAWriteFailsAndChangesNothing) {
  EXPECT_THROW(adapter_->execute_query("INSERT INTO settings (id, " + quote_ident("key", adapter_->dialect()) +
                                       ", value) VALUES ('s1', 'k', '1')"),
               std::exception);
  EXPECT_EQ(count("settings"), 0);
}

TEST_P(AdapterTest, ActionsCommitAndAnswerByKind) {
  std::string key = quote_ident("key", adapter_->dialect());
  json r = adapter_->execute_action("  insert INTO settings (id, " + key + ", value) VALUES (:id, :k, :v)",
                                    {{"id", "s1"}, {"k", "theme"}, {"v", "\"dark\""}});
  EXPECT_EQ(r, json({{"success", true}, {"message", "Record created successfully"}}));
  EXPECT_EQ(count("settings"), 1);
  r = adapter_->execute_action("UPDATE settings SET value = :v WHERE id = :id", {{"id", "s1"}, {"v", "\"light\""}});
  EXPECT_EQ(r["message"], "Record updated successfully");
  EXPECT_EQ(json_column(adapter_->execute_query("SELECT value FROM settings")[0]["value"]), "light");
  r = adapter_->execute_action("\n delete FROM settings WHERE id = :id", {{"id", "s1"}});
  EXPECT_EQ(r["message"], "Record deleted successfully");
  EXPECT_EQ(count("settings"), 0);
  r = adapter_->execute_action("SELECT * FROM settings");
  EXPECT_EQ(r, json({{"success", false}, {"message", "Unsupported action type"}}));
}

TEST_P(AdapterTest, FailedActionRollsBackAndReportsTheError) {
  add_user("dave");
  add_user("erin");
  json r = adapter_->execute_action("UPDATE users SET username = :u", {{"u", "same"}});  // unique violation
  EXPECT_EQ(r["success"], false);
  EXPECT_FALSE(r["message"].get<std::string>().empty());
  auto names = adapter_->execute_query("SELECT username FROM users ORDER BY username");
  EXPECT_EQ(names, json::parse(R"([{"username":"dave"},{"username":"erin"}])"));
  r = adapter_->execute_action("UPDATE users SET hashed_password = NULL");  // not null
  EXPECT_EQ(r["success"], false);
}

TEST_P(AdapterTest, TextWithTwoStatementsIsRefused) {
  std::string key = quote_ident("key", adapter_->dialect());
  json r = adapter_->execute_action("INSERT INTO settings (id, " + key +
                                    ", value) VALUES ('a', 'a', '1'); DELETE FROM users");
  EXPECT_EQ(r["success"], false);
  EXPECT_EQ(count("settings"), 0);
  EXPECT_THROW(adapter_->execute_query("SELECT 1 AS one; SELECT 2 AS two"), std::exception);
  // A trailing semicolon is still one statement.
  EXPECT_EQ(adapter_->execute_query("SELECT 1 AS one;").size(), 1u);
}

TEST_P(AdapterTest, MissingParameterIsAnError) {
  EXPECT_THROW(adapter_->execute_query("SELECT username FROM users WHERE username = :who"), DbError);
}

TEST_P(AdapterTest, SessionsRollBackUnlessCommitted) {
  {
    auto s = adapter_->get_session();
    insert_row(*s, adapter_->dialect(), "users", {{"username", "ghost"}, {"hashed_password", "x"}});
  }
  EXPECT_EQ(count("users"), 0);
  {
    auto s = adapter_->get_session();
    insert_row(*s, adapter_->dialect(), "users", {{"username", "kept"}, {"hashed_password", "x"}});
    s->commit();
  }
  EXPECT_EQ(count("users"), 1);
  // A session sees its own uncommitted writes; an explicit rollback drops them.
  auto s = adapter_->get_session();
  insert_row(*s, adapter_->dialect(), "users", {{"username", "temp"}, {"hashed_password", "x"}});
  EXPECT_EQ(s->query("SELECT COUNT(*) AS n FROM users")[0]["n"], 2);
  s->rollback();
  EXPECT_EQ(s->query("SELECT COUNT(*) AS n FROM users")[0]["n"], 1);
}

TEST_P(AdapterTest, UpdateRowMovesUpdatedAtOnly) {
  json row = add_user("frank");
  auto s = adapter_->get_session();
  EXPECT_EQ(update_row(*s, adapter_->dialect(), "users", row["id"], {{"email", "f@example.com"}}), 1);
  s->commit();
  auto r = adapter_->execute_query("SELECT * FROM users WHERE id = :id", {{"id", row["id"]}}).at(0);
  EXPECT_EQ(r["created_at"], row["created_at"]);
  EXPECT_GE(r["updated_at"].get<std::string>(), row["updated_at"].get<std::string>());
  EXPECT_EQ(r["email"], "f@example.com");
}

TEST_P(AdapterTest, UniqueRulesOfTheCoreTables) {
  add_user("u1", {{"email", "same@example.com"}});
  EXPECT_THROW(add_user("u2", {{"email", "same@example.com"}}), DbError);
  add_user("u3");
  add_user("u4");  // any number of users without an e-mail address
  Dialect d = adapter_->dialect();
  auto s = adapter_->get_session();
  insert_row(*s, d, "organization_members", {{"org_id", "o"}, {"user_id", "u"}});
  EXPECT_THROW(insert_row(*s, d, "organization_members", {{"org_id", "o"}, {"user_id", "u"}}), DbError);
  s->rollback();
  insert_row(*s, d, "user_settings", {{"user_id", "u"}, {"key", "k"}, {"value", 1}});
  EXPECT_THROW(insert_row(*s, d, "user_settings", {{"user_id", "u"}, {"key", "k"}, {"value", 2}}), DbError);
}

TEST_P(AdapterTest, HealthCheckReportsTheServer) {
  json h = adapter_->health_check();
  EXPECT_EQ(h["success"], true);
  EXPECT_EQ(h["status"], "healthy");
  if (GetParam() != "sqlite") {
    EXPECT_FALSE(h["version"].get<std::string>().empty());
  }
}

TEST_P(AdapterTest, LegacyAdditionsAddMissingColumnsOnce) {
  // An installation from before these columns: users without the sign-up columns, one existing account.
  Dialect d = adapter_->dialect();
  {
    auto s = adapter_->get_session();
    for (const char* c : {"signup_approved", "email_verified", "created_via_signup", "verification_token",
                          "verification_token_expires", "token_version", "password_changed_at"}) {
      s->execute("ALTER TABLE users DROP COLUMN " + quote_ident(c, d));
    }
    s->execute("ALTER TABLE admin_projects DROP COLUMN " + quote_ident("repo_url", d));
    s->execute("INSERT INTO users (id, username, hashed_password) VALUES ('old', 'old', 'x')");
    s->commit();
  }
  LogCapture capture;
  auto again = create_adapter(GetParam(), db_->uri());
  std::string text = capture.text();
  EXPECT_NE(text.find("[ZOM Migrations] legacy: added users.signup_approved"), std::string::npos) << text;
  EXPECT_NE(text.find("[ZOM Migrations] legacy: added users.token_version"), std::string::npos);
  EXPECT_NE(text.find("[ZOM Migrations] legacy: added admin_projects.repo_url"), std::string::npos);
  auto r = again->execute_query("SELECT signup_approved, email_verified, created_via_signup FROM users").at(0);
  EXPECT_TRUE(r["signup_approved"] == true || r["signup_approved"] == 1) << r;
  EXPECT_TRUE(r["email_verified"] == false || r["email_verified"] == 0) << r;

  LogCapture second;
  auto third = create_adapter(GetParam(), db_->uri());
  EXPECT_EQ(second.text().find("added"), std::string::npos) << second.text();
  EXPECT_EQ(get_migration_status()["status"], "ok");
}

std::string engine_name(const ::testing::TestParamInfo<std::string>& info) { return info.param; }
INSTANTIATE_TEST_SUITE_P(Engines, AdapterTest, ::testing::Values("sqlite", "postgresql", "mysql"), engine_name);

TEST(CreateAdapter, RefusesUnknownTypes) {
  try {
    create_adapter("oracle", "oracle://x");
    FAIL() << "expected an error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Unsupported database type: oracle");
  }
}

TEST(CreateAdapter, ServerWithoutAnswerFailsCreation) {
  int port = testing_support::free_port();
  EXPECT_THROW(create_adapter("postgresql", "postgresql://u:p@127.0.0.1:" + std::to_string(port) + "/x"), DbError);
  EXPECT_THROW(create_adapter("mysql", "mysql://u:p@127.0.0.1:" + std::to_string(port) + "/x"), DbError);
}

// The start-up failure is logged under the engine's own name, and the address's password stays out.
TEST(CreateAdapter, FailedStartIsLoggedByEngineWithoutThePassword) {
  const std::string port = std::to_string(testing_support::free_port());
  const struct {
    const char* type;
    std::string uri;
    const char* logged;
  } cases[] = {
      {"postgresql", "postgresql://u:Hidden-Pw-4711@127.0.0.1:" + port + "/x",
       "Failed to initialize PostgreSQL adapter: "},
      {"mysql", "mysql://u:Hidden-Pw-4711@127.0.0.1:" + port + "/x", "Failed to initialize MySQL adapter: "},
  };
  for (const auto& c : cases) {
    LogCapture log;
    EXPECT_THROW(create_adapter(c.type, c.uri), DbError) << c.type;
    EXPECT_NE(log.text().find(c.logged), std::string::npos) << c.type << ": " << log.text();
    EXPECT_EQ(log.text().find("initialized successfully"), std::string::npos) << c.type << ": " << log.text();
    EXPECT_EQ(log.text().find("Hidden-Pw-4711"), std::string::npos) << c.type << ": " << log.text();
  }
}

}  // namespace
}  // namespace zom::db

namespace zom::db {
namespace {

// A JSON column whose stored text nests too deep (written by raw SQL, say) reads as null and is
// logged; copying such a value would overflow the stack.
TEST(JsonColumnTest, TooDeepStoredValueReadsAsNull) {
  reset_migrations_for_testing();
  FreshDatabase db("sqlite");
  auto adapter = create_adapter("sqlite", db.uri());
  std::string deep = "{\"theme\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  adapter->execute_action("INSERT INTO settings (id, \"key\", value) VALUES ('s1', 'deep', :v)", {{"v", deep}});
  adapter->execute_action("INSERT INTO settings (id, \"key\", value) VALUES ('s2', 'fine', :v)",
                          {{"v", "{\"theme\":[[\"dark\"]]}"}});
  LogCapture log;
  auto rows = adapter->execute_query("SELECT \"key\", value FROM settings ORDER BY \"key\"");
  ASSERT_EQ(rows.size(), 2u);
  json deep_value = json_column(rows[0]["value"]);
  EXPECT_TRUE(deep_value.is_null());
  EXPECT_NE(log.text().find("nests deeper than 64 levels"), std::string::npos) << log.text();
  EXPECT_EQ(json_column(rows[1]["value"])["theme"][0][0], "dark");
}

}  // namespace
}  // namespace zom::db
