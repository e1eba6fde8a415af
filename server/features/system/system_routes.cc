/*
 * Answers requests about the backend itself: add_routes binds the handlers, and the helpers before
 * it find the version, the build id and the SQLite file they report. The version is looked for in
 * the environment, then in files, then in the configuration; the file step shares one cache
 * between threads under a mutex. The database routes first check the caller, then that the SQLite
 * file exists, and only then open a connection of their own beside the adapter's. The health and
 * metrics routes turn exceptions into ordinary answers, while the database routes mostly let them
 * pass to the router.
 */
#include "features/system/system_routes.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "http/http_error.h"
#include "auth/current_user.h"
#include "db/adapter.h"
#include "db/db_config.h"
#include "db/migrations.h"
#include "auth/instance_mode.h"
#include "platform/app_paths.h"
#include "base/config.h"
#include "base/local_time.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/redact.h"
#include "base/strings.h"

namespace zom::system {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

auto& logger() {
  static auto l = log::get("zom.system");
  return l;
}

std::string now_iso() { return local_time::iso(local_time::now_local()); }

// Gives nullopt when the file cannot be opened or reading breaks off. An empty file gives an empty
// string: copying nothing sets the fail bit of ss, not the bad bit of in that is checked here.
std::optional<std::string> read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

// The lines of a text without its leading front-matter block ("---" ... "---").
std::vector<std::string> body_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream ss(text);
  std::string line;
  while (std::getline(ss, line)) {
    // Files with Windows line ends would otherwise keep a "\r", and the exact comparison with the
    // closing "---" would miss.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  // The opening line may have blanks around it, the closing one may not. For "---", "title: x",
  // "---", "1.4.0" the loop stops at i = 2 and returns just "1.4.0". Without a closing line the
  // text comes back whole, so a lone "---" does not swallow it.
  if (!lines.empty() && str::trim(lines[0]) == "---") {
    for (size_t i = 1; i < lines.size(); ++i) {
      if (lines[i] == "---") return std::vector<std::string>(lines.begin() + static_cast<long>(i) + 1, lines.end());
    }
  }
  return lines;
}

// Holds a single entry: the last file that yielded a version, with its modification time. Hold mu
// for any access to the other fields, since they are valid only as a set.
struct VersionCache {
  std::mutex mu;
  std::string path;
  long long mtime_ns = -1;
  std::string version;
};

// Allocated once and not destroyed, so a thread that still answers a request while the program
// exits does not meet a destroyed mutex.
VersionCache& version_cache() {
  static VersionCache* c = new VersionCache();
  return *c;
}

// The version is the first line that is not blank after the front matter, trimmed. A missing,
// unreadable or blank file, or one that is not regular, gives nullopt, and get_platform_version
// tries its next candidate.
std::optional<std::string> version_from_file(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  // One number in nanoseconds: 12 s and 5 ns become 12000000005. Two writes within the same second
  // can thus still be told apart where the file system records such fine times.
  long long mtime = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  auto& c = version_cache();
  {
    std::lock_guard<std::mutex> lock(c.mu);
    // Path and time must both match. Only a found version is stored, so a file without one is read
    // again at each call.
    if (c.path == p.string() && c.mtime_ns == mtime) return c.version;
  }
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  auto text = read_text(p);
  if (!text) return std::nullopt;
  for (const auto& line : body_lines(*text)) {
    std::string v = str::trim(line);
    if (v.empty()) continue;
    // The lock is taken again just for storing, so no thread waits for another's file reading; two
    // threads may read the same file and store the same result. The stored time was taken before
    // the read, so a later write with a new time stamp leads to a fresh read.
    std::lock_guard<std::mutex> lock(c.mu);
    c.path = p.string();
    c.mtime_ns = mtime;
    c.version = v;
    return v;
  }
  return std::nullopt;
}

// The last step of get_platform_version. It has to produce some text, so a missing or blank
// setting and any standard exception end in the fixed version at the bottom.
std::string config_version() {
  try {
    json cfg = config::current();
    // The current configuration can be empty or no object at all; it is then loaded here before
    // the lookup.
    if (!cfg.is_object() || cfg.empty()) cfg = config::load_config();
    const json& v = config::at_path(cfg, "platform.version");
    // A version written without quotes may have been parsed as a number; dump turns 1.4 into the
    // text "1.4", where get<std::string> would throw.
    std::string s = v.is_null() ? "" : (v.is_string() ? v.get<std::string>() : v.dump());
    if (!str::trim(s).empty()) return s;
  } catch (const std::exception&) {
  }
  return "1.2.0";
}

std::string database_type(const std::string& uri) {
  if (str::starts_with(uri, "sqlite")) return "sqlite";
  if (str::starts_with(uri, "postgresql")) return "postgresql";
  if (str::starts_with(uri, "mysql")) return "mysql";
  return "unknown";
}

// Absolute SQLite file of an address (relative paths under the backend root); empty for other databases.
fs::path sqlite_path_of(const std::string& uri) {
  if (!str::starts_with(uri, "sqlite:///")) return {};
  // Resolving touches the file system; the main address does not change, so keep the last answer.
  thread_local std::string last_uri;
  thread_local fs::path last_path;
  if (uri != last_uri) {
    last_path = db::sqlite_file_path(uri, paths::backend_root());
    // Set after the path: if resolving throws, the old address and the old path still belong
    // together.
    last_uri = uri;
  }
  return last_path;
}

json path_or_null(const fs::path& p) { return p.empty() ? json(nullptr) : json(p.string()); }

// Access rule of the database routes: open in local mode; in self-host mode an administrator
// (is_admin, role "admin" or the can_manage_users permission).
void require_database_operator(Services& s, http::Request& req) {
  if (!instance_mode::is_self_host_runtime()) return;
  auto user = s.auth.get_optional_current_user(req);
  // Without a login the user is empty and falls through to the refusal.
  if (user && (user->is_admin || user->role == "admin" || user->has_permission("can_manage_users"))) return;
  throw http::HttpError(403, "Administrator access is required");
}

// A connection of the route's own, without the adapter's per-connection settings (the status route
// shows what a fresh connection has; the integrity check and the backup wait for locks).
struct OwnConnection {
  sqlite3* db = nullptr;
  // Opens without SQLITE_OPEN_CREATE, so a file that vanished since the check is an error and not
  // silently replaced by a new empty database.
  explicit OwnConnection(const fs::path& p, bool wait_for_locks = true) {
    if (sqlite3_open_v2(p.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      // The message belongs to the handle and must be copied before the close. The handle is
      // closed here because the destructor does not run for an object whose constructor throws.
      std::string err = db ? sqlite3_errmsg(db) : "out of memory";
      sqlite3_close(db);
      db = nullptr;
      throw std::runtime_error(err);
    }
    // A statement that meets a lock retries for up to 5000 ms before it fails as busy. Without
    // this call it fails at once.
    if (wait_for_locks) sqlite3_busy_timeout(db, 5000);
  }
  ~OwnConnection() { sqlite3_close(db); }

  // Rows of one statement as arrays of values (integers, reals, texts, nulls).
  std::vector<json> rows(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db));
    std::vector<json> out;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      json row = json::array();
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        switch (sqlite3_column_type(st, i)) {
          case SQLITE_NULL: row.push_back(nullptr); break;
          case SQLITE_INTEGER: row.push_back(static_cast<long long>(sqlite3_column_int64(st, i))); break;
          case SQLITE_FLOAT: row.push_back(sqlite3_column_double(st, i)); break;
          default: row.push_back(std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, i))));
        }
      }
      out.push_back(std::move(row));
    }
    // Copied before the finalize, since later SQLite calls may overwrite the message; the
    // statement is finalized before the throw so that it does not leak and block closing the
    // connection.
    std::string err = rc == SQLITE_DONE ? "" : sqlite3_errmsg(db);
    sqlite3_finalize(st);
    if (!err.empty()) throw std::runtime_error(err);
    return out;
  }
};

