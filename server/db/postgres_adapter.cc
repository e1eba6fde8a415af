/*
 * Runs SQL on PostgreSQL through a libpq loaded at run time. A session leases a pooled connection,
 * opens a transaction at its first statement and, when destroyed, rolls back what was not
 * committed before the connection goes back. Statements with parameters go through one runner,
 * which turns named parameters into positional ones, sends the values as text and builds JSON rows
 * from the text results by column type. The health check uses that runner on a leased connection
 * directly.
 */
#include "db/postgres_adapter.h"

#include <libpq-fe.h>

#include <cstdlib>

#include "base/strings.h"
#include "db/named_params.h"
#include "db/pool.h"
#include "db/statement_session.h"
#include "platform/shared_library.h"

namespace zom::db {

namespace {

// libpq, loaded by the first PostgreSQL adapter.
#define ZOM_LIBPQ_FUNCTIONS(X)                  \
  X(connectdb, PQconnectdb)                     \
  X(finish, PQfinish)                           \
  X(status, PQstatus)                           \
  X(error_message, PQerrorMessage)              \
  X(transaction_status, PQtransactionStatus)    \
  X(exec, PQexec)                               \
  X(exec_params, PQexecParams)                  \
  X(result_status, PQresultStatus)              \
  X(result_error_message, PQresultErrorMessage) \
  X(cmd_tuples, PQcmdTuples)                    \
  X(ntuples, PQntuples)                         \
  X(nfields, PQnfields)                         \
  X(fname, PQfname)                             \
  X(ftype, PQftype)                             \
  X(getisnull, PQgetisnull)                     \
  X(getvalue, PQgetvalue)                       \
  X(getlength, PQgetlength)                     \
  X(clear, PQclear)

struct Libpq {
  ZOM_SHARED_LIBRARY_TABLE(ZOM_LIBPQ_FUNCTIONS)
};

// The static is built once, on the first call, even with several threads. A failed load throws
// here, so callers use the reference without a null test.
const Libpq& pq() {
  static shared_library::Lazy<Libpq> lib(ZOM_LIBPQ_FILE);
  const Libpq* loaded = lib.get();
  if (!loaded) throw DbError("PostgreSQL support is not available: " + lib.failure());
  return *loaded;
}

// PostgreSQL type ids of the values converted from text.
constexpr Oid kBool = 16, kInt8 = 20, kInt2 = 21, kInt4 = 23, kOid = 26, kFloat4 = 700, kFloat8 = 701, kNumeric = 1700,
              kTimestamp = 1114;

std::string error_text(const char* raw) {
  std::string s = raw ? raw : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s.empty() ? "unknown PostgreSQL error" : s;
}

// Frees the result on every way out, throws included; PQclear accepts null.
struct ResultGuard {
  PGresult* r;
  ~ResultGuard() { pq().clear(r); }
};

// "YYYY-MM-DD HH:MM:SS" with exactly six fractional digits.
std::string six_digits(std::string t) {
  auto dot = t.find('.');
  if (dot == std::string::npos) {
    // Index 19 is just past the seconds: "2024-01-02 03:04:05" gains ".000000". Shorter text such
    // as "infinity" stays unchanged.
    if (t.size() >= 19) t.insert(19, ".000000");
    return t;
  }
  size_t end = dot + 1;
  while (end < t.size() && std::isdigit(static_cast<unsigned char>(t[end]))) ++end;
  size_t digits = end - dot - 1;
  // ".25" has two digits, so four zeros make it ".250000". They go in right after the digits,
  // which keeps a suffix such as " BC" last.
  if (digits < 6) t.insert(end, 6 - digits, '0');
  return t;
}

// A value that the number parsers reject with an exception, such as a numeric "NaN" or one too
// large for 64 bits, comes back as its original text instead of failing the whole query.
json convert(Oid type, const char* v, int len) {
  std::string s(v, static_cast<size_t>(len));
  try {
    switch (type) {
      case kBool: return s == "t";
      case kInt2:
      case kInt4:
      case kInt8:
      case kOid: return std::stoll(s);
      case kFloat4:
      case kFloat8: return std::stod(s);
      case kNumeric:
        // Whole numerics stay integers: "42" gives 42, while "42.0" gives a double.
        if (s.find_first_of(".eE") == std::string::npos) return std::stoll(s);
        return std::stod(s);
      case kTimestamp: return six_digits(s);
      default: return s;
    }
  } catch (...) {
    return s;
  }
}

}  // namespace

// Owns the libpq connection. It stands outside the unnamed namespace because the header
// forward-declares it.
class PgConn {
 public:
  explicit PgConn(PGconn* c) : c_(c) {}
  ~PgConn() { pq().finish(c_); }
  PGconn* get() const { return c_; }
  void exec(const char* sql) {
    ResultGuard r{pq().exec(c_, sql)};
    auto st = pq().result_status(r.r);
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) throw DbError(error_text(pq().result_error_message(r.r)));
  }
  PGTransactionStatusType tx() const { return pq().transaction_status(c_); }

