// One SQLite database per user in the user's folder: opened on use, closed when idle or past the
// bound but never under an open session, prepared and seeded once per process, with generic row
// operations, usage counts, and backup and restore of the user's whole folder.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "base/environment.h"
#include "base/errors.h"
#include "db/adapter.h"
#include "services/storage/file_storage_manager.h"
#include "services/storage/path_signature.h"
#include "services/storage/workspace_tables.h"

namespace zom::storage {

using json = nlohmann::ordered_json;

// Seeding and naming settings from the environment read at start-up (ZOM_APP_* with QUORREL_* aliases).
struct UserDatabaseSettings {
  std::string table_prefix = "app_workspace";
  bool seed_default_lists = false;
  std::string default_bg_path;  // empty: no default background; "~" expanded by the context (s.env)
  std::string default_bg_dim;   // raw text; parsed, clamped to 0..100, 86 when unset or invalid
  std::string default_user_message = "Welcome to your workspace!";
  // The SQLite settings of the environment (ZOM_SQLITE_*, ZOM_DB_SLOW_QUERY_MS) for every user's database.
  DatabaseTuning db_tuning;
  // The configuration file whose database section tunes them too (none: the defaults).
  db::DatabaseFiles db_files;
  // The statement time limit the users' databases share with the context's main database (their own
  // when null).
  std::shared_ptr<db::StatementLimit> statement_limit;
  // Open databases are a bounded set: at most this many stay open, and one unused this long closes.
  // A database with an open session is never closed: while every one has sessions, more stay open.
  size_t max_open = 64;
  std::chrono::milliseconds idle_close{30000};
  // How long work on a user's whole folder (delete, repair, import, restore) waits for the user's
  // open sessions to end, and a new session for that work to end, before UserDataInUse.
  std::chrono::milliseconds busy_wait{15000};

  // Throws std::invalid_argument when the table prefix is not an identifier.
  static UserDatabaseSettings from(const Environment& env);
};

// 409 "The user's data is in use; try again.": the user's sessions did not end (or work on the
// user's folder did not finish) within UserDatabaseSettings::busy_wait.
class UserDataInUse : public errors::StatusError {
 public:
  UserDataInUse() : StatusError(409, "The user's data is in use; try again.") {}
};

// Sessions share their database: a database closes (idle, past the bound, or dropped) only once
// no session of it is open, and a session keeps it alive to its end. The manager outlives them.
class UserDatabaseManager {
 public:
  using AdapterFactory = std::function<std::shared_ptr<db::Adapter>(const std::string& uri)>;

  // `factory` defaults to db::create_adapter("sqlite", uri, settings.db_tuning, ..., settings.db_files).
  UserDatabaseManager(const FileStorageManager& files, UserDatabaseSettings settings, AdapterFactory factory = {});
  ~UserDatabaseManager();
  UserDatabaseManager(const UserDatabaseManager&) = delete;
  UserDatabaseManager& operator=(const UserDatabaseManager&) = delete;

  const UserDatabaseSettings& settings() const { return settings_; }
  const WorkspaceTableNames& tables() const { return table_names_; }

  // The key's adapter, opened and prepared on first use (the user's folder and database file are
  // created then; other users' requests go on meanwhile, this user's wait for it). It stays open while in use or
  // recently used, within settings().max_open. Seeding runs once per user in the life of the manager (and when the
  // database file is new); the schema is migrated only when the file's version is not current.
  std::shared_ptr<db::Adapter> get_user_database(const std::string& key);
  // True when the key's database file exists; nothing is created.
  bool has_user_database(const std::string& key) const;
  // Closes the databases unused for settings().idle_close (a thread of the manager calls it too).
  void close_idle();
  // How many databases are open now.
  size_t open_count();
  // A session of the key's adapter, which it keeps open until destroyed; destroying it without commit
  // rolls back. While work on the key's folder holds it (hold_for_folder_work), waits for that work
  // to end, up to settings().busy_wait, then throws UserDataInUse.
  std::unique_ptr<db::Session> get_user_session(const std::string& key);
  // A session for reading the key's workspace: the database's own session when the file exists, else
  // one in which every statement finds no rows and a write is a db::DbError. Nothing is created.
  std::unique_ptr<db::Session> get_user_read_session(const std::string& key);
  // Forgets the key's adapter so that the next access reopens the file. Sessions already open keep
  // the old adapter until they end; it closes then.
  void drop_cached(const std::string& key);
  // How many sessions of the key are open now.
  int open_sessions(const std::string& key);
  // Whether work on the key's folder holds it or waits for its sessions to end (new sessions wait).
  bool folder_work_pending(const std::string& key);