// Table names cannot be bound as parameters, so they are put into the statement as quoted
// identifiers with inner quotes doubled: a"b becomes "a""b".
std::string quote_sqlite_ident(const std::string& name) { return "\"" + str::replace_all(name, "\"", "\"\"") + "\""; }

json sqlite_status(const std::shared_ptr<db::Adapter>& a, const fs::path& path) {
  json s = {{"path", path_or_null(path)}};
  std::error_code ec;
  bool exists = !path.empty() && fs::is_regular_file(path, ec);
  s["exists"] = exists;
  s["pool"] = {{"mode", a->pool_mode()}, {"class", a->pool_class().empty() ? json(nullptr) : json(a->pool_class())}};
  if (!exists) return s;
  s["size_bytes"] = static_cast<long long>(fs::file_size(path, ec));
  // No waiting for locks: busy_timeout then shows the connection's own value, and a count that
  // meets a lock fails at once instead of holding up the request.
  OwnConnection c(path, false);
  json pragmas = json::object();
  for (const char* p : {"journal_mode", "synchronous", "busy_timeout", "foreign_keys", "wal_autocheckpoint"}) {
    try {
      auto rows = c.rows(std::string("PRAGMA ") + p);
      pragmas[p] = rows.empty() || rows[0].empty() ? json(nullptr) : rows[0][0];
    } catch (const std::exception& e) {
      // Each setting is caught on its own, so one that fails carries its redacted error as its
      // value and the rest are still shown.
      pragmas[p] = "unavailable: " + redact::safe_error_message(e);
    }
  }
  s["pragmas"] = pragmas;
  json counts = json::object();
  // The first seven characters are compared exactly, because in a LIKE pattern the underscore
  // would match any character: "sqlite_sequence" is left out, "sqlitex" stays. The limit of 50
  // bounds the number of counts that follow.
  for (const auto& row : c.rows("SELECT name FROM sqlite_master WHERE type = 'table' AND "
                                "substr(name, 1, 7) <> 'sqlite_' ORDER BY name LIMIT 50")) {
    std::string name = row[0].get<std::string>();
    try {
      auto r = c.rows("SELECT COUNT(*) FROM " + quote_sqlite_ident(name));
      counts[name] = r.at(0).at(0);
    } catch (const std::exception&) {
      // Tells a failed count from an empty table, which has 0. A result without a row or column
      // also lands here, since at() throws.
      counts[name] = -1;
    }
  }
  s["table_counts"] = counts;
  return s;
}

