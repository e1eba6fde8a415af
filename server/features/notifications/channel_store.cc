/*
 * Keeps notification channels in one JSON file and hands each tenant only the channels it may see.
 * Reads parse the whole file into a map and filter it; saving and deleting hold the store's lock
 * while they read, check the tenant, edit the map and write the whole file back. A target URL
 * given as plain text is encrypted on saving, and resolve_channel_secret turns it back into text.
 * Records meant for API answers go through sanitize_channel_for_api, which replaces the target
 * with a short preview.
 */
#include "features/notifications/channel_store.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "base/local_time.h"
#include "base/log.h"
#include "base/redact.h"
#include "base/strings.h"
#include "db/tables.h"
#include "lockwyn/lockwyn.h"
#include "platform/state_file.h"

namespace zom::notifications {

namespace {

auto& logger() { return log::named<"zom.notifications">(); }

// The error text in ChannelRecord::from_json spells out the same names, so a new type has to be
// added in both places.
const std::vector<std::string> kChannelTypes = {"slack", "discord", "webhook"};

// Null becomes nullopt, and callers pass null for an absent key too. An empty string stays a
// value, which matters for project_id: such a channel is not a global one.
std::optional<std::string> optional_text(const json& v, const char* field) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) throw std::invalid_argument(std::string(field) + " must be text or null");
  return v.get<std::string>();
}

json text_or_null(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

// Takes no lock itself, so callers must hold the store's lock. It does not throw for a bad record:
// that one is logged and left out while the others still load. An unreadable file is logged and
// gives an empty map; a document of the wrong shape gives one silently.
std::map<std::string, ChannelRecord> parse_channels(const std::filesystem::path& file) {
  std::map<std::string, ChannelRecord> out;
  state_file::ReadResult r = state_file::read_checked(file);
  if (r.status == state_file::ReadStatus::kUnreadable) {
    logger()->warn("notification_store: failed to read {}: {}", file.string(), r.error);
    return out;
  }
  if (!r.ok() || !r.value.is_object()) return out;
  auto channels = r.value.find("channels");
  if (channels == r.value.end() || !channels->is_object()) return out;
  for (const auto& [key, value] : channels->items()) {
    try {
      // The map key becomes the record's id; an "id" inside the value is not read.
      out.emplace(key, ChannelRecord::from_json(key, value));
    } catch (const std::exception& e) {
      logger()->warn("notification_store: skip invalid channel {}: {}", key, e.what());
    }
  }
  return out;
}

// The file is rebuilt from the map alone, which is how a deleted channel disappears. Callers must
// hold the lock from their parse_channels call until this returns.
void persist(const std::filesystem::path& file, const std::map<std::string, ChannelRecord>& channels) {
  json all = json::object();
  for (const auto& [id, c] : channels) all[id] = c.to_json();
  json doc = {{"version", 1}, {"saved_at", utc_now_text()}, {"channels", std::move(all)}};
  state_file::write(file, doc, state_file::WriteOptions{.secret = true, .keep_unreadable = true});
}

bool visible(const ChannelRecord& c, const tenant::Tenant& tenant) { return tenant.sees(c.org_id); }

}  // namespace

const std::vector<std::string>& all_event_types() {
  // A function-local static is built on first use, so other static initialisers may call this, and
  // the returned reference stays valid.
  static const std::vector<std::string> types = {"deploy_success", "deploy_failure", "health_unhealthy"};
  return types;
}

bool is_event_type(const std::string& name) {
  const auto& all = all_event_types();
  return std::find(all.begin(), all.end(), name) != all.end();
}

bool is_channel_type(const std::string& name) {
  return std::find(kChannelTypes.begin(), kChannelTypes.end(), name) != kChannelTypes.end();
}

std::string utc_now_text() { return local_time::utc_iso_seconds(local_time::now_utc()); }

std::string new_channel_id() {
  // A UUID in its usual 36-character form has four dashes, which leaves an id of 32 characters.
  std::string id = db::new_uuid();
  id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
  return id;
}

// This is the stored form and includes target_url as it is held, so it must not be sent to a
// client directly. Missing owners and projects are written as null, which from_json reads back as
// nullopt.
json ChannelRecord::to_json() const {
  return json{{"id", id},
              {"org_id", text_or_null(org_id)},
              {"project_id", text_or_null(project_id)},
              {"type", type},
              {"label", label},
              {"enabled", enabled},
              {"target_url", target_url},
              {"events", events},
              {"created_at", created_at},
              {"updated_at", updated_at}};
}

