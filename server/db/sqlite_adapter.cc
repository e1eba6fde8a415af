#include "db/sqlite_adapter.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/idle_tasks.h"
#include "base/log.h"
#include "base/redact.h"
#include "base/strings.h"
#include "db/db_config.h"
#include "db/migrations.h"
#include "db/named_params.h"
#include "db/pool.h"
#include "db/statement_session.h"
#include "platform/app_paths.h"

namespace zom::db {

namespace {

auto& logger() { return log::named<"zom.database">(); }

}  // namespace

// One open SQLite connection with its prepared-statement cache.
class SqliteConn {
 public:
  explicit SqliteConn(sqlite3* db) : db_(db) {}
  ~SqliteConn() {
    for (auto& [sql, st] : cache_) sqlite3_finalize(st);
    sqlite3_close_v2(db_);
  }
  sqlite3* db() const { return db_; }

  void exec(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
      std::string msg = err ? err : sqlite3_errmsg(db_);
      sqlite3_free(err);
      throw DbError(msg);
    }
  }

  // A prepared statement for exactly one statement of `sql` (cached); refuses trailing statements.
  sqlite3_stmt* prepare(const std::string& sql) {
    auto it = cache_.find(sql);
    if (it != cache_.end()) return it->second;
    sqlite3_stmt* st = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &st, &tail);
    if (rc != SQLITE_OK) throw DbError(sqlite3_errmsg(db_));
    if (tail && has_trailing_statement(tail)) {
      sqlite3_finalize(st);
      throw DbError("You can only execute one statement at a time.");
    }
    if (!st) throw DbError("empty statement");
    if (cache_.size() >= 128) {
      for (auto& [k, v] : cache_) sqlite3_finalize(v);
      cache_.clear();
    }
    cache_.emplace(sql, st);
    return st;
  }

  bool in_transaction() const { return !sqlite3_get_autocommit(db_); }

  // Runs a transaction statement (BEGIN, COMMIT, ...) from the statement cache.
  void control(const std::string& sql) {
    sqlite3_stmt* st = prepare(sql);
    int rc = sqlite3_step(st);
    std::string err = rc == SQLITE_DONE ? "" : sqlite3_errmsg(db_);
    sqlite3_reset(st);
    if (rc != SQLITE_DONE) throw DbError(err);
  }

 private:
  sqlite3* db_;
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
};

