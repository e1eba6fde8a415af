// SQLite specifics: per-connection settings, pool modes, slow-statement log, sqlite-vec, plugin migrations.
#include "db/sqlite_adapter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log_capture_testing.h"
#include "base/paths.h"
#include "db/db_settings.h"
#include "db/migrations.h"
#include "db/named_params.h"
#include "support/testing.h"

namespace zom::db {
namespace {

using log::LogCapture;

// Database settings as start-up reads them from the environment (ZOM_SQLITE_<NAME> by lower-case
// name, ZOM_SQLITE_POOL_MODE lower-cased, ZOM_DB_SLOW_QUERY_MS), trimmed; none by default.
DatabaseTuning tuning(std::map<std::string, std::string> sqlite = {}, std::string pool_mode = "",
                      std::string slow_query_ms = "") {
  return DatabaseTuning{std::move(sqlite), std::move(pool_mode), std::move(slow_query_ms)};
}

// What the rounds of on_threads threw: how many did, and the first one's message.
struct Failures {
  int count = 0;
  std::string first;
};

// Runs round(thread, i) for i = 0 .. rounds-1 on each of `threads` threads at once.
Failures on_threads(int threads, int rounds, const std::function<void(int thread, int round)>& round) {
  Failures failures;
  std::mutex mu;
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t) {
    running.emplace_back([&, t] {
      for (int i = 0; i < rounds; ++i) {
        try {
          round(t, i);
        } catch (const std::exception& e) {
          std::lock_guard<std::mutex> lock(mu);
          if (failures.count++ == 0) failures.first = e.what();
        }
      }
    });
  }
  for (auto& th : running) th.join();
  return failures;
}

class SqliteAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_migrations_for_testing(); }
  void TearDown() override { reset_migrations_for_testing(); }
  std::string uri() const { return "sqlite:///" + (tmp_.path() / "main.db").string(); }
  // The configuration file the adapter reads (none until config() writes it), and the program's own
  // folder, where the sqlite-vec extension lies.
  DatabaseFiles files() const { return {tmp_.path() / "config.yaml", Paths::resolve().backend_root}; }
  void config(const std::string& yaml) { testing_support::write_file(tmp_.path() / "config.yaml", yaml); }
  testing_support::TempDir tmp_;
};

TEST_F(SqliteAdapterTest, NewConnectionsGetTheSettings) {
  config("database:\n  sqlite:\n    busy_timeout: 0\n    wal_autocheckpoint: 500\n");
  SqliteAdapter a(uri(), tuning({{"synchronous", "full"}}), MigrationRecord::kMain, files());
  auto s = a.get_session();
  EXPECT_EQ(s->query("PRAGMA journal_mode")[0]["journal_mode"], "wal");
  EXPECT_EQ(s->query("PRAGMA foreign_keys")[0]["foreign_keys"], 1);
  EXPECT_EQ(s->query("PRAGMA busy_timeout")[0]["timeout"], 5000);  // 0 in the file takes the default
  EXPECT_EQ(s->query("PRAGMA wal_autocheckpoint")[0]["wal_autocheckpoint"], 500);
  EXPECT_EQ(s->query("PRAGMA synchronous")[0]["synchronous"], 2);  // FULL from the environment
}

// The library is built with the two-argument fts3_tokenizer() on; the backend's connections turn it off.
TEST_F(SqliteAdapterTest, ConnectionsCannotInstallTokenizerPointers) {
  SqliteAdapter a(uri(), tuning());
  auto s = a.get_session();
  try {
    s->query("SELECT fts3_tokenizer('simple', X'0000000000000000') AS t");
    FAIL() << "the two-argument form ran";
  } catch (const DbError& e) {
    EXPECT_NE(std::string(e.what()).find("disabled"), std::string::npos) << e.what();
  }
}

// An endless statement (here the recursive query a trigger of an imported file held) lets its thread
// go once its context shuts down; short statements still run afterwards. The limit is the context's:
// an adapter of another context keeps the full one.
TEST_F(SqliteAdapterTest, EndlessStatementsAreInterruptedAtShutdown) {
  auto context_limit = std::make_shared<StatementLimit>();
  SqliteAdapter a(uri(), tuning(), MigrationRecord::kMain, {}, context_limit);
  SqliteAdapter other(uri(), tuning());
  std::atomic<bool> started{false};
  std::string error;
  std::thread spin([&] {
    auto s = a.get_session();
    started = true;
    try {
      s->query("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) AS n FROM c");
    } catch (const DbError& e) {
      error = e.what();
    }
  });
  while (!started) std::this_thread::yield();
  context_limit->shorten();
  spin.join();  // would never return without the interrupt
  EXPECT_NE(error.find("interrupt"), std::string::npos) << error;
  EXPECT_EQ(a.get_session()->query("SELECT 1 AS one")[0]["one"], 1);
  EXPECT_EQ(&a.statement_limit(), context_limit.get());
  EXPECT_EQ(other.statement_limit().now(), kSqliteStatementLimit);
}

