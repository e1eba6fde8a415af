// The advisor: one question about data the caller supplies, answered by the Anthropic Messages API.
// Every outcome is a text for the user; the API key never appears in an answer or a log line.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>

#include "base/environment.h"

namespace zom::advisor_api {

using json = nlohmann::ordered_json;

inline constexpr const char* kDefaultBaseUrl = "https://api.anthropic.com";
inline constexpr const char* kModel = "claude-3-haiku-20240307";
inline constexpr int kMaxTokens = 1024;
inline constexpr std::chrono::milliseconds kTimeout{60000};
inline constexpr const char* kNoKeyHint =
    "I am ready to help, but I need an API Key to think! Please add ANTHROPIC_API_KEY to your server .env file.";

// The fixed instruction followed by the context as JSON text.
std::string system_instruction(const json& context);

// The Messages API address from its setting (ANTHROPIC_BASE_URL): trailing "/" dropped, the default
// when empty; "/v1/messages" appended.
std::string messages_url(const std::string& base_setting);

// The answer to `message` about `context`: the model's text, the hint without a key, "AI Error (CODE):
// MESSAGE" for an error status of the API, "System Error: ..." for any other failure (an address the
// key may not travel to included: https, or http to a loopback host only). `timeout` bounds the call.
std::string ask(const Environment& env, const std::string& message, const json& context,
                std::chrono::milliseconds timeout = kTimeout);

}  // namespace zom::advisor_api