namespace {

void bind_params(sqlite3* db, sqlite3_stmt* st, const json& params) {
  int n = sqlite3_bind_parameter_count(st);
  for (int i = 1; i <= n; ++i) {
    const char* raw = sqlite3_bind_parameter_name(st, i);
    if (!raw || raw[0] == '?') throw DbError("Positional parameters are not supported; use :name");
    std::string name(raw + 1);
    if (!params.is_object() || !params.contains(name))
      throw DbError("A value is required for bind parameter '" + name + "'");
    const json& v = params[name];
    int rc = SQLITE_OK;
    if (v.is_null()) rc = sqlite3_bind_null(st, i);
    else if (v.is_boolean()) rc = sqlite3_bind_int(st, i, v.get<bool>() ? 1 : 0);
    else if (v.is_number_integer()) rc = sqlite3_bind_int64(st, i, v.get<sqlite3_int64>());
    else if (v.is_number_float()) rc = sqlite3_bind_double(st, i, v.get<double>());
    else if (v.is_string()) {
      const auto& s = v.get_ref<const std::string&>();
      rc = sqlite3_bind_text(st, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    } else {
      std::string s = v.dump();
      rc = sqlite3_bind_text(st, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    }
    if (rc != SQLITE_OK) throw DbError(sqlite3_errmsg(db));
  }
}

// Resets a statement when the scope ends, whatever happened.
struct StmtReset {
  sqlite3_stmt* st;
  ~StmtReset() {
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
  }
};

json run_statement(SqliteConn& c, const std::string& sql, const json& params, Want want, long long* changes,
                   const SlowLog& slow) {
  SlowLog::Timer timer(slow, sql);
  sqlite3_stmt* st = c.prepare(sql);
  StmtReset reset{st};
  int ncol = sqlite3_column_count(st);
  if (want == Want::kResultSet && ncol == 0) throw DbError(kNoRowsError);
  bind_params(c.db(), st, params);
  json rows = json::array();
  std::vector<std::string> names;
  std::vector<bool> boolean;
  bool unique_names = true;  // a join may name two columns alike: the later one then wins, in place
  for (;;) {
    int rc = sqlite3_step(st);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) throw DbError(sqlite3_errmsg(c.db()));
    if (names.empty()) {
      for (int i = 0; i < ncol; ++i) {
        const char* n = sqlite3_column_name(st, i);
        const char* d = sqlite3_column_decltype(st, i);
        names.emplace_back(n ? n : "");
        boolean.push_back(d && str::iequals(d, "BOOLEAN"));
      }
      for (int i = 0; i < ncol && unique_names; ++i)
        for (int j = 0; j < i && unique_names; ++j) unique_names = names[i] != names[j];
    }
    json row = json::object();
    auto& members = row.get_ref<json::object_t&>();
    members.reserve(static_cast<size_t>(ncol));
    for (int i = 0; i < ncol; ++i) {
      json value;
      switch (sqlite3_column_type(st, i)) {
        case SQLITE_NULL: break;
        case SQLITE_INTEGER: {
          sqlite3_int64 v = sqlite3_column_int64(st, i);
          if (boolean[i]) value = v != 0;
          else value = static_cast<long long>(v);
          break;
        }
        case SQLITE_FLOAT: value = sqlite3_column_double(st, i); break;
        default: {
          const char* t = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
          value = std::string(t ? t : "", static_cast<size_t>(sqlite3_column_bytes(st, i)));
        }
      }
      // Distinct names (the usual case) are appended without the object's search for an equal key.
      if (unique_names) members.emplace_back(names[i], std::move(value));
      else row[names[i]] = std::move(value);
    }
    rows.push_back(std::move(row));
  }
  if (changes) *changes = sqlite3_changes64(c.db());
  return rows;
}

}  // namespace

// The adapter's writers take turns here, first come first served, before they ask SQLite for the
// write lock: SQLite's busy handler polls at growing intervals, so under steady load a waiter can lose
// every race for seconds while newer ones win. Other processes still meet the busy timeout.
// The turn passes straight to the first waiter in line, and only that waiter is woken.
class WriteGate {
 public:
  // Waits for the turn of the calling thread; false when `timeout` passes first.
  bool enter(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!busy_ && line_.empty()) {
      busy_ = true;
      owner_ = std::this_thread::get_id();
      return true;
    }
    Waiter me;
    line_.push_back(&me);
    bool granted = me.turn.wait_for(lock, timeout, [&] { return me.granted; });
    if (!granted) line_.erase(std::find(line_.begin(), line_.end(), &me));
    return granted;  // a granted turn was handed over with busy_ and owner_ already set
  }
  void leave() {
    std::lock_guard<std::mutex> lock(mu_);
    if (line_.empty()) {
      busy_ = false;
      owner_ = std::thread::id();
      return;
    }
    Waiter* next = line_.front();
    line_.pop_front();
    owner_ = next->thread;
    next->granted = true;
    next->turn.notify_one();  // under the lock: the waiter's stack frame outlives this call
  }
  bool held_by_this_thread() {
    std::lock_guard<std::mutex> lock(mu_);
    return busy_ && owner_ == std::this_thread::get_id();
  }

 private:
  struct Waiter {
    std::condition_variable turn;
    std::thread::id thread = std::this_thread::get_id();
    bool granted = false;
  };
  std::mutex mu_;
  std::deque<Waiter*> line_;  // in arrival order
  bool busy_ = false;
  std::thread::id owner_;
};

namespace {

const std::string kBegin = "BEGIN", kBeginImmediate = "BEGIN IMMEDIATE", kCommit = "COMMIT", kRollback = "ROLLBACK";
constexpr const char* kReadOnlyError = "A read session cannot change the database";

class SqliteSession : public StatementSession {
 public:
  // `gate`: the writers' gate; null for a read session.
  SqliteSession(ConnectionPool<SqliteConn>::Lease lease, const SlowLog& slow, WriteGate* gate,
                std::chrono::milliseconds wait)
      : lease_(std::move(lease)), slow_(slow), gate_(gate), wait_(wait) {}
  ~SqliteSession() override {
    try {
      rollback();
    } catch (...) {
      lease_.discard();
    }
    release();
  }

  long long last_insert_id() override { return sqlite3_last_insert_rowid(lease_->db()); }
  void commit() override {
    if (lease_->in_transaction()) lease_->control(kCommit);
    release();
  }
  void rollback() override {
    if (lease_.get() && lease_->in_transaction()) lease_->control(kRollback);
    release();
  }

