/*
 * Keeps each user's SQLite database open behind a cache, hands out sessions on it, and does the
 * work that touches a user's whole folder, such as backup, restore and seeding. A session request
 * passes through entry_for, which opens the file if needed, completes its tables and columns and
 * seeds defaults, and is then counted so that the adapter outlives the session. One mutex guards
 * the cache, the session counts and the folder holds, and a condition variable announces their
 * changes. A background thread closes adapters left idle. Storage builds the file manager and the
 * database manager on first use.
 */
#include "services/storage/user_database_manager.h"

#include <algorithm>
#include <set>

#include "base/json_access.h"
#include "base/json_reader.h"
#include "base/local_time.h"
#include "base/log.h"
#include "base/redact.h"
#include "base/strings.h"
#include "db/tables.h"
#include "platform/app_paths.h"
#include "platform/state_file.h"
#include "services/storage/image_processing.h"
#include "services/storage/path_signature.h"
#include "services/storage/sqlite_file.h"

namespace zom::storage {

namespace fs = std::filesystem;
using db::Dialect;

namespace {

auto& logger() { return log::named<"zom.storage.user_db">(); }

constexpr Dialect kSqlite = Dialect::kSqlite;

std::string q(const std::string& ident) { return db::quote_ident(ident, kSqlite); }

// Turns "2024-05-01 09:30:00" into "2024-05-01T09:30:00" by changing the character at index 10,
// and only if it is a space. A bare date of ten characters and a value that already has the T pass
// unchanged. Null gives an empty string, any other type its JSON text.
std::string iso_from_db(const json& v) {
  if (!v.is_string()) return v.is_null() ? "" : v.dump();
  std::string s = v.get<std::string>();
  if (s.size() > 10 && s[10] == ' ') s[10] = 'T';
  return s;
}

// Resolution is one second: two calls within the same second give the same text.
std::string timestamp_for_names() { return local_time::format(local_time::now_local(), "%Y%m%d_%H%M%S"); }

std::string short_id() { return db::new_uuid().substr(0, 8); }

// The percentage is held to 0..100: "150" gives 100 and "-5" gives 0. An unset value takes 86
// silently, an unusable one takes 86 with a warning.
int background_dim(const std::string& raw) {
  if (raw.empty()) return 86;
  try {
    size_t pos = 0;
    long long v = std::stoll(raw, &pos);
    // The whole text has to be a number: for "40%" stoll stops at position 2 of 3, so the default
    // applies. Clamping happens while the value is still a long long, so a huge number cannot wrap
    // in the cast to int.
    if (pos == raw.size()) return static_cast<int>(std::clamp<long long>(v, 0, 100));
  } catch (const std::exception&) {
  }
  logger()->warn("Invalid default background dim '{}': using 86", raw);
  return 86;
}

// The workspace of a user who never wrote anything: an empty one. Statements find no rows; a write
// would have to create the database, which reads never do.
class NoDatabaseSession : public db::Session {
 public:
  json query(const std::string&, const json&) override { return json::array(); }
  json fetch_all(const std::string&, const json&) override { return json::array(); }
  long long execute(const std::string&, const json&) override {
    throw db::DbError("The user has no database yet, and reading makes none");
  }
  long long last_insert_id() override { return 0; }
  void commit() override {}
  void rollback() override {}
};

void copy_tree(const fs::path& from, const fs::path& to) {
  // Links are copied as links: a backup never pulls in files from outside the user's folder.
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

}  // namespace

// Only 1, on, yes and true, in any letter case, switch the default lists on; an empty flag leaves
// them off. An empty user message keeps the one the settings type starts with. db_files and
// statement_limit do not come from the environment: Storage::user_databases adds them.
UserDatabaseSettings UserDatabaseSettings::from(const Environment& env) {
  UserDatabaseSettings s;
  s.table_prefix = table_prefix_from(env.table_prefix);
  std::string flag = str::lower(env.seed_default_lists);
  s.seed_default_lists = flag == "1" || flag == "on" || flag == "yes" || flag == "true";
  s.default_bg_path = env.default_bg_path;
  s.default_bg_dim = env.default_bg_dim;
  if (!env.default_user_message.empty()) s.default_user_message = env.default_user_message;
  s.db_tuning = env.db_tuning;
  return s;
}

UserDatabaseManager::UserDatabaseManager(const FileStorageManager& files, UserDatabaseSettings settings,
                                         AdapterFactory factory)
    : files_(files), settings_(std::move(settings)), factory_(std::move(factory)) {
  // Checked before any table name is built from it.
  check_table_prefix(settings_.table_prefix);
  // A factory passed by the caller wins. The default one captures copies of the settings it needs,
  // not this object.
  if (!factory_)
    factory_ = [tuning = settings_.db_tuning, db_files = settings_.db_files,
                limit = settings_.statement_limit](const std::string& uri) {
      return db::create_adapter("sqlite", uri, tuning, db::MigrationRecord::kOwnFile, db_files, limit);
    };
  table_defs_ = workspace_tables(settings_.table_prefix);
  table_names_ = workspace_table_names(settings_.table_prefix);
  register_models(settings_.table_prefix);
  // Started last, when everything the thread reads has been set. It wakes every third of
  // idle_close but at most once a second: with ten minutes it looks every 200 seconds, so an idle
  // adapter may stay open up to one step longer than idle_close.
  closer_ = std::thread([this] {
    std::unique_lock<std::mutex> lock(mu_);
    auto step = std::max<std::chrono::steady_clock::duration>(settings_.idle_close / 3, std::chrono::seconds(1));
    // wait_for returns false when the step has passed without a stop, which is when the body runs;
    // a stop makes it true and ends the loop at once.
    while (!stop_cv_.wait_for(lock, step, [this] { return stopping_; })) {
      std::vector<std::shared_ptr<db::Adapter>> closing;
      trim(closing);
      // The adapters collected by trim are destroyed with the mutex released, so that requests of
      // other users do not wait while database files are closed.
      lock.unlock();
      closing.clear();
      lock.lock();
    }
  });
}

// The flag is set under the mutex so that the closer thread cannot test it, miss the notification
// and sleep a whole step more. Waiters in entry_for and hold_for_folder_work wake as well and
// throw UserDataInUse.
UserDatabaseManager::~UserDatabaseManager() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  changed_cv_.notify_all();
  // Joined before the members go: the thread uses them, and destroying a joinable std::thread ends
  // the program.
  if (closer_.joinable()) closer_.join();
}

// A session of a user's database holding its share of the manager's entry: the adapter stays open
// until the session ends, whatever the cache does meanwhile.
class UserDatabaseManager::HeldSession : public db::Session {
 public:
  HeldSession(UserDatabaseManager* m, std::string key, std::shared_ptr<OpenDatabase> entry,
              std::unique_ptr<db::Session> inner)
      : manager_(m), key_(std::move(key)), entry_(std::move(entry)), inner_(std::move(inner)) {}
  ~HeldSession() override {
    inner_.reset();  // rolls back unless committed, while the adapter still stands
    manager_->session_ended(*entry_, key_);
    // entry_ goes last, outside the manager's lock: a dropped adapter closes here.
  }
  json query(const std::string& sql, const json& params) override { return inner_->query(sql, params); }
  json fetch_all(const std::string& sql, const json& params) override { return inner_->fetch_all(sql, params); }
  long long execute(const std::string& sql, const json& params) override { return inner_->execute(sql, params); }
  long long last_insert_id() override { return inner_->last_insert_id(); }
  void commit() override { inner_->commit(); }
  void rollback() override { inner_->rollback(); }

