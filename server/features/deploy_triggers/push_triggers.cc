/*
 * Holds the rules the push triggers share: turning pushed repository and branch text into
 * comparable forms, keeping the mapping lists on disk with sealed secrets, checking a delivery's
 * signature or token, remembering deliveries, and building the deploy body of a mapping.
 * MappingFile seals in update() and leaves secrets sealed in read(), so a caller opens one with
 * open_mapping_secret before checking a header against it. DeliveryCache expects reserve() first,
 * then confirm() if a job started or release() if not; its mutex guards both key collections and
 * the file write.
 */
#include "features/deploy_triggers/push_triggers.h"

#include <algorithm>
#include <regex>

#include "base/digests.h"
#include "base/encoding.h"
#include "base/strings.h"
#include "http/http_error.h"
#include "lockwyn/lockwyn.h"
#include "platform/state_file.h"
#include "services/deploy/deploy_request.h"
#include "services/remote/connections.h"

namespace zom::deploy {

namespace {

// Compared with >= in expire_locked, so a key is gone at exactly 24 h.
constexpr auto kDeliveryLifetime = std::chrono::hours(24);

// The hosts whose repository addresses are reduced to "owner/name".
constexpr const char* kRepoHosts[] = {"github.com", "gitlab.com"};

// Encrypts only non-empty strings; items that are no objects, items without the member and values
// of other types pass through unchanged.
json sealed(const lockwyn::Keyring& keyring, json list, const std::string& member) {
  for (auto& m : list) {
    if (!m.is_object() || !m.contains(member)) continue;
    json& v = m[member];
    if (v.is_string() && !v.get<std::string>().empty()) v = keyring.encrypt_secret(v.get<std::string>());
  }
  return list;
}

// Plain ASCII ranges, independent of the locale. Leaving out "/" and "%" is what makes
// split_owner_repo refuse extra path segments and percent-escapes.
bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

// The characters of "." and ".." are allowed ones, so these two path steps need their own refusal.
bool is_plain_name(const std::string& part) {
  if (part.empty() || part == "." || part == "..") return false;
  return std::all_of(part.begin(), part.end(), is_name_char);
}

}  // namespace

std::string normalize_repo(std::string_view repo) {
  std::string r = str::lower(str::trim(std::string(repo)));
  for (const char* host : kRepoHosts) {
    // Escapes the dots of the host, since a bare "." in the pattern would match any character.
    std::string h = std::regex_replace(host, std::regex(R"(\.)"), R"(\.)");
    // The second name group is lazy, so that a trailing ".git" falls to the optional group and not
    // into the name.
    std::regex address(h + R"([/:]([^/]+)/([^/]+?)(\.git)?/?$)");
    std::smatch m;
    if (std::regex_search(r, m, address)) return m[1].str() + "/" + m[2].str();
  }
  return r;
}

std::string extract_branch(const json& ref) {
  std::string r = ref.is_string() ? ref.get<std::string>() : "";
  if (r.empty()) return "main";
  // 11 is the length of "refs/heads/". Cutting the prefix, not splitting at the last slash, keeps
  // branch names that contain slashes whole.
  if (str::starts_with(r, "refs/heads/")) return r.substr(11);
  return r;
}

// A filter that is missing, null or no string counts as "main". The comparison is exact and
// case-sensitive, and "*" is the only wildcard.
bool branch_filter_matches(const json& mapping, const std::string& branch) {
  std::string filter = str::trim(mapping.value("branch", json("")).is_string() ? mapping.value("branch", "") : "");
  if (filter.empty()) filter = "main";
  return filter == "*" || filter == branch;
}

std::optional<std::pair<std::string, std::string>> split_owner_repo(const std::string& normalized) {
  // Splits at the first slash; a second one stays in the name, where is_plain_name refuses it.
  auto slash = normalized.find('/');
  if (slash == std::string::npos) return std::nullopt;
  std::string owner = normalized.substr(0, slash);
  std::string name = normalized.substr(slash + 1);
  if (!is_plain_name(owner) || !is_plain_name(name)) return std::nullopt;
  return std::make_pair(owner, name);
}

MappingFile::MappingFile(std::filesystem::path path, std::string secret_member, lockwyn::Keyring keyring)
    : path_(std::move(path)), secret_member_(std::move(secret_member)), keyring_(std::move(keyring)) {}

json MappingFile::read() const {
  state_file::ReadResult r = state_file::read_checked(path_);
  if (!r.ok() || !r.value.is_array()) return json::array();
  return r.value;
}

// Sealing runs after the change and over the whole list, so callers may add plain secrets, and
// older plain ones are sealed along with them.
json MappingFile::update(const std::function<void(json&)>& change) const {
  json written;
  state_file::update(
      path_,
      [&](json& value) {
        // The change function can rely on getting an array, whatever the file held.
        if (!value.is_array()) value = json::array();
        change(value);
        value = sealed(keyring_, std::move(value), secret_member_);
        written = value;
      },
      state_file::WriteOptions{.secret = true}, json::array());
  return written;
}

MappingFile webhook_mappings(const Services& s) {
  return MappingFile(s.paths.deploy_data / "webhook-mappings.json", "secret", s.keyring);
}

MappingFile poll_mappings(const Services& s) {
  return MappingFile(s.paths.deploy_data / "github-poll-mappings.json", "github_token", s.keyring);
}

// Failure to open gives "", the value that github_signature_ok and gitlab_token_ok both refuse.
std::string open_mapping_secret(const lockwyn::Keyring& keyring, const json& value) {
  if (value.is_null()) return "";
  try {
    return str::trim(keyring.decrypt_secret(value));
  } catch (const std::exception&) {
    return "";
  }
}

// The body must be the bytes as received: JSON parsed and dumped again can differ in spacing and
// gives another digest.
bool github_signature_ok(std::string_view raw_body, const std::optional<std::string>& header,
                         const std::string& secret) {
  if (!header || secret.empty()) return false;
  std::string expected = "sha256=" + auth::hex_encode(storage::hmac_sha256(secret, raw_body));
  return auth::constant_time_equals(*header, expected);
}

bool gitlab_token_ok(const std::optional<std::string>& header, const std::string& secret) {
  if (!header || secret.empty()) return false;
  return auth::constant_time_equals(*header, secret);
}

DeliveryCache::DeliveryCache(std::size_t capacity, const Clock& clock, std::optional<std::filesystem::path> file)
    : capacity_(capacity), clock_(clock), file_(std::move(file)) {
  if (!file_) return;
  state_file::ReadResult r = state_file::read_checked(*file_);
  if (!r.ok() || !r.value.is_object()) return;
  // Loaded keys count as confirmed, so the next save writes them back. Age and capacity are not
  // looked at here; the first reserve() does both.
  for (const auto& [key, seconds] : r.value.items()) {
    if (!seconds.is_number_integer()) continue;
    seen_[key] = std::chrono::system_clock::time_point(std::chrono::seconds(seconds.get<long long>()));
    confirmed_.insert(key);
  }
}

// The caller holds mu_. A key must leave both collections, and confirmed_ goes first because the
// key is read through the iterator that seen_.erase ends.
void DeliveryCache::expire_locked(std::chrono::system_clock::time_point now) {
  for (auto it = seen_.begin(); it != seen_.end();) {
    if (now - it->second >= kDeliveryLifetime) {
      confirmed_.erase(it->first);
      it = seen_.erase(it);
    } else {
      ++it;
    }
  }
}

// The caller holds mu_. Reserved keys without a confirmation are left out, so a restart in the
// middle of a start lets the delivery be tried again.
void DeliveryCache::save_locked() {
  if (!file_) return;
  json out = json::object();
  for (const auto& key : confirmed_) {
    auto it = seen_.find(key);
    if (it == seen_.end()) continue;
    out[key] = std::chrono::duration_cast<std::chrono::seconds>(it->second.time_since_epoch()).count();
  }
  try {
    state_file::write(*file_, out, state_file::WriteOptions{.secret = true});
  } catch (const std::exception&) {
    // The keys stay in memory; the next confirmed delivery tries the file again.
  }
}

bool DeliveryCache::reserve(const std::vector<std::string>& keys) {
  std::lock_guard lock(mu_);
  auto now = clock_.wall();
  expire_locked(now);
  // All keys are checked before one is stored, so a refused delivery leaves none of its new keys
  // behind.
  for (const auto& k : keys) {
    if (seen_.count(k)) return false;
  }
  // Makes room for the whole set: with capacity 3, two keys held and two new ones, 4 > 3 drops the
  // oldest and 3 fits. The empty check ends the loop when the set alone exceeds the capacity.
  while (!seen_.empty() && seen_.size() + keys.size() > capacity_) {
    auto oldest =
        std::min_element(seen_.begin(), seen_.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    confirmed_.erase(oldest->first);
    seen_.erase(oldest);
  }
  for (const auto& k : keys) seen_[k] = now;
  return true;
}

// The 24 h count anew from here, not from the reservation. Keys dropped in the meantime are
// skipped, not added again.
void DeliveryCache::confirm(const std::vector<std::string>& keys) {
  std::lock_guard lock(mu_);
  auto now = clock_.wall();
  for (const auto& k : keys) {
    auto it = seen_.find(k);
    if (it == seen_.end()) continue;
    it->second = now;
    confirmed_.insert(k);
  }
  save_locked();
}

// Touches memory only; a key that was reserved and not confirmed has not been written to the file.
void DeliveryCache::release(const std::vector<std::string>& keys) {
  std::lock_guard lock(mu_);
  for (const auto& k : keys) {
    seen_.erase(k);
    confirmed_.erase(k);
  }
}

ProjectSettings mapping_project_settings(projects::Registry& registry, const json& mapping,
                                         const tenant::Tenant& owner) {
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = mapping.find(key);
    if (it == mapping.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  return resolve_project_settings(registry, owner, text("project_id"), text("project_folder"));
}

// Absent and null members take the fallback, while other values, even of the wrong type, go
// through as they are for the request's parsing to judge. Of the credentials only host, port and
// username are copied.
json mapping_deploy_body(const remote::SavedConnections& connections, const json& mapping, const json& connection,
                         const ProjectTarget& project) {
  remote::SSHCredentials target = connections.credentials_of(connection);
  auto text = [&](const char* key, const char* fallback) -> json {
    auto it = mapping.find(key);
    if (it == mapping.end() || it->is_null()) return fallback;
    return *it;
  };
  auto flag = [&](const char* key, bool fallback) -> json {
    auto it = mapping.find(key);
    if (it == mapping.end() || it->is_null()) return fallback;
    return *it;
  };
  json body = {
      {"host", target.host},
      {"port", target.port > 0 ? target.port : 22},
      {"username", target.username},
      {"connection_id",
       mapping.value("connection_id", json("")).is_string() ? str::trim(mapping.value("connection_id", "")) : ""},
      {"project_folder", text("project_folder", "")},
      {"remote_app_root", text("remote_app_root", "/opt/myapp")},
      {"web_root", text("web_root", "/var/www/myapp")},
      {"service_name", text("service_name", "zom-myapp")},
      {"domain", text("domain", "")}};
  // Checked with contains() first, because operator[] on a const object needs the key to exist.
  if (mapping.contains("domain_aliases") && mapping["domain_aliases"].is_array())
    body["domain_aliases"] = mapping["domain_aliases"];
  body["route_prefix"] = text("route_prefix", "/workspace");
  body["namespace"] = text("namespace", "MyApp");
  auto port = mapping.find("zom_port");
  body["zom_port"] = port == mapping.end() || port->is_null() ? json(8020) : *port;
  body["service_user"] = text("service_user", "www-data");
  body["create_backup"] = flag("create_backup", true);
  body["deploy_frontend"] = flag("deploy_frontend", true);
  body["rebuild_frontend"] = flag("rebuild_frontend", true);
  body["deploy_backend"] = flag("deploy_backend", true);
  body["run_migrations"] = flag("run_migrations", false);
  auto project_id = mapping.find("project_id");
  body["app_project_id"] = project_id == mapping.end() ? json(nullptr) : *project_id;
  // Must stay after the mapping's values are set, or they would overwrite the project's placement.
  apply_project_target(body, project);
  return body;
}

std::string validation_text(const std::exception& e) {
  std::string text = e.what();
  // Other exceptions have no field summary and give their what() text alone.
  if (auto v = dynamic_cast<const http::ValidationError*>(&e)) {
    std::string summary = v->summary();
    if (!summary.empty()) text += ": " + summary;
  }
  return text;
}

}  // namespace zom::deploy