 private:
  json run(const std::string& sql, const json& params, Want want, long long* changes) override {
    if (!lease_->in_transaction()) {
      release();  // SQLite may have ended the transaction itself (an error that rolls back)
      // A read session reads in a deferred transaction: in WAL mode it sees one snapshot and never
      // waits for the writer.
      // A write session begins IMMEDIATE, taking the write lock up front and waiting through the busy
      // timeout while another connection holds it. A deferred transaction that read first and writes
      // later cannot wait: SQLite answers BUSY at once to its write, so "check, then insert" failed
      // under light concurrency. The exception: a thread that already holds the lock through another
      // session reads in a deferred transaction instead of waiting for itself.
      if (!gate_ || gate_->held_by_this_thread()) {
        lease_->control(kBegin);
      } else {
        if (!gate_->enter(wait_)) throw DbError("database is locked");
        in_gate_ = true;
        try {
          lease_->control(kBeginImmediate);  // another process may hold the lock past the busy timeout
        } catch (...) {
          release();
          throw;
        }
      }
    }
    if (!gate_ && !sqlite3_stmt_readonly(lease_->prepare(sql))) throw DbError(kReadOnlyError);
    return run_statement(*lease_, sql, params, want, changes, slow_);
  }

  void release() {
    if (!in_gate_) return;
    in_gate_ = false;
    gate_->leave();
  }

  ConnectionPool<SqliteConn>::Lease lease_;
  const SlowLog& slow_;
  WriteGate* gate_;
  std::chrono::milliseconds wait_;
  bool in_gate_ = false;  // set while this session's IMMEDIATE transaction is open
};

}  // namespace

