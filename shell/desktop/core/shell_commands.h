// The shell commands that pages call through the page bridge: a table from name to handler.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tessaryn::shell {

// A command answers nothing, a text, or fails with a text.
struct CommandReply {
  bool ok = true;
  std::optional<std::string> text;
  std::string error;

  static CommandReply nothing() { return {}; }
  static CommandReply answer(std::string text) { return {true, std::move(text), {}}; }
  static CommandReply failure(std::string error) { return {false, std::nullopt, std::move(error)}; }
};

class CommandRouter {
 public:
  using Handler = std::function<CommandReply(const nlohmann::ordered_json& args)>;

  void add(const std::string& name, Handler handler);

  // Runs the named command; a name without a handler fails with "unknown command: <name>".
  CommandReply dispatch(const std::string& name, const nlohmann::ordered_json& args);

  // Names of the most recent commands called, oldest first (unknown ones included).
  std::vector<std::string> calls() const;
  static constexpr std::size_t kCallsKept = 100;

 private:
  mutable std::mutex mu_;
  std::map<std::string, Handler> handlers_;
  std::vector<std::string> calls_;
};

// Reads the text argument `key` of `command`. A missing argument, or one that is not text, refuses
// the call before the command runs: the result is then empty and `failure` holds the refusal.
std::optional<std::string> text_argument(const nlohmann::ordered_json& args, const std::string& command,
                                         const std::string& key, CommandReply* failure);

// Decodes a bridge message `{"command": name, "args": {...}}` and dispatches it.
CommandReply dispatch_message(CommandRouter& router, const std::string& message_json);

}  // namespace tessaryn::shell