  // Held around work that replaces or removes the key's files (delete, repair, import, restore).
  // While it lives no session of the key is open and none opens: new ones wait for its end.
  class FolderHold {
   public:
    FolderHold() = default;
    FolderHold(FolderHold&& o) noexcept : manager_(o.manager_), key_(std::move(o.key_)) { o.manager_ = nullptr; }
    FolderHold& operator=(FolderHold&& o) noexcept;
    ~FolderHold() { release(); }
    void release();

   private:
    friend class UserDatabaseManager;
    FolderHold(UserDatabaseManager* m, std::string key) : manager_(m), key_(std::move(key)) {}
    UserDatabaseManager* manager_ = nullptr;
    std::string key_;
  };
  // Stops new sessions of the key, waits up to settings().busy_wait for the open ones to end and
  // closes the key's database. Throws UserDataInUse when they do not end in time (nothing changed).
  [[nodiscard]] FolderHold hold_for_folder_work(const std::string& key);

  // Row operations. Types: "list", "task", "note", "calendar_event", "reminder" (get: the plural).
  json create_user_data(const std::string& key, const std::string& type, const json& fields);
  json get_user_data(const std::string& key, const std::string& type, const std::optional<std::string>& id = {});
  json update_user_data(const std::string& key, const std::string& type, const std::string& id, const json& updates);
  bool delete_user_data(const std::string& key, const std::string& type, const std::string& id);

  // Row counts merged with the storage information record; an empty object on any error.
  json get_user_storage_stats(const std::string& key);

  // Copies the user's folder into <folder>/user_<key>; returns the folder. Without a folder it is
  // <place>/backup_user_<key>_<stamp> (place: the working folder when empty).
  std::string backup_user_data(const std::string& key, const std::optional<std::filesystem::path>& folder = {},
                               const std::filesystem::path& place = {});
  // Replaces the user's folder with the backup's copy: false when the backup has none. The copy is
  // staged beside the user's folder first and swapped in whole (swap_in_user_folder), so a damaged
  // backup leaves the current data as it was.
  bool restore_user_data(const std::string& key, const std::filesystem::path& folder);

  // Puts `staged`, a complete folder on the storage's file system (beside the user's folder), in
  // place of the user's folder. Its database.db, when present, must be a regular file that passes
  // SQLite's quick check, else std::runtime_error and nothing changes. The old folder is moved aside
  // and removed only once the new one is in place, under hold_for_folder_work (UserDataInUse when
  // the user's sessions do not end in time).
  void swap_in_user_folder(const std::string& key, const std::filesystem::path& staged);

  // Held around work on a user's whole folder (archive export and import, backup, restore), so that
  // two of them never overlap for one key.
  std::unique_lock<std::mutex> lock_folder(const std::string& key);
  // Held around a read-change-write of a user's workspace rows (services/workspace lock_user_key);
  // taken after lock_folder when both are held.
  std::unique_lock<std::mutex> lock_rows(const std::string& key);

 private:
  // Opens and prepares the key's database (outside mu_); seeds it when `first` or the file is new.
  std::shared_ptr<db::Adapter> open(const std::string& key, bool first);
  void ensure_tables(db::Adapter& adapter);
  void ensure_columns(db::Adapter& adapter);
  void backfill_project_refs(db::Adapter& adapter);
  void seed(const std::string& key, db::Adapter& adapter);
  class HeldSession;
  struct OpenDatabase;
  // Under mu_ (released while opening): waits while folder work holds the key (UserDataInUse after
  // busy_wait) or another request opens it, then the key's entry, opened when there is none
  // (`opened`; the caller then trims, once it holds its share).
  std::shared_ptr<OpenDatabase> entry_for(const std::string& key, std::unique_lock<std::mutex>& lock, bool& opened);
  void session_ended(OpenDatabase& entry, const std::string& key);
  void release_hold(const std::string& key);
  const db::Table& table_for(const std::string& type, bool plural) const;