 private:
  // Not owned. The destructor calls back into the manager, so the manager has to outlive every
  // session it hands out.
  UserDatabaseManager* manager_;
  std::string key_;
  // Keeps the adapter alive even after drop_cached has taken the entry out of the cache.
  std::shared_ptr<OpenDatabase> entry_;
  std::unique_ptr<db::Session> inner_;
};

// Two counts go down. The entry's own count tells trim whether this adapter is in use; the count
// by key spans entries, because drop_cached can leave old sessions running beside a new entry.
// With two old sessions and one new, the entries hold 2 and 1 and the key holds 3. Idle time runs
// from the end of the last session.
void UserDatabaseManager::session_ended(OpenDatabase& entry, const std::string& key) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    --entry.sessions;
    entry.used = std::chrono::steady_clock::now();
    auto it = live_sessions_.find(key);
    // The key is erased at zero because hold_for_folder_work takes the mere presence of a key as a
    // running session.
    if (it != live_sessions_.end() && --it->second <= 0) live_sessions_.erase(it);
  }
  changed_cv_.notify_all();
}

// Call with the mutex held, and destroy `closing` only after releasing it. The first pass takes
// entries idle for idle_close or longer; the second takes the least recently used ones while more
// than max_open remain. With max_open 2 and three unused entries last used at 10, 20 and 30
// seconds, the one from 10 goes.
void UserDatabaseManager::trim(std::vector<std::shared_ptr<db::Adapter>>& closing) {
  auto now = std::chrono::steady_clock::now();
  // An adapter with a session, or one a caller of get_user_database still holds, stays.
  auto unused = [](const OpenDatabase& d) { return d.sessions == 0 && d.adapter.use_count() == 1; };
  for (auto it = user_databases_.begin(); it != user_databases_.end();) {
    if (unused(*it->second) && now - it->second->used >= settings_.idle_close) {
      closing.push_back(std::move(it->second->adapter));
      it = user_databases_.erase(it);
    } else {
      ++it;
    }
  }
  while (user_databases_.size() > settings_.max_open) {
    auto oldest = user_databases_.end();
    for (auto it = user_databases_.begin(); it != user_databases_.end(); ++it)
      if (unused(*it->second) && (oldest == user_databases_.end() || it->second->used < oldest->second->used))
        oldest = it;
    if (oldest == user_databases_.end()) break;  // every one is in use: more stay open for now
    closing.push_back(std::move(oldest->second->adapter));
    user_databases_.erase(oldest);
  }
}