void configure_sqlite_library() {
  static std::once_flag once;
  // SQLite counts every allocation under one process-wide mutex unless told not to; with readers on
  // many threads that mutex is where they meet. Only possible before the library starts (later the
  // call is refused, harmlessly).
  std::call_once(once, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

namespace {

// When the statement running on this thread began: SQLite calls the trace and progress callbacks on
// the thread that steps.
thread_local std::chrono::steady_clock::time_point t_statement_start = std::chrono::steady_clock::now();

int note_statement_start(unsigned type, void*, void*, void* sql) {
  // A trigger's program announces itself as "-- TRIGGER name": it belongs to the running statement.
  const char* text = static_cast<const char*>(sql);
  if (type == SQLITE_TRACE_STMT && !(text && text[0] == '-' && text[1] == '-'))
    t_statement_start = std::chrono::steady_clock::now();
  return 0;
}

int over_time_limit(void* limit) {
  auto ran = std::chrono::steady_clock::now() - t_statement_start;
  auto allowed = limit ? static_cast<const StatementLimit*>(limit)->now() : kSqliteStatementLimit;
  return ran > allowed ? 1 : 0;
}

constexpr int kProgressSteps = 20000;  // virtual machine steps between two checks of the time

}  // namespace

void restrict_sqlite_connection(sqlite3* db, const StatementLimit* limit) {
  if (!db) return;
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 0, nullptr);
  sqlite3_trace_v2(db, SQLITE_TRACE_STMT, note_statement_start, nullptr);
  sqlite3_progress_handler(db, kProgressSteps, over_time_limit, const_cast<StatementLimit*>(limit));
}

std::filesystem::path sqlite_vec_path(const std::filesystem::path& backend_root) {
  return backend_root.empty() ? std::filesystem::path() : backend_root / "vec0.so";
}

// Idle connections kept once the backend has gone idle.
constexpr size_t kIdleConnectionsKept = 5;

SqliteAdapter::SqliteAdapter(const std::string& database_uri, const DatabaseTuning& tuning, MigrationRecord record,
                             const DatabaseFiles& files, std::shared_ptr<StatementLimit> limit)
    : Adapter(database_uri), limit_(limit ? std::move(limit) : std::make_shared<StatementLimit>()) {
  try {
    if (!str::starts_with(database_uri, "sqlite:///")) throw DbError("Invalid SQLite address: " + database_uri);
    path_ = sqlite_file_path(database_uri, files.backend_root);
    if (path_.empty()) throw DbError("SQLite URI path is empty");
    std::error_code ec;
    app_paths::create_private_file(path_, ec);  // 0600 from the start; a failure shows when SQLite opens it
    json section = read_database_section(files.config_file, "Could not load database config from yaml: ");
    pool_mode_ = read_sqlite_pool_mode(section, tuning.sqlite_pool_mode);
    configure_sqlite_library();
    ConnectionPool<SqliteConn>::Options opts;
    // Every connection the pool may hand out stays open once made: opening one costs its settings,
    // the schema and the vector extension, and readers now run side by side.
    opts.size = opts.size + opts.max_overflow;
    if (pool_mode_ == "null") {
      opts.keep_idle = false;
      opts.max_overflow = -1;
      opts.class_name = "NullPool";
    } else if (pool_mode_ == "static") {
      opts.size = 1;
      opts.max_overflow = 0;
      opts.class_name = "StaticPool";
    }
    slow_ = SlowLog(read_slow_query_ms(section, tuning.slow_query_ms));
    pragmas_ = read_sqlite_pragmas(section, tuning);
    vec_path_ = sqlite_vec_path(files.backend_root);
    gate_ = std::make_unique<WriteGate>();
    pool_ = std::make_unique<ConnectionPool<SqliteConn>>(opts, [this] { return connect(); });
    // Under load every connection stays open (opening one costs its settings, the schema and the
    // vector extension). Once the backend is idle the pool shrinks back to its usual five, and the
    // connections it keeps give back their page caches (up to 2 MB each; the schema stays).
    idle_tasks::add(this, [this] {
      pool_->close_idle_beyond(kIdleConnectionsKept);
      pool_->for_each_idle([](SqliteConn& c) { sqlite3_db_release_memory(c.db()); });
    });
    if (record == MigrationRecord::kMain) {
      apply_schema_migrations(*this);
    } else {
      std::int32_t wanted = schema_version();
      json rows = get_read_session()->query("PRAGMA user_version");
      long long have = rows.empty() || rows[0].empty() ? 0 : rows[0].begin()->get<long long>();
      if (have != wanted) {
        apply_schema_migrations(*this, MigrationRecord::kOwnFile);
        auto s = get_session();
        s->execute("PRAGMA user_version = " + std::to_string(wanted));
        s->commit();
      }
    }
    if (record == MigrationRecord::kMain) logger()->info("SQLite adapter initialized successfully");
  } catch (const std::exception& e) {
    idle_tasks::remove(this);
    logger()->error("Failed to initialize SQLite adapter: {}", redact::safe_error_message(e));
    throw;
  }
}

SqliteAdapter::~SqliteAdapter() { idle_tasks::remove(this); }

std::string SqliteAdapter::pool_class() const { return pool_ ? pool_->options().class_name : ""; }

std::unique_ptr<SqliteConn> SqliteAdapter::connect() {
  sqlite3* db = nullptr;
  int rc =
      sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  auto conn = std::make_unique<SqliteConn>(db);
  if (rc != SQLITE_OK) throw DbError(db ? sqlite3_errmsg(db) : "out of memory");
  restrict_sqlite_connection(db, limit_.get());
  // Wait for locks from the first statement on (the pragma below sets the same value again).
  sqlite3_busy_timeout(db, static_cast<int>(pragmas_.busy_timeout));
  conn->exec(("PRAGMA journal_mode=" + pragmas_.journal_mode).c_str());
  conn->exec(("PRAGMA synchronous=" + pragmas_.synchronous).c_str());
  conn->exec(("PRAGMA busy_timeout=" + std::to_string(pragmas_.busy_timeout)).c_str());
  conn->exec(("PRAGMA foreign_keys=" + pragmas_.foreign_keys).c_str());
  conn->exec(("PRAGMA wal_autocheckpoint=" + std::to_string(pragmas_.wal_autocheckpoint)).c_str());

  // sqlite-vec: loading is enabled for the C call only (never for SQL's load_extension()). Without
  // the backend's folder no extension is looked for.
  if (vec_path_.empty()) return conn;
  std::string err;
  std::error_code ec;
  if (!std::filesystem::exists(vec_path_, ec)) {
    err = "extension file not found: " + vec_path_.string();
  } else {
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 1, nullptr);
    char* msg = nullptr;
    if (sqlite3_load_extension(db, vec_path_.c_str(), "sqlite3_vec_init", &msg) != SQLITE_OK)
      err = msg ? msg : "unknown error";
    sqlite3_free(msg);
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  }
  if (err.empty()) {
    vec_loaded_ = true;
  } else if (static std::atomic<bool> warned{false}; !warned.exchange(true)) {
    // Once per process: every user's database opens again after its idle close.
    logger()->warn("sqlite-vec could not be loaded: {}", err);
  }
  return conn;
}

std::unique_ptr<Session> SqliteAdapter::get_session() {
  return std::make_unique<SqliteSession>(pool_->acquire(), slow_, gate_.get(),
                                         std::chrono::milliseconds(pragmas_.busy_timeout));
}

std::unique_ptr<Session> SqliteAdapter::get_read_session() {
  return std::make_unique<SqliteSession>(pool_->acquire(), slow_, nullptr,
                                         std::chrono::milliseconds(pragmas_.busy_timeout));
}

json SqliteAdapter::health_check() {
  return health_answer([this] {
    auto lease = pool_->acquire();
    static const std::string kPing = "SELECT 1";
    run_statement(*lease, kPing, json::object(), Want::kRows, nullptr, slow_);
    return json::object();
  });
}

}  // namespace zom::db
