// Notification channels: notification-channels.json in the deploy-data folder (0600, written whole),
// each target URL sealed with lockwyn, channels answered to routes without any secret material, and the
// selection of a project's channels for the dispatcher.
//
//   ChannelStore store(s.paths.deploy_data / kChannelsFileName, s.file_locks);
//   ChannelRecord saved = store.save_channel(s.auth.tenant(req), record, "https://hooks.slack.com/services/T/B/x");
//   for (const auto& c : store.get_channels_for_project(tenant, "p1")) ...
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/tenant.h"
#include "lockwyn/lockwyn.h"
#include "services/file_locks.h"

namespace zom::notifications {

using json = nlohmann::ordered_json;

inline constexpr const char* kChannelsFileName = "notification-channels.json";

// The event types a channel may receive, in this order.
const std::vector<std::string>& all_event_types();
bool is_event_type(const std::string& name);
// "slack", "discord", "webhook".
bool is_channel_type(const std::string& name);

struct ChannelRecord {
  std::string id;  // 32 lower-case hex digits for a new channel
  std::optional<std::string> org_id;
  std::optional<std::string> project_id;  // none: a global channel
  std::string type;
  std::string label;
  bool enabled = true;
  json target_url = nullptr;  // an envelope; a plain text value is accepted when read
  std::vector<std::string> events = all_event_types();
  std::string created_at;
  std::string updated_at;

  // The stored form, fields in their stored order.
  json to_json() const;
  // Throws std::invalid_argument for a field of the wrong type or a type or event outside the allowed values.
  static ChannelRecord from_json(const std::string& id, const json& value);
};

// A new channel id: a random UUID as 32 lower-case hex digits.
std::string new_channel_id();

// The refusal of an unknown channel: errors::StatusError not found, "Notification channel not found.".

// The channels as one tenant sees them (base/tenant.h): the whole instance every channel, an
// organisation its own, nobody none.
class ChannelStore {
 public:
  // Every read of the file and every read-change-write holds its lock of `locks` (the context's); target
  // URLs are sealed with `keyring` (the context's).
  ChannelStore(std::filesystem::path file, FileLocks& locks, lockwyn::Keyring keyring)
      : file_(std::move(file)), lock_(&locks.of(file_)), keyring_(std::move(keyring)) {}
  const lockwyn::Keyring& keyring() const { return keyring_; }

  // The tenant's channels in id order. An unreadable file reads as empty.
  std::vector<ChannelRecord> load_channels(const tenant::Tenant& tenant) const;
  // None for a blank id, an unknown id, or a channel the tenant does not see.
  std::optional<ChannelRecord> get_channel(const tenant::Tenant& tenant, const std::string& channel_id) const;
  // The project's own channels when it has any, else the global ones (blank project id: the global ones).
  std::vector<ChannelRecord> get_channels_for_project(const tenant::Tenant& tenant,
                                                      const std::optional<std::string>& project_id) const;
  // Seals a passed URL (a new envelope each time), else keeps the stored target; stamps the tenant's
  // organisation (tenant.owner(): nobody is refused with 401), keeps the creation time, sets updated_at.
  // Refuses (not found) for an existing id the tenant does not see, std::runtime_error on a write
  // failure (the old file then stays).
  ChannelRecord save_channel(const tenant::Tenant& tenant, ChannelRecord record,
                             const std::optional<std::string>& plaintext_target_url = std::nullopt) const;
  // Refuses (not found) for a blank or unknown id or a channel the tenant does not see.
  void delete_channel(const tenant::Tenant& tenant, const std::string& channel_id) const;

  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
  std::mutex* lock_;
  lockwyn::Keyring keyring_;
};

// Of `channels`, the project's own when it has any, else the global ones (blank project id: the global ones).
std::vector<ChannelRecord> channels_for_project(std::vector<ChannelRecord> channels,
                                                const std::optional<std::string>& project_id);

// The plain target URL, "" when none is stored. Throws lockwyn's error when the envelope cannot be
// opened. For the senders only: never answered or logged.
std::string resolve_channel_secret(const lockwyn::Keyring& keyring, const ChannelRecord& record);

// Every field except target_url, plus hasTargetUrl and targetUrlPreview.
json sanitize_channel_for_api(const lockwyn::Keyring& keyring, const ChannelRecord& record);

// "<host[:port]>/...<last 4 characters>" (user information left out); an address without an authority
// gives its first 24 characters in place of the host; null for an empty or unreadable address.
std::optional<std::string> preview_url(const std::string& url);

// Now, UTC, "YYYY-MM-DDTHH:MM:SSZ".
std::string utc_now_text();

}  // namespace zom::notifications