// The mutex must be held on entry and is held again on return and on a throw, but it is released
// while waiting and while opening, so nothing read before the call can be relied on after it.
// `opened` becomes true only for the caller that opened the database itself, which then trims the
// cache.
std::shared_ptr<UserDatabaseManager::OpenDatabase> UserDatabaseManager::entry_for(const std::string& key,
                                                                                  std::unique_lock<std::mutex>& lock,
                                                                                  bool& opened) {
  // Fixed once before the loop, so several rounds of waiting for folder holds share one limit
  // instead of starting it anew.
  auto deadline = std::chrono::steady_clock::now() + settings_.busy_wait;
  for (;;) {
    // Folder work shuts out new sessions of the key. A false result means that the hold outlasted
    // the deadline; a true one may come from shutdown, hence the second test of stopping_.
    if (holds_.count(key) &&
        (!changed_cv_.wait_until(lock, deadline, [&] { return stopping_ || !holds_.count(key); }) || stopping_))
      throw UserDataInUse();
    auto it = user_databases_.find(key);
    if (it == user_databases_.end()) break;
    // A share of its own is needed here: an opener that fails erases the entry from the map while
    // this request still reads its `opening` flag. The next round then finds no entry, and this
    // request tries to open the database itself.
    std::shared_ptr<OpenDatabase> found = it->second;
    if (found->opening) {  // another request opens it: wait for that, then look again
      changed_cv_.wait(lock, [&] { return stopping_ || !found->opening; });
      if (stopping_) throw UserDataInUse();
      continue;
    }
    found->used = std::chrono::steady_clock::now();
    opened = false;
    return found;
  }
  // Opened outside the lock (other users' requests go on meanwhile); requests for this key wait for it.
  auto entry = std::make_shared<OpenDatabase>();
  // The placeholder goes into the map before the mutex is released. Without it, a second request
  // for the key would open another adapter on the same file, and hold_for_folder_work would not
  // notice the opening under way.
  entry->opening = true;
  user_databases_[key] = entry;
  // True only for the first opening of this key in the manager's life. The failure path takes the
  // mark back, so that the next attempt still seeds.
  bool first = seeded_.insert(key).second;
  std::shared_ptr<db::Adapter> adapter;
  lock.unlock();
  try {
    adapter = open(key, first);
  } catch (...) {
    lock.lock();
    if (first) seeded_.erase(key);
    // drop_cached may have removed this entry during the opening and another request may have put
    // in its own. Only the entry made here may be erased.
    auto it = user_databases_.find(key);
    if (it != user_databases_.end() && it->second == entry) user_databases_.erase(it);
    entry->opening = false;
    changed_cv_.notify_all();
    throw;
  }
  lock.lock();
  // If drop_cached removed the entry meanwhile, the caller still gets a working adapter; it just
  // lives outside the cache, for as long as someone holds it.
  entry->adapter = std::move(adapter);
  entry->opening = false;
  entry->used = std::chrono::steady_clock::now();
  changed_cv_.notify_all();
  opened = true;
  return entry;
}

// For callers that want the adapter itself. Their share raises its use count, so trim leaves it
// open until they let go.
std::shared_ptr<db::Adapter> UserDatabaseManager::get_user_database(const std::string& key) {
  check_user_key(key);
  std::vector<std::shared_ptr<db::Adapter>> closing;  // declared first: closed after the lock is released
  std::unique_lock<std::mutex> lock(mu_);
  bool opened = false;
  std::shared_ptr<db::Adapter> adapter = entry_for(key, lock, opened)->adapter;
  if (opened) trim(closing);  // after the caller's share is taken: the new one stays
  return adapter;
}

// A file system error counts as no database, because is_regular_file then returns false.
bool UserDatabaseManager::has_user_database(const std::string& key) const {
  auto folder = files_.existing_user_storage_path(key);
  std::error_code ec;
  return folder && fs::is_regular_file(*folder / "database.db", ec);
}

void UserDatabaseManager::close_idle() {
  std::vector<std::shared_ptr<db::Adapter>> closing;
  std::lock_guard<std::mutex> lock(mu_);
  trim(closing);
}

size_t UserDatabaseManager::open_count() {
  std::lock_guard<std::mutex> lock(mu_);
  return user_databases_.size();
}

// Includes sessions on entries that drop_cached has already removed from the cache.
int UserDatabaseManager::open_sessions(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = live_sessions_.find(key);
  return it == live_sessions_.end() ? 0 : it->second;
}

// True from the moment hold_for_folder_work starts waiting for sessions, not just while the folder
// work runs, and until the last hold is released.
bool UserDatabaseManager::folder_work_pending(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  return holds_.count(key) > 0;
}

std::unique_ptr<db::Session> UserDatabaseManager::get_user_session(const std::string& key) {
  check_user_key(key);
  std::shared_ptr<OpenDatabase> entry;
  {
    std::vector<std::shared_ptr<db::Adapter>> closing;
    std::unique_lock<std::mutex> lock(mu_);
    bool opened = false;
    entry = entry_for(key, lock, opened);
    // Counted under the same lock that found the entry. From here trim and drop_cached leave the
    // adapter in place, so it can be used below without the mutex.
    ++entry->sessions;
    ++live_sessions_[key];
    if (opened) trim(closing);  // after the session is counted: the new one stays
    lock.unlock();
  }
  std::unique_ptr<db::Session> inner;
  try {
    // If this throws there is no HeldSession yet whose destructor would give the count back, so
    // the handler does it. A count left behind would make every later folder hold on this user
    // time out.
    inner = entry->adapter->get_session();
  } catch (...) {
    session_ended(*entry, key);
    throw;
  }
  return std::make_unique<HeldSession>(this, key, std::move(entry), std::move(inner));
}

std::unique_ptr<db::Session> UserDatabaseManager::get_user_read_session(const std::string& key) {
  if (!has_user_database(key)) return std::make_unique<NoDatabaseSession>();
  return get_user_session(key);
}

// Makes the next request open the file anew. Unlike hold_for_folder_work it neither waits for
// running sessions nor keeps new ones out.
void UserDatabaseManager::drop_cached(const std::string& key) {
  std::shared_ptr<db::Adapter> old;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = user_databases_.find(key);
    if (it == user_databases_.end()) return;
    // With sessions open the entry leaves the cache and its adapter closes with the last of them.
    if (it->second->sessions == 0) old = std::move(it->second->adapter);
    user_databases_.erase(it);
  }
  // `old` closes its connections here unless a caller of get_user_database still holds it.
}