 private:
  PGconn* c_;
};

namespace {

json run_pg(PgConn& c, const std::string& sql, const json& params, Want want, long long* changes, const SlowLog& slow) {
  TranslatedSql t = translate_named_params(sql, Dialect::kPostgresql);
  std::vector<std::string> storage(t.names.size());
  // These point into storage, which never grows after this, so they stay valid for the call. An
  // entry left null is sent as SQL NULL.
  std::vector<const char*> values(t.names.size(), nullptr);
  for (size_t i = 0; i < t.names.size(); ++i) {
    const auto& name = t.names[i];
    if (!params.is_object() || !params.contains(name))
      throw DbError("A value is required for bind parameter '" + name + "'");
    const json& v = params[name];
    if (v.is_null()) continue;
    if (v.is_boolean()) storage[i] = v.get<bool>() ? "true" : "false";
    else if (v.is_string()) storage[i] = v.get<std::string>();
    else storage[i] = v.dump();
    values[i] = storage[i].c_str();
  }
  PGresult* raw = nullptr;
  {
    SlowLog::Timer timer(slow, sql);
    // Null types let the server infer each parameter's type. The final 0 asks for results as text,
    // which convert() expects.
    raw = pq().exec_params(c.get(), t.sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                           nullptr, 0);
  }
  ResultGuard r{raw};
  auto st = pq().result_status(r.r);
  if (st == PGRES_COMMAND_OK) {
    // The statement has already run here; its effect stays in the open transaction until that is
    // committed or rolled back.
    if (want == Want::kResultSet) throw DbError(kNoRowsError);
    if (changes) {
      // The count arrives as text and is empty for commands such as CREATE TABLE, which then count
      // as 0.
      const char* n = pq().cmd_tuples(r.r);
      *changes = (n && *n) ? std::atoll(n) : 0;
    }
    return json::array();
  }
  // A null result also ends up here: libpq reports it as a fatal error with an empty message.
  if (st != PGRES_TUPLES_OK) throw DbError(error_text(pq().result_error_message(r.r)));
  int nrows = pq().ntuples(r.r), ncols = pq().nfields(r.r);
  std::vector<std::string> names;
  std::vector<Oid> types;
  for (int j = 0; j < ncols; ++j) {
    names.emplace_back(pq().fname(r.r, j));
    types.push_back(pq().ftype(r.r, j));
  }
  json rows = json::array();
  for (int i = 0; i < nrows; ++i) {
    json row = json::object();
    for (int j = 0; j < ncols; ++j) {
      // NULL must be asked for separately, as getvalue gives an empty string for it. Columns with
      // the same name share one key, and the last one wins.
      if (pq().getisnull(r.r, i, j)) row[names[j]] = nullptr;
      else row[names[j]] = convert(types[j], pq().getvalue(r.r, i, j), pq().getlength(r.r, i, j));
    }
    rows.push_back(std::move(row));
  }
  if (changes) *changes = nrows;
  return rows;
}

// Holds a lease on the adapter's pool and a reference to its slow log, so the adapter must outlive
// the session.
class PgSession : public StatementSession {
 public:
  PgSession(ConnectionPool<PgConn>::Lease lease, const SlowLog& slow) : lease_(std::move(lease)), slow_(slow) {}
  // The rollback comes first so that no open transaction reaches the pool. The lease is returned
  // after this body, when lease_ is destroyed; a lost connection or a failed rollback discards it
  // instead.
  ~PgSession() override {
    try {
      rollback();
      if (pq().status(lease_->get()) != CONNECTION_OK) lease_.discard();
    } catch (...) {
      lease_.discard();
    }
  }
  // lastval() belongs to the server connection and covers whichever sequence was used last, so
  // call this right after the insert, on the same session.
  long long last_insert_id() override {
    auto rows = run_pg(*lease_, "SELECT lastval() AS id", json::object(), Want::kRows, nullptr, slow_);
    return rows.at(0).at("id").get<long long>();
  }
  void commit() override {
    auto st = lease_->tx();
    // PostgreSQL answers COMMIT in a failed transaction with a rollback and no error, so the state
    // is tested first and the loss is thrown.
    if (st == PQTRANS_INERROR) {
      lease_->exec("ROLLBACK");
      throw DbError("The transaction was rolled back after an earlier error; nothing was committed.");
    }
    if (st != PQTRANS_IDLE) lease_->exec("COMMIT");
  }
  void rollback() override {
    // UNKNOWN means the connection is lost and nothing can be sent.
    if (lease_.get() && lease_->tx() != PQTRANS_IDLE && lease_->tx() != PQTRANS_UNKNOWN) lease_->exec("ROLLBACK");
  }

