// The assistant's settings and its one call to the model server (POST {OLLAMA_API_URL}/api/chat).
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>

#include "base/environment.h"

namespace zom::workspace_assistant {

struct ModelSettings {
  std::string api_url = "http://localhost:11434";  // trailing "/" removed
  std::string model = "llama3";
  bool enabled = true;
  std::chrono::milliseconds timeout{30000};
  std::string inbox_name = "Wendrin's Tasks";

  // From OLLAMA_API_URL, OLLAMA_MODEL, OLLAMA_ENABLED, OLLAMA_TIMEOUT and WENDRIN_INBOX_NAME as read
  // at start-up. Throws ModuleSettingsError naming OLLAMA_TIMEOUT when it is no positive number of seconds.
  static ModelSettings from(const Environment& env);
};

// The system message sent before every user message.
const std::string& system_message();

// The model's reply text, stripped; nullopt when the model is disabled or the exchange fails in any
// way (the failure is logged). Blocks for up to the configured time limit: call it without holding a
// lock or an open transaction.
std::optional<std::string> call_model(const ModelSettings& settings, const std::string& message,
                                      const nlohmann::ordered_json& context);

}  // namespace zom::workspace_assistant