  const FileStorageManager& files_;
  UserDatabaseSettings settings_;
  AdapterFactory factory_;
  std::vector<db::Table> table_defs_;
  WorkspaceTableNames table_names_;
  struct OpenDatabase {
    std::shared_ptr<db::Adapter> adapter;  // sessions reach it through their share of the entry
    std::chrono::steady_clock::time_point used;
    int sessions = 0;      // open sessions of this adapter (under mu_)
    bool opening = false;  // a request is opening it outside the lock; adapter is null until then
  };
  // Drops entries without sessions that nobody else holds: idle ones, then the least recently used
  // beyond max_open. Under mu_; the dropped adapters go to `closing`, to be closed outside the lock.
  void trim(std::vector<std::shared_ptr<db::Adapter>>& closing);

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<OpenDatabase>> user_databases_;
  std::map<std::string, int> live_sessions_;  // per key, of cached and dropped adapters alike; no zeros
  std::map<std::string, int> holds_;          // keys under folder work; no zeros
  std::set<std::string> seeded_;              // keys seeded by this manager
  std::condition_variable changed_cv_;        // a session ended, or a hold was released
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::thread closer_;
  std::mutex folder_locks_mu_;
  std::map<std::string, std::unique_ptr<std::mutex>> folder_locks_;
  std::mutex row_locks_mu_;
  std::map<std::string, std::unique_ptr<std::mutex>> row_locks_;
};

// The backend's stored files and per-user databases, each manager made on first use (files() throws
// while the folders cannot be created). Held by the Services context (s.storage).
class Storage {
 public:
  // From the settings of the environment: the base folder (ZOM_DEFAULT_STORAGE_BASE, "./storage" when
  // empty), the namespace (ZOM_APP_NAMESPACE, "app_workspace" when empty), the image settings and
  // the per-user database settings. `env` (the context's s.env) must outlive the storage. `db_files`:
  // the configuration file and the backend's folder the per-user databases read (none: the defaults).
  // `statement_limit`: the context's (Services::database), shared by every user's database.
  // `signing_secret` gives the sign-in secret that signs the addresses of private files (signer()).
  explicit Storage(const Environment& env, db::DatabaseFiles db_files = {},
                   std::shared_ptr<db::StatementLimit> statement_limit = nullptr, SecretSource signing_secret = {});
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;

  FileStorageManager& files();
  // Over files(), with the settings from the environment (UserDatabaseSettings::from).
  UserDatabaseManager& user_databases();
  // Signs and verifies the addresses of private stored files under this context's sign-in secret.
  const PathSigner& signer() const { return signer_; }

  // What account creation asks of per-user storage: provision_user_storage for `user_id`. Does
  // nothing until init_storage has prepared this storage (a context that never starts its storage
  // makes no user folders).
  void provision_user(const std::string& user_id);

 private:
  friend void init_storage(Storage& storage);

  const Environment& env_;
  db::DatabaseFiles db_files_;
  std::shared_ptr<db::StatementLimit> statement_limit_;
  std::filesystem::path base_;
  std::string namespace_;
  const PathSigner signer_;
  std::atomic<bool> provisioning_{false};
  std::mutex mu_;
  std::unique_ptr<FileStorageManager> files_;
  std::unique_ptr<UserDatabaseManager> user_databases_;
};

// What sign-up runs for a new account: the folder layout, the database and the seeded settings.
void provision_user_storage(Storage& storage, const std::string& key);

// Removes the temporary files of settings writes that a killed backend left in the users' folders.
void remove_stale_temporaries(const FileStorageManager& files);

// Builds the storage managers (a failure stops start-up) after remove_stale_temporaries, adds the workspace tables to
// the shared table set and lets Storage::provision_user prepare new accounts.
void init_storage(Storage& storage);

}  // namespace zom::storage
