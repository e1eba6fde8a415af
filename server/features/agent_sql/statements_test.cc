/*
 * Tests the checks that raw SQL statements pass, first those made through SQLite's authorizer,
 * then those made on the text alone. The SQLite tests prepare statements on a fresh in-memory
 * database and look at the findings; where the answer depends on values, they step the statement
 * too. A checked statement leaves its authorizer on the connection, so these tests finalize the
 * statement, remove the authorizer and only then prepare the next one. The text tests need no
 * database and pass strings straight to the functions. The last part covers the administration
 * registry, refused to organisation members and masked for administrators.
 */
#include "features/agent_sql/statements.h"

#include <gtest/gtest.h>

namespace zom::agent_sql {
namespace {

// Gives each test its own database with one table that has a secret column (users.hashed_password)
// and one that has none (notes), so that a finding can be traced to the table that caused it.
class InspectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE users (id TEXT, username TEXT, hashed_password TEXT);"
                           "CREATE TABLE notes (id TEXT, body TEXT);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
  // sqlite3_close refuses to close while a prepared statement is still open, so a test must
  // finalize its statements before it ends.
  void TearDown() override { sqlite3_close(db); }
  sqlite3* db = nullptr;
};

TEST_F(InspectTest, ReadRouteAcceptsOnlySingleReadOnlyStatements) {
  // `allowed` is compared with an empty refusal, so a case does not pin the reason. The unbound
  // :id does no harm because nothing here is stepped. The two "SELECT 1;" cases differ only in
  // what follows the semicolon: a comment is accepted, a second statement is not.
  struct Case {
    const char* sql;
    bool allowed;
  } cases[] = {
      {"SELECT * FROM notes WHERE id = :id", true},
      {"WITH x AS (SELECT 1 AS n) SELECT n FROM x", true},
      {"PRAGMA table_info(notes)", true},
      {"SELECT 1; -- trailing comment only", true},
      {"INSERT INTO notes (id) VALUES ('x')", false},
      {"UPDATE notes SET body = 'x'", false},
      {"DELETE FROM notes", false},
      {"ATTACH DATABASE '/tmp/other.db' AS other", false},
      {"DETACH DATABASE other", false},
      {"PRAGMA user_version = 5", false},
      {"PRAGMA writable_schema = 1", false},
      {"PRAGMA query_only = 0", false},
      {"BEGIN", false},
      {"SAVEPOINT s1", false},
      {"CREATE TABLE t (a)", false},
      {"DROP TABLE notes", false},
      {"SELECT 1; DELETE FROM notes", false},
      {"SELEC 1", false},
      {"SELECT fts3_tokenizer('simple')", false},
      {"SELECT hex(FTS3_TOKENIZER('porter')) AS p", false},
  };
  for (const auto& c : cases) {
    auto info = inspect_sqlite(db, c.sql, true, false);
    EXPECT_EQ(info.refusal.empty(), c.allowed) << c.sql << " -> " << info.refusal;
  }
}

TEST_F(InspectTest, WriteRouteReportsWrittenTables) {
  // Writing an account table is not refused at this level even without access to secrets: it is
  // reported in written_tables, and the permission has to be decided from that set.
  auto info = inspect_sqlite(db, "UPDATE users SET username = 'x' WHERE id = :id", false, false);
  EXPECT_TRUE(info.refusal.empty());
  EXPECT_EQ(info.written_tables, (std::set<std::string>{"users"}));
  // users is only read here, so the set holds the target table alone.
  info = inspect_sqlite(db, "INSERT INTO notes (id, body) SELECT id, username FROM users", false, false);
  EXPECT_EQ(info.written_tables, (std::set<std::string>{"notes"}));
  // The last argument grants access to secret columns; it does not lift the ban on ATTACH.
  EXPECT_FALSE(inspect_sqlite(db, "ATTACH DATABASE ':memory:' AS x", false, true).refusal.empty());
  // Not on the write route either, not even for an administrator.
  EXPECT_EQ(inspect_sqlite(db, "INSERT INTO notes (id) VALUES (fts3_tokenizer('simple', X'00'))", false, true).refusal,
            "the function fts3_tokenizer is not allowed");
}

TEST_F(InspectTest, SecretColumnReadsAreNoticedAndBlanked) {
  // A write that copies a secret column elsewhere is found out before it runs.
  auto info = inspect_sqlite(db, "INSERT INTO notes (id, body) SELECT id, hashed_password FROM users", false, false);
  // The statement is not refused, so a caller that looks at `refusal` alone would let the hash be
  // copied into notes.body, where it is no longer a secret column. secret_read is the flag to act
  // on.
  EXPECT_TRUE(info.refusal.empty()) << info.refusal;
  EXPECT_TRUE(info.secret_read);
  EXPECT_FALSE(
      inspect_sqlite(db, "INSERT INTO notes (id, body) SELECT id, username FROM users", false, false).secret_read);

  // A read by a caller who may not see secrets runs, with the column answered NULL.
  ASSERT_EQ(sqlite3_exec(db, "INSERT INTO users VALUES ('u1', 'ann', 'hash')", nullptr, nullptr, nullptr), SQLITE_OK);
  // Runs the same query with or without access to secrets and returns whether the hash came back
  // as NULL. It needs check_sqlite, not inspect_sqlite, because the blanking depends on the
  // authorizer staying in force while the statement runs.
  auto read = [&](bool can_read_secrets) {
    auto checked = check_sqlite(db, "SELECT username, hashed_password FROM users", true, can_read_secrets);
    EXPECT_TRUE(checked.info.refusal.empty()) << checked.info.refusal;
    // Expected for both callers: the flag reports that a secret column is read, not that its value
    // was withheld.
    EXPECT_TRUE(checked.info.secret_read);
    EXPECT_EQ(sqlite3_step(checked.stmt.get()), SQLITE_ROW);
    // SQLite owns this text and frees it with the statement, so it is copied into a string before
    // the reset below.
    std::string name = reinterpret_cast<const char*>(sqlite3_column_text(checked.stmt.get(), 0));
    EXPECT_EQ(name, "ann");
    bool blank = sqlite3_column_type(checked.stmt.get(), 1) == SQLITE_NULL;
    // The statement goes first, then the callback, both while `checked` still owns the
    // authorizer's state; the connection is then free for the next call.
    checked.stmt.reset();
    sqlite3_set_authorizer(db, nullptr, nullptr);
    return blank;
  };
  // The stored value is 'hash', so a NULL can only come from the check.
  EXPECT_TRUE(read(false));
  EXPECT_FALSE(read(true));
}

TEST(ServerStatementTest, OneStatementOnly) {
  EXPECT_TRUE(single_statement("SELECT 1"));
  EXPECT_TRUE(single_statement("SELECT 1;"));
  // After the first semicolon come a line comment, a block comment and one more semicolon; none of
  // them starts a second statement.
  EXPECT_TRUE(single_statement("SELECT 1; -- done\n /* really */ ;"));
  EXPECT_TRUE(single_statement("SELECT ';DROP TABLE users' AS x"));
  EXPECT_TRUE(single_statement("SELECT \"a;b\" FROM t -- ; DELETE FROM t"));
  EXPECT_TRUE(single_statement("SELECT 1 /* ; DELETE FROM t */"));
  EXPECT_FALSE(single_statement("SELECT 1; DELETE FROM t"));
  // The doubled quote belongs to the string, which closes after the s, so the semicolon is outside
  // it and DELETE counts as a second statement.
  EXPECT_FALSE(single_statement("SELECT 'it''s'; DELETE FROM t"));
  EXPECT_FALSE(single_statement("SELECT `x` FROM t;SELECT 2"));
}

TEST(ServerStatementTest, AccountDataIsNamedAsWholeWords) {
  // Case, a schema prefix and double quotes do not hide a name. query_to_xml matches without
  // naming an account table because it runs SQL passed to it as text.
  for (const char* sql : {"SELECT * FROM users", "select * from public.USERS", "SELECT key_hash FROM k",
                          "SELECT query_to_xml('select 1', true, true, '')", "SELECT 1 FROM \"organization_members\""})
    EXPECT_TRUE(mentions_account_data(sql)) << sql;
  // An underscore is part of the word, so users_archive, my_users and hashed_password_hint are
  // different names.
  for (const char* sql : {"SELECT * FROM users_archive", "SELECT * FROM my_users", "SELECT hashed_password_hint FROM t",
                          "SELECT * FROM notes"})
    EXPECT_FALSE(mentions_account_data(sql)) << sql;
}

TEST(AccountDataTest, SecretColumnsAndAccountTables) {
  EXPECT_TRUE(is_secret_column("users", "hashed_password"));
  EXPECT_TRUE(is_secret_column("USERS", "Verification_Token"));
  EXPECT_TRUE(is_secret_column("api_keys", "key_hash"));
  EXPECT_FALSE(is_secret_column("users", "username"));
  // Here the table is known, so key_hash is secret in api_keys but not in notes. The text check
  // above cannot tell which table a column belongs to and matches key_hash anywhere.
  EXPECT_FALSE(is_secret_column("notes", "key_hash"));
  for (const char* t : {"users", "api_keys", "organizations", "organization_members", "audit_logs"})
    EXPECT_TRUE(account_tables().count(t));
  // Server databases: the audit trail is readable, but writing it needs can_manage_users.
  EXPECT_FALSE(mentions_account_data("SELECT * FROM audit_logs"));
  EXPECT_TRUE(mentions_account_data("DELETE FROM Audit_Logs", true));
  EXPECT_FALSE(mentions_account_data("DELETE FROM audit_logs_old", true));
}

}  // namespace
}  // namespace zom::agent_sql