TEST_F(SqliteAdapterTest, BadWholeNumberStopsCreation) {
  EXPECT_THROW(SqliteAdapter a(uri(), tuning({{"busy_timeout", "soon"}})), std::invalid_argument);
  EXPECT_THROW(SqliteAdapter a(uri(), tuning({{"journal_mode", "WAL; DROP TABLE users"}})), std::invalid_argument);
}

TEST_F(SqliteAdapterTest, PoolModes) {
  struct Case {
    const char* env;
    const char* mode;
    const char* cls;
    bool warns;
  } cases[] = {
      {"nullpool", "null", "NullPool", false},
      {"static", "static", "StaticPool", false},
      {"", "default", "QueuePool", false},
      {"pooled", "default", "QueuePool", true},
  };
  for (const auto& c : cases) {
    LogCapture cap;
    SqliteAdapter a(uri(), tuning({}, c.env));
    EXPECT_EQ(a.pool_mode(), c.mode) << c.env;
    EXPECT_EQ(a.pool_class(), c.cls) << c.env;
    EXPECT_EQ(cap.text().find("Invalid SQLite pool mode") != std::string::npos, c.warns) << c.env;
    EXPECT_EQ(a.execute_query("SELECT 1 AS one")[0]["one"], 1);
  }
  config("database:\n  sqlite:\n    pool_mode: ' StaticPool '\n");
  EXPECT_EQ(SqliteAdapter(uri(), tuning(), MigrationRecord::kMain, files()).pool_mode(), "static");
}

TEST_F(SqliteAdapterTest, SlowStatementsAreLoggedWithoutValues) {
  const std::string slow =
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 300000)\n\n"
      "   SELECT count(*) AS n, :secret AS s FROM c";
  {
    SqliteAdapter a(uri(), tuning({}, "", "-5"));  // off
    LogCapture cap;
    a.execute_query(slow, {{"secret", "hunter2"}});
    EXPECT_EQ(cap.text().find("Slow database query"), std::string::npos);
  }
  {
    SqliteAdapter a(uri(), tuning({}, "", "1"));
    LogCapture cap;
    a.execute_query(slow, {{"secret", "hunter2"}});
    std::string text = cap.text();
    EXPECT_NE(text.find("WARNING - Slow database query "), std::string::npos) << text;
    EXPECT_NE(text.find(" ms >= 1 ms: WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 300000) "
                        "SELECT count(*) AS n, :secret AS s FROM c"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("hunter2"), std::string::npos);
  }
  {
    config("database:\n  slow_query_ms: 7\n");
    LogCapture cap;
    EXPECT_EQ(read_slow_query_ms(read_database_section(files().config_file, ""), "abc"), 7);
    EXPECT_NE(cap.text().find("Invalid ZOM_DB_SLOW_QUERY_MS='abc'; ignoring"), std::string::npos);
  }
  EXPECT_EQ(SlowLog::compact(std::string(3000, 'x')).size(), 1000u);
}

TEST_F(SqliteAdapterTest, LoadsSqliteVecWhenPresent) {
  SqliteAdapter a(uri(), tuning(), MigrationRecord::kMain, files());
  std::error_code ec;
  if (!std::filesystem::exists(sqlite_vec_path(files().backend_root), ec))
    GTEST_SKIP() << "vec0.so is not beside the test program";
  EXPECT_TRUE(a.vector_extension_loaded());
  EXPECT_FALSE(a.execute_query("SELECT vec_version() AS v")[0]["v"].get<std::string>().empty());
  // SQL itself can never load extensions.
  EXPECT_THROW(a.execute_query("SELECT load_extension('x') AS r"), DbError);
}

TEST_F(SqliteAdapterTest, FailingPluginMigrationLeavesPluginErrors) {
  register_plugin_migrations([](Adapter&) { throw std::runtime_error("boom"); }, "broken");
  register_plugin_migrations(
      [](Adapter& a) {
        auto s = a.get_session();
        s->execute("CREATE TABLE IF NOT EXISTS extra (id INTEGER)");
        s->commit();
      },
      "good");
  SqliteAdapter a(uri(), tuning());
  json st = get_migration_status();
  EXPECT_EQ(st["status"], "plugin_errors");
  EXPECT_EQ(st["plugin_migrations"], json::parse(R"([{"name":"broken","status":"failed","error":"boom"},
                                                     {"name":"good","status":"ok","error":null}])"));
  EXPECT_EQ(a.execute_query("SELECT COUNT(*) AS n FROM extra")[0]["n"], 0);
}

