// The handlers the execution gate dispatches to once every check passed: each reads its payload, builds
// the request of an existing operation (deploy, diagnostics, the deploy job table), runs it in process
// and answers a gate result without `execution_meta`. Tools without a handler here answer the gate's
// tool_execution_not_implemented.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <string>

#include "services/agent_tools/gate.h"

namespace zom::agent_tools {

struct HandlerCall {
  Services& s;
  const json& context;  // normalised
  const json& payload;  // with the saved connection's secrets filled in
  const Caller& caller;
};

using Handler = std::function<json(const HandlerCall&)>;

// The handler of a tool, or null.
const Handler* find_handler(const std::string& tool_id);

}  // namespace zom::agent_tools