UserDatabaseManager::FolderHold& UserDatabaseManager::FolderHold::operator=(FolderHold&& o) noexcept {
  // Without this test a self-assignment would release the very hold it is meant to keep. Otherwise
  // the old hold is given up first, and the source is emptied so that the hold it passed on is
  // released only once.
  if (this != &o) {
    release();
    manager_ = o.manager_;
    key_ = std::move(o.key_);
    o.manager_ = nullptr;
  }
  return *this;
}

void UserDatabaseManager::FolderHold::release() {
  if (manager_) manager_->release_hold(key_);
  // Makes a second release harmless.
  manager_ = nullptr;
}

// Holds are counted, so with two on the same key sessions stay out until both are gone: 2, then 1,
// then the key is erased. Waiting sessions test only whether the key is present.
void UserDatabaseManager::release_hold(const std::string& key) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = holds_.find(key);
    if (it != holds_.end() && --it->second <= 0) holds_.erase(it);
  }
  changed_cv_.notify_all();
}

// Waits until no session of the key is left, closes its adapter and returns a hold that keeps new
// sessions out while it lives. Do not call it while the same thread still has a session of this
// user: it would wait the full busy_wait and then throw UserDataInUse.
UserDatabaseManager::FolderHold UserDatabaseManager::hold_for_folder_work(const std::string& key) {
  std::shared_ptr<db::Adapter> old;  // declared first: closed after the lock is released
  std::unique_lock<std::mutex> lock(mu_);
  // Raised before the wait: if new sessions could still start, a busy user's count might never
  // reach zero.
  ++holds_[key];  // from here on, new sessions of the key wait
  auto deadline = std::chrono::steady_clock::now() + settings_.busy_wait;
  auto idle = [&] {
    auto it = user_databases_.find(key);
    // An entry still being opened is not idle either, since its opener works on the file without
    // holding the mutex.
    return !live_sessions_.count(key) && (it == user_databases_.end() || !it->second->opening);
  };
  bool ended = changed_cv_.wait_until(lock, deadline, [&] { return stopping_ || idle(); });
  // On timeout or shutdown the hold is taken back and the waiters are told, so that sessions held
  // up in entry_for go on instead of running into their own deadline.
  if (!ended || stopping_) {
    if (--holds_[key] <= 0) holds_.erase(key);
    lock.unlock();
    changed_cv_.notify_all();
    logger()->warn("Work on the folder of user {} refused: its sessions did not end in time", key);
    throw UserDataInUse();
  }
  auto it = user_databases_.find(key);
  if (it != user_databases_.end()) {
    // The adapter moves out so that its connections close when this function returns, before the
    // caller touches the folder, unless someone still shares it through get_user_database.
    old = std::move(it->second->adapter);
    user_databases_.erase(it);
  }
  return FolderHold(this, key);
}

// Called by entry_for without the mutex. A missing adapter, a failed health check or a table that
// cannot be created makes the opening fail; missing columns and seeding only log their errors, so
// the user can still work.
std::shared_ptr<db::Adapter> UserDatabaseManager::open(const std::string& key, bool first) {
  std::string path = files_.get_user_database_path(key);
  std::error_code ec;
  // Has to be read before the factory runs, because opening the database creates the file.
  bool created = !fs::exists(path, ec);
  auto adapter = factory_("sqlite:///" + path);
  if (!adapter) throw std::runtime_error("Could not create the database adapter for user " + key);
  json health = adapter->health_check();
  // A report without a "success" field counts as a failure.
  if (!health.value("success", false)) throw std::runtime_error("Database health check failed: " + health.dump());
  ensure_tables(*adapter);
  ensure_columns(*adapter);
  // Once per user in this manager's life (`first`), and for a new file: a reopened database keeps
  // what its user deleted since.
  if (first || created) seed(key, *adapter);
  if (created) {
    logger()->info("Created database for user {} at {}", key, path);
  } else {
    logger()->debug("Opened database for user {}", key);
  }
  return adapter;
}

// The migration pipeline creates the shared table set on a new file; a workspace table it did not
// create (an older file, a pipeline without the registered tables) is created here.
void UserDatabaseManager::ensure_tables(db::Adapter& adapter) {
  auto s = adapter.get_session();
  json rows = s->query("SELECT name FROM sqlite_master WHERE type = 'table'");
  std::set<std::string> have;
  for (const auto& r : rows) have.insert(r["name"].get<std::string>());
  bool changed = false;
  for (const auto& t : table_defs_) {
    // Compared by name alone. A table that exists with older columns is left as it is here and
    // completed by ensure_columns.
    if (have.count(t.name)) continue;
    s->execute(db::create_table_sql(t, kSqlite));
    for (const auto& ix : db::create_index_sql(t, kSqlite)) s->execute(ix);
    changed = true;
  }
  if (changed) s->commit();
}

