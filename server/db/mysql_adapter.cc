/*
 * Runs SQL on MySQL or MariaDB through a client library loaded at run time. The adapter parses its
 * address once and opens connections from it with autocommit off. Each session leases one
 * connection from the pool. A statement's ":name" parameters are first turned into "?" marks, then
 * the values are spliced in as escaped literals, and the finished text is sent as a plain query
 * whose rows come back as JSON objects. Work lasts only if commit() is called, since a session
 * that ends rolls back whatever is still open before its connection is leased again.
 */
#include "db/mysql_adapter.h"

#include <mysql.h>

#include <cmath>
#include <mutex>

#include "base/encoding.h"
#include "base/json_access.h"
#include "base/strings.h"
#include "db/named_params.h"
#include "db/pool.h"
#include "db/statement_session.h"
#include "platform/shared_library.h"

namespace zom::db {

namespace {

// The MariaDB client library, loaded by the first MySQL adapter.
#define ZOM_MARIADB_FUNCTIONS(X)                  \
  X(server_init, mysql_server_init)               \
  X(init, mysql_init)                             \
  X(options, mysql_options)                       \
  X(real_connect, mysql_real_connect)             \
  X(autocommit, mysql_autocommit)                 \
  X(ping, mysql_ping)                             \
  X(close, mysql_close)                           \
  X(error, mysql_error)                           \
  X(real_escape_string, mysql_real_escape_string) \
  X(real_query, mysql_real_query)                 \
  X(store_result, mysql_store_result)             \
  X(field_count, mysql_field_count)               \
  X(affected_rows, mysql_affected_rows)           \
  X(free_result, mysql_free_result)               \
  X(num_fields, mysql_num_fields)                 \
  X(fetch_fields, mysql_fetch_fields)             \
  X(fetch_row, mysql_fetch_row)                   \
  X(fetch_lengths, mysql_fetch_lengths)           \
  X(insert_id, mysql_insert_id)                   \
  X(commit, mysql_commit)                         \
  X(rollback, mysql_rollback)

// Holds one function pointer per pair in the list above, under the short name: my().ping(...)
// calls mysql_ping. A further library function needs a pair there before it can be used.
struct Libmariadb {
  ZOM_SHARED_LIBRARY_TABLE(ZOM_MARIADB_FUNCTIONS)
};

// Every library call goes through here, so a missing library surfaces as a DbError and not as a
// call through a null pointer. server_init runs once, before the table is handed out, because
// mysql_init would otherwise set the library up itself, which is not thread-safe.
const Libmariadb& my() {
  static shared_library::Lazy<Libmariadb> lib(ZOM_MARIADB_FILE);
  const Libmariadb* loaded = lib.get();
  if (!loaded) throw DbError("MySQL support is not available: " + lib.failure());
  static std::once_flag once;
  std::call_once(once, [loaded] { loaded->server_init(0, nullptr, nullptr); });
  return *loaded;
}

// A part of the address: "+" stays a plus (it is no form value).
std::string percent_decode(const std::string& s) { return auth::percent_decode(s, false); }

}  // namespace

MysqlAddress parse_mysql_uri(const std::string& uri) {
  auto scheme_end = uri.find("://");
  std::string scheme = scheme_end == std::string::npos ? "" : uri.substr(0, scheme_end);
  // An address without "://" has an empty scheme and is refused here, so scheme_end is a real
  // position in the next line.
  if (scheme != "mysql" && !str::starts_with(scheme, "mysql+")) throw DbError("Invalid MySQL address");
  std::string rest = uri.substr(scheme_end + 3);
  MysqlAddress a;
  std::string query;
  if (auto q = rest.find('?'); q != std::string::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  std::string authority = rest;
  if (auto slash = rest.find('/'); slash != std::string::npos) {
    authority = rest.substr(0, slash);
    a.database = percent_decode(rest.substr(slash + 1));
  }
  // The last "@" ends the user part, so an unencoded "@" in a password still belongs to the
  // password. The first ":" then separates user from password, which lets the password hold
  // further colons.
  if (auto at = authority.rfind('@'); at != std::string::npos) {
    std::string userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    auto colon = userinfo.find(':');
    a.user = percent_decode(userinfo.substr(0, colon));
    if (colon != std::string::npos) a.password = percent_decode(userinfo.substr(colon + 1));
  }
  std::string host = authority;
  // A bracketed IPv6 host has colons of its own, so the port is looked for only after the "]". In
  // "[::1]:3307" the bracket closes at 4, the host is "::1" and the port text starts at 6.
  if (!host.empty() && host[0] == '[') {
    auto close = host.find(']');
    a.host = host.substr(1, close - 1);
    if (close != std::string::npos && close + 1 < host.size() && host[close + 1] == ':')
      a.port = static_cast<unsigned>(std::stoul(host.substr(close + 2)));
  } else {
    auto colon = host.rfind(':');
    if (colon != std::string::npos) {
      std::string port = host.substr(colon + 1);
      host = host.substr(0, colon);
      // "db:" with nothing after the colon keeps the default port.
      if (!port.empty()) {
        try {
          a.port = static_cast<unsigned>(std::stoul(port));
        } catch (...) {
          throw DbError("Invalid MySQL port: " + port);
        }
      }
    }
    if (!host.empty()) a.host = percent_decode(host);
  }
  // Options other than these two, and entries without "=", are ignored.
  for (const auto& kv : str::split(query, '&')) {
    auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    std::string k = kv.substr(0, eq), v = percent_decode(kv.substr(eq + 1));
    if (k == "unix_socket") a.unix_socket = v;
    else if (k == "charset") a.charset = v;
  }
  return a;
}

// Owns one client handle and closes it when destroyed. The dirty flag tells the session whether
// there is anything to roll back.
class MysqlConn {
 public:
  explicit MysqlConn(MYSQL* m) : m_(m) {}
  ~MysqlConn() { my().close(m_); }
  MYSQL* get() const { return m_; }
  bool dirty = false;  // a statement ran since the last commit or rollback

 private:
  MYSQL* m_;
};

namespace {

// Renders a JSON value as SQL text. Booleans become 1 or 0, and strings, like any value that is
// neither null, boolean nor number, are escaped and quoted.
std::string literal(MYSQL* m, const json& v) {
  if (v.is_null()) return "NULL";
  if (v.is_boolean()) return v.get<bool>() ? "1" : "0";
  if (v.is_number_integer()) return v.dump();
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!std::isfinite(d)) throw DbError("Non-finite numbers cannot be stored");
    return v.dump();
  }
  std::string s = json_access::as_text(v);
  // Escaping can at worst double every byte, and the library adds a terminating NUL, hence twice
  // the size plus one. O'Reilly has 8 bytes, gets a 17-byte buffer and is cut back to the 9 bytes
  // written.
  std::string out(s.size() * 2 + 1, '\0');
  unsigned long n = my().real_escape_string(m, out.data(), s.data(), s.size());
  out.resize(n);
  return "'" + out + "'";
}

// The library delivers every value as text, and the column type decides the JSON type. A number
// that does not fit, such as an unsigned BIGINT of 18446744073709551615, makes stoll throw and is
// returned as its text, so no digits are lost. Types not listed, such as dates, stay text too.
json convert(const MYSQL_FIELD& f, const char* v, unsigned long len) {
  std::string s(v, len);
  try {
    switch (f.type) {
      case MYSQL_TYPE_TINY:
        // A display width of 1 marks TINYINT(1), the type behind BOOLEAN; wider TINYINT columns
        // stay integers.
        if (f.length == 1) return s != "0";
        return std::stoll(s);
      case MYSQL_TYPE_SHORT:
      case MYSQL_TYPE_LONG:
      case MYSQL_TYPE_LONGLONG:
      case MYSQL_TYPE_INT24:
      case MYSQL_TYPE_YEAR: return std::stoll(s);
      case MYSQL_TYPE_FLOAT:
      case MYSQL_TYPE_DOUBLE: return std::stod(s);
      case MYSQL_TYPE_DECIMAL:
      case MYSQL_TYPE_NEWDECIMAL:
        if (s.find('.') == std::string::npos) return std::stoll(s);
        return std::stod(s);
      default: return s;
    }
  } catch (...) {
    return s;
  }
}

// Removes any mix of blanks and semicolons from the end: "SELECT 1 ; " becomes "SELECT 1".
std::string trim_trailing_semicolons(std::string sql) {
  while (!sql.empty() && (sql.back() == ';' || std::isspace(static_cast<unsigned char>(sql.back())))) sql.pop_back();
  return sql;
}

json run_mysql(MysqlConn& c, const std::string& sql, const json& params, Want want, long long* changes,
               const SlowLog& slow) {
  // The positions are offsets into t.sql. "VALUES (:a, :b)" becomes "VALUES (?, ?)" with positions
  // 8 and 11; with 1 and "x" the loop copies "VALUES (", adds 1, copies ", " and adds 'x', and the
  // append after the loop supplies ")".
  TranslatedSql t = translate_named_params(trim_trailing_semicolons(sql), Dialect::kMysql);
  std::string text;
  size_t last = 0;
  for (size_t i = 0; i < t.names.size(); ++i) {
    const auto& name = t.names[i];
    if (!params.is_object() || !params.contains(name))
      throw DbError("A value is required for bind parameter '" + name + "'");
    text.append(t.sql, last, t.positions[i] - last);
    text += literal(c.get(), params[name]);
    last = t.positions[i] + 1;
  }
  text.append(t.sql, last, std::string::npos);
  // Set before the query is sent, so a statement that fails is rolled back as well. Reads count
  // too, because with autocommit off they also open a transaction.
  c.dirty = true;
  MYSQL_RES* res = nullptr;
  {
    SlowLog::Timer timer(slow, sql);
    if (my().real_query(c.get(), text.data(), text.size()) != 0) throw DbError(my().error(c.get()));
    res = my().store_result(c.get());
  }
  // No result is normal for a statement without columns. A non-zero field count means rows were
  // due but could not be fetched, which is an error.
  if (!res) {
    if (my().field_count(c.get()) != 0) throw DbError(my().error(c.get()));
    if (want == Want::kResultSet) throw DbError(kNoRowsError);
    if (changes) *changes = static_cast<long long>(my().affected_rows(c.get()));
    return json::array();
  }
  // Frees the result on every way out, including an exception while rows are built.
  std::unique_ptr<MYSQL_RES, void (*)(MYSQL_RES*)> guard(res, my().free_result);
  unsigned ncols = my().num_fields(res);
  MYSQL_FIELD* fields = my().fetch_fields(res);
  json rows = json::array();
  while (MYSQL_ROW row = my().fetch_row(res)) {
    // The lengths belong to the row just fetched, so they are read anew for each one. They let
    // values contain NUL bytes.
    unsigned long* lengths = my().fetch_lengths(res);
    json obj = json::object();
    for (unsigned j = 0; j < ncols; ++j) {
      // Rows are keyed by column name, so of two columns with the same name the later one wins.
      if (!row[j]) obj[fields[j].name] = nullptr;
      else obj[fields[j].name] = convert(fields[j], row[j], lengths[j]);
    }
    rows.push_back(std::move(obj));
  }
  if (changes) *changes = static_cast<long long>(rows.size());
  return rows;
}

class MysqlSession : public StatementSession {
 public:
  MysqlSession(ConnectionPool<MysqlConn>::Lease lease, const SlowLog& slow) : lease_(std::move(lease)), slow_(slow) {}
  // A connection whose rollback fails is in an unknown state, so it is discarded and not reused.
  // The exception must not leave the destructor.
  ~MysqlSession() override {
    try {
      rollback();
    } catch (...) {
      lease_.discard();
    }
  }
  long long last_insert_id() override { return static_cast<long long>(my().insert_id(lease_->get())); }
  void commit() override {
    if (my().commit(lease_->get()) != 0) throw DbError(my().error(lease_->get()));
    lease_->dirty = false;
  }
  void rollback() override {
    if (!lease_.get() || !lease_->dirty) return;
    if (my().rollback(lease_->get()) != 0) throw DbError(my().error(lease_->get()));
    lease_->dirty = false;
  }

