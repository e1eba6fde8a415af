// What follows a registry sync, after the answer went out: the agent configuration files of every
// project folder are refreshed, then the projects the VEK node does not know yet are registered.
//
// Both run one after the other on one thread of the job registry (never an HTTP worker), so shutdown
// waits for them a bounded time. Each admits one run at a time across the module and never queues:
// a sync that finds one running saves its list normally, and its own run of that task is skipped
// (logged at INFO); the next sync catches up.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "services/services.h"

namespace zom::mcp_api {

using json = nlohmann::ordered_json;

// The job table the follow-ups run under: one record per sync, "running" then "completed".
inline constexpr const char* kSyncFollowupsTable = "mcp_sync_followups";

// The module's locks: one backfill and one registration pass at a time.
struct FollowupLocks {
  std::mutex backfill;
  std::mutex registration;
};

// Starts the two tasks for the list as saved and the MCP address of the sync request.
void start_sync_followups(Services& s, std::shared_ptr<FollowupLocks> locks, std::shared_ptr<const json> projects,
                          std::string mcp_url);

// agent_config::backfill_all_projects over the list, unless another backfill holds `one_at_a_time`.
void run_agent_config_backfill(std::mutex& one_at_a_time, mcp_proxy::LaunchCommand& launch, const Environment& env,
                               const Paths& folders, const json& projects, const std::string& mcp_url);

// Registers with the VEK node each synced project whose stored record has no vekProjectId, without
// the registry lock, then stores the ids that came back in one save. `stop` is asked between
// projects (shutdown). Skipped while another pass holds `one_at_a_time`.
void run_vek_registration_backfill(std::mutex& one_at_a_time, const vek::Node& node, projects::Registry& registry,
                                   const json& projects, const std::function<bool()>& stop = {});

}  // namespace zom::mcp_api
