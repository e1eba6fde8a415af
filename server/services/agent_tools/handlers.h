// The handlers the execution gate dispatches to once every check passed: each reads its payload, builds
// the request of an existing operation (deploy, diagnostics, the deploy job table), runs it in process
// and answers a gate result without `execution_meta`. Tools without a handler here answer the gate's
// tool_execution_not_implemented.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <string>

#include "services/agent_tools/gate.h"
#include "services/jobs/registry.h"

namespace zom::agent_tools {

struct HandlerCall {
  Services& s;
  const json& context;  // normalised
  const json& payload;  // with the saved connection's secrets filled in
  const Caller& caller;
};

using Handler = std::function<json(const HandlerCall&)>;

// The deploy job `id` names ("latest" in any case: the newest active job, else the newest of all), as
// the caller may see it, masked; none when there is no such job.
std::optional<jobs::Entry> find_deploy_job(Services& s, const std::string& id, const Caller& caller);

// The status answer of a deploy job: job_id, status, completed, error, progress_percent, current_step,
// latest_log, deployment_url.
json deploy_status_view(const jobs::Entry& entry);
// The job's log lines joined by line feeds.
std::string deploy_log_text(const jobs::Entry& entry);

// The handler of a tool, or null.
const Handler* find_handler(const std::string& tool_id);

}  // namespace zom::agent_tools
