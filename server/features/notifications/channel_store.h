// Notification channels: notification-channels.json in the deploy-data folder (0600, written whole),
// each target URL sealed with lockwyn, channels answered to routes without any secret material, and the
// selection of a project's channels for the dispatcher.
//
//   ChannelStore store(s.paths.deploy_data / kChannelsFileName);
//   ChannelRecord saved = store.save_channel(record, "https://hooks.slack.com/services/T/B/x", org);
//   for (const auto& c : store.get_channels_for_project("p1", org)) ...
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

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

// "Notification channel not found."
struct ChannelNotFound : std::runtime_error {
  ChannelNotFound() : std::runtime_error("Notification channel not found.") {}
};

// An organisation id of none means local mode: no filtering and no check.
class ChannelStore {
 public:
  explicit ChannelStore(std::filesystem::path file) : file_(std::move(file)) {}

  // Every channel in id order; with an organisation only its channels. An unreadable file reads as empty.
  std::vector<ChannelRecord> load_channels(const std::optional<std::string>& org_id = std::nullopt) const;
  // None for a blank id, an unknown id, or a channel of another organisation.
  std::optional<ChannelRecord> get_channel(const std::string& channel_id,
                                           const std::optional<std::string>& org_id = std::nullopt) const;
  // The project's own channels when it has any, else the global ones (blank project id: the global ones).
  std::vector<ChannelRecord> get_channels_for_project(const std::optional<std::string>& project_id,
                                                      const std::optional<std::string>& org_id = std::nullopt) const;
  // Seals a passed URL (a new envelope each time), else keeps the stored target; stamps the organisation,
  // keeps the creation time, sets updated_at. Throws std::runtime_error "Notification channel belongs to
  // a different organization." and on a write failure (the old file then stays).
  ChannelRecord save_channel(ChannelRecord record,
                             const std::optional<std::string>& plaintext_target_url = std::nullopt,
                             const std::optional<std::string>& org_id = std::nullopt) const;
  // Throws ChannelNotFound for a blank or unknown id or a channel of another organisation.
  void delete_channel(const std::string& channel_id, const std::optional<std::string>& org_id = std::nullopt) const;

  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
};

// The plain target URL, "" when none is stored. Throws lockwyn's error when the envelope cannot be
// opened. For the senders only: never answered or logged.
std::string resolve_channel_secret(const ChannelRecord& record);

// Every field except target_url, plus hasTargetUrl and targetUrlPreview.
json sanitize_channel_for_api(const ChannelRecord& record);

// "<host[:port]>/...<last 4 characters>" (user information left out); an address without an authority
// gives its first 24 characters in place of the host; null for an empty or unreadable address.
std::optional<std::string> preview_url(const std::string& url);

// Now, UTC, "YYYY-MM-DDTHH:MM:SSZ".
std::string utc_now_text();

}  // namespace zom::notifications
