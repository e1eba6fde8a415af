// Git push triggers: the webhook and GitHub poll mappings (two 0600 state files in the deploy-data
// folder, secrets sealed), the repository and branch rules, the webhook's signature and replay checks,
// and the start of the mapping-driven deploy that both triggers share.
//
//   MappingFile f = webhook_mappings(s);
//   json list = f.read();                                   // as stored: secrets sealed
//   f.update([](json& list) { list.push_back(m); });        // under the file's lock, sealed on write
//   MappingSpawn started = spawn_deploy_from_mapping(s, mapping, "webhook", {"Webhook: o/r @ main"});
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "services/deploy/project_settings.h"
#include "services/services.h"

namespace zom::deploy {

using json = nlohmann::ordered_json;

// Trimmed and lower case; a GitHub or GitLab repository address ("https://github.com/O/R.git/",
// "git@gitlab.com:o/r") gives "o/r".
std::string normalize_repo(std::string_view repo);

// The branch of a push's ref: empty or absent gives "main", "refs/heads/<b>" gives <b>, any other ref
// (a tag) stays as it is.
std::string extract_branch(const json& ref);

// A mapping's branch filter (trimmed, "main" when empty) is "*" or the pushed branch.
bool branch_filter_matches(const json& mapping, const std::string& branch);

// "<owner>/<name>" of a normalised repository when both parts are made of [A-Za-z0-9._-] and neither
// is "." or ".."; none otherwise.
std::optional<std::pair<std::string, std::string>> split_owner_repo(const std::string& normalized);

// One mapping file: a JSON list, written whole (indent 2, 0600) with the secret member sealed. A
// missing or unreadable file, or one that holds no list, reads as empty; an older plain secret is
// accepted and sealed at the next write, under the keyring given (the context's).
class MappingFile {
 public:
  MappingFile(std::filesystem::path path, std::string secret_member, lockwyn::Keyring keyring);
  json read() const;
  // Read, change and write under the file's lock; answers the list as written.
  json update(const std::function<void(json&)>& change) const;
  const std::filesystem::path& path() const { return path_; }
  const std::string& secret_member() const { return secret_member_; }

 private:
  std::filesystem::path path_;
  std::string secret_member_;
  lockwyn::Keyring keyring_;
};

// <deploy-data>/webhook-mappings.json (secret "secret") and github-poll-mappings.json ("github_token").
MappingFile webhook_mappings(const Services& s);
MappingFile poll_mappings(const Services& s);

// The opened secret of a mapping member, trimmed; "" when absent or when it cannot be opened.
std::string open_mapping_secret(const lockwyn::Keyring& keyring, const json& value);

// "sha256=<hex HMAC-SHA256 of the raw body>" compared in constant time; an empty secret or a missing
// header never passes.
bool github_signature_ok(std::string_view raw_body, const std::optional<std::string>& header,
                         const std::string& secret);
// The token compared in constant time; an empty secret or a missing header never passes.
bool gitlab_token_ok(const std::optional<std::string>& header, const std::string& secret);

// The deliveries that already started a job, per mapping, for 24 h: the delivery id and the SHA-256 of
// the raw body each count. A check reserves the keys under the same lock; they are kept only when the
// caller confirms that a job started. Bounded: past `capacity` the oldest go first. With a file, the
// confirmed keys (and when each was seen, wall-clock seconds) are kept there too (0600, JSON object
// key -> seconds), so a restart forgets none of them; an unreadable file is started afresh.
class DeliveryCache {
 public:
  // Seen times are read from the wall clock of `clock` (they are written to the file).
  DeliveryCache(std::size_t capacity, const Clock& clock, std::optional<std::filesystem::path> file = std::nullopt);

  // False when one of the keys is known (a duplicate); else reserves them and answers true.
  bool reserve(const std::vector<std::string>& keys);
  // The job started: the keys stay for 24 h (and are written to the file). Or it did not: they go.
  void confirm(const std::vector<std::string>& keys);
  void release(const std::vector<std::string>& keys);

 private:
  void expire_locked(std::chrono::system_clock::time_point now);
  void save_locked();

  std::size_t capacity_;
  const Clock& clock_;
  std::optional<std::filesystem::path> file_;
  std::mutex mu_;
  std::map<std::string, std::chrono::system_clock::time_point> seen_;  // key -> when it was reserved
  std::set<std::string> confirmed_;                                    // the keys the file holds
};

// The settings of a mapping's project (its `project_id` among the owner's projects; none when it names
// none or another organisation's), read once.
ProjectSettings mapping_project_settings(projects::Registry& registry, const json& mapping,
                                         const tenant::Tenant& owner);

// The deploy body of a mapping: the target from its saved connection (host, port, username,
// connection_id), the deploy settings of the mapping (the defaults of a mapping where a key is
// absent), app_project_id its project_id; then the placement the project's deployConfig sets
// (remote_app_root, web_root, service_name, namespace, route_prefix), which wins over the mapping's
// copies, so that a push deploys the project where its other deploys put it.
json mapping_deploy_body(const remote::SavedConnections& connections, const json& mapping, const json& connection,
                         const ProjectTarget& project = {});

// What starting a mapping's deploy gave.
struct MappingSpawn {
  std::optional<std::string> job_id;
  std::optional<std::string> error;
  bool busy = false;  // the error is the busy text of the target lock
};

// Starts the mapping-driven deploy: the mapping's connection (in the mapping's organisation only), its
// project's settings, the deploy request of mapping_deploy_body and its validation, then the job
// flow's mapping start. Errors:
// "Mapping missing connection_id", "Connection not found", "Mapping missing project_folder or domain",
// the busy text, a refused project folder. Throws http::ValidationError when the mapping's values fail
// the deploy request's validation.
MappingSpawn spawn_deploy_from_mapping(Services& s, const json& mapping, const std::string& trigger,
                                       const std::vector<std::string>& init_log);

// The message of a validation failure with its field problems ("Validation failed: web_root: ...").
std::string validation_text(const std::exception& e);

}  // namespace zom::deploy
