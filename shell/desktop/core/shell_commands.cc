/*
 * Turns a bridge message into a handler call and passes the reply back. dispatch_message checks
 * the JSON shape, the router looks up the name, and the handler reads its own arguments, with
 * text_argument as the helper. The mutex guards the table and the call log but is not held while a
 * handler runs.
 */
#include "core/shell_commands.h"

#include <nlohmann/json.hpp>

namespace tessaryn::shell {

void CommandRouter::add(const std::string& name, Handler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  // Adding a name again replaces its earlier handler.
  handlers_[name] = std::move(handler);
}

CommandReply CommandRouter::dispatch(const std::string& name, const nlohmann::ordered_json& args) {
  Handler handler;
  {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(name);
    // Each call adds one name, so dropping one is enough: call 101 pushes out the first.
    if (calls_.size() > kCallsKept) calls_.erase(calls_.begin());
    auto it = handlers_.find(name);
    if (it == handlers_.end()) return CommandReply::failure("unknown command: " + name);
    // Copied so that it can run after the lock is released; a handler may then use the router
    // itself without deadlock.
    handler = it->second;
  }
  return handler(args);
}

std::vector<std::string> CommandRouter::calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}

std::optional<std::string> text_argument(const nlohmann::ordered_json& args, const std::string& command,
                                         const std::string& key, CommandReply* failure) {
  const std::string prefix = "invalid args `" + key + "` for command `" + command + "`: ";
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) {
    *failure = CommandReply::failure(prefix + "command " + command + " missing required key " + key);
    return std::nullopt;
  }
  if (!it->is_string()) {
    *failure = CommandReply::failure(prefix + "invalid type: " + it->type_name() + ", expected a string");
    return std::nullopt;
  }
  return it->get<std::string>();
}

CommandReply dispatch_message(CommandRouter& router, const std::string& message_json) {
  // With exceptions off, text that is not JSON gives a discarded value instead of a throw.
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
