#include "core/shell_commands.h"

#include <nlohmann/json.hpp>

namespace tessaryn::shell {

void CommandRouter::add(const std::string& name, Handler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  handlers_[name] = std::move(handler);
}

CommandReply CommandRouter::dispatch(const std::string& name, const nlohmann::ordered_json& args) {
  Handler handler;
  {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(name);
    if (calls_.size() > kCallsKept) calls_.erase(calls_.begin());
    auto it = handlers_.find(name);
    if (it == handlers_.end()) return CommandReply::failure("unknown command: " + name);
    handler = it->second;
  }
  return handler(args);
}

std::vector<std::string> CommandRouter::calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}

CommandReply dispatch_message(CommandRouter& router, const std::string& message_json) {
  auto message = nlohmann::ordered_json::parse(message_json, nullptr, false);
  if (message.is_discarded() || !message.is_object() || !message.contains("command") ||
      !message["command"].is_string()) {
    return CommandReply::failure("invalid shell command message");
  }
  nlohmann::ordered_json args = message.value("args", nlohmann::ordered_json::object());
  if (args.is_null()) args = nlohmann::ordered_json::object();
  if (!args.is_object()) return CommandReply::failure("shell command arguments must be an object");
  return router.dispatch(message["command"].get<std::string>(), args);
}

}  // namespace tessaryn::shell
