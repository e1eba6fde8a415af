/*
 * Settles what the workspace routes share: whose data a request works on, and how that user's
 * rows, settings and file references are read. `user_key_of` turns the signed-in user and the
 * `X-User-ID` header into one key, and the session, lock, settings and file helpers then take that
 * key. Client-made ids are stored beside the server ids in the user's own database, so both
 * resolve through the same session. Descriptions and settings hold JSON that may be malformed: the
 * readers fall back to an empty object, while the update paths keep or refuse what they can't
 * interpret.
 */
#include "services/workspace/workspace.h"

#include <charconv>
#include <cstdlib>
#include <map>
#include <stdexcept>

#include "base/json_access.h"
#include "base/json_reader.h"
#include "base/strings.h"
#include "db/tables.h"
#include "http/http_error.h"
#include "platform/state_file.h"
#include "services/storage/file_storage_manager.h"
#include "services/storage/user_database_manager.h"

namespace zom::workspace {

namespace ja = json_access;

namespace fs = std::filesystem;

namespace {

// The key has to be a single folder name, so an empty text, either kind of slash and an embedded
// NUL are refused. Applied to the configured default user and to a header naming another user.
bool bad_key_text(const std::string& key) {
  return key.empty() || key.find('/') != std::string::npos || key.find('\\') != std::string::npos ||
         key.find('\0') != std::string::npos;
}

// Malformed text comes back as a discarded value, not an exception, so callers test
// `is_discarded()` before using the result.
json parse_capped(const std::string& text) { return json_reader::parse_or_discarded<json>(text); }

// The path part of a stored address: scheme and host, query and fragment dropped.
std::string path_part(std::string v) {
  auto cut = v.find_first_of("?#");
  if (cut != std::string::npos) v.erase(cut);
  size_t i = 0;
  if (!v.empty() && std::isalpha(static_cast<unsigned char>(v[0]))) {
    while (i < v.size() &&
           (std::isalnum(static_cast<unsigned char>(v[i])) || v[i] == '+' || v[i] == '-' || v[i] == '.'))
      ++i;
    // Only a colon directly after the scheme characters makes it a scheme. `files/u1/a.png` stops
    // at its first slash and stays whole.
    if (i < v.size() && v[i] == ':') v.erase(0, i + 1);
  }
  // An address with a host but no path, such as `//host`, becomes empty.
  if (str::starts_with(v, "//")) {
    auto slash = v.find('/', 2);
    v = slash == std::string::npos ? "" : v.substr(slash);
  }
  return v;
}

}  // namespace

// The result is either empty or starts with a slash and has none at the end: `app/` becomes
// `/app`, unset or blank becomes `/workspace`. A lone `/` becomes the empty prefix, so callers
// must accept an empty text here.
std::string normalize_prefix(const std::optional<std::string>& raw) {
  std::string p = raw ? str::trim(*raw) : std::string("/workspace");
  if (p.empty()) p = "/workspace";
  if (p.front() != '/') p = "/" + p;
  while (!p.empty() && p.back() == '/') p.pop_back();
  return p;
}

std::string route_prefix(const Services& s) { return normalize_prefix(s.env.route_prefix); }

Settings Settings::from(const Environment& env) {
  Settings s;
  s.prefix = normalize_prefix(env.route_prefix);
  if (!env.route_tag.empty()) s.tag = env.route_tag;
  const std::string& user = env.default_user;
  if (!user.empty()) {
    if (bad_key_text(user)) throw SettingsError("ZOM_APP_DEFAULT_USER must be one folder name without '/' or '\\'");
    s.default_user = user;
  }
  // A slug that is set but empty still ends up as `workspace` through the check below. Without
  // one, the prefix minus its leading slashes is used, so `/team/app` gives `team/app`.
  if (env.feed_slug) {
    s.feed_slug = *env.feed_slug;
  } else {
    std::string p = s.prefix;
    while (!p.empty() && p.front() == '/') p.erase(0, 1);
    s.feed_slug = p;
  }
  if (s.feed_slug.empty()) s.feed_slug = "workspace";
  s.defaults_dir = env.defaults_dir;

  // An empty setting leaves the default limit of `Settings` in place.
  const std::string& limit = env.project_storage_limit_mb;
  if (!limit.empty()) {
    long long mb = -1;
    auto [end, ec] = std::from_chars(limit.data(), limit.data() + limit.size(), mb);
    // The limit is kept in bytes as well: at most what 64 bits hold.
    constexpr long long kMaxMb = (1LL << 43) - 1;
    // `from_chars` stops at the first character that isn't a digit, so the `end` comparison is
    // what refuses `10MB` or `1.5`. A number too large for `long long` is reported through `ec`.
    if (ec != std::errc() || end != limit.data() + limit.size() || mb < 0 || mb > kMaxMb)
      throw SettingsError("ZOM_PROJECT_STORAGE_LIMIT_MB must be a whole number of megabytes, got '" + limit + "'");
    // Can't overflow: the largest accepted value, 2^43 - 1, times 2^20 is 2^63 - 2^20, just under
    // the signed 64-bit limit.
    s.storage_limit_bytes = mb * 1024 * 1024;
  }
  return s;
}

namespace {

// Whether the tenant holds the account `user_id`: the whole instance every key; an organisation its
// live members; nobody none.
bool tenant_holds_user(Services& s, const tenant::Tenant& t, const std::string& user_id) {
  if (t.whole_instance()) return true;
  if (!t.is_organisation()) return false;
  // Only an organisation tenant reaches the database. A membership with `deleted_at` set doesn't
  // count, so a removed member's workspace is no longer open to that organisation's
  // administrators.
  auto session = s.database.require()->get_read_session();
  json rows = session->query(
      "SELECT user_id FROM organization_members WHERE org_id = :o AND user_id = :u AND deleted_at IS NULL",
      {{"o", t.org_id()}, {"u", user_id}});
  return !rows.empty();
}

}  // namespace

// Picks the key that the other helpers take. Without a header it is the user's own id, or
// `default_user` when the request has none; a header repeating the own id changes nothing. Any
// other header needs an administrator whose tenant holds that account, else the answer is 403.
std::string user_key_of(Services& s, http::Request& req, const auth::CurrentUser& user,
                        const std::string& default_user) {
  const std::string& own = user.user_id;
  std::string header = req.header("X-User-ID").value_or("");
  if (header.empty()) return own.empty() ? default_user : own;
  if (!own.empty() && header == own) return header;
  // The text check comes before the tenant check because a whole-instance tenant accepts every
  // key, so nothing after it would refuse a slash. The order also spares non-administrators'
  // requests the membership query.
  if (auth::is_administrator(user) && !bad_key_text(header) && tenant_holds_user(s, s.auth.tenant(req), header))
    return header;
  throw http::HttpError(403, "Cannot access another user's workspace");
}

std::unique_ptr<db::Session> user_session(Services& s, const std::string& key) {
  return s.storage.user_databases().get_user_session(key);
}

std::unique_ptr<db::Session> user_read_session(Services& s, const std::string& key) {
  return s.storage.user_databases().get_user_read_session(key);
}

const storage::WorkspaceTableNames& tables(Services& s) { return s.storage.user_databases().tables(); }

// Table names can't be bound as query parameters, so they are quoted into the SQL text; values go
// through `:name` parameters.
std::string q(const std::string& ident) { return db::quote_ident(ident, db::Dialect::kSqlite); }

// The lock lasts as long as the returned object. Keep it in a named variable across the whole read
// and write, since a discarded result unlocks at once.
std::unique_lock<std::mutex> lock_user_key(Services& s, const std::string& key) {
  return s.storage.user_databases().lock_rows(key);
}

// For reading: anything but a JSON object counts as no metadata. Use `metadata_for_update` before
// writing back, or a plain-text description would be lost.
json safe_parse_metadata(const json& description) {
  if (!description.is_string()) return json::object();
  json parsed = parse_capped(description.get<std::string>());
  if (parsed.is_discarded() || !parsed.is_object()) return json::object();
  return parsed;
}

// For writing: text that isn't a JSON object is carried along under `descriptionText`. `Buy milk`
// becomes `{"descriptionText":"Buy milk"}`, where `safe_parse_metadata` would give `{}`.
json metadata_for_update(const json& description) {
  if (!description.is_string() || description.get<std::string>().empty()) return json::object();
  json parsed = parse_capped(description.get<std::string>());
  if (!parsed.is_discarded() && parsed.is_object()) return parsed;
  return json{{"descriptionText", description}};
}

std::string dump_metadata(const json& metadata) { return state_file::dump_compact_ascii(metadata); }

namespace {

// Whether a value counts as given: not null, false, zero, or an empty text, list or object.
bool non_empty(const json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();  // json::empty() is false for any text
  if (v.is_array() || v.is_object()) return !v.empty();
  return true;
}

}  // namespace

// Tells an address from inline content: a `data:` text matches none of the prefixes.
bool is_attachment_reference(const json& v) {
  if (!v.is_string()) return false;
  const auto& t = v.get_ref<const std::string&>();
  return str::starts_with(t, "http://") || str::starts_with(t, "https://") || str::starts_with(t, "/files/");
}

// The first of the two keys with a non-empty value decides, even when that value is no object: a
// text under `projectNotes` gives null without a look at `notes`. The pointer refers into
// `metadata` and lives no longer than it does.
const json* project_notes_of(const json& metadata) {
  if (!metadata.is_object()) return nullptr;
  for (const char* key : {"projectNotes", "notes"}) {
    auto it = metadata.find(key);
    if (it != metadata.end() && non_empty(*it)) return it->is_object() ? &*it : nullptr;
  }
  return nullptr;
}

// Goes by presence, not content: an empty `projectNotes` is still the key named here, although
// `project_notes_of` passes over it.
std::string project_notes_key(const json& metadata) {
  return metadata.is_object() && metadata.contains("projectNotes") ? "projectNotes" : "notes";
}

// Strips attachments down to their description and an address, leaving inline content out. Entries
// that aren't objects are dropped, and anything but an array gives an empty one.
json reduced_attachments(const json& attachments) {
  json out = json::array();
  if (!attachments.is_array()) return out;
  for (const auto& a : attachments) {
    if (!a.is_object()) continue;
    json r = json::object();
    // A missing field is written as null, so each entry has all four keys.
    for (const char* k : {"id", "name", "type", "size"}) r[k] = a.contains(k) ? a[k] : json(nullptr);
    for (const char* k : {"url", "data"}) {
      auto it = a.find(k);
      if (it == a.end() || !non_empty(*it)) continue;
      if (is_attachment_reference(*it)) r["url"] = *it;
      // The first non-empty field settles it, whether or not it is an address. With an empty `url`
      // and `data` of `/files/u1/a.png` the result has that address as `url`; with inline content
      // in `url`, `data` isn't tried and no `url` is written.
      break;
    }
    out.push_back(std::move(r));
  }
  return out;
}

// ---- client ids ----

namespace {

const std::map<std::string, std::string>& aliases() {
  static const std::map<std::string, std::string> m = {{"projects", "project"},
                                                       {"lists", "list"},
                                                       {"tasks", "task"},
                                                       {"notes", "note"},
                                                       {"events", "calendar_event"},
                                                       {"calendar_events", "calendar_event"},
                                                       {"reminders", "reminder"}};
  return m;
}

// Expects a type from `normalize_resource_type`; the last return stands for `reminder` only
// because other names were refused there. Projects and lists share one table.
const std::string& table_of_type(Services& services, const std::string& type) {
  const auto& t = tables(services);
  if (type == "project" || type == "list") return t.lists;
  if (type == "task") return t.tasks;
  if (type == "note") return t.notes;
  if (type == "calendar_event") return t.calendar_events;
  return t.reminders;
}

}  // namespace

// Lower case and underscores come before the alias lookup, whose keys are written that way: `
// Calendar-Events ` becomes `calendar_events`, then `calendar_event`. Blank text passes the first
// check and is refused as unsupported.
std::string normalize_resource_type(const std::string& text) {
  if (text.empty()) throw http::HttpError(400, "resource_type is required");
  std::string t = str::lower(str::trim(text));
  for (char& c : t)
    if (c == '-') c = '_';
  auto a = aliases().find(t);
  if (a != aliases().end()) t = a->second;
  static const std::set<std::string> types = {"project", "list", "task", "note", "calendar_event", "reminder"};
  if (!types.count(t)) throw http::HttpError(400, "Unsupported resource type: " + text);
  return t;
}

void record_id_mapping(Services& services, db::Session& s, const std::string& type, const std::string& client_id,
                       const std::string& server_id) {
  if (client_id.empty() || server_id.empty()) return;
  std::string t = normalize_resource_type(type);
  // Equal ids need no row, because `resolve_server_id` returns an unmapped identifier unchanged.
  // The type is checked before this, so an unsupported one still answers 400.
  if (client_id == server_id) return;
  const std::string& table = tables(services).id_mappings;
  json rows = s.query("SELECT id FROM " + q(table) + " WHERE resource_type = :t AND client_id = :c",
                      {{"t", t}, {"c", client_id}});
  // A client id recorded again for the same type is pointed at the new server id, keeping one row
  // for the pair.
  if (!rows.empty()) {
    db::update_row(s, db::Dialect::kSqlite, table, rows[0]["id"].get<std::string>(), json{{"server_id", server_id}});
    return;
  }
  db::insert_row(s, db::Dialect::kSqlite, table,
                 json{{"resource_type", t}, {"client_id", client_id}, {"server_id", server_id}});
}

// A row that has the identifier as its own id wins over a mapping. An identifier known to neither
// is returned as it came, so a result doesn't prove that the row exists.
std::string resolve_server_id(Services& services, db::Session& s, const std::string& type,
                              const std::string& identifier) {
  if (identifier.empty()) return identifier;
  std::string t = normalize_resource_type(type);
  if (!s.query("SELECT id FROM " + q(table_of_type(services, t)) + " WHERE id = :id", {{"id", identifier}}).empty())
    return identifier;
  json rows = s.query(
      "SELECT server_id FROM " + q(tables(services).id_mappings) + " WHERE resource_type = :t AND client_id = :c",
      {{"t", t}, {"c", identifier}});
  if (!rows.empty() && rows[0]["server_id"].is_string()) return rows[0]["server_id"].get<std::string>();
  return identifier;
}

// Returns the error text, or nothing when the value is acceptable. Values that aren't strings
// pass, so their type is left to the caller.
std::optional<std::string> check_client_id(json& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string& v = value.get_ref<const std::string&>();
  size_t chars = 0;
  for (unsigned char c : v) {
    if (c < 0x20 || c == 0x7f) return "Id must not contain control characters";
    // Counts characters, not bytes: UTF-8 continuation bytes (10xxxxxx) add nothing, so `é`, two
    // bytes long, counts as one towards the 255.
    chars += (c & 0xC0) != 0x80;
  }
  if (chars > 255) return "Id should have at most 255 characters";
  return std::nullopt;
}

// ---- settings ----

fs::path settings_path(Services& s, const std::string& key) {
  return s.storage.files().get_user_storage_path(key) / "settings.json";
}

json read_settings(Services& s, const std::string& key) {
  // A user who never stored anything has no folder yet; reading makes none.
  auto folder = s.storage.files().existing_user_storage_path(key);
  if (!folder) return json::object();
  json st = state_file::read(*folder / "settings.json", json::object());
  // Reading shows valid JSON of another kind as empty settings, while `update_settings` throws on
  // the same file.
  return st.is_object() ? st : json::object();
}

json update_settings(Services& s, const std::string& key, const std::function<void(json&)>& mutate) {
  return state_file::update(
      settings_path(s, key),
      [&](json& st) {
        // Valid JSON that is not an object is someone's data: refuse (500) rather than replace it. A
        // file that does not parse is kept aside as <name>.unreadable-<stamp> before the new one.
        if (!st.is_object()) throw std::runtime_error("settings.json does not hold a JSON object");
        mutate(st);
      },
      state_file::WriteOptions{.compact_ascii = true, .keep_unreadable = true}, json::object());
}

// ---- stored files ----

std::optional<StorageRef> extract_storage_reference(const std::string& value, const std::string& fallback_user) {
  if (value.empty()) return std::nullopt;
  std::string path = str::trim(path_part(value));
  if (path.empty()) return std::nullopt;
  std::vector<std::string> parts;
  for (const auto& p : str::split(path, '/'))
    if (!p.empty()) parts.push_back(p);
  // The first `files` segment decides, and an owner and at least one path segment must follow it.
  // `/files/u1/docs/a.png` gives owner `u1` and path `docs/a.png`; `/files/u1` gives nothing.
  // Empty segments were dropped above, so doubled slashes don't matter.
  for (size_t i = 0; i < parts.size(); ++i) {
    if (parts[i] != "files") continue;
    if (parts.size() - i - 1 < 2) return std::nullopt;
    std::string rest;
    for (size_t j = i + 2; j < parts.size(); ++j) rest += (rest.empty() ? "" : "/") + parts[j];
    return StorageRef{parts[i + 1], rest};
  }
  // Paths with no `files` segment name no owner that is read here, so the fallback user is taken
  // and the whole path is kept without its leading slashes: `/users/user_7/a.png` gives
  // `users/user_7/a.png`.
  if (path.find("app_workspace") != std::string::npos || path.find("users/user_") != std::string::npos) {
    size_t start = path.find_first_not_of('/');
    return StorageRef{fallback_user, start == std::string::npos ? "" : path.substr(start)};
  }
  return std::nullopt;
}

// Appends to `out` without clearing it, and duplicates stay until `collect_storage_references`
// puts them in a set. Directly in an object only the three address keys count, so a `name` is
// skipped; nested lists and objects are searched under any key, and there a bare string in a list
// is taken as it is.
void iter_attachment_urls(const json& value, std::vector<std::string>& out) {
  if (value.is_string()) {
    out.push_back(value.get<std::string>());
  } else if (value.is_object()) {
    for (const char* k : {"url", "path", "file_path"})
      if (value.contains(k) && value[k].is_string()) out.push_back(value[k].get<std::string>());
    for (const auto& [k, v] : value.items())
      if (v.is_array() || v.is_object()) iter_attachment_urls(v, out);
  } else if (value.is_array()) {
    for (const auto& item : value) iter_attachment_urls(item, out);
  }
}

std::set<StorageRef> collect_storage_references(const std::vector<std::string>& urls,
                                                const std::string& fallback_user) {
  std::set<StorageRef> out;
  for (const auto& u : urls)
    if (auto r = extract_storage_reference(u, fallback_user)) out.insert(*r);
  return out;
}

// Looks the path up in the storage of `key`. A path that the storage refuses with an exception
// becomes an empty result, which lets callers skip it.
std::optional<fs::path> resolve_reference(Services& s, const StorageRef& ref, const std::string& key) {
  try {
    return s.storage.files().resolve_user_file(key, ref.path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void delete_referenced_files(Services& s, const std::set<StorageRef>& refs, const std::string& key) {
  for (const auto& r : refs) {
    // One unresolvable reference is passed over so that the rest are still deleted. An exception
    // from `delete_file` itself isn't caught and ends the loop.
    if (!resolve_reference(s, r, key)) continue;
    s.storage.files().delete_file(key, r.path);
  }
}

// Swaps the space after the ten-character date for a `T`: `2024-05-01 09:30:00` becomes
// `2024-05-01T09:30:00`. A date alone, null and other types come back unchanged.
json iso_time(const json& stored) {
  if (!stored.is_string()) return stored;
  std::string s = stored.get<std::string>();
  if (s.size() > 10 && s[10] == ' ') s[10] = 'T';
  return s;
}

// Reads a stored truth value in the forms it may have: boolean, number or text. Unlike
// `non_empty`, it takes the text `0` as false; of texts only `1` and `True` are true, matched
// exactly.
bool flag(const json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) return v.get<std::string>() == "1" || v.get<std::string>() == "True";
  return false;
}

}  // namespace zom::workspace