 private:
  json run(const std::string& sql, const json& params, Want want, long long* changes) override {
    return run_mysql(*lease_, sql, params, want, changes, slow_);
  }

  ConnectionPool<MysqlConn>::Lease lease_;
  // Refers to the adapter's own object, so the adapter must outlive its sessions.
  const SlowLog& slow_;
};

}  // namespace

MysqlAdapter::MysqlAdapter(const std::string& database_uri, const DatabaseTuning& tuning, const DatabaseFiles& files)
    : ServerAdapter(database_uri) {
  start(
      "MySQL", "MySQL adapter initialized successfully (experimental)", tuning, files,
      [&] {
        // Loads the library first, so its absence is reported ahead of a malformed address.
        my();
        addr_ = parse_mysql_uri(database_uri);
      },
      [](MysqlConn& c) { return my().ping(c.get()) == 0; });
}

// Defined here because the header only declares MysqlConn, and destroying what holds connections
// needs the complete type.
MysqlAdapter::~MysqlAdapter() = default;

std::unique_ptr<MysqlConn> MysqlAdapter::connect() {
  MYSQL* m = my().init(nullptr);
  if (!m) throw DbError("out of memory");
  // Takes ownership at once, so each throw below closes the handle. The error text is copied into
  // the exception before that happens.
  auto c = std::make_unique<MysqlConn>(m);
  unsigned timeout = 10;
  // Options take effect only when set before real_connect. The timeout is in seconds.
  my().options(m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  my().options(m, MYSQL_SET_CHARSET_NAME, addr_.charset.c_str());
  const char* host = addr_.host.empty() ? nullptr : addr_.host.c_str();
  const char* socket = addr_.unix_socket.empty() ? nullptr : addr_.unix_socket.c_str();
  const char* db = addr_.database.empty() ? nullptr : addr_.database.c_str();
  // No CLIENT_MULTI_STATEMENTS: the server refuses text holding more than one statement.
  if (!my().real_connect(m, host, addr_.user.c_str(), addr_.password.c_str(), db, addr_.port, socket, 0))
    throw DbError(my().error(m));
  // Without this each statement would commit by itself and a session's rollback would undo
  // nothing.
  if (my().autocommit(m, 0) != 0) throw DbError(my().error(m));
  return c;
}

std::unique_ptr<Session> MysqlAdapter::get_session() { return std::make_unique<MysqlSession>(pool_->acquire(), slow_); }

json MysqlAdapter::health_check() {
  // The temporary session lives until the version has been read, then rolls back its SELECT and
  // gives up its lease.
  return health_answer([this] { return json{{"version", version_of(get_session()->query("SELECT version()"))}}; });
}

}  // namespace zom::db