// Sessions that read first and write afterwards (check a name, then insert) from many threads: each
// one waits for the write lock instead of failing with "database is locked", and no update is lost.
TEST_F(SqliteAdapterTest, ConcurrentReadThenWriteSessionsWaitForTheLock) {
  for (const char* mode : {"default", "null"}) {
    SCOPED_TRACE(mode);
    std::filesystem::remove(tmp_.path() / "main.db");
    SqliteAdapter a(uri(), tuning({}, mode));
    {
      auto s = a.get_session();
      s->execute("CREATE TABLE counters (id INTEGER PRIMARY KEY, value INTEGER NOT NULL)");
      s->execute("INSERT INTO counters (id, value) VALUES (1, 0)");
      s->commit();
    }
    constexpr int kThreads = 8, kRounds = 200;
    Failures failures = on_threads(kThreads, kRounds, [&](int, int) {
      auto s = a.get_session();
      long long v = s->query("SELECT value FROM counters WHERE id = 1")[0]["value"].get<long long>();
      s->execute("UPDATE counters SET value = :v WHERE id = 1", {{"v", v + 1}});
      s->commit();
    });
    EXPECT_EQ(failures.count, 0) << failures.first;
    EXPECT_EQ(a.execute_query("SELECT value FROM counters WHERE id = 1")[0]["value"], kThreads * kRounds);
  }
}

// A thread holding the write lock through one session can still read through another (request code
// nests contexts this way) instead of waiting for itself; it sees the committed state.
TEST_F(SqliteAdapterTest, SecondSessionOfTheWritingThreadReads) {
  SqliteAdapter a(uri(), tuning({{"busy_timeout", "50"}}));
  auto writer = a.get_session();
  writer->execute("CREATE TABLE t (x INTEGER)");
  writer->commit();
  writer->execute("INSERT INTO t (x) VALUES (1)");
  auto reader = a.get_session();
  EXPECT_EQ(reader->query("SELECT COUNT(*) AS n FROM t")[0]["n"], 0);
  writer->commit();
  reader->rollback();
  EXPECT_EQ(reader->query("SELECT COUNT(*) AS n FROM t")[0]["n"], 1);
  // Another thread meanwhile waits for the lock the reader now holds, and gets it once it is let go.
  std::thread other([&] {
    auto s = a.get_session();
    EXPECT_THROW(s->execute("INSERT INTO t (x) VALUES (2)"), DbError);  // 50 ms are not enough
  });
  other.join();
  reader->rollback();
  std::thread again([&] {
    auto s = a.get_session();
    EXPECT_NO_THROW(s->execute("INSERT INTO t (x) VALUES (2)"));
    s->commit();
  });
  again.join();
  EXPECT_EQ(a.execute_query("SELECT COUNT(*) AS n FROM t")[0]["n"], 2);
}

// Read sessions take no turn at the writers' gate: sixteen threads read to the end while another
// thread holds a write session open (its change unseen until it commits), and see it afterwards.
TEST_F(SqliteAdapterTest, ReadSessionsFinishWhileAWriteSessionIsOpen) {
  SqliteAdapter a(uri(), tuning());
  {
    auto s = a.get_session();
    s->execute("CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT NOT NULL)");
    s->execute("INSERT INTO notes (body) VALUES ('first')");
    s->commit();
  }
  auto writer = a.get_session();
  writer->execute("INSERT INTO notes (body) VALUES ('pending')");  // holds the gate and the write lock

  constexpr int kReaders = 16, kRounds = 50;
  std::atomic<int> reads{0};
  Failures failures = on_threads(kReaders, kRounds, [&](int, int) {
    auto s = a.get_read_session();
    json rows = s->query("SELECT body FROM notes ORDER BY id");
    json again = s->query("SELECT COUNT(*) AS n FROM notes");  // the same view within the session
    if (rows.size() == 1 && rows[0]["body"] == "first" && again[0]["n"] == 1) ++reads;
  });
  // The write session is still open here.
  EXPECT_EQ(failures.count, 0) << failures.first;
  EXPECT_EQ(reads.load(), kReaders * kRounds);
  writer->commit();
  EXPECT_EQ(a.get_read_session()->query("SELECT COUNT(*) AS n FROM notes")[0]["n"], 2);
}

