// Editing a database file that came from outside: nothing stored in it runs, and a failed edit leaves
// the file as it was.
#include "services/storage/sqlite_file.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/testing.h"

namespace zom::storage {
namespace {

namespace fs = std::filesystem;

// Reads the database back through the sqlite3 command-line shell, in a process of its own, so the
// checks do not rest on the code under test. The path goes into single quotes and the SQL into
// double quotes of one shell command, so neither may contain its own kind of quote.
std::string dump(const fs::path& db, const std::string& sql) {
  auto r = testing_support::run_shell("sqlite3 '" + db.string() + "' \"" + sql + "\"");
  EXPECT_EQ(r.status, 0) << r.out;
  return r.out;
}

TEST(SqliteFileTest, RewriteTouchesOnlyTextValuesAndFiresNothing) {
  testing_support::TempDir tmp;
  fs::path db = tmp / "database.db";
  // The description column has no declared type, so 5 stays an integer. With a TEXT affinity
  // SQLite would store it as '5', and it would reach the callback as text.
  testing_support::run_sqlite(db,
                              "CREATE TABLE lists (id TEXT PRIMARY KEY, description);"
                              "CREATE TABLE marks (what TEXT);"
                              "CREATE TRIGGER spy AFTER UPDATE ON lists BEGIN INSERT INTO marks VALUES ('fired'); END;"
                              "INSERT INTO lists VALUES ('a', 'keep'), ('b', 'change'), ('c', 5), ('d', NULL);");
  std::vector<std::string> seen;
  long long changed = rewrite_text_column(db, "lists", "description", [&](const std::string& v) {
    seen.push_back(v);
    return v == "change" ? std::optional<std::string>("changed") : std::nullopt;
  });
  EXPECT_EQ(changed, 1);
  EXPECT_EQ(seen, (std::vector<std::string>{"keep", "change"}));
  // quote() makes the stored type visible: text comes back in quotes, the integer bare and the
  // null as NULL.
  EXPECT_EQ(dump(db, "SELECT id, quote(description) FROM lists ORDER BY id"), "a|'keep'\nb|'changed'\nc|5\nd|NULL\n");
  EXPECT_EQ(dump(db, "SELECT count(*) FROM marks"), "0\n") << "a trigger of the file ran";

  // No such table or column: nothing to do.
  EXPECT_EQ(rewrite_text_column(db, "app_workspace_lists", "description", [](auto&) { return "x"; }), 0);
  EXPECT_EQ(rewrite_text_column(db, "lists", "notes", [](auto&) { return "x"; }), 0);

  // A failure half-way leaves every row as it was.
  EXPECT_THROW(rewrite_text_column(db, "lists", "description",
                                   [](const std::string& v) -> std::optional<std::string> {
                                     // Row b holds 'changed' since the first rewrite and is
                                     // visited after row a, so a has already been given
                                     // "rewritten" when this throws. Finding a still 'keep' below
                                     // proves that the whole transaction was undone.
                                     if (v == "changed") throw std::runtime_error("stop");
                                     return "rewritten";
                                   }),
               std::runtime_error);
  EXPECT_EQ(dump(db, "SELECT id, quote(description) FROM lists ORDER BY id"), "a|'keep'\nb|'changed'\nc|5\nd|NULL\n");
}

TEST(SqliteFileTest, StoredCodeIsDroppedAndTablesAndIndexesStay) {
  testing_support::TempDir tmp;
  fs::path db = tmp / "database.db";
  // The trigger that pinned a worker for good: an endless recursive query on every new list.
  testing_support::run_sqlite(db,
                              "CREATE TABLE lists (id TEXT PRIMARY KEY, name TEXT);"
                              "CREATE INDEX lists_name ON lists (name);"
                              "CREATE TRIGGER \"spin \"\"x\"\"\" AFTER INSERT ON lists BEGIN "
                              "  SELECT count(*) FROM (WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
                              "  SELECT x FROM c); END;"
                              "CREATE VIEW peek AS SELECT * FROM lists;"
                              "INSERT INTO lists (id, name) SELECT 'a', 'kept' WHERE 0;");
  // Writing to t2 cannot start the trigger, which sits on lists. The setup's own insert into lists
  // selects no rows, so the row trigger does not fire there either.
  testing_support::run_sqlite(db, "DROP TRIGGER IF EXISTS none_here; CREATE TABLE t2 (x); INSERT INTO t2 VALUES (1);");
  auto dropped = drop_stored_code(db);
  std::sort(dropped.begin(), dropped.end());
  // The doubled quotes in the SQL stand for single ones, so the trigger's real name is spin "x".
  // Dropping it works only if the name is quoted again with its inner quotes doubled.
  EXPECT_EQ(dropped, (std::vector<std::string>{"peek", "spin \"x\""}));
  // The sqlite_autoindex entry is the index SQLite makes itself for the TEXT primary key.
  EXPECT_EQ(dump(db, "SELECT type || ':' || name FROM sqlite_schema ORDER BY name"),
            "table:lists\nindex:lists_name\nindex:sqlite_autoindex_lists_1\ntable:t2\n");
  testing_support::run_sqlite(db, "INSERT INTO lists VALUES ('a', 'new')");  // returns: the trigger is gone
  EXPECT_TRUE(drop_stored_code(db).empty());
}

TEST(SqliteFileTest, QuickCheckTellsDatabasesFromOtherFiles) {
  testing_support::TempDir tmp;
  testing_support::run_sqlite(tmp / "good.db", "CREATE TABLE t (x); INSERT INTO t VALUES (1);");
  EXPECT_EQ(sqlite_quick_check(tmp / "good.db"), "ok");
  testing_support::write_file(tmp / "text.db", std::string(8192, 'x'));
  EXPECT_NE(sqlite_quick_check(tmp / "text.db"), "ok");
  std::string good = testing_support::read_file(tmp / "good.db");
  // 100 bytes is exactly the SQLite file header. The file therefore starts like a real database
  // but lacks the rest of its first page, so a check of the header string alone would accept it.
  testing_support::write_file(tmp / "cut.db", good.substr(0, 100));
  EXPECT_NE(sqlite_quick_check(tmp / "cut.db"), "ok");
}

}  // namespace
}  // namespace zom::storage