// Brings older files up to the columns the code uses. Each step catches its own error, so one that
// fails is logged and the remaining steps still run.
void UserDatabaseManager::ensure_columns(db::Adapter& adapter) {
  auto names = tables();
  auto columns_of = [&](const std::string& table) {
    auto s = adapter.get_session();
    std::set<std::string> cols;
    for (const auto& r : s->query("PRAGMA table_info(" + q(table) + ")")) cols.insert(r["name"].get<std::string>());
    return cols;
  };
  auto step = [&](const std::string& column, const std::string& table, const std::function<void()>& body) {
    try {
      body();
    } catch (const std::exception& e) {
      logger()->warn("Unable to ensure {} column on {}: {}", column, table, redact::safe_error_message(e));
    }
  };
  // `column` (`decl`: its type and default) added to `table` unless it has one.
  auto add_missing = [&](const std::string& table, const std::string& column, const std::string& decl) {
    step(column, table, [&] {
      // SQLite has no IF NOT EXISTS for ADD COLUMN: without this test the statement would fail,
      // with a warning, at every opening after the first.
      if (columns_of(table).count(column)) return;
      auto s = adapter.get_session();
      s->execute("ALTER TABLE " + q(table) + " ADD COLUMN " + q(column) + " " + decl);
      s->commit();
      logger()->info("Added {} column to {}", column, table);
    });
  };
  add_missing(names.tasks, "amount", "VARCHAR");
  add_missing(names.tasks, "manual_order", "INTEGER DEFAULT 0");
  // Not done through add_missing, because the index and the backfill are also wanted in files that
  // already have the column. Both run at every opening: the index statement does nothing if the
  // index exists, and the backfill looks only at lists without a project.
  step("project_id", names.lists, [&] {
    auto s = adapter.get_session();
    if (!columns_of(names.lists).count("project_id")) {
      s->execute("ALTER TABLE " + q(names.lists) + " ADD COLUMN " + q("project_id") + " VARCHAR");
      logger()->info("Added project_id column to {}", names.lists);
    }
    s->execute("CREATE INDEX IF NOT EXISTS " + q("idx_" + names.lists + "_project_id") + " ON " + q(names.lists) +
               " (" + q("project_id") + ")");
    // Committed first, because the backfill reads and writes through a session of its own.
    s->commit();
    backfill_project_refs(adapter);
  });
}

// Lists that name their project only inside the description's JSON get the project's server id.
void UserDatabaseManager::backfill_project_refs(db::Adapter& adapter) {
  auto names = tables();
  auto s = adapter.get_session();
  json lists = s->query("SELECT id, description FROM " + q(names.lists) + " WHERE " + q("project_id") +
                        " IS NULL OR TRIM(" + q("project_id") + ") = ''");
  if (lists.empty()) return;
  std::map<std::string, std::string> mapped;
  // Maps the ids given by clients to server ids. If a client id occurs twice, the row read last
  // wins.
  for (const auto& r :
       s->query("SELECT client_id, server_id FROM " + q(names.id_mappings) + " WHERE resource_type = 'project'"))
    if (r["client_id"].is_string() && r["server_id"].is_string())
      mapped[r["client_id"].get<std::string>()] = r["server_id"].get<std::string>();
  int changed = 0;
  for (const auto& r : lists) {
    if (!r["description"].is_string()) continue;
    // Most often a description may be plain text; whatever does not parse as a JSON object is
    // skipped without an error.
    json meta = json_reader::parse_or_discarded<json>(r["description"].get_ref<const std::string&>());
    if (meta.is_discarded() || !meta.is_object()) continue;
    // projectId takes precedence, even when it is null; project_id is read only when the first key
    // is absent. With {"projectId": "c1"} and a mapping from c1 to s9 the list gets s9; without a
    // mapping it gets c1 itself.
    json ref = meta.contains("projectId") ? meta["projectId"] : meta.value("project_id", json(nullptr));
    if (ref.is_null()) continue;
    std::string value = json_access::as_text(ref);
    // A blank reference is no project, and writing it would leave the list among those selected at
    // the next opening.
    if (str::trim(value).empty()) continue;
    auto m = mapped.find(value);
    std::string project = m == mapped.end() ? value : m->second;
    s->execute("UPDATE " + q(names.lists) + " SET " + q("project_id") + " = :p WHERE id = :id",
               {{"p", project}, {"id", r["id"]}});
    ++changed;
  }
  s->commit();
  if (changed > 0) logger()->info("Backfilled project references for {} lists", changed);
}

