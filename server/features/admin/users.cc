// The accounts of the instance as an administrator sees and changes them, the repair of oversized
// list metadata in a user's workspace database, and the first-administrator promotion. The user key
// of an account's folder and database is its id, so a rename moves nothing.
#include <sqlite3.h>

#include <chrono>
#include <filesystem>

#include "auth/accounts.h"
#include "auth/api_keys.h"
#include "auth/instance_mode.h"
#include "auth/passwords.h"
#include "base/encoding.h"
#include "base/json_access.h"
#include "base/json_reader.h"
#include "base/local_time.h"
#include "base/log.h"
#include "base/redact.h"
#include "base/strings.h"
#include "db/tables.h"
#include "features/admin/handlers.h"
#include "http/http_error.h"
#include "services/admin_projects/admin_projects.h"
#include "services/storage/file_storage_manager.h"
#include "services/storage/user_database_manager.h"
#include "services/workspace/workspace.h"

namespace zom::admin {

namespace ja = json_access;

namespace acc = auth::accounts;

namespace {

// Lower case, because known_role compares exactly and its callers lower and trim first. "agent" is
// absent: app_role falls back to it, but update_user cannot store it.
const char* const kRoles[] = {"admin", "owner", "standard", "developer"};

bool known_role(const std::string& r) {
  for (const char* k : kRoles)
    if (r == k) return true;
  return false;
}

// A metadata value as the role and name rules read it: text as written, other non-empty values as JSON.
std::string meta_text(const json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  // false, 0, {} and [] count as empty like null, so the caller moves on to its next key; true
  // becomes "true" and 7 becomes "7".
  if ((v.is_boolean() && !v.get<bool>()) || (v.is_number() && v.get<double>() == 0) || (v.is_structured() && v.empty()))
    return "";
  return v.dump();
}

// The application role: app_role, else role (the first non-empty), if it names one of the four;
// otherwise "admin" for an administrator and "agent" for anyone else.
std::string app_role(const json& user) {
  json meta = db::json_column(user.value("user_metadata", json()));
  if (meta.is_object()) {
    // {"app_role": "", "role": " Owner "} gives "owner". {"app_role": "guest", "role": "owner"}
    // does not: a non-empty app_role ends the search, and as it names no known role the
    // administrator flag decides.
    std::string hint = meta_text(ja::member(meta, "app_role"));
    if (hint.empty()) hint = meta_text(ja::member(meta, "role"));
    hint = str::lower(str::trim(hint));
    if (known_role(hint)) return hint;
  }
  return acc::truthy(user.value("is_admin", json(false))) ? "admin" : "agent";
}

// Takes the first non-empty of the three keys, in this order, and gives null when none has a value
// or the metadata is no object.
json display_name(const json& user) {
  json meta = db::json_column(user.value("user_metadata", json()));
  if (!meta.is_object()) return nullptr;
  for (const char* key : {"display_name", "name", "full_name"}) {
    std::string v = meta_text(ja::member(meta, key));
    if (!v.empty()) return v;
  }
  return nullptr;
}

// Keeps three states apart: a flag that was never recorded stays null instead of turning into
// false, which summary relies on for verification_pending.
json flag_or_null(const json& v) { return v.is_null() ? json(nullptr) : json(acc::truthy(v)); }

// total_size_bytes of the user's storage figures; null when they cannot be read.
json storage_bytes(Services& s, const std::string& key) {
  // A failure costs one account its figure, not the whole answer: list_users still shows the other
  // accounts, and this one gets null.
  try {
    json info = s.storage.files().get_user_storage_info(key);
    if (info.is_object() && info.contains("total_size_bytes") && info["total_size_bytes"].is_number())
      return info["total_size_bytes"];
  } catch (const std::exception& e) {
    logger()->warn("Storage figures of user {} unavailable: {}", key, redact::safe_error_message(e));
  }
  return nullptr;
}

// The one shape in which list_users, create_user and update_user show an account. The storage
// figure comes from the caller, because reading it can be left out, as create_user does.
json summary(const json& user, const json& storage) {
  std::string email = acc::text(user, "email");
  json verified = flag_or_null(ja::member(user, "email_verified"));
  json via_signup = flag_or_null(ja::member(user, "created_via_signup"));
  const json& approved_raw = user.value("signup_approved", json());
  // An account with no recorded decision counts as approved, so it never shows as pending.
  bool approved = approved_raw.is_null() ? true : acc::truthy(approved_raw);
  // verification_pending needs an address and a flag that is recorded as false; an unknown flag
  // does not count. pending_signup_approval needs created_via_signup to be exactly true, so
  // accounts made by an administrator never show it.
  return json{{"username", acc::text(user, "username")},
              {"email", email.empty() ? json(nullptr) : json(email)},
              {"display_name", display_name(user)},
              {"role", app_role(user)},
              {"is_admin", acc::truthy(user.value("is_admin", json(false)))},
              {"last_login", admin_projects::iso_time(user.value("last_login", json()))},
              {"created_at", admin_projects::iso_time(user.value("created_at", json()))},
              {"email_verified", verified},
              {"created_via_signup", via_signup},
              {"verification_pending", !email.empty() && verified.is_boolean() && !verified.get<bool>()},
              {"signup_approved", approved},
              {"pending_signup_approval", via_signup == json(true) && !approved},
              {"storage_bytes", storage}};
}

// Accounts that hold the administrator flag and are not removed.
long long admin_count(db::Session& s) {
  long long n = 0;
  // The flag is judged by the same truthy() as is_admin in summary, so the count agrees with what
  // the account list shows.
  for (const auto& row : s.query("SELECT is_admin FROM users WHERE deleted_at IS NULL"))
    if (acc::truthy(row.value("is_admin", json(false)))) ++n;
  return n;
}

acc::LocalName local_names(const Services& s) { return acc::local_name_rule(s.instance_mode.self_host()); }

// Another account holds the name in any letter case, or it is reserved.
bool name_taken_by_other(db::Session& s, const std::string& name, const std::string& own_id, acc::LocalName rule) {
  // The reserved check comes first and holds for renames as well as new accounts. An account may
  // change the letter case of its own name, since its own row is skipped; create_user passes an
  // empty id, so any row found counts as taken.
  if (acc::is_reserved_username(name, rule)) return true;
  for (const auto& other : acc::find_all_by_username_ci(s, name))
    if (acc::text(other, "id") != own_id) return true;
  return false;
}

json load_user(db::Session& s, const std::string& username) {
  auto user = acc::find_by_username(s, username);
  if (!user) throw HttpError(404, "User not found");
  return *user;
}

// The id of the account the address's `username` names (404 "User not found").
std::string addressed_user_id(db::Adapter& adapter, const Request& req) {
  // The read session ends with this function, so callers do not hold it while they wait for the
  // folder lock.
  auto read = adapter.get_read_session();
  return acc::text(load_user(*read, req.param("username")), "id");
}

// A missing or unreadable version counts as 1, the value create_user stores, so the first increase
// gives 2.
long long version_of(const json& user) { return ja::loose_integer(ja::member(user, "token_version")).value_or(1); }

// Index 10 is the character after the ten of the date, the T of the ISO form: 2026-03-08T09:00:00
// becomes 2026-03-08 09:00:00.
std::string local_db_time_after(std::chrono::seconds delta) {
  std::string t = local_time::iso(local_time::now_local() + delta);
  t[10] = ' ';
  return t;
}

// Counts UTF-8 characters by skipping continuation bytes, those of the form 10xxxxxx. An é is the
// bytes C3 A9 and counts as one.
size_t char_count(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// The repaired description of one list, or nullopt when it needs none (or cannot be handled). The
// notes object and the reduced attachments are the workspace's own (services/workspace), shared with
// the user-archive import.
std::optional<std::string> repaired_description(const std::string& description) {
  // A syntax fault stays silent, because a description may simply be plain text. Other faults are
  // logged, and the list is left alone either way.
  auto read = json_reader::read<json>(description);
  if (!read.ok()) {
    if (read.fault != json_reader::Fault::Syntax)
      logger()->warn("A list description was left as it is: {}", read.message());
    return std::nullopt;
  }
  json meta = std::move(read.value);
  if (!meta.is_object()) return std::nullopt;
  const json* notes = workspace::project_notes_of(meta);
  if (!notes) return std::nullopt;
  // Missing and null attachments both read as an empty list, which needs no repair. Any other type
  // that is not an array is left untouched.
  json attachments = notes->value("attachments", json::array());
  if (attachments.is_null()) attachments = json::array();
  if (!attachments.is_array()) return std::nullopt;
  bool needs = false;
  for (const auto& a : attachments) {
    if (!a.is_object()) continue;
    // An attachment needs repair when its data is text of more than 100 characters and not already
    // a reference; exactly 100 passes. One such entry is enough, and the whole array then goes
    // through reduced_attachments.
    const json& data = a.value("data", json());
    if (data.is_string() && char_count(data.get<std::string>()) > 100 && !workspace::is_attachment_reference(data))
      needs = true;
  }
  if (!needs) return std::nullopt;
  // Changes go into a copy of the notes, which then replaces the old object under the key where
  // the metadata keeps it. The other keys of `meta` are carried over.
  json updated = *notes;
  updated["attachments"] = workspace::reduced_attachments(attachments);
  meta[workspace::project_notes_key(meta)] = std::move(updated);
  return workspace::dump_metadata(meta);
}

// Owns one connection to a user's database file, open from the constructor to the destructor. It
// is opened with SQLITE_OPEN_NOMUTEX, so two threads must not use it at the same time.
struct SqliteFile {
  sqlite3* db = nullptr;
  explicit SqliteFile(const fs::path& file) {
    // Read-write, never created: a user without a database keeps having none.
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
      // SQLite usually hands out a handle even when opening fails, and the destructor does not run
      // for a constructor that throws, so the handle is closed here. The message is copied first
      // because it belongs to the handle.
      std::string err = db ? sqlite3_errmsg(db) : "out of memory";
      sqlite3_close(db);
      db = nullptr;
      throw std::runtime_error("cannot open user database: " + err);
    }
    // Waits up to five seconds for a lock held by another connection before a statement fails as
    // busy.
    sqlite3_busy_timeout(db, 5000);
    // The user's file is the user's (it may have come in through an import): nothing its schema
    // stores runs, as for every file from outside (views and triggers without side effects, no trigger
    // fires, the schema cannot be written).
    sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
  }
  ~SqliteFile() { sqlite3_close(db); }
  // SQLite allocates the error text, so it is copied and freed before the throw. In repair_lists
  // the exception leads to the rollback.
  void exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      std::string text = err ? err : "unknown error";
      sqlite3_free(err);
      throw std::runtime_error(text);
    }
  }
  // Describes the latest failed call on this connection, so it has to be read before the next call
  // replaces it.
  std::string errmsg() const { return sqlite3_errmsg(db); }
};

