// Delivery of one notification to one channel: the Slack, Discord and generic webhook bodies, the
// headline and field presentation, and the POST through the backend's outbound client (10 s, no
// redirects followed, answer capped). Error texts never hold the target URL or its path.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <string>

#include "features/notifications/channel_store.h"

namespace zom::notifications {

using json = nlohmann::ordered_json;

struct SendOptions {
  std::chrono::milliseconds timeout{10000};
  size_t max_answer_bytes = 64 * 1024;
  const std::atomic<bool>* abort = nullptr;  // a shutting-down dispatcher ends its calls early
};

struct SendResult {
  bool ok = false;
  std::string error;       // only when !ok
  std::string channel_id;  // set by dispatch_to_channel
  json to_json() const;    // {"status":"ok"} or {"status":"error","error":…}, channel_id when set
};

// "<emoji> <label>[ — <project_name or key>]".
std::string summary_line(const json& payload);
// The Discord colour of the payload's event.
int event_colour(const json& payload);
// Label and value of each field present in the payload, in the presentation order.
std::vector<std::pair<std::string, std::string>> message_fields(const json& payload);

json slack_body(const json& payload);
json discord_body(const json& payload);

SendResult send_slack(const std::string& url, const json& payload, const SendOptions& opts = {});
SendResult send_discord(const std::string& url, const json& payload, const SendOptions& opts = {});
SendResult send_generic_webhook(const std::string& url, const json& payload, const SendOptions& opts = {});

// Opens the channel's target and sends through its type's sender; never throws. Failures are logged
// with the channel id.
SendResult dispatch_to_channel(const lockwyn::Keyring& keyring, const ChannelRecord& channel, const json& payload,
                               const SendOptions& opts = {});

// `text` with the URL and its path (what follows the host) replaced by "***".
std::string scrub_target(std::string text, const std::string& url);

}  // namespace zom::notifications