// Adds default lists and settings without replacing what the user has. Errors are logged and not
// passed on, so open still succeeds and entry_for counts the user as seeded.
void UserDatabaseManager::seed(const std::string& key, db::Adapter& adapter) {
  try {
    auto names = tables();
    if (settings_.seed_default_lists) {
      auto s = adapter.get_session();
      // Names are trimmed as well as lowercased, so a list called " INBOX " keeps the default
      // Inbox from being added.
      std::set<std::string> existing;
      for (const auto& r : s->query("SELECT name FROM " + q(names.lists)))
        if (r["name"].is_string()) existing.insert(str::lower(str::trim(r["name"].get<std::string>())));
      // Each default list unless the user has a list of that name (in any case).
      const json defaults = json::array({
          {{"name", "Inbox"}, {"icon", "Inbox"}, {"description", "Default inbox list"}, {"color", "#7BA4F4"}},
          {{"name", "Deadlines"},
           {"icon", "Calendar"},
           {"description", "Keep track of important dates"},
           {"color", "#F5B971"}},
      });
      bool added = false;
      // Copied for each round, since `defaults` is const and is_project is added before the
      // insert.
      for (json list : defaults) {
        if (existing.count(str::lower(list["name"].get<std::string>()))) continue;
        list["is_project"] = false;
        db::insert_row(*s, kSqlite, names.lists, list);
        added = true;
      }
      if (added) s->commit();
    }

    fs::path user = files_.get_user_storage_path(key);
    // Under the settings file's lock (the one the settings routes write under): a change made
    // meanwhile is read here, never overwritten.
    state_file::update_text(
        user / "settings.json", [&](const std::optional<std::string>& text) -> std::optional<std::string> {
          json st = text ? json_reader::parse_or_discarded<json>(*text) : json::object();
          if (!st.is_object()) st = json::object();  // an unreadable file counts as empty
          bool changed = false;
          // A missing, non-string or empty background counts as none. The dim and the message
          // below are filled in only when their key is absent, so an empty message the user chose
          // stays.
          bool has_bg = st.contains("background_image") && st["background_image"].is_string() &&
                        !st["background_image"].get<std::string>().empty();
          if (!has_bg && !settings_.default_bg_path.empty()) {
            fs::path src = settings_.default_bg_path;
            std::error_code ec;
            if (!fs::is_regular_file(src, ec)) {
              logger()->warn("Default background image not found: {}", src.string());
            } else {
              // A failed copy is logged here, so that the remaining defaults still reach the
              // settings file.
              try {
                fs::path dir = user / "images" / "backgrounds";
                fs::create_directories(dir);
                // The picture is copied into the user's own folder under a name such as
                // background_default_20240501_093000.png, so the setting does not depend on the
                // shared source file staying where it is.
                fs::path dst = dir / ("background_default_" + timestamp_for_names() + src.extension().string());
                fs::copy_file(src, dst, fs::copy_options::overwrite_existing);
                st["background_image"] = fs::absolute(dst).string();
                changed = true;
              } catch (const std::exception& e) {
                logger()->error("Could not copy default background for user {}: {}", key, e.what());
              }
            }
          }
          if (!st.contains("background_dim")) {
            st["background_dim"] = background_dim(settings_.default_bg_dim);
            changed = true;
          }
          if (!st.contains("user_message")) {
            st["user_message"] = settings_.default_user_message;
            changed = true;
          }
          // No text means that there is nothing to write.
          if (!changed) return std::nullopt;
          // Invalid UTF-8 in a value is written as the replacement character. By default dump
          // would throw, and the new settings would be lost.
          return st.dump(2, ' ', false, json::error_handler_t::replace);
        });
  } catch (const std::exception& e) {
    logger()->error("Error seeding default records for user {}: {}", key, redact::safe_error_message(e));
  }
}

// Maps a caller's type name to a table; the SQL below takes its table names from here and not from
// the caller. Reading uses the plural, "tasks", the other operations the singular, "task".
// Categories, staff and id mappings cannot be reached this way and throw like any unknown name.
const db::Table& UserDatabaseManager::table_for(const std::string& type, bool plural) const {
  static const char* const singular[] = {"list", "task", "note", "calendar_event", "reminder"};
  // Positions in table_defs_: lists, tasks, notes, categories, staff, calendar events, reminders, id mappings.
  static const int index[] = {0, 1, 2, 5, 6};
  for (int i = 0; i < 5; ++i) {
    std::string name = std::string(singular[i]) + (plural ? "s" : "");
    if (type == name) return table_defs_[index[i]];
  }
  throw std::invalid_argument("Unknown data type: " + type);
}

// Returns only the id and the two times, not the whole row. A null updated_at stays null, while a
// null created_at becomes an empty string.
json UserDatabaseManager::create_user_data(const std::string& key, const std::string& type, const json& fields) {
  try {
    const db::Table& t = table_for(type, false);
    if (!fields.is_object()) throw std::invalid_argument("fields must be an object");
    auto s = get_user_session(key);
    json row = db::insert_row(*s, kSqlite, t.name, fields);
    s->commit();
    json out;
    out["id"] = row["id"];
    out["created_at"] = iso_from_db(row["created_at"]);
    out["updated_at"] = row["updated_at"].is_null() ? json(nullptr) : json(iso_from_db(row["updated_at"]));
    return out;
  } catch (const std::exception& e) {
    logger()->error("Error creating {} for user {}: {}", type, key, redact::safe_error_message(e));
    throw;
  }
}

// Always gives an array: with an id it holds the matching row, and an unknown id gives an empty
// array, not an error. It uses an ordinary session, so a user without a database gets one.
json UserDatabaseManager::get_user_data(const std::string& key, const std::string& type,
                                        const std::optional<std::string>& id) {
  try {
    const db::Table& t = table_for(type, true);
    auto s = get_user_session(key);
    json rows = id ? s->query("SELECT * FROM " + q(t.name) + " WHERE id = :id", {{"id", *id}})
                   : s->query("SELECT * FROM " + q(t.name));
    json out = json::array();
    for (const auto& r : rows) out.push_back(serialise_row(t, r));
    return out;
  } catch (const std::exception& e) {
    logger()->error("Error reading {} {} for user {}: {}", type, id.value_or(""), key, redact::safe_error_message(e));
    throw;
  }
}

// An unknown id throws, unlike in get_user_data and delete_user_data. The row is read again after
// the commit, so the result shows what was stored; it is null if the row has been deleted in
// between.
json UserDatabaseManager::update_user_data(const std::string& key, const std::string& type, const std::string& id,
                                           const json& updates) {
  try {
    const db::Table& t = table_for(type, false);
    auto s = get_user_session(key);
    std::string select = "SELECT * FROM " + q(t.name) + " WHERE id = :id";
    if (s->query(select, {{"id", id}}).empty()) throw std::runtime_error(type + " with id " + id + " not found");
    // Keys that name no column of the table are dropped without an error. If `updates` is not an
    // object, no change is passed on.
    json changes = json::object();
    if (updates.is_object())
      for (const auto& [k, v] : updates.items())
        if (t.has_column(k)) changes[k] = v;
    db::update_row(*s, kSqlite, t.name, id, changes);
    s->commit();
    json rows = s->query(select, {{"id", id}});
    return rows.empty() ? json(nullptr) : serialise_row(t, rows[0]);
  } catch (const std::exception& e) {
    logger()->error("Error updating {} {} for user {}: {}", type, id, key, redact::safe_error_message(e));
    throw;
  }
}

