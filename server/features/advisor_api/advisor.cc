/*
 * Sends one question with its context to the Anthropic Messages API and turns the outcome into
 * text. ask runs the whole path: it checks the key and the address, builds the request, sends it
 * and then reads the reply. The address must be checked before the request is built, because the
 * key travels in a header. Failures are worded by system_error or by the branch for HTTP error
 * statuses, and both mask the key before the text is logged or returned.
 */
#include "features/advisor_api/advisor.h"

#include "base/json_access.h"
#include "base/json_reader.h"
#include "base/log.h"
#include "base/redact.h"
#include "services/outbound/http_client.h"
#include "services/outbound/secret_rule.h"
#include "services/remote/secret_hygiene.h"

namespace zom::advisor_api {

namespace ja = json_access;

namespace {

auto& logger() { return log::named<"zom.advisor">(); }

// 4 MiB, or 4,194,304 bytes, handed to the HTTP client as the limit for one answer.
constexpr size_t kMaxAnswerBytes = 4 * 1024 * 1024;

std::string failure_text(const outbound::HttpResult& res) {
  switch (res.failure) {
    case outbound::Failure::Timeout: return "The Anthropic API did not answer in time";
    case outbound::Failure::Refused: return "Could not connect to the Anthropic API (connection refused)";
    case outbound::Failure::TooLarge: return "The Anthropic API's answer is too large";
    case outbound::Failure::BadUrl: return "The Anthropic API address is not a valid http(s) address";
    default: return "Could not reach the Anthropic API";
  }
}

// "System Error: <text>", logged as "Advisor Error: <text>" (with `detail` for the log only).
std::string system_error(const std::string& text, const std::string& key, const std::string& detail = "") {
  // Masked once up front, since the same text goes to both the log and the user.
  std::string masked = remote::replace_known_secrets(text, {key});
  logger()->error(
      "Advisor Error: {}{}", masked,
      detail.empty() ? "" : " (" + redact::mask_sensitive_str(remote::replace_known_secrets(detail, {key})) + ")");
  return "System Error: " + masked;
}

}  // namespace

// Bytes that are not valid UTF-8 are replaced during the dump; the default handler would throw on
// them.
std::string system_instruction(const json& context) {
  return "You are an AI assistant integrated into the ZOM platform. You have access to the user's current data "
         "context. Be concise and actionable. Use bullet points for numbers. Use the data provided rather than "
         "giving generic advice. If the user asks about something not in the data, ask clarifying questions. "
         "Context Data: " +
         context.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string messages_url(const std::string& base_setting) {
  std::string base = base_setting.empty() ? kDefaultBaseUrl : base_setting;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/v1/messages";
}

std::string ask(const Environment& env, const std::string& message, const json& context,
                std::chrono::milliseconds timeout) {
  const std::string& key = env.anthropic_api_key;
  // Without a key the hint is returned before any network use.
  if (key.empty()) return kNoKeyHint;
  std::string url = messages_url(env.anthropic_base_url);
  if (!outbound::may_carry_secret(url))
    return system_error("The Anthropic API address must use https (http only to a loopback host)", key,
                        outbound::without_user_info(url));

  json body = {{"model", kModel},
               {"max_tokens", kMaxTokens},
               {"system", system_instruction(context)},
               {"messages", json::array({{{"role", "user"}, {"content", message}}})}};
  outbound::HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"x-api-key", key}, {"anthropic-version", "2023-06-01"}, {"content-type", "application/json"}};
  req.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
  req.timeout = timeout;
  req.max_answer_bytes = kMaxAnswerBytes;
  outbound::HttpResult res = outbound::send(req);
  // Handles calls that brought no usable answer; the client's own error text goes to the log as
  // detail, not to the user.
  if (!res.ok()) return system_error(failure_text(res), key, res.error);

  // Parsed before the status is looked at, because error answers carry their message as JSON too.
  json reply = json_reader::parse_or_discarded<json>(res.body);
  if (res.status < 200 || res.status >= 300) {
    std::optional<std::string> api_message = ja::text(ja::member(reply, "error"), "message");
    // Without an error message in the JSON, the first 500 bytes of the raw body stand in, which
    // keeps a long error page out of the answer.
    std::string text = api_message ? *api_message : res.body.substr(0, 500);
    text = remote::replace_known_secrets(text, {key});
    logger()->error("Anthropic API Error: {} - {}", res.status, redact::mask_sensitive_str(text));
    return "AI Error (" + std::to_string(res.status) + "): " + text;
  }
  if (reply.is_discarded()) return system_error("The Anthropic API's answer is not JSON", key);
  const json& content = ja::member(reply, "content");
  std::optional<std::string> text;
  // Just the first content block is read; an empty array or a first block without text ends in the
  // error below.
  if (content.is_array() && !content.empty()) text = ja::text(content[0], "text");
  if (!text) return system_error("The Anthropic API's answer holds no text block", key);
  return *text;
}

}  // namespace zom::advisor_api
