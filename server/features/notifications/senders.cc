/*
 * Turns an event payload into one HTTP POST to a channel's target and gives the outcome as a
 * SendResult. dispatch_to_channel resolves the target URL and picks a sender by channel type; the
 * sender shapes the body and post() sends it. Slack and Discord messages are built from the same
 * headline and field list, while a webhook receives the payload itself. Failure texts from post()
 * go through scrub_target before they are logged or returned, because the target URL is itself a
 * secret.
 */
#include "features/notifications/senders.h"

#include "base/json_access.h"
#include "base/log.h"
#include "base/redact.h"
#include "http/error_bodies.h"
#include "services/outbound/http_client.h"

namespace zom::notifications {

namespace ja = json_access;

namespace {

auto& logger() { return log::named<"zom.notifications">(); }

// A null `label` tells summary_line to show the event's own name.
struct Presentation {
  const char* emoji;
  const char* label;
  int colour;
};

// An event outside the table is presented as "test" with its own name as the label.
Presentation presentation_of(const std::string& event) {
  if (event == "deploy_success") return {"\u2705", "Deploy succeeded", 3055683};
  if (event == "deploy_failure") return {"\u274C", "Deploy failed", 14300723};
  if (event == "health_unhealthy") return {"\U0001F6A8", "Server health degraded", 15763518};
  if (event == "test") return {"\U0001F514", "Test notification", 7239297};
  return {"\U0001F514", nullptr, 7239297};
}

// A missing or null event counts as "test"; a value that is not a string is turned into text.
std::string event_of(const json& payload) {
  auto e = payload.find("event");
  if (e == payload.end() || e->is_null()) return "test";
  return ja::as_text(*e);
}

// With the replace handler, invalid UTF-8 in a payload becomes the replacement character; the
// default handler would throw and the message would be lost.
std::string dump(const json& body) { return body.dump(-1, ' ', false, json::error_handler_t::replace); }

SendResult post(const std::string& url, const json& body, const SendOptions& opts) {
  outbound::HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.body = dump(body);
  req.headers.emplace_back("Content-Type", "application/json");
  req.timeout = opts.timeout;
  req.max_answer_bytes = opts.max_answer_bytes;
  // No redirect is followed, so the payload goes to the channel's own address and nowhere else.
  req.max_redirects = 0;
  req.abort = opts.abort;
  outbound::HttpResult res = outbound::send(req);
  SendResult out;
  if (!res.ok()) {
    // The failure's name comes first, as in "timeout: ...", and callers may rely on that prefix.
    out.error = scrub_target(std::string(outbound::failure_name(res.failure)) + ": " + res.error, url);
    return out;
  }
  if (res.status >= 400) {
    // A long error page is cut to its first 300 bytes before it enters the message.
    std::string head = res.body.substr(0, 300);
    out.error = scrub_target("HTTP " + std::to_string(res.status) + ": " + head, url);
    return out;
  }
  out.ok = true;
  return out;
}

}  // namespace

json SendResult::to_json() const {
  json j = ok ? json{{"status", "ok"}} : http::status_error_body(error);
  // Results straight from post() have no channel id; dispatch_to_channel fills it in.
  if (!channel_id.empty()) j["channel_id"] = channel_id;
  return j;
}

std::string scrub_target(std::string text, const std::string& url) {
  auto replace_all = [&](const std::string& needle) {
    // A path of just "/" would otherwise turn each slash of the text into "***", and an empty
    // needle would match without end.
    if (needle.size() < 2) return;
    // The search goes on behind the three inserted characters, so a replacement is not scanned
    // again.
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 3))
      text.replace(at, needle.size(), "***");
  };
  replace_all(url);
  if (auto sep = url.find("://"); sep != std::string::npos) {
    auto path = url.find_first_of("/?#", sep + 3);
    if (path != std::string::npos) replace_all(url.substr(path));
  }
  return redact::mask_sensitive_str(text);
}

