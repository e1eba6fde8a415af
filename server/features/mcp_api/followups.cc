/*
 * Runs the slow work after a project sync on a background job. start_sync_followups creates a job
 * record and hands the job the saved list, the locks and the MCP address; the job then refreshes
 * the agent files and registers projects with VEK, in that order. Each task takes its own mutex
 * without waiting and gives up if another run holds it. Ids from the node go back to the registry
 * in one save at the end.
 */
#include "features/mcp_api/followups.h"

#include <map>
#include <mutex>
#include <set>

#include "base/json_access.h"
#include "base/log.h"
#include "base/redact.h"
#include "base/strings.h"
#include "services/agent_config/agent_config.h"
#include "services/projects/registry.h"
#include "services/vek/client.h"

namespace zom::mcp_api {

namespace ja = json_access;

namespace {

auto& logger() { return log::named<"zom.mcp_api">(); }

// A missing, null or blank string id counts as none, so "  " gives false. A value of another type,
// such as a number, counts as an id.
bool has_vek_id(const json& record) {
  auto it = record.find("vekProjectId");
  if (it == record.end() || it->is_null()) return false;
  return !(it->is_string() && str::trim(it->get<std::string>()).empty());
}

}  // namespace

void run_agent_config_backfill(std::mutex& one_at_a_time, mcp_proxy::LaunchCommand& launch, const Environment& env,
                               const Paths& folders, const json& projects, const std::string& mcp_url) {
  // try_to_lock returns at once instead of blocking the job thread; the destructor releases the
  // mutex on each way out, exceptions included.
  std::unique_lock held(one_at_a_time, std::try_to_lock);
  if (!held) {
    logger()->info("mcp project sync: agent config backfill already running; skipped overlapping request");
    return;
  }
  try {
    json summary = agent_config::backfill_all_projects(launch, env, folders, projects, mcp_url);
    logger()->info("mcp project sync: agent config backfill complete for {} project(s)", summary.size());
  } catch (const std::exception& e) {
    // The failure ends here, so the registration pass that follows in the same job still runs.
    logger()->warn("mcp project sync: agent config backfill failed: {}", redact::mask_sensitive_str(e.what()));
  }
}

void run_vek_registration_backfill(std::mutex& one_at_a_time, const vek::Node& node, projects::Registry& registry,
                                   const json& projects, const std::function<bool()>& stop) {
  std::unique_lock held(one_at_a_time, std::try_to_lock);
  if (!held) {
    logger()->info("mcp project sync: VEK registration already running; skipped overlapping request");
    return;
  }
  // The stored records without an id from the node, by project id.
  std::set<std::string> unregistered;
  // Reads the stored records rather than the synced list, because the missing ids are judged by
  // what the registry holds now.
  for (const auto& p : projects::read_projects(registry)) {
    if (!p.is_object()) continue;
    std::string id = projects::project_id_of(p);
    if (!id.empty() && !has_vek_id(p)) unregistered.insert(id);
  }

  std::map<std::string, std::string> registered;
  std::set<std::string> asked;
  for (const auto& p : projects) {
    // Leaves the loop without returning, so ids obtained before the stop are still stored below.
    if (stop && stop()) break;
    if (!p.is_object()) continue;
    std::string id = projects::project_id_of(p);
    // insert().second is false for an id seen before, so a project listed twice is sent to the
    // node once.
    if (id.empty() || !unregistered.count(id) || !asked.insert(id).second) continue;
    std::string name = ja::trimmed_text(p, "name").value_or("");
    auto vek_id =
        vek::client::ensure_vek_project_registration(node, {.tessaryn_project_id = id,
                                                            .name = name.empty() ? id : name,
                                                            .git_remote = ja::trimmed_text(p, "repoUrl").value_or("")});
    // A project without an answer is left out and keeps no id in the registry, so a later sync
    // asks for it again.
    if (vek_id) registered[id] = *vek_id;
  }
  if (registered.empty()) return;
  int stored = projects::store_vek_project_ids(registry, registered);
  logger()->info("mcp project sync: registered {} project(s) with VEK", stored);
}

void start_sync_followups(Services& s, std::shared_ptr<FollowupLocks> locks, std::shared_ptr<const json> projects,
                          std::string mcp_url) {
  jobs::Table& table =
      s.jobs.define({.name = kSyncFollowupsTable, .active_statuses = {"running"}, .keep_finished = 20});
  std::string id = table.create(json{{"status", "running"}, {"started_at", jobs::utc_now_iso()}});
  // The job outlives the request, so it owns the address string and shares the list and the locks.
  // The services are held by reference and must outlive the job.
  s.jobs.run(table, id,
             [&env = s.env, &node = s.vek, &folders = s.paths, &registry = s.projects, &launch = s.mcp_proxy,
              locks = std::move(locks), projects = std::move(projects), mcp_url = std::move(mcp_url)](jobs::Job& job) {
               run_agent_config_backfill(locks->backfill, launch, env, folders, *projects, mcp_url);
               // The job's cancelled flag serves as `stop`, so a cancel takes effect between two
               // projects and not during a call to the node.
               run_vek_registration_backfill(locks->registration, node, registry, *projects,
                                             [&job] { return job.cancelled(); });
               job.merge(json{{"status", "completed"}, {"finished_at", jobs::utc_now_iso()}});
               logger()->info("mcp project sync: follow-ups finished");
             });
}

}  // namespace zom::mcp_api