// Throws std::invalid_argument on the first field that does not fit, and parse_channels then skips
// the record. The defaults apply to absent keys only: without "enabled" the channel is on, but
// "enabled": null is refused, and label behaves the same way.
ChannelRecord ChannelRecord::from_json(const std::string& id, const json& v) {
  if (!v.is_object()) throw std::invalid_argument("a channel must be an object");
  ChannelRecord c;
  c.id = id;
  c.org_id = optional_text(v.value("org_id", json(nullptr)), "org_id");
  c.project_id = optional_text(v.value("project_id", json(nullptr)), "project_id");
  json type = v.value("type", json(nullptr));
  if (!type.is_string() || !is_channel_type(type.get<std::string>()))
    throw std::invalid_argument("type must be one of: slack, discord, webhook");
  c.type = type.get<std::string>();
  json label = v.value("label", json(""));
  if (!label.is_string()) throw std::invalid_argument("label must be text");
  c.label = label.get<std::string>();
  json enabled = v.value("enabled", json(true));
  if (!enabled.is_boolean()) throw std::invalid_argument("enabled must be a boolean");
  c.enabled = enabled.get<bool>();
  c.target_url = v.value("target_url", json(nullptr));
  if (!c.target_url.is_null() && !c.target_url.is_string() && !c.target_url.is_object())
    throw std::invalid_argument("target_url must be an envelope, text or null");
  // Without the key, the events a new ChannelRecord starts with are kept. A list replaces them,
  // even an empty one, and a single unknown name rejects the whole record.
  if (auto e = v.find("events"); e != v.end()) {
    if (!e->is_array()) throw std::invalid_argument("events must be a list");
    c.events.clear();
    for (const auto& name : *e) {
      if (!name.is_string() || !is_event_type(name.get<std::string>()))
        throw std::invalid_argument("unknown event type " + name.dump());
      c.events.push_back(name.get<std::string>());
    }
  }
  json created = v.value("created_at", json(nullptr));
  json updated = v.value("updated_at", json(nullptr));
  if ((!created.is_null() && !created.is_string()) || (!updated.is_null() && !updated.is_string()))
    throw std::invalid_argument("created_at and updated_at must be text");
  // A record without times gets the current time on each read until it is saved, and a missing
  // updated_at falls back to created_at.
  c.created_at = created.is_string() ? created.get<std::string>() : utc_now_text();
  c.updated_at = updated.is_string() ? updated.get<std::string>() : c.created_at;
  return c;
}

std::vector<ChannelRecord> ChannelStore::load_channels(const tenant::Tenant& tenant) const {
  std::map<std::string, ChannelRecord> all;
  {
    // The lock covers only reading the file; the filtering below works on a private copy. The
    // result is ordered by id because it comes from a std::map.
    std::lock_guard lk(*lock_);
    all = parse_channels(file_);
  }
  std::vector<ChannelRecord> out;
  for (auto& [id, c] : all)
    if (visible(c, tenant)) out.push_back(std::move(c));
  return out;
}

std::optional<ChannelRecord> ChannelStore::get_channel(const tenant::Tenant& tenant,
                                                       const std::string& channel_id) const {
  std::string id = str::trim(channel_id);
  // A blank id is answered without reading the file. Another tenant's channel also ends in
  // nullopt, so callers cannot tell it from a missing one.
  if (id.empty()) return std::nullopt;
  for (auto& c : load_channels(tenant))
    if (c.id == id) return std::move(c);
  return std::nullopt;
}

std::vector<ChannelRecord> ChannelStore::get_channels_for_project(const tenant::Tenant& tenant,
                                                                  const std::optional<std::string>& project_id) const {
  return channels_for_project(load_channels(tenant), project_id);
}

// A project's own channels replace the global ones instead of adding to them. With globals A and B
// and a channel C for "p7", the project " p7 " gets C alone, while "p9" or no project gets A and
// B. Neither enabled nor events is looked at here.
std::vector<ChannelRecord> channels_for_project(std::vector<ChannelRecord> all,
                                                const std::optional<std::string>& project_id) {
  std::vector<ChannelRecord> own, global;
  std::string pid = project_id ? str::trim(*project_id) : "";
  for (auto& c : all) {
    if (!c.project_id) global.push_back(c);
    else if (!pid.empty() && *c.project_id == pid) own.push_back(c);
  }
  return own.empty() ? global : own;
}