namespace zom::agent_sql {
namespace {

// Both stored credentials contain "Secret-", so one search finds either of them in a result. The
// registry rows that have an organisation belong to o1, the organisation the member test scopes
// to, so a refusal there cannot be put down to foreign rows.
class AdminRegistryReads : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE admin_projects (id TEXT, slug TEXT, backend_database_uri TEXT, org_id TEXT);"
                           "CREATE TABLE admin_servers (id TEXT, host TEXT, ssh_key_path TEXT, org_id TEXT);"
                           "CREATE TABLE admin_project_targets (id TEXT, project_slug TEXT, env_overrides TEXT);"
                           "CREATE TABLE notes (id TEXT, body TEXT, org_id TEXT);"
                           "INSERT INTO admin_projects VALUES ('p', 'app', 'postgresql://u:Secret-1@db/app', 'o1');"
                           "INSERT INTO admin_servers VALUES ('s', 'db.internal', '/k/id_ed25519', 'o1');"
                           "INSERT INTO admin_project_targets VALUES ('t', 'app', '{\"SMTP_PASSWORD\":\"Secret-2\"}');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
  void TearDown() override { sqlite3_close(db); }
  // The rows of a statement run under the checks, or the refusal.
  std::string run(const std::string& sql, bool manager, bool scoped, bool masked, bool* needs_manager = nullptr) {
    // `manager` becomes can_read_secrets; the statement is always checked as a read.
    auto checked = check_sqlite(db, sql, true, manager, scoped, nullptr, masked);
    // Copied before the early return, since the flag matters on refused statements.
    if (needs_manager) *needs_manager = checked.info.needs_manager;
    if (!checked.info.refusal.empty()) {
      sqlite3_set_authorizer(db, nullptr, nullptr);
      return "refused: " + checked.info.refusal;
    }
    std::string out;
    while (sqlite3_step(checked.stmt.get()) == SQLITE_ROW)
      for (int c = 0; c < sqlite3_column_count(checked.stmt.get()); ++c) {
        // The pointer is null for an SQL NULL, which is written as "NULL". Each value is followed
        // by "|" and rows are not separated: one row of app and x gives "app|x|", no rows give an
        // empty string.
        const unsigned char* t = sqlite3_column_text(checked.stmt.get(), c);
        out += (t ? reinterpret_cast<const char*>(t) : "NULL") + std::string("|");
      }
    checked.stmt.reset();
    sqlite3_set_authorizer(db, nullptr, nullptr);
    return out;
  }
  sqlite3* db = nullptr;
};

TEST_F(AdminRegistryReads, AMemberReadsNoneOfTheRegistryWhateverTheWay) {
  // Creates the organisation's views on this connection, so it has to come before the scoped
  // reads.
  scope_to_organisation(db, "o1");
  // The registry is reached directly, by its main. name, through a scalar subquery, through a WITH
  // query and inside a filter. slug, host and id are not secret columns: the refusal covers the
  // whole table.
  for (const char* sql : {"SELECT slug FROM admin_projects", "SELECT host FROM main.admin_servers",
                          "SELECT (SELECT backend_database_uri FROM admin_projects)",
                          "WITH x AS (SELECT * FROM admin_project_targets) SELECT env_overrides FROM x",
                          "SELECT body FROM notes WHERE id IN (SELECT id FROM admin_servers)"}) {
    bool needs = false;
    // rfind with position 0 can match only at the start, so this tests for the prefix.
    EXPECT_EQ(run(sql, false, true, false, &needs).rfind("refused: ", 0), 0u) << sql;
    EXPECT_TRUE(needs) << sql;
  }
  // An empty result means the statement ran and found no rows; a refusal would begin with
  // "refused: ". Scoping leaves ordinary tables readable.
  EXPECT_EQ(run("SELECT id FROM notes", false, true, false), "");
}

TEST_F(AdminRegistryReads, AnAdministratorReadsTheRegistrysCredentialsMasked) {
  // The masking views must exist before a read with `masked` set, which accepts the secret columns
  // only through them.
  ASSERT_TRUE(mask_admin_secrets(db));
  EXPECT_EQ(run("SELECT slug, backend_database_uri FROM admin_projects", true, false, true),
            "app|postgresql://u:***@db/app|");
  EXPECT_EQ(run("SELECT env_overrides FROM admin_project_targets", true, false, true), "{\"SMTP_PASSWORD\":\"***\"}|");
  // ssh_key_path is not one of the registry's secret columns, so it is answered as stored.
  EXPECT_EQ(run("SELECT host, ssh_key_path FROM admin_servers", true, false, true), "db.internal|/k/id_ed25519|");
  std::string joined =
      run("SELECT * FROM admin_projects p JOIN admin_project_targets t ON t.project_slug = p.slug", true, false, true);
  EXPECT_EQ(joined.find("Secret-"), std::string::npos) << joined;
  // The main. prefix goes past the temporary view to the stored table, so the read is refused
  // instead of masked.
  EXPECT_EQ(run("SELECT backend_database_uri FROM main.admin_projects", true, false, true).rfind("refused: ", 0), 0u);
  // Without the masking the administrator's read is as before (local mode).
  EXPECT_EQ(masked_secret("mysql://u:p@h/db"), "mysql://u:***@h/db");
  EXPECT_EQ(masked_secret("plain"), "***");
  EXPECT_EQ(masked_secret(""), "");
}

}  // namespace
}  // namespace zom::agent_sql