// The main database's SQLite file, or 404 when it is missing; nullopt for other databases.
std::optional<fs::path> existing_sqlite_file(const std::shared_ptr<db::Adapter>& a) {
  std::string uri = a ? a->database_uri() : "";
  if (database_type(uri) != "sqlite") return std::nullopt;
  fs::path p = sqlite_path_of(uri);
  std::error_code ec;
  if (p.empty() || !fs::is_regular_file(p, ec)) throw http::HttpError(404, "SQLite database file was not found");
  return p;
}

json unsupported(const std::shared_ptr<db::Adapter>& a, const char* message) {
  return json{{"status", "unsupported"},
              {"type", a ? database_type(a->database_uri()) : "unknown"},
              {"message", message},
              {"timestamp", now_iso()}};
}

// Picks the name and creates the folder, but writes no file: "/data/app.db" becomes
// "/data/backups/app_", the time stamp and ".db". A folder set in the environment replaces the one
// beside the database.
fs::path backup_file(const fs::path& db_file) {
  std::string dir = app_paths::env_trimmed("ZOM_DB_BACKUP_DIR");
  fs::path folder = dir.empty() ? db_file.parent_path() / "backups" : fs::path(dir);
  // A relative folder is taken from the working directory and made absolute, so the path in the
  // log and the answer means the same to any reader.
  folder = fs::absolute(folder);
  fs::create_directories(folder);
  std::string ext = db_file.extension().string();
  if (ext.empty()) ext = ".db";
  std::string stamp = local_time::format(local_time::now_local(), "%Y%m%d_%H%M%S");
  return folder / (db_file.stem().string() + "_" + stamp + ext);
}