ChannelRecord ChannelStore::save_channel(const tenant::Tenant& tenant, ChannelRecord record,
                                         const std::optional<std::string>& plaintext_target_url) const {
  std::optional<std::string> owner = tenant.owner();  // nobody: 401
  // Held from the read to the write, since two overlapping saves would otherwise each write back a
  // map without the other's change. Do not call load_channels or get_channel from here: they take
  // the same lock.
  std::lock_guard lk(*lock_);
  std::map<std::string, ChannelRecord> all = parse_channels(file_);
  auto stored = all.find(record.id);
  // Another organisation's channel is an unknown channel, and its id is never taken over.
  if (stored != all.end() && !visible(stored->second, tenant))
    throw errors::StatusError::not_found("Notification channel not found.");
  // A new plaintext is encrypted. Without one, an existing channel keeps its stored target
  // whatever the caller put in the record, so a label can be edited without sending the URL again.
  // If encryption throws, the file is still untouched.
  if (plaintext_target_url) record.target_url = keyring_.encrypt_secret(*plaintext_target_url);
  else if (stored != all.end()) record.target_url = stored->second.target_url;
  // The whole instance keeps a channel's owner; a new one of it has none.
  record.org_id = owner ? owner : stored != all.end() ? stored->second.org_id : std::nullopt;
  std::string now = utc_now_text();
  // The stored creation time wins over the caller's. A new record without one shares the same now
  // with updated_at, so the two are equal.
  if (stored != all.end()) record.created_at = stored->second.created_at;
  else if (record.created_at.empty()) record.created_at = now;
  record.updated_at = now;
  all[record.id] = record;
  persist(file_, all);
  return record;
}

void ChannelStore::delete_channel(const tenant::Tenant& tenant, const std::string& channel_id) const {
  std::string id = str::trim(channel_id);
  std::lock_guard lk(*lock_);
  std::map<std::string, ChannelRecord> all = parse_channels(file_);
  auto stored = all.find(id);
  // The end check must come before visible, which dereferences the iterator. All three cases give
  // the same error, so the answer does not reveal that another organisation has this id.
  if (id.empty() || stored == all.end() || !visible(stored->second, tenant))
    throw errors::StatusError::not_found("Notification channel not found.");
  all.erase(stored);
  persist(file_, all);
}

// A null target means none is set and gives an empty string. Errors from decrypting pass through
// to the caller.
std::string resolve_channel_secret(const lockwyn::Keyring& keyring, const ChannelRecord& record) {
  if (record.target_url.is_null()) return "";
  return keyring.decrypt_secret(record.target_url);
}

namespace {

// Judges the stored form without decrypting it, so a target can count as set even when its preview
// cannot be made.
bool has_target(const json& target) {
  if (target.is_string()) return !target.get<std::string>().empty();
  if (target.is_object()) {
    auto c = target.find("ciphertext");
    return c != target.end() && c->is_string() && !c->get<std::string>().empty();
  }
  return false;
}

}  // namespace

json sanitize_channel_for_api(const lockwyn::Keyring& keyring, const ChannelRecord& record) {
  json out = record.to_json();
  out.erase("target_url");
  out["hasTargetUrl"] = has_target(record.target_url);
  std::optional<std::string> preview;
  // A target that cannot be decrypted only loses its preview; the channel can still be listed and
  // edited.
  try {
    preview = preview_url(resolve_channel_secret(keyring, record));
  } catch (const std::exception&) {
    preview = std::nullopt;
  }
  out["targetUrlPreview"] = preview ? json(*preview) : json(nullptr);
  return out;
}

std::optional<std::string> preview_url(const std::string& url) {
  if (url.empty()) return std::nullopt;
  std::string host;
  auto sep = url.find("://");
  if (sep != std::string::npos && sep > 0) {
    size_t begin = sep + 3;
    size_t end = url.find_first_of("/?#", begin);
    host = url.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    // Anything up to the last @ is user name and password and must not appear in the preview.
    if (auto at = host.rfind('@'); at != std::string::npos) host = host.substr(at + 1);
    if (host.find('[') != std::string::npos && host.find(']') == std::string::npos) return std::nullopt;
  }
  // Text without a scheme or host is shown by its first 24 characters instead.
  if (host.empty()) host = url.substr(0, 24);
  std::string tail = url.size() > 4 ? url.substr(url.size() - 4) : url;
  return host + "/..." + tail;
}

}  // namespace zom::notifications