std::string summary_line(const json& payload) {
  std::string event = event_of(payload);
  Presentation p = presentation_of(event);
  std::string line = std::string(p.emoji) + " " + (p.label ? std::string(p.label) : event);
  std::string name = ja::written_text(payload, "project_name");
  // Health events may carry just a key: health_unhealthy with key proj-1 gives "Server health
  // degraded", a dash and "proj-1" after the emoji.
  if (name.empty()) name = ja::written_text(payload, "key");
  if (!name.empty()) line += " \u2014 " + name;
  return line;
}

int event_colour(const json& payload) { return presentation_of(event_of(payload)).colour; }

std::vector<std::pair<std::string, std::string>> message_fields(const json& payload) {
  // The table's order is the order of the lines in a message; payload members outside it are not
  // shown.
  static const std::pair<const char*, const char*> kFields[] = {
      {"project_name", "Project"}, {"domain", "Domain"},  {"version", "Version"}, {"triggered_by", "Triggered by"},
      {"job_id", "Job"},           {"timestamp", "Time"}, {"error", "Error"},     {"message", "Message"}};
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [key, label] : kFields) {
    std::string v = ja::written_text(payload, key);
    if (!v.empty()) out.emplace_back(label, v);
  }
  return out;
}

json slack_body(const json& payload) {
  std::string headline = summary_line(payload);
  json blocks = json::array();
  blocks.push_back({{"type", "section"}, {"text", {{"type", "mrkdwn"}, {"text", "*" + headline + "*"}}}});
  auto fields = message_fields(payload);
  // Slack refuses a section with empty text, so the second block is left out when the payload has
  // no fields to show.
  if (!fields.empty()) {
    std::string lines;
    for (const auto& [label, value] : fields) {
      if (!lines.empty()) lines += "\n";
      lines += "*" + label + ":* " + value;
    }
    blocks.push_back({{"type", "section"}, {"text", {{"type", "mrkdwn"}, {"text", lines}}}});
  }
  return json{{"text", headline}, {"blocks", blocks}};
}

json discord_body(const json& payload) {
  json fields = json::array();
  for (const auto& [label, value] : message_fields(payload))
    fields.push_back({{"name", label}, {"value", value}, {"inline", true}});
  return json{
      {"embeds",
       json::array({{{"title", summary_line(payload)}, {"color", event_colour(payload)}, {"fields", fields}}})}};
}

SendResult send_slack(const std::string& url, const json& payload, const SendOptions& opts) {
  return post(url, slack_body(payload), opts);
}

SendResult send_discord(const std::string& url, const json& payload, const SendOptions& opts) {
  return post(url, discord_body(payload), opts);
}

SendResult send_generic_webhook(const std::string& url, const json& payload, const SendOptions& opts) {
  return post(url, payload, opts);
}

SendResult dispatch_to_channel(const lockwyn::Keyring& keyring, const ChannelRecord& channel, const json& payload,
                               const SendOptions& opts) {
  SendResult result;
  try {
    // Resolving the secret is inside the try block because it can throw; one channel's failure
    // then ends as a result and not as an exception in the caller.
    std::string url = resolve_channel_secret(keyring, channel);
    if (url.empty()) result.error = "Channel has no target URL configured.";
    else if (channel.type == "slack") result = send_slack(url, payload, opts);
    else if (channel.type == "discord") result = send_discord(url, payload, opts);
    else if (channel.type == "webhook") result = send_generic_webhook(url, payload, opts);
    else result.error = "Unknown channel type: " + channel.type;
    if (!result.ok)
      logger()->warn("notification_senders: delivery failed for channel {}: {}", channel.id, result.error);
  } catch (const std::exception& e) {
    // Starts from a fresh result, so nothing set before the exception remains.
    result = SendResult{};
    result.error = redact::mask_sensitive_str(e.what());
    logger()->warn("notification_senders: unexpected error dispatching to channel {}: {}", channel.id, result.error);
  }
  // Set after the try block so that successes, refusals and exceptions alike carry the channel's
  // id.
  result.channel_id = channel.id;
  return result;
}

}  // namespace zom::notifications