// False means that no row had this id, which is not treated as an error.
bool UserDatabaseManager::delete_user_data(const std::string& key, const std::string& type, const std::string& id) {
  try {
    const db::Table& t = table_for(type, false);
    auto s = get_user_session(key);
    long long n = s->execute("DELETE FROM " + q(t.name) + " WHERE id = :id", {{"id", id}});
    s->commit();
    return n > 0;
  } catch (const std::exception& e) {
    logger()->error("Error deleting {} {} for user {}: {}", type, id, key, redact::safe_error_message(e));
    throw;
  }
}

// Reports row counts together with the figures of the user's folder. An empty object stands for
// both a failure, which is logged, and a folder without figures; a figure with the same name as a
// count replaces it.
json UserDatabaseManager::get_user_storage_stats(const std::string& key) {
  try {
    auto names = tables();
    // A user who never stored anything has no database yet; reading the figures makes none.
    if (!has_user_database(key)) {
      json info = files_.get_user_storage_info(key);
      if (info.empty()) return json::object();
      json out = {{"lists_count", 0},
                  {"tasks_count", 0},
                  {"notes_count", 0},
                  {"calendar_events_count", 0},
                  {"reminders_count", 0}};
      for (const auto& [k, v] : info.items()) out[k] = v;
      return out;
    }
    auto s = get_user_session(key);
    auto count = [&](const std::string& table) {
      json r = s->query("SELECT COUNT(*) AS n FROM " + q(table));
      return r.empty() ? 0LL : r[0]["n"].get<long long>();
    };
    json out;
    out["lists_count"] = count(names.lists);
    out["tasks_count"] = count(names.tasks);
    out["notes_count"] = count(names.notes);
    out["calendar_events_count"] = count(names.calendar_events);
    out["reminders_count"] = count(names.reminders);
    json info = files_.get_user_storage_info(key);
    if (info.empty()) return json::object();
    for (const auto& [k, v] : info.items()) out[k] = v;
    return out;
  } catch (const std::exception& e) {
    logger()->error("Error getting storage stats for user {}: {}", key, redact::safe_error_message(e));
    return json::object();
  }
}

// Copies the folder to user_<key> inside the backup folder, the layout that restore_user_data
// looks for. Without a given folder the name is built from the key and the time. Returns the
// backup folder, not the copy inside it.
std::string UserDatabaseManager::backup_user_data(const std::string& key, const std::optional<fs::path>& folder,
                                                  const fs::path& place) {
  try {
    fs::path user = files_.get_user_storage_path(key);
    fs::path dir = folder ? *folder : place / ("backup_user_" + key + "_" + timestamp_for_names());
    fs::create_directories(dir);
    fs::path dest = dir / ("user_" + key);
    // symlink_status does not follow links, so even a link that leads nowhere counts as an
    // existing backup. Nothing is merged into an earlier one.
    if (fs::exists(fs::symlink_status(dest))) throw std::runtime_error("Backup already exists: " + dest.string());
    copy_tree(user, dest);
    // The live database is copied again through SQLite so that the copy is consistent and holds
    // the rows still in the write-ahead log; the log files of the raw copy are then redundant.
    fs::path db_file = user / "database.db";
    if (fs::is_regular_file(db_file)) {
      // Removing a file that is not there is no error, so a database without log files passes. The
      // log files have to go because SQLite would otherwise take them as belonging to the new
      // copy.
      fs::remove(dest / "database.db-wal");
      fs::remove(dest / "database.db-shm");
      fs::remove(dest / "database.db");
      sqlite_consistent_copy(db_file, dest / "database.db");
    }
    logger()->info("Backup created for user {} at {}", key, dir.string());
    return dir.string();
  } catch (const std::exception& e) {
    logger()->error("Error backing up data for user {}: {}", key, redact::safe_error_message(e));
    throw;
  }
}

// Returns false when the backup exists but has no folder for this user; other failures throw. The
// live folder is left alone until the copy is complete.
bool UserDatabaseManager::restore_user_data(const std::string& key, const fs::path& folder) {
  fs::path staging;
  try {
    check_user_key(key);
    std::error_code ec;
    if (!fs::exists(folder, ec)) throw std::runtime_error("Backup path does not exist: " + folder.string());
    fs::path src = folder / ("user_" + key);
    if (!fs::is_directory(src, ec)) return false;
    // Staged inside the users' folder so that putting it in place is a rename within one
    // directory. The slow copying is over before sessions are shut out.
    staging = files_.users_dir() / (".restore_user_" + key + "_" + short_id());
    copy_tree(src, staging);
    swap_in_user_folder(key, staging);
    // The folder has moved into place; an empty path tells the handler that there is nothing left
    // to clean up.
    staging.clear();
    logger()->info("Restored data for user {} from {}", key, folder.string());
    return true;
  } catch (const std::exception& e) {
    if (!staging.empty()) {
      std::error_code ec;
      fs::remove_all(staging, ec);
    }
    logger()->error("Error restoring data for user {}: {}", key, redact::safe_error_message(e));
    throw;
  }
}