// A read session refuses every statement that would change the database, loudly, and changes
// nothing; it still reads afterwards.
TEST_F(SqliteAdapterTest, ReadSessionsRefuseWrites) {
  SqliteAdapter a(uri(), tuning());
  {
    auto s = a.get_session();
    s->execute("CREATE TABLE t (x INTEGER)");
    s->execute("INSERT INTO t (x) VALUES (1)");
    s->commit();
  }
  for (const char* sql : {"INSERT INTO t (x) VALUES (2)", "UPDATE t SET x = 5", "DELETE FROM t",
                          "CREATE TABLE u (y INTEGER)", "DROP TABLE t", "REPLACE INTO t (x) VALUES (3)"}) {
    auto s = a.get_read_session();
    try {
      s->execute(sql);
      ADD_FAILURE() << "no error for " << sql;
    } catch (const DbError& e) {
      EXPECT_STREQ(e.what(), "A read session cannot change the database") << sql;
    }
    s->commit();  // nothing to commit
    EXPECT_EQ(s->query("SELECT x FROM t"), json::parse(R"([{"x": 1}])")) << sql;
  }
  EXPECT_TRUE(a.execute_query("SELECT name FROM sqlite_master WHERE name = 'u'").empty());
}

// Write sessions still take turns: from many threads, no write session starts its statements while
// another one is open, and none of their read-modify-write rounds is lost.
TEST_F(SqliteAdapterTest, WriteSessionsNeverInterleave) {
  SqliteAdapter a(uri(), tuning());
  {
    auto s = a.get_session();
    s->execute("CREATE TABLE steps (id INTEGER PRIMARY KEY, session INTEGER NOT NULL, step INTEGER NOT NULL)");
    s->commit();
  }
  constexpr int kThreads = 8, kSessions = 40, kSteps = 3;
  std::atomic<int> inside{0}, overlaps{0};
  Failures failures = on_threads(kThreads, kSessions, [&](int t, int i) {
    auto s = a.get_session();
    s->query("SELECT COUNT(*) AS n FROM steps");  // the turn is taken here
    if (inside.fetch_add(1) != 0) ++overlaps;
    for (int k = 0; k < kSteps; ++k) {
      s->execute("INSERT INTO steps (session, step) VALUES (:s, :k)", {{"s", t * kSessions + i}, {"k", k}});
      std::this_thread::yield();
    }
    inside.fetch_sub(1);
    s->commit();
  });
  EXPECT_EQ(failures.count, 0);
  EXPECT_EQ(overlaps.load(), 0);
  // The steps of every session are consecutive rows.
  json rows = a.execute_query("SELECT session, step FROM steps ORDER BY id");
  ASSERT_EQ(rows.size(), static_cast<size_t>(kThreads * kSessions * kSteps));
  for (size_t r = 0; r < rows.size(); ++r) {
    EXPECT_EQ(rows[r]["step"], static_cast<int>(r % kSteps)) << r;
    EXPECT_EQ(rows[r]["session"], rows[r - r % kSteps]["session"]) << r;
  }
}

TEST(NamedParams, TranslatesOnlyRealParameters) {
  struct Case {
    Dialect d;
    const char* in;
    const char* out;
    std::vector<std::string> names;
  } cases[] = {
      {Dialect::kPostgresql, "SELECT :a, :b, :a", "SELECT $1, $2, $1", {"a", "b"}},
      {Dialect::kPostgresql, "SELECT x::text, :v::int FROM t", "SELECT x::text, $1::int FROM t", {"v"}},
      {Dialect::kPostgresql,
       "SELECT ':no', \":no\", $$ :no $$, $tag$ :no $tag$ -- :no\n, :yes",
       "SELECT ':no', \":no\", $$ :no $$, $tag$ :no $tag$ -- :no\n, $1",
       {"yes"}},
      {Dialect::kPostgresql,
       "SELECT 'it''s :no' /* :no */, E'\\' :no', :yes",
       "SELECT 'it''s :no' /* :no */, E'\\' :no', $1",
       {"yes"}},
      {Dialect::kMysql, "SELECT :a, 'x\\' :no', `:no`, :a # :no", "SELECT ?, 'x\\' :no', `:no`, ? # :no", {"a", "a"}},
      {Dialect::kSqlite, "SELECT :a, ':b'", "SELECT :a, ':b'", {"a"}},
  };
  for (const auto& c : cases) {
    auto t = translate_named_params(c.in, c.d);
    EXPECT_EQ(t.sql, c.out) << c.in;
    EXPECT_EQ(t.names, c.names) << c.in;
  }
  EXPECT_FALSE(has_trailing_statement("  ; -- done\n /* c */ ;"));
  EXPECT_TRUE(has_trailing_statement("; DROP TABLE x"));
}

}  // namespace
}  // namespace zom::db