// Copies through SQLite's backup interface, which gives a consistent copy while other connections
// keep using the source; a plain file copy could catch a half-written state or miss what is still
// in the write-ahead log.
void online_backup(const fs::path& from, const fs::path& to) {
  OwnConnection src(from);
  sqlite3* dest = nullptr;
  if (sqlite3_open_v2(to.c_str(), &dest, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    std::string err = dest ? sqlite3_errmsg(dest) : "out of memory";
    sqlite3_close(dest);
    throw std::runtime_error(err);
  }
  // Closes the target on the way out, also when something below throws. It is declared after src,
  // so the target is closed first.
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> guard(dest, sqlite3_close);
  sqlite3_backup* b = sqlite3_backup_init(dest, "main", src.db, "main");
  if (!b) throw std::runtime_error(sqlite3_errmsg(dest));
  int rc;
  do {
    // Copies up to 256 pages at a time, which is 1 MiB with pages of 4096 bytes. The source is
    // locked only during a step, so writers get their turn in between.
    rc = sqlite3_backup_step(b, 256);
    // Busy and locked are passing states: the loop pauses for 20 ms and repeats the step. Any
    // other result except SQLITE_OK ends the loop.
    if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (rc == SQLITE_OK || rc == SQLITE_BUSY || rc == SQLITE_LOCKED);
  // Releases the backup object and must come before the two connections close. rc keeps the last
  // step's result, so the check after it still sees why the loop ended.
  sqlite3_backup_finish(b);
  if (rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errstr(rc));
}

// Puts the answer together from the migration state and the adapter's own check. It may throw, for
// example out of health_check; the /health route catches that.
json health_body(Services& s) {
  json mode = nullptr, status = nullptr;
  try {
    mode = db::get_migration_mode();
    status = db::get_migration_status();
  } catch (...) {
    // The second call can fail after the first has set mode; both are reset so the answer does not
    // mix a known mode with an unknown status.
    mode = nullptr;
    status = nullptr;
  }
  // The migration status is an object, and only its "status" member goes into the answer. Anything
  // else becomes null, which does not stand in the way of readiness below.
  json migration_status = status.is_object() ? status["status"] : json(nullptr);
  auto a = s.database.get();
  if (!a) {
    return json{{"status", "unhealthy"},     {"database", "not_initialized"},   {"timestamp", now_iso()},
                {"version", get_platform_version()}, {"build_id", nullptr},
                {"migration_mode", mode},    {"migration_status", migration_status}, {"migrations_ready", false},
                {"sqlite_path", nullptr}};
  }
  json hc = a->health_check();
  bool db_ok = hc.value("success", false);
  // With a working database, "ok", "not_run" and null count as ready. A status such as "failed"
  // gives migrations_ready false while the overall status stays "healthy".
  bool ready = db_ok && (migration_status.is_null() || migration_status == "ok" || migration_status == "not_run");
  std::string uri = a->database_uri();
  json sqlite_path = nullptr;
  if (database_type(uri) == "sqlite") {
    try {
      sqlite_path = path_or_null(sqlite_path_of(uri));
    } catch (...) {
    }
  }
  return json{{"status", db_ok ? "healthy" : "unhealthy"},
              {"database", hc.value("status", "unhealthy")},
              {"timestamp", now_iso()},
              {"version", get_platform_version()},
              {"build_id", nullptr},
              {"migration_mode", mode},
              {"migration_status", migration_status},
              {"migrations_ready", ready},
              {"sqlite_path", sqlite_path}};
}

json build_id_json() {
  auto id = get_build_id();
  return id ? json(*id) : json(nullptr);
}

}  // namespace

// Two levels above the backend root: for "/srv/app/x/y" this is "/srv/app".
fs::path repository_root() { return paths::backend_root().parent_path().parent_path(); }

// The environment wins over any file, then the backend's own VERSION, then the two files of the
// repository, and at last the configuration. Nothing is fixed at start-up, so a new version file
// is picked up while the backend runs.
std::string get_platform_version() {
  std::string env = app_paths::env_trimmed("TESSARYN_APP_VERSION");
  if (!env.empty()) return env;
  fs::path repo = repository_root();
  for (const fs::path& p : {paths::backend_root() / "VERSION", repo / "notes" / "version.md", repo / "VERSION"}) {
    // An exception from one candidate must not hide the next, so each has its own try.
    try {
      if (auto v = version_from_file(p)) return *v;
    } catch (...) {
    }
  }
  return config_version();
}

// Worked out at the first call and then kept until the process ends, also when nothing was found;
// unlike the version, a later change needs a restart. call_once makes other threads wait until the
// first has finished.
std::optional<std::string> get_build_id() {
  static std::once_flag once;
  static std::optional<std::string> id;
  std::call_once(once, [] {
    std::string env = app_paths::env_trimmed("TESSARYN_BUILD_ID");
    if (env.empty()) env = app_paths::env_trimmed("GIT_COMMIT");
    if (!env.empty()) {
      id = env;
      // Leaves the lambda, not the function; a value from the environment thereby skips
      // BUILD_INFO.json.
      return;
    }
    auto text = read_text(paths::backend_root() / "BUILD_INFO.json");
    if (!text) return;
    // With false as the last argument, malformed text gives a discarded value instead of an
    // exception, and the is_object test that follows rejects it.
    json info = json::parse(*text, nullptr, false);
    if (!info.is_object() || !info.contains("commit") || !info["commit"].is_string()) return;
    std::string commit = info["commit"].get<std::string>();
    const json& dirty = info.contains("dirty") ? info["dirty"] : json(nullptr);
    // Accepts several spellings of the flag: true, a number other than 0, or a text that is not
    // empty. Commit "abc" with dirty 1 gives "abc-dirty"; with dirty 0 or no such key it gives
    // "abc".
    bool is_dirty = dirty.is_boolean() ? dirty.get<bool>()
                    : dirty.is_number() ? dirty.get<double>() != 0
                    : dirty.is_string() ? !dirty.get<std::string>().empty()
                                        : false;
    id = is_dirty ? commit + "-dirty" : commit;
  });
  return id;
}

// The handlers hold s by reference, so the services must outlive the router.
void add_routes(http::Router& r, Services& s) {

  r.get("/", [&s](http::Request&) {
     json body = {{"message", "Zomwell Platform"}, {"version", get_platform_version()}, {"status", "running"},
                  {"timestamp", now_iso()},        {"docs", "/docs"},                   {"health", "/health"}};
     return http::Response::json_body(body);
   }).tag("system");

  r.get("/health", [&s](http::Request&) {
     json body;
     try {
       body = health_body(s);
       // Replaces the null that health_body left under this key; in ordered_json the key keeps its
       // position.
       body["build_id"] = build_id_json();
     } catch (const std::exception& e) {
       body = json{{"status", "unhealthy"},
                   {"error", redact::safe_error_message(e)},
                   {"timestamp", now_iso()},
                   {"version", get_platform_version()},
                   {"build_id", build_id_json()},
                   {"migration_mode", nullptr},
                   {"migration_status", "unavailable"},
                   {"migrations_ready", false},
                   {"sqlite_path", nullptr}};
     }
     return http::Response::compact_json(body);
   })
      .describe("Health of the backend and its database")
      .tag("system");

  r.get("/metrics", [&s](http::Request&) {
     auto a = s.database.get();
     if (!a) return http::Response::json_body(json{{"zomwell_database_status", 0}});
     try {
       auto rows = a->execute_query("SELECT COUNT(*) AS n FROM audit_logs");
       // The total counts rows of the audit table, not HTTP requests; a result without rows is
       // taken as 0.
       long long total = rows.empty() ? 0 : rows[0]["n"].get<long long>();
       bool ok = a->health_check().value("success", false);
       return http::Response::json_body(json{{"zomwell_requests_total", total},
                                             {"zomwell_uptime_seconds", 0},
                                             {"zomwell_database_status", ok ? 1 : 0}});
     } catch (const std::exception& e) {
       logger()->error("Failed to get metrics: {}", redact::safe_error_message(e));
       // A failing database is reported as status 0 in an ordinary answer, without the other two
       // numbers; the reason goes to the log, redacted.
       return http::Response::json_body(json{{"zomwell_database_status", 0}});
     }
   }).tag("system");

  r.get("/api/system/database", [&s](http::Request& req) {
     require_database_operator(s, req);
     auto a = s.database.get();
     if (!a) return http::Response::json_body(json{{"status", "unavailable"}, {"type", "unknown"}, {"timestamp", now_iso()}});
     json hc = a->health_check();
     std::string type = database_type(a->database_uri());
     json body = {{"status", hc.value("success", false) ? "healthy" : "unhealthy"},
                  {"type", type},
                  {"database", hc.value("status", "unhealthy")},
                  {"migration_mode", db::get_migration_mode()},
                  {"migration_status", db::get_migration_status()},
                  {"timestamp", now_iso()}};
     // Other kinds of database get no "sqlite" key at all, so clients can test for its presence.
     if (type == "sqlite") body["sqlite"] = sqlite_status(a, sqlite_path_of(a->database_uri()));
     return http::Response::json_body(body);
   })
      .describe("Status of the main database, with SQLite settings and table counts")
      .tag("system");

  r.post("/api/system/database/integrity", [&s](http::Request& req) {
     require_database_operator(s, req);
     auto a = s.database.get();
     auto file = existing_sqlite_file(a);
     if (!file)
       return http::Response::json_body(unsupported(a, "Integrity check is currently implemented for SQLite databases."));
     OwnConnection c(*file);
     json integrity = json::array();
     // A sound database yields a single row "ok"; otherwise the rows describe the problems found,
     // and they are all passed on.
     for (const auto& row : c.rows("PRAGMA integrity_check")) integrity.push_back(row.empty() ? json("") : row[0]);
     json fk = json::array();
     // Each row is one violation, so an empty result is the good case. It is a separate query
     // because integrity_check does not look at foreign keys.
     for (const auto& row : c.rows("PRAGMA foreign_key_check")) fk.push_back(row);
     bool ok = integrity.size() == 1 && integrity[0] == "ok" && fk.empty();
     return http::Response::json_body(json{{"status", ok ? "ok" : "error"},
                                           {"type", "sqlite"},
                                           {"integrity_check", integrity},
                                           {"foreign_key_check", fk},
                                           {"timestamp", now_iso()}});
   })
      .describe("Integrity and foreign-key check of the SQLite database")
      .tag("system");

  r.post("/api/system/database/backup", [&s](http::Request& req) {
     require_database_operator(s, req);
     auto a = s.database.get();
     auto file = existing_sqlite_file(a);
     if (!file)
       return http::Response::json_body(unsupported(a, "Managed backup is currently implemented for SQLite databases."));
     fs::path target = backup_file(*file);
     // Throws when the copy is not completed, so the log line and the "ok" answer come after a
     // finished backup only, and the size is read from the finished file.
     online_backup(*file, target);
     logger()->info("Database backup written: {}", target.string());
     return http::Response::json_body(json{{"status", "ok"},
                                           {"type", "sqlite"},
                                           {"path", target.string()},
                                           {"size_bytes", static_cast<long long>(fs::file_size(target))},
                                           {"timestamp", now_iso()}});
   })
      .describe("Consistent copy of the SQLite database into the backup folder")
      .tag("system");

  r.get("/api/system/info", [&s](http::Request&) {
     json zom_version = nullptr;
     if (auto text = read_text(paths::backend_root() / "ZOM_VERSION.json")) {
       json v = json::parse(*text, nullptr, false);
       // Text that is not valid JSON leaves zom_version null, just like a missing file.
       if (!v.is_discarded()) zom_version = v;
     }
     std::string database = "unavailable";
     if (auto a = s.database.get()) {
       // A check that throws leaves "unavailable" standing, so the rest of the answer is still
       // sent.
       try {
         if (a->health_check().value("success", false)) database = "healthy";
       } catch (...) {
       }
     }
     return http::Response::json_body(json{{"zom_version", zom_version},
                                           {"migration_mode", db::get_migration_mode()},
                                           {"migration_status", db::get_migration_status()},
                                           {"database", database},
                                           {"timestamp", now_iso()}});
   }).tag("system");

  r.get("/api/system/version", [&s](http::Request&) {
     // The last byte is kept out of gethostname's reach and stays zero, so the name is terminated
     // even if it was cut off. A failed call or an empty name gives "unknown-device".
     char host[256] = {0};
     std::string device = (::gethostname(host, sizeof host - 1) == 0 && host[0]) ? host : "unknown-device";
     return http::Response::json_body(json{{"version", get_platform_version()},
                                           {"build_id", build_id_json()},
                                           {"timestamp", now_iso()},
                                           {"source", instance_mode::get_version_source()},
                                           {"device", device}});
   }).tag("system");

  r.get("/api/system/release-notes", [&s](http::Request&) {
     fs::path repo = repository_root();
     std::optional<std::string> text;
     for (const fs::path& p : {repo / "notes" / "version.md", repo / "VERSION"}) {
       std::error_code ec;
       // The assignment inside the condition ends the loop at the first file that could be read;
       // one that exists but cannot be read lets the next have its turn.
       if (fs::is_regular_file(p, ec) && (text = read_text(p))) break;
     }
     if (!text) throw http::HttpError(404, "Release notes are not available");
     auto lines = body_lines(*text);
     // Lines above the first version heading are dropped. If no line matches, start stays 0 and
     // the whole body is sent, as happens with a VERSION file that holds just a number.
     size_t start = 0;
     for (size_t i = 0; i < lines.size(); ++i) {
       if (str::starts_with(lines[i], "## [")) {
         start = i;
         break;
       }
     }
     std::vector<std::string> kept(lines.begin() + static_cast<long>(start), lines.end());
     return http::Response::json_body(
         json{{"version", get_platform_version()}, {"content", str::trim(str::join(kept, "\n"))}});
   }).tag("system");
}

FeatureModule module() {
  return {.name = "system", .prefix = "", .order = router_order::system, .add_routes = add_routes};
}

}  // namespace zom::system
