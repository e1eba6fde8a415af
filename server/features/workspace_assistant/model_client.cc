/*
 * Asks an Ollama server for a chat reply and hands back its text, or nothing when no usable answer
 * came. `ModelSettings::from` turns the environment into settings and throws on a bad timeout.
 * `call_model` then builds one non-streamed request from the system message and the user's text,
 * sends it and checks the result step by step. A failed call is logged as a warning and reported
 * as `nullopt`, so the caller needs its own fallback.
 */
#include "features/workspace_assistant/model_client.h"

#include <cmath>
#include <cstdlib>

#include "base/json_access.h"
#include "base/json_reader.h"
#include "base/log.h"
#include "base/redact.h"
#include "base/strings.h"
#include "services/feature_module.h"
#include "services/outbound/http_client.h"

namespace zom::workspace_assistant {

namespace {

auto& logger() { return log::named<"zom.workspace.assistant">(); }

}  // namespace

// An empty variable leaves the default of `ModelSettings` in place. Trailing slashes are cut from
// the address because `call_model` appends a path that begins with one.
ModelSettings ModelSettings::from(const Environment& env) {
  ModelSettings s;
  if (!env.ollama_api_url.empty()) s.api_url = env.ollama_api_url;
  while (!s.api_url.empty() && s.api_url.back() == '/') s.api_url.pop_back();
  if (!env.ollama_model.empty()) s.model = env.ollama_model;
  // An optional, so that an explicit false differs from a variable that is not set.
  if (env.ollama_enabled) s.enabled = *env.ollama_enabled;
  if (!env.ollama_timeout.empty()) {
    const std::string& raw = env.ollama_timeout;
    char* end = nullptr;
    double seconds = std::strtod(raw.c_str(), &end);
    // The end pointer must reach the end of the text, which refuses "30s". `strtod` also accepts
    // "inf" and "nan", hence the finite test; the upper bound is one day.
    if (end != raw.c_str() + raw.size() || !std::isfinite(seconds) || seconds <= 0 || seconds > 86400)
      throw ModuleSettingsError("OLLAMA_TIMEOUT must be a positive number of seconds, got '" + raw + "'");
    // Rounded to milliseconds but never to zero: 0.0001 seconds would round to 0 and becomes 1.
    s.timeout = std::chrono::milliseconds(std::max<long long>(1, std::llround(seconds * 1000)));
  }
  if (!env.inbox_name.empty()) s.inbox_name = env.inbox_name;
  return s;
}

const std::string& system_message() {
  static const std::string text =
      "You are a helpful AI assistant integrated into the ZOM workspace platform.\n"
      "You can help users:\n"
      "- Create lists and projects\n"
      "- Set reminders\n"
      "- Find information in their workspace\n"
      "- Process files and text\n"
      "\n"
      "When users ask you to create something, respond naturally and helpfully.\n"
      "Be concise and friendly. If you're creating a list, suggest a good name for it.";
  return text;
}

// `nullopt` means disabled or failed. An empty string means the server answered with a JSON object
// that held no text, so callers have to tell the two apart.
std::optional<std::string> call_model(const ModelSettings& settings, const std::string& message,
                                      const nlohmann::ordered_json& context) {
  if (!settings.enabled) return std::nullopt;
  std::string user_message = message;
  // A missing or null project id leaves the message as the user wrote it.
  if (context.is_object() && context.contains("project_id") && !context["project_id"].is_null()) {
    const auto& p = context["project_id"];
    user_message += "\n\nContext: User is working in project " + json_access::as_text(p);
  }
  nlohmann::ordered_json body = {
      {"model", settings.model},
      {"messages",
       {{{"role", "system"}, {"content", system_message()}}, {{"role", "user"}, {"content", user_message}}}},
      {"stream", false},
      {"options", {{"temperature", 0.7}, {"top_p", 0.9}}}};

  outbound::HttpRequest req;
  req.method = "POST";
  req.url = settings.api_url + "/api/chat";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = body.dump();
  req.timeout = settings.timeout;
  // Limits the answer to 4 MiB.
  req.max_answer_bytes = 4 * 1024 * 1024;
  outbound::HttpResult res = outbound::send(req);

  switch (res.failure) {
    case outbound::Failure::None: break;
    case outbound::Failure::Timeout:
      logger()->warn("Ollama API timeout - falling back to rule-based logic");
      return std::nullopt;
    case outbound::Failure::Refused:
      logger()->warn("Ollama not available - falling back to rule-based logic");
      return std::nullopt;
    default: logger()->warn("Error calling Ollama: {}", redact::mask_sensitive_str(res.error)); return std::nullopt;
  }
  if (res.status != 200) {
    // The body is cut to 2000 bytes before masking, which bounds the log line however long the
    // error page is.
    logger()->warn("Ollama API error: {} - {}", res.status, redact::mask_sensitive_str(res.body.substr(0, 2000)));
    return std::nullopt;
  }
  // Checked on the raw text before parsing, so deep nesting never reaches the parser.
  if (json_reader::too_deep(res.body)) {
    logger()->warn("Error calling Ollama: answer nested too deeply");
    return std::nullopt;
  }
  auto answer = json_reader::parse_or_discarded(res.body);
  // Also catches text that is not valid JSON: the parser then gives a discarded value, which is no
  // object.
  if (!answer.is_object()) {
    logger()->warn("Error calling Ollama: answer is not a JSON object");
    return std::nullopt;
  }
  std::string content;
  if (answer.contains("message") && answer["message"].is_object() && answer["message"].contains("content") &&
      answer["message"]["content"].is_string())
    content = answer["message"]["content"].get<std::string>();
  return str::trim(content);
}

}  // namespace zom::workspace_assistant
