// The read-only SQLite reader: the SQL and path rules as tables, the clamps and the command text of the
// three privilege cases, the reader program run with the local python3, and a real query on the target
// host as www-data through sudo.
#include "services/server_edition/sqlite_reader.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/json_reader.h"
#include "services/remote/local_bash_testing.h"
#include "support/testing.h"
#include "target_host/target_host.h"

namespace zom::server_edition {
namespace {

using testing_support::TempDir;

// Returns the refusal's text, or "" when the statement is accepted, so a wrongly accepted case
// shows up as a mismatch with the expected message.
std::string refusal_of_sql(const std::string& sql) {
  try {
    validate_select_sql(sql);
    return "";
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
}

// The accepted cases put semicolons and dashes inside quotes, where the scan must ignore them. ";"
// is refused as not being a SELECT rather than as empty, because the emptiness check runs before
// the semicolon is removed.
TEST(SqliteReader, SqlRules) {
  struct Case {
    std::string sql;
    std::string normalised;  // empty: refused with `refusal`
    std::string refusal;
  } cases[] = {
      {"select id from users;", "select id from users", ""},
      {"  SELECT ';' AS x  ", "SELECT ';' AS x", ""},
      {"SELECT '--'", "SELECT '--'", ""},
      {"SELECT \"a;b\" FROM t ;  ", "SELECT \"a;b\" FROM t", ""},
      {"SELECT 'it''s; fine'", "SELECT 'it''s; fine'", ""},
      {"SELECT 'open", "SELECT 'open", ""},
      {"SELECT 1; SELECT 2", "", "only one SQL statement is allowed"},
      {"SELECT 1;;", "", "only one SQL statement is allowed"},
      {"SELECT 1 -- note", "", "SQL comments are not allowed"},
      {"SELECT /* x */ 1", "", "SQL comments are not allowed"},
      {"WITH t AS (SELECT 1) SELECT * FROM t", "", "only SELECT queries are allowed"},
      {"PRAGMA table_info(x)", "", "only SELECT queries are allowed"},
      {";", "", "only SELECT queries are allowed"},
      {"SELECT\t1", "SELECT\t1", ""},
      {"SELECTx FROM t", "", "only SELECT queries are allowed"},
      {"   ", "", "query is required"},
      {"SELECT " + std::string(20000, 'x'), "", "query exceeds the 20000-character limit"},
  };
  for (const auto& c : cases) {
    // Keeps the trace short: the last statement is 7 + 20000 = 20007 characters long, just over
    // the limit.
    SCOPED_TRACE(c.sql.substr(0, 60));
    if (c.refusal.empty()) EXPECT_EQ(validate_select_sql(c.sql), c.normalised);
    else EXPECT_EQ(refusal_of_sql(c.sql), c.refusal);
  }
}

// The NUL case passes an explicit length of 11 (6 characters, the NUL, then 4), since a plain C
// string would end at the NUL and never test it. `/srv/app/..db` shows that two dots at the start
// of a file name are not a parent segment.
TEST(SqliteReader, PathRules) {
  struct Case {
    std::string path;
    const char* refusal;  // null: accepted
  } cases[] = {
      {" /srv/app/data.sqlite3 ", nullptr},
      {"/srv/app/app.db", nullptr},
      {"/srv/app/x.sqlite", nullptr},
      {"srv/app/app.db", "database_path must be an absolute path"},
      {"/srv/app/../etc/x.db", "database_path cannot contain NUL bytes or parent-directory segments"},
      {std::string("/srv/a\0b.db", 11), "database_path cannot contain NUL bytes or parent-directory segments"},
      {"/srv/app/data.json", "database_path must point to a SQLite database file"},
      {"/srv/app/..db", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    if (!c.refusal) {
      EXPECT_NO_THROW(validate_database_path(c.path));
      continue;
    }
    try {
      validate_database_path(c.path);
      // Reached when nothing was thrown; without it a path that should be refused would pass
      // unnoticed.
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.refusal);
    }
  }
  // The table checks acceptance alone, so the trimmed return value is checked here.
  EXPECT_EQ(validate_database_path(" /srv/app/data.sqlite3 "), "/srv/app/data.sqlite3");
}

TEST(SqliteReader, CommandTextClampsAndPrivileges) {
  // The apostrophe in the path would break shell quoting if it were passed as text. Both numbers
  // lie below their ranges, and 0 and -2 each become 1.
  std::string text = build_sqlite_reader_command("/srv/app/it's.db", "select 1;", 0, -2).render();
  // `rfind` with position 0 can match at the start alone, so this checks a prefix and leaves the
  // program text after `-c '` open.
  EXPECT_EQ(text.rfind("env PATH_B64='" + auth::base64_encode("/srv/app/it's.db") + "' SQL_B64='" +
                           auth::base64_encode("select 1") + "' ROW_LIMIT='1' TIMEOUT_SECONDS='1' python3 -c '",
                       0),
            0u)
      << text;
  EXPECT_EQ(text.find("it's"), std::string::npos);  // the path travels only as Base64
  // Rows above the bound drop to 2000, while 25 seconds is in range and stays.
  EXPECT_NE(build_sqlite_reader_command("/a.db", "SELECT 1", 5000, 25)
                .render()
                .find("ROW_LIMIT='2000' "
                      "TIMEOUT_SECONDS='25'"),
            std::string::npos);
  EXPECT_NE(build_sqlite_reader_command("/a.db", "SELECT 1", 5, 90).render().find("TIMEOUT_SECONDS='60'"),
            std::string::npos);
  // The builder runs the path check itself, so a caller can't get a command for a path that fails
  // it.
  EXPECT_THROW(build_sqlite_reader_command("/a.txt", "SELECT 1"), std::invalid_argument);

  remote::Command reader = build_sqlite_reader_command("/a.db", "SELECT 1");
  // The three cases cover each branch of the decision: another account without root, another
  // account from root, and the same account. The rendered reader must reappear unchanged behind
  // the prefix, which shows that copying it word by word keeps its quoting.
  auto as_root = reader_invocation("deploy", "root", reader);
  EXPECT_TRUE(as_root.sudo);
  EXPECT_EQ(as_root.command.render(), "runuser -u 'root' -- " + reader.render());
  auto from_root = reader_invocation("root", "www-data", reader);
  EXPECT_FALSE(from_root.sudo);
  EXPECT_EQ(from_root.command.render(), "runuser -u 'www-data' -- " + reader.render());
  auto same = reader_invocation("www-data", "www-data", reader);
  EXPECT_FALSE(same.sudo);
  EXPECT_EQ(same.command.render(), reader.render());
}

// The reader program itself, with this machine's python3 and SQLite.
class ReaderProgram : public ::testing::Test {
 protected:
  // The space in the file name makes the program's percent-quoting of the SQLite URI matter. The
  // rows give it an integer, text, a blob and NULLs to convert.
  void SetUp() override {
    db_ = (dir_ / "app data.db").string();
    testing_support::run_sqlite(db_,
                                "CREATE TABLE t(id INTEGER, name TEXT, b BLOB);"
                                "INSERT INTO t VALUES (1, 'a', x'00ff'), (2, 'b', NULL), (3, 'c', NULL);");
  }
  // Runs the rendered text through bash, so the shell quoting of the program and its variables is
  // tested along with the Python code.
  remote::local_bash::BashRun read(const std::string& sql, int rows = 500, int seconds = 20) {
    return remote::local_bash::run_bash(build_sqlite_reader_command(db_, sql, rows, seconds).render(), dir_.path());
  }
  TempDir dir_;
  std::string db_;
};

TEST_F(ReaderProgram, RowsColumnsTruncationAndNoJournal) {
  // Three rows with a limit of 3. The blob's bytes 00 ff come back as "base64:AP8=", because JSON
  // has no type for raw bytes, and NULL comes back as null.
  auto r = read("SELECT id, name, b FROM t ORDER BY id", 3);
  ASSERT_EQ(r.status, 0) << r.output;
  json answer = json_reader::parse<json>(r.output);
  EXPECT_EQ(answer["status"], "ok");
  EXPECT_EQ(answer["database_path"], db_);
  EXPECT_EQ(answer["columns"], json({"id", "name", "b"}));
  EXPECT_EQ(answer["rows"], json({{1, "a", "base64:AP8="}, {2, "b", nullptr}, {3, "c", nullptr}}));
  EXPECT_EQ(answer["row_count"], 3);
  EXPECT_EQ(answer["truncated"], true);  // exactly the limit
  // `truncated` means that the row count reached the limit, not that more rows are known to exist.
  // Three rows under a limit of 10 give false, while three under a limit of 3 gave true above.
  answer = json_reader::parse<json>(read("SELECT id FROM t", 10).output);
  EXPECT_EQ(answer["truncated"], false);

  // The authorizer refuses these functions by name while the statement is being prepared, so
  // neither call runs and `/nope.so` needn't exist.
  for (const char* sql : {"SELECT load_extension('/nope.so')", "SELECT fts3_tokenizer('simple')"}) {
    auto refused = read(sql);
    EXPECT_NE(refused.status, 0) << sql;
    EXPECT_NE(refused.output.find("not authorized"), std::string::npos) << refused.output;
  }
  // The path passes validation, which never looks at the disk. The failure comes from SQLite,
  // since `mode=ro` doesn't create a missing file.
  auto missing = remote::local_bash::run_bash(
      build_sqlite_reader_command((dir_ / "none.db").string(), "SELECT 1").render(), dir_.path());
  EXPECT_NE(missing.status, 0);
  EXPECT_NE(missing.output.find("unable to open database file"), std::string::npos) << missing.output;

  // Joins 21 copies of a 3-row table, about 10.5 billion combinations, far more than one second
  // allows. The progress handler sees the deadline pass and returns 1, which SQLite reports as
  // "interrupted".
  auto slow = read(
      "SELECT count(*) FROM t a, t b, t c, t d, t e, t f, t g, t h, t i, t j, t k, t l, t m, t n, t o, t p, t q, "
      "t r, t s, t u",
      500, 1);
  EXPECT_NE(slow.status, 0);
  EXPECT_NE(slow.output.find("interrupted"), std::string::npos) << slow.output;

  // Comes last so that it covers every read above, including the failed and interrupted ones.
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
    std::string name = e.path().filename().string();
    EXPECT_EQ(name.find("-wal"), std::string::npos) << name;
    EXPECT_EQ(name.find("-journal"), std::string::npos) << name;
  }
}

// A real read on the target: an application database owned by www-data (0600), read by the sudo
// user as www-data.
TEST(SqliteReaderOnTarget, ReadsAsTheApplicationAccount) {
  using testing_support::TargetHost;
  std::string why = TargetHost::unavailable_reason();
  if (!why.empty()) GTEST_SKIP() << why;
  TargetHost target;
  testing_support::NetworkScope net(target);
  TempDir tmp;
  testing_support::write_file(tmp / "known_hosts", target.known_hosts_line());
  std::string out;
  // Makes five rows with ids 0 to 4. The owner and modes are set last and shut out ordinary
  // accounts, so a successful read shows that the switch to www-data worked.
  ASSERT_EQ(target.exec("mkdir -p /srv/app && python3 -c \"import sqlite3; c = sqlite3.connect('/srv/app/app.db'); "
                        "c.execute('CREATE TABLE users(id INTEGER, email TEXT)'); "
                        "c.executemany('INSERT INTO users VALUES (?, ?)', [(i, 'u%d@x.test' % i) for i in range(5)]); "
                        "c.commit()\" && chown -R www-data:www-data /srv/app && chmod 0600 /srv/app/app.db && "
                        "chmod 0700 /srv/app",
                        &out),
            0)
      << out;
  // Holds neither sudo password key, and the options below give none, so `query` leaves
  // `exec.sudo_password` unset.
  json connection = {{"host", target.host()},
                     {"port", target.port()},
                     {"username", target.sudo_user().name},
                     {"password", target.sudo_user().password}};
  remote::Executor executor({.known_hosts = tmp / "known_hosts"});
  const remote::SavedConnections connections(tmp / "deploy_data", lockwyn::Keyring());  // no sealed secret
  SqliteReader reader(executor, connections);
  // Lower case and a final semicolon take the statement through normalisation on the way. The
  // limit equals the number of rows, which is why `truncated` is expected to be true.
  json answer =
      reader.query(connection, "/srv/app/app.db", "select id, email from users order by id;", {.max_rows = 5});
  ASSERT_EQ(answer["status"], "ok") << answer.dump(2);
  EXPECT_EQ(answer["run_as"], "www-data");
  EXPECT_EQ(answer["exit_code"], 0);
  EXPECT_EQ(answer["row_count"], 5);
  EXPECT_EQ(answer["truncated"], true);
  EXPECT_EQ(answer["rows"][4], json({4, "u4@x.test"}));

  // The remote program's own message has to reach the `error` field, whether it arrives as error
  // output or, under sudo's terminal, mixed into stdout.
  json missing = reader.query(connection, "/srv/app/none.db", "SELECT 1");
  EXPECT_EQ(missing["status"], "error");
  EXPECT_NE(missing["exit_code"], 0);
  EXPECT_NE(missing["error"].get<std::string>().find("unable to open database file"), std::string::npos)
      << missing.dump();
  // `ls -A` lists hidden files as well, so this shows that the reads left no side file and that
  // the query on `none.db` didn't create it.
  ASSERT_EQ(target.exec("ls -A /srv/app", &out), 0);
  EXPECT_EQ(out, "app.db\n");
  // Refused by the account check at the start of `query`, before a session is opened.
  EXPECT_THROW(reader.query(connection, "/srv/app/app.db", "SELECT 1", {.run_as = "postgres"}), std::invalid_argument);
}

}  // namespace
}  // namespace zom::server_edition