 private:
  json run(const std::string& sql, const json& params, Want want, long long* changes) override {
    // Only the first statement after a commit or rollback finds the connection idle and sends
    // BEGIN.
    if (lease_->tx() == PQTRANS_IDLE) lease_->exec("BEGIN");
    return run_pg(*lease_, sql, params, want, changes, slow_);
  }
  ConnectionPool<PgConn>::Lease lease_;
  const SlowLog& slow_;
};

}  // namespace

std::string libpq_conninfo(const std::string& uri) {
  std::string u = uri;
  if (str::starts_with(u, "postgresql+")) {
    auto p = u.find("://");
    if (p != std::string::npos) u = "postgresql" + u.substr(p);
  }
  if (u.find("connect_timeout=") == std::string::npos)
    u += (u.find('?') == std::string::npos ? "?" : "&") + std::string("connect_timeout=10");
  return u;
}

PostgresAdapter::PostgresAdapter(const std::string& database_uri, const DatabaseTuning& tuning,
                                 const DatabaseFiles& files)
    : ServerAdapter(database_uri) {
  // Called from this body because connect() is virtual and reaches this class's version only once
  // the base is built. The first callback runs before the pool is made, so connect() finds
  // conninfo_ filled.
  start(
      "PostgreSQL", "PostgreSQL adapter initialized successfully", tuning, files,
      [&] { conninfo_ = libpq_conninfo(database_uri); },
      [](PgConn& c) {
        // The status is only what libpq last noticed; the SELECT 1 makes a round trip that finds a
        // connection dropped while idle. On false the pool opens a new one.
        if (pq().status(c.get()) != CONNECTION_OK) return false;
        try {
          c.exec("SELECT 1");
          return true;
        } catch (...) {
          return false;
        }
      });
}

// Defined here because destroying the pool needs the complete PgConn.
PostgresAdapter::~PostgresAdapter() = default;

std::unique_ptr<PgConn> PostgresAdapter::connect() {
  auto c = std::make_unique<PgConn>(pq().connectdb(conninfo_.c_str()));
  // Null means libpq could not allocate; other failures leave their message on the connection
  // object, which is read before the throw destroys it.
  if (!c->get() || pq().status(c->get()) != CONNECTION_OK)
    throw DbError(error_text(c->get() ? pq().error_message(c->get()) : "out of memory"));
  // JSON strings are UTF-8, whatever encoding the server would choose by default.
  c->exec("SET client_encoding TO 'UTF8'");
  return c;
}

std::unique_ptr<Session> PostgresAdapter::get_session() { return std::make_unique<PgSession>(pool_->acquire(), slow_); }

json PostgresAdapter::health_check() {
  return health_answer([this] {
    // Straight on a pooled connection: no transaction is opened for the probe.
    auto lease = pool_->acquire();
    return json{
        {"version", version_of(run_pg(*lease, "SELECT version()", json::object(), Want::kRows, nullptr, slow_))}};
  });
}

}  // namespace zom::db
