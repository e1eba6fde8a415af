// What every personal-workspace route shares, and what the file API reuses: the settings read at
// start, the user key of a request, the per-user session, table names, metadata of list-table rows,
// client id resolution, the per-user settings file and stored-file references.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "auth/current_user.h"
#include "db/adapter.h"
#include "http/request.h"
#include "services/feature_module.h"
#include "services/storage/workspace_tables.h"

namespace zom::workspace {

using json = nlohmann::ordered_json;

// A workspace setting that start-up cannot accept; what() names the variable.
using SettingsError = ModuleSettingsError;

struct Settings {
  std::string prefix = "/workspace";  // "" when the routes sit at the root
  std::string tag = "Workspace";
  std::string default_user = "demo_user";
  std::string feed_slug = "workspace";
  std::string defaults_dir;  // empty: the feed slug's folder under the storage base
  long long storage_limit_bytes = 400LL * 1024 * 1024;

  // From ZOM_APP_ROUTE_PREFIX, ZOM_APP_ROUTE_TAG, ZOM_APP_DEFAULT_USER, ZOM_APP_FEED_SLUG,
  // ZOM_APP_DEFAULTS_DIR and ZOM_PROJECT_STORAGE_LIMIT_MB as read at start-up. Throws SettingsError
  // when the storage limit is no whole number.
  static Settings from(const Environment& env);
};

// "/workspace" for an unset value; a "/" in front when missing; "/" alone gives "" (no prefix);
// trailing "/" removed.
std::string normalize_prefix(const std::optional<std::string>& raw);
// Where the workspace modules are mounted: ZOM_APP_ROUTE_PREFIX of the settings, normalised.
std::string route_prefix(const Services& s);

// The user key whose workspace the request works on: the caller's own id, the default user for a
// caller without one, or the X-User-ID header's value when it is the caller's own or the caller is
// an administrator whose tenant holds that user (local mode: any user; self-host: a member of the
// administrator's own organisation). Throws HttpError 403 "Cannot access another user's workspace"
// otherwise: a user of another organisation is answered exactly like one that does not exist.
std::string user_key_of(Services& s, http::Request& req, const auth::CurrentUser& user,
                        const std::string& default_user);

// A new session on the key's workspace database (opened and prepared on first use). Uncommitted work
// is discarded when it goes.
std::unique_ptr<db::Session> user_session(Services& s, const std::string& key);
// For routes that only read: the key's workspace as it is, an empty one (no rows) for a user who has
// no database yet; the folder and database are never created by it.
std::unique_ptr<db::Session> user_read_session(Services& s, const std::string& key);

// Table names of the process's prefix: lists (projects and plain lists), tasks, notes, ...
const storage::WorkspaceTableNames& tables(Services& s);
// Quoted for SQL.
std::string q(const std::string& ident);

// Held around read-modify-write of a row's metadata and around manual order changes, so that two
// requests of one user do not interleave there. Take it before opening the session. The context's
// storage holds the locks (UserDatabaseManager::lock_rows).
std::unique_lock<std::mutex> lock_user_key(Services& s, const std::string& key);

// ---- metadata of list-table rows (the description column holds a JSON object as text) ----

// The object parsed from the text; empty for anything else (never throws).
json safe_parse_metadata(const json& description);
// For a change: the parsed object; {} for an empty text; {"descriptionText": <text>} for text that is
// not a JSON object, so no stored text is lost.
json metadata_for_update(const json& description);
// The text stored: dump_compact_ascii of the object.
std::string dump_metadata(const json& metadata);

// Project notes of a list's metadata may carry attachments whose content was inlined (Base64);
// the metadata repair and the user-archive import reduce them to references.
// The notes object: the first non-empty of "projectNotes" and "notes"; nullptr when it is no object.
const json* project_notes_of(const json& metadata);
// Where a changed notes object goes back: "projectNotes" when the metadata has that key, else "notes".
std::string project_notes_key(const json& metadata);
// A text that refers to a file instead of holding it: it begins "http://", "https://" or "/files/".
bool is_attachment_reference(const json& value);
// Attachments reduced to references: every object becomes {id, name, type, size} (null when absent)
// plus url when the first non-empty of its url and data is text beginning "http://", "https://" or
// "/files/"; entries that are no objects are dropped.
json reduced_attachments(const json& attachments);

// ---- client ids ----

// The resource type in its normal form (project, list, task, note, calendar_event, reminder).
// Throws HttpError 400 "resource_type is required" / "Unsupported resource type: <text>".
std::string normalize_resource_type(const std::string& text);
// Stores (or replaces) a pair without committing; nothing when an id is empty or both are equal.
void record_id_mapping(Services& services, db::Session& s, const std::string& type, const std::string& client_id,
                       const std::string& server_id);
// The row id an identifier stands for: itself when the type's table has that row, else the mapped
// server id, else itself unchanged.
std::string resolve_server_id(Services& services, db::Session& s, const std::string& type,
                              const std::string& identifier);
// Schema check for client-chosen ids: no control characters, at most 255 characters (422 otherwise).
std::optional<std::string> check_client_id(json& value);

// ---- per-user settings file (settings.json in the user's folder) ----

std::filesystem::path settings_path(Services& s, const std::string& key);
// The settings object; {} when absent or unreadable.
json read_settings(Services& s, const std::string& key);
// Read-modify-write under the file's lock, written whole in the compact ASCII form.
json update_settings(Services& s, const std::string& key, const std::function<void(json&)>& mutate);

// ---- references to stored files ----

struct StorageRef {
  std::string user;  // the user segment of the address (not used to find the file)
  std::string path;  // relative to the storage base
  bool operator<(const StorageRef& o) const { return std::tie(user, path) < std::tie(o.user, o.path); }
  bool operator==(const StorageRef& o) const { return user == o.user && path == o.path; }
};

std::optional<StorageRef> extract_storage_reference(const std::string& value, const std::string& fallback_user);
// Texts of an attachment value: a text itself; an object's url, path and file_path, then those of
// its list and object values; a list's items in turn.
void iter_attachment_urls(const json& value, std::vector<std::string>& out);
std::set<StorageRef> collect_storage_references(const std::vector<std::string>& urls, const std::string& fallback_user);
// The regular file a reference names inside the key's own folder (links and ".." followed); nullopt
// for anything else, which callers skip.
std::optional<std::filesystem::path> resolve_reference(Services& s, const StorageRef& ref, const std::string& key);
// Deletes the referenced files inside the key's folder; missing or refused ones are skipped.
void delete_referenced_files(Services& s, const std::set<StorageRef>& refs, const std::string& key);

// ---- answers ----

// Stored "YYYY-MM-DD HH:MM:SS.ffffff" as ISO text; null stays null.
json iso_time(const json& stored);

// A flag of a stored row (its member through json_access::member) as the engines store it: true, a non-zero
// number, "1" or "True". A value as text the way clients' ids are compared is json_access::as_text.
bool flag(const json& v);

}  // namespace zom::workspace