// A table name cannot be bound as a parameter, so it is quoted into the SQL with inner quotes
// doubled: a"b becomes "a""b".
std::string quote_sqlite_ident(const std::string& name) { return "\"" + str::replace_all(name, "\"", "\"\"") + "\""; }

// The byte count is asked for after the text, so it refers to the UTF-8 form. Passing the length
// keeps text with an embedded zero byte whole; NULL comes back as an empty string.
std::string column_text(sqlite3_stmt* st, int i) {
  const unsigned char* t = sqlite3_column_text(st, i);
  return t ? std::string(reinterpret_cast<const char*>(t), static_cast<size_t>(sqlite3_column_bytes(st, i))) : "";
}

// Rewrites the descriptions that need it in one transaction, so either all of them change or none
// do, and returns one entry per changed list. The caller must already hold the user's folder and
// sessions, as repair_metadata does.
json repair_lists(const fs::path& file, const std::string& table) {
  SqliteFile db(file);
  {
    // Here the table name is compared as a value and can be bound; the quoted form is needed only
    // where it stands as an identifier. A missing table ends the repair before a transaction is
    // open.
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db.db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", -1, &st, nullptr);
    sqlite3_bind_text(st, 1, table.c_str(), -1, SQLITE_TRANSIENT);
    bool found = sqlite3_step(st) == SQLITE_ROW;
    sqlite3_finalize(st);
    if (!found) throw HttpError(500, "Could not find lists table");
  }
  std::string t = quote_sqlite_ident(table);
  json repairs = json::array();
  // IMMEDIATE takes the write lock at the start. A plain BEGIN would take it at the first UPDATE,
  // which could then fail as busy after the rows had been read.
  db.exec("BEGIN IMMEDIATE");
  try {
    struct Row {
      std::string id, name, description;
    };
    // All rows are collected and the SELECT is finalized before the first UPDATE, so the table is
    // not changed under an open cursor.
    std::vector<Row> rows;
    sqlite3_stmt* st = nullptr;
    std::string select =
        "SELECT id, name, description FROM " + t + " WHERE description IS NOT NULL AND description != ''";
    if (sqlite3_prepare_v2(db.db, select.c_str(), -1, &st, nullptr) != SQLITE_OK) throw std::runtime_error(db.errmsg());
    while (sqlite3_step(st) == SQLITE_ROW) rows.push_back({column_text(st, 0), column_text(st, 1), column_text(st, 2)});
    sqlite3_finalize(st);
    std::string update = "UPDATE " + t + " SET description = ? WHERE id = ?";
    for (const auto& row : rows) {
      auto repaired = repaired_description(row.description);
      if (!repaired) continue;
      sqlite3_stmt* up = nullptr;
      if (sqlite3_prepare_v2(db.db, update.c_str(), -1, &up, nullptr) != SQLITE_OK)
        throw std::runtime_error(db.errmsg());
      sqlite3_bind_text(up, 1, repaired->c_str(), static_cast<int>(repaired->size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(up, 2, row.id.c_str(), static_cast<int>(row.id.size()), SQLITE_TRANSIENT);
      // The result is kept so that the statement can be finalized before the check; a throw in
      // between would leak it.
      int rc = sqlite3_step(up);
      sqlite3_finalize(up);
      if (rc != SQLITE_DONE) throw std::runtime_error(db.errmsg());
      // Both sizes are in characters as char_count sees them. A description going from 5000 to 300
      // reports a reduction of 4700.
      long long old_size = static_cast<long long>(char_count(row.description));
      long long new_size = static_cast<long long>(char_count(*repaired));
      repairs.push_back({{"list_id", row.id},
                         {"list_name", row.name.empty() ? "Unnamed" : row.name},
                         {"old_size", old_size},
                         {"new_size", new_size},
                         {"reduction", old_size - new_size}});
    }
    db.exec("COMMIT");
  } catch (...) {
    // A failing ROLLBACK is swallowed so that the rethrow below still carries the error that
    // caused it.
    try {
      db.exec("ROLLBACK");
    } catch (...) {
    }
    throw;
  }
  return repairs;
}

}  // namespace

// The log gets the redacted cause, the client only the prefix and a general text. It never
// returns, so callers need no return statement after it.
[[noreturn]] void internal_failure(const char* prefix, const std::exception& e) {
  logger()->error("{}{}", prefix, redact::safe_error_message(e));
  throw HttpError(500, std::string(prefix) + "internal error (details in the server log)");
}

// The session closes before the storage figures are read, so no database session is held while the
// folders of all accounts are examined.
Response list_users(Services& s, Request& req) {
  auto adapter = admin_projects::require_ready(s.database);
  json users;
  {
    auto session = adapter->get_read_session();
    users = session->query("SELECT * FROM users ORDER BY created_at DESC");
  }
  json data = json::array();
  for (const auto& u : users) data.push_back(summary(u, storage_bytes(s, acc::text(u, "id"))));
  return Response::json_body(json{{"success", true}, {"data", data}});
}

// Creates the account in one session and prepares its storage only after the commit. Name and
// address are checked in the session that inserts the row.
Response create_user(Services& s, Request& req) {
  auto adapter = admin_projects::require_ready(s.database);
  json body = req.valid_body();
  std::string username = body["username"].get<std::string>();
  // Indexing the non-const body gives null for an absent key, so is_string() covers both a missing
  // and a null field. The address is stored in lower case.
  std::string email = body["email"].is_string() ? str::lower(body["email"].get<std::string>()) : "";
  std::string display = body["display_name"].is_string() ? body["display_name"].get<std::string>() : "";
  bool is_admin = body["is_admin"].is_boolean() && body["is_admin"].get<bool>();
  json user;
  try {
    // Hashed before the session: the hash is the slow part, and SQLite writers take turns.
    std::string hashed = auth::hash_password(body["password"].get<std::string>());
    auto session = adapter->get_session();
    if (name_taken_by_other(*session, username, "", local_names(s))) throw HttpError(409, "Username already exists");
    if (!email.empty() && acc::find_by_email_ci(*session, email)) throw HttpError(409, "Email already exists");
    json meta = display.empty() ? json(nullptr) : json{{"display_name", display}};
    // An account made here skips the sign-up steps: it is approved at once, and its address counts
    // as verified if there is one. Without an address, email_verified is false.
    user = db::insert_row(*session, adapter->dialect(), "users",
                          {{"id", db::new_uuid()},
                           {"username", username},
                           {"email", email.empty() ? json(nullptr) : json(email)},
                           {"hashed_password", hashed},
                           {"is_active", true},
                           {"is_admin", is_admin},
                           {"user_metadata", meta},
                           {"token_version", 1},
                           {"email_verified", !email.empty()},
                           {"created_via_signup", false},
                           {"signup_approved", true}});
    session->commit();
  } catch (const HttpError&) {
    throw;
  } catch (const std::exception& e) {
    internal_failure("Failed to create user: ", e);
  }
  std::string id = acc::text(user, "id");
  logger()->info("Administrator created user {}", username);
  // The account is already committed, so a storage failure is only logged and the answer stays
  // 201.
  try {
    s.storage.provision_user(id);
  } catch (const std::exception& e) {
    logger()->error("Could not prepare the storage of new user {}: {}", username, redact::safe_error_message(e));
  }
  return Response::json_body(summary(user, nullptr), 201);
}

// The new user name and e-mail address, each refused when another account has it; the address the
// account has after the change.
std::string name_and_email_changes(Services& s, db::Session& session, const json& user, const json& body,
                                   const json& raw, json& changes) {
  const std::string id = acc::text(user, "id");
  // `raw` is the body as sent and tells whether a field was given at all; `body` holds the checked
  // value. Absent and null both mean no change, and so does a name that is blank after trimming.
  if (!ja::member(raw, "username").is_null()) {
    std::string wanted = str::trim(body["username"].get<std::string>());
    if (!wanted.empty() && wanted != acc::text(user, "username")) {
      if (name_taken_by_other(session, wanted, id, local_names(s))) throw HttpError(409, "Username already exists");
      changes["username"] = wanted;  // the folder is named by the id: nothing moves
    }
  }
  std::string email = acc::text(user, "email");
  if (!ja::member(raw, "email").is_null()) {
    std::string wanted = str::lower(str::trim(body["email"].get<std::string>()));
    if (!wanted.empty() && wanted != str::lower(email)) {
      auto other = acc::find_by_email_ci(session, wanted);
      if (other && acc::text(*other, "id") != id) throw HttpError(409, "Email already exists");
    }
    email = wanted;
    changes["email"] = wanted.empty() ? json(nullptr) : json(wanted);
  }
  return email;
}

// Verification, password, administrator and approval; true when issued tokens are retired by a new
// password.
bool account_flag_changes(const json& user, const json& body, const json& raw, const std::string& email,
                          json& changes) {
  bool new_password = false;
  if (!ja::member(raw, "email_verified").is_null()) {
    bool verified = body["email_verified"].get<bool>();
    changes["email_verified"] = verified;
    // Verifying drops the open token and its expiry. Withdrawing it keeps a stored token, draws a
    // new one only if there is none, and moves the expiry to seven days from now; without an
    // address neither is set.
    if (verified) {
      changes["verification_token"] = nullptr;
      changes["verification_token_expires"] = nullptr;
    } else if (!email.empty()) {
      if (acc::text(user, "verification_token").empty()) changes["verification_token"] = auth::token_urlsafe(32);
      changes["verification_token_expires"] = local_db_time_after(std::chrono::hours(24 * 7));
    }
  }
  if (!ja::member(raw, "password").is_null()) {
    changes["hashed_password"] = auth::hash_password(body["password"].get<std::string>());
    changes["password_changed_at"] = db::now_db();
    new_password = true;
  }
  // The rule about the last administrator is not checked here; update_user has to do so before
  // this call.
  if (!ja::member(raw, "is_admin").is_null()) changes["is_admin"] = body["is_admin"].get<bool>();
  if (!ja::member(raw, "signup_approved").is_null()) changes["signup_approved"] = body["signup_approved"].get<bool>();
  return new_password;
}

// The display name and the role in the account's metadata; true when the role changed (the role
// inside issued tokens is stale then).
bool metadata_changes(const json& user, const json& body, const json& raw, json& changes) {
  bool role_changed = false;
  json stored = db::json_column(user.value("user_metadata", json()));
  // Metadata that is missing or no object starts as {}, so a stored value of another type is
  // replaced as soon as a name or role is written.
  json meta = stored.is_object() ? stored : json::object();
  json meta_before = meta;
  if (!ja::member(raw, "display_name").is_null()) {
    std::string name = body["display_name"].get<std::string>();
    // An empty display name removes this key only, so display_name() may then show "name" or
    // "full_name" instead.
    if (!name.empty()) meta["display_name"] = name;
    else meta.erase("display_name");
  }
  if (!ja::member(raw, "role").is_null()) {
    std::string role = str::lower(str::trim(body["role"].get<std::string>()));
    // An unknown role is ignored without an error. The comparison uses the effective role: an
    // administrator with no stored role is already "admin", so setting "admin" writes both keys
    // but retires no tokens.
    if (known_role(role)) {
      if (app_role(user) != role) role_changed = true;
      meta["app_role"] = role;
      meta["role"] = role;
    }
  }
  if (meta != meta_before) changes["user_metadata"] = meta.empty() ? json(nullptr) : meta;
  return role_changed;
}

// Collects all column changes in `changes` first and writes them with one UPDATE. The helpers only
// add to that object; none of them writes to the database.
Response update_user(Services& s, Request& req) {
  auto adapter = admin_projects::require_ready(s.database);
  json body = req.valid_body();
  json raw = req.json_body();
  auto session = adapter->get_session();
  json user = load_user(*session, req.param("username"));
  std::string id = acc::text(user, "id");
  json changes = json::object();

  // Every refusal first: a refused change leaves the account as it was.
  std::string email = name_and_email_changes(s, *session, user, body, raw, changes);
  bool was_admin = acc::truthy(user.value("is_admin", json(false)));
  bool admin_changed = !ja::member(raw, "is_admin").is_null() && body["is_admin"].get<bool>() != was_admin;
  // The count includes this account, so 1 means it is the last one. Sending is_admin with its
  // present value is no change and skips the check.
  if (admin_changed && was_admin && admin_count(*session) <= 1)
    throw HttpError(409, "Cannot remove the last administrator");

  try {
    // A changed administrator flag, a new password or a changed role retires the issued tokens.
    // However many apply, the version rises once, say from 3 to 4.
    bool retire_tokens = admin_changed;
    if (account_flag_changes(user, body, raw, email, changes)) retire_tokens = true;
    if (metadata_changes(user, body, raw, changes)) retire_tokens = true;
    if (retire_tokens) changes["token_version"] = version_of(user) + 1;

    if (!changes.empty()) {
      db::update_row(*session, adapter->dialect(), "users", id, changes);
      session->commit();
    }
    // The row is read again so that the answer shows what is stored, also when there was nothing
    // to change.
    auto fresh = acc::find_by_id(*session, id);
    if (!fresh) throw HttpError(404, "User not found");
    user = *fresh;
  } catch (const HttpError&) {
    throw;
  } catch (const std::exception& e) {
    internal_failure("Database error: ", e);
  }
  s.storage.user_databases().drop_cached(id);
  return Response::json_body(summary(user, storage_bytes(s, id)));
}

Response delete_user(Services& s, Request& req) {
  auto adapter = admin_projects::require_ready(s.database);
  std::string id = addressed_user_id(*adapter, req);
  // Under the folder lock: no archive export, import, backup or restore of the user runs meanwhile;
  // the hold waits for the user's open sessions to end (409 when they do not; nothing deleted then).
  auto& databases = s.storage.user_databases();
  // Folder lock first, then the hold, as in repair_metadata. Reversing the order in one of them
  // could leave the two waiting for each other.
  auto folder = databases.lock_folder(id);
  auto hold = databases.hold_for_folder_work(id);
  auto session = adapter->get_session();
  json user = load_user(*session, req.param("username"));
  // The name is looked up again because the wait above may have been long. If it now belongs to
  // another account, the lock covers the wrong folder, and the deletion stops before anything is
  // removed.
  if (acc::text(user, "id") != id) throw storage::UserDataInUse();
  if (acc::truthy(user.value("is_admin", json(false))) && admin_count(*session) <= 1)
    throw HttpError(409, "Cannot remove the last administrator");
  try {
    // The account and its keys go in one step: a key never outlives its owner's row.
    session->execute("UPDATE api_keys SET is_active = :off, deleted_at = :t WHERE user_id = :id AND deleted_at IS NULL",
                     {{"off", false}, {"t", auth::utc_now_db()}, {"id", id}});
    // The user's row is really deleted, while the keys above are only switched off and given a
    // deletion time.
    session->execute("DELETE FROM users WHERE id = :id", {{"id", id}});
    session->commit();
  } catch (const std::exception& e) {
    internal_failure("Database error: ", e);
  }
  logger()->info("Administrator deleted user {}", acc::text(user, "username"));
  // Files go after the commit: a failed database step then leaves the account with its files. A
  // failure here leaves only a folder behind, and the answer is still a success.
  try {
    s.storage.files().cleanup_user_storage(id);
  } catch (const std::exception& e) {
    logger()->warn("Storage of deleted user {} left in place: {}", id, redact::safe_error_message(e));
  }
  return Response::json_body(json{{"success", true}});
}

Response repair_metadata(Services& s, Request& req) {
  std::string id = addressed_user_id(*admin_projects::require_ready(s.database), req);
  auto& files = s.storage.files();
  // The path only: asking the manager for the user's folder would create it.
  fs::path db_file = files.users_dir() / ("user_" + id) / "database.db";
  // With the error code an unreadable path counts as no database and gives the 404 instead of an
  // exception.
  std::error_code ec;
  if (!fs::is_regular_file(db_file, ec)) throw HttpError(404, "User database not found");
  json repairs;
  try {
    auto folder = s.storage.user_databases().lock_folder(id);
    // No session of the user is open during the repair (409 when they do not end in time).
    auto hold = s.storage.user_databases().hold_for_folder_work(id);
    repairs = repair_lists(db_file, s.storage.user_databases().tables().lists);
  } catch (const HttpError&) {
    throw;
  } catch (const std::exception& e) {
    internal_failure("Repair failed: ", e);
  }
  long long total = 0;
  for (const auto& r : repairs) total += r["reduction"].get<long long>();
  return Response::json_body(json{{"success", true},
                                  {"message", "Repaired " + std::to_string(repairs.size()) + " lists"},
                                  {"repairs", repairs},
                                  {"total_reduction_bytes", total}});
}

// The answer is the same fixed text for every user name; no account is looked up.
Response performance_report(Services& s, Request& req) {
  return Response::json_body(json{{"success", true},
                                  {"message", "Performance report retrieval instructions"},
                                  {"instructions",
                                   {{"from_localStorage", "Check browser localStorage key: 'zom_perf_report'"},
                                    {"from_terminal", "Use inspect_user_data script on server"},
                                    {"from_browser", "Press Ctrl+Shift+P to show overlay, or check localStorage"}}},
                                  {"localStorage_keys", json::array({"zom_perf_report", "zom_perf_detailed"})}});
}

Response make_current_admin(Services& s, Request& req) {
  auth::CurrentUser caller = s.auth.get_current_user(req);
  auto adapter = admin_projects::require_ready(s.database);
  if (str::trim(caller.username).empty()) throw HttpError(401, "Unauthorized");
  auto session = adapter->get_session();
  // Checked before the account lookup, so once an administrator exists every caller with a user
  // name gets the 403, whatever kind of key was used.
  if (admin_count(*session) > 0) throw HttpError(403, "Admin already exists");
  // Only a sign-in token speaks for an account: an agent key or a configuration key has none here.
  std::optional<json> account;
  if (!caller.is_agent_key() && !caller.user_id.empty()) account = acc::find_by_id(*session, caller.user_id);
  if (!account) throw HttpError(404, "Current user not found");
  db::update_row(*session, adapter->dialect(), "users", acc::text(*account, "id"), {{"is_admin", true}});
  session->commit();
  logger()->info("User {} promoted to administrator (no administrator existed)", acc::text(*account, "username"));
  return Response::json_body(json{{"success", true}, {"message", "Current user promoted to admin"}});
}

}  // namespace zom::admin