// Replaces the user's folder with `staged`, which must be on the same file system because it is
// moved by rename. The checks come before the hold, so a folder that fails them never interrupts
// running sessions. A staged folder without a database is accepted.
void UserDatabaseManager::swap_in_user_folder(const std::string& key, const fs::path& staged) {
  check_user_key(key);
  fs::path staged_db = staged / "database.db";
  if (fs::exists(fs::symlink_status(staged_db))) {
    // Tested without following links, so a link to a database elsewhere is refused.
    if (!fs::is_regular_file(fs::symlink_status(staged_db)))
      throw std::runtime_error("The new database is not a regular file");
    std::string check = sqlite_quick_check(staged_db);
    if (check != "ok") throw std::runtime_error("The new database failed its integrity check: " + check);
    // Triggers and views are SQL stored in the file itself and would run along with the program's
    // ordinary statements.
    for (const auto& name : drop_stored_code(staged_db))
      logger()->warn("User {}: trigger or view {} of the new database dropped", key, name);
  }
  // No session of the old file is open while it moves, and none opens until the new one is in place.
  FolderHold hold = hold_for_folder_work(key);
  fs::path user = files_.users_dir() / ("user_" + key);
  fs::path old = files_.users_dir() / (".replaced_user_" + key + "_" + short_id());
  bool had_old = fs::exists(fs::symlink_status(user));
  // The old folder is moved aside first, since a rename cannot replace a directory that has
  // content. If the second rename fails, it moves back and the user keeps the old data.
  if (had_old) fs::rename(user, old);
  try {
    fs::rename(staged, user);
  } catch (...) {
    if (had_old) fs::rename(old, user);
    throw;
  }
  std::error_code ec;
  // The new folder is already in place, so an error in deleting the old one is ignored and does
  // not fail the swap.
  if (had_old) fs::remove_all(old, ec);
}

namespace {

// The lock of `key` in a table of locks by key, made on first use.
std::unique_lock<std::mutex> lock_in(std::mutex& table_mu, std::map<std::string, std::unique_ptr<std::mutex>>& table,
                                     const std::string& key) {
  // The table's mutex is released before waiting for the key's own, so one busy user does not
  // block the others. The pointer stays valid because the mutex is on the heap and its slot is not
  // removed here.
  std::mutex* m;
  {
    std::lock_guard<std::mutex> lock(table_mu);
    auto& slot = table[key];
    if (!slot) slot = std::make_unique<std::mutex>();
    m = slot.get();
  }
  return std::unique_lock<std::mutex>(*m);
}

}  // namespace

// Held for as long as the returned lock lives. It excludes only other callers of lock_folder for
// the key; sessions are kept out by hold_for_folder_work. Taking it twice on one thread would
// deadlock.
std::unique_lock<std::mutex> UserDatabaseManager::lock_folder(const std::string& key) {
  return lock_in(folder_locks_mu_, folder_locks_, key);
}

// Uses a table separate from lock_folder, so one thread can hold both locks for the same user.
std::unique_lock<std::mutex> UserDatabaseManager::lock_rows(const std::string& key) {
  return lock_in(row_locks_mu_, row_locks_, key);
}

Storage::Storage(const Environment& env, db::DatabaseFiles db_files,
                 std::shared_ptr<db::StatementLimit> statement_limit, SecretSource signing_secret)
    : env_(env),
      db_files_(std::move(db_files)),
      statement_limit_(std::move(statement_limit)),
      base_(env.storage_base.empty() ? fs::path("./storage") : fs::path(env.storage_base)),
      namespace_(env.app_namespace.empty() ? "app_workspace" : env.app_namespace),
      signer_(std::move(signing_secret)) {}

// Does nothing until init_storage has switched provisioning on.
void Storage::provision_user(const std::string& user_id) {
  if (provisioning_.load()) provision_user_storage(*this, user_id);
}

FileStorageManager& Storage::files() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!files_) files_ = std::make_unique<FileStorageManager>(base_, namespace_, env_.image_settings);
  return *files_;
}

UserDatabaseManager& Storage::user_databases() {
  // Fetched before locking: files() takes the same mutex, which is not recursive, so calling it
  // below would deadlock.
  FileStorageManager& f = files();
  std::lock_guard<std::mutex> lock(mu_);
  if (!user_databases_) {
    UserDatabaseSettings settings = UserDatabaseSettings::from(env_);
    settings.db_files = db_files_;
    settings.statement_limit = statement_limit_;
    user_databases_ = std::make_unique<UserDatabaseManager>(f, std::move(settings));
  }
  return *user_databases_;
}

// The results are not used; the calls are made for what they set up. The last one opens the
// database, so its tables and defaults are in place before the user's first request.
void provision_user_storage(Storage& storage, const std::string& key) {
  auto& files = storage.files();
  files.get_user_images_path(key);
  files.get_user_attachments_path(key);
  storage.user_databases().get_user_database(key);
}

void remove_stale_temporaries(const FileStorageManager& files) {
  // The users' folder and each user's own folder, where the settings file is written; the folders
  // below hold the users' own files, which are left alone.
  for (const auto& stale : state_file::remove_stale_temporaries(files.users_dir(), 1))
    logger()->info("Removed a stale temporary file: {}", stale.string());
}

// Leftover files go first, before the database manager can start writing settings. Building the
// manager here brings the check of the table prefix to start-up instead of the first request.
// Provisioning is switched on last, when both managers exist.
void init_storage(Storage& storage) {
  remove_stale_temporaries(storage.files());
  storage.user_databases();
  // The image library starts on first use: loading its format modules costs start-up time.
  storage.provisioning_.store(true);
}

}  // namespace zom::storage
