// The per-target lock: one deploy or rollback at a time per server and application root.
//
//   auto& jobs = s.jobs.table(jobs::kDeployProgress);
//   if (!s.deploy_targets.acquire(jobs, key, job_id, starting_record, tenant)) -> busy
//   ... a start that fails before its job runs: s.deploy_targets.abandon(jobs, key, job_id, "why");
//   ... the job's end step: s.deploy_targets.release(key, job_id);
//
// The context's table (Services::deploy_targets) is shared by deploys and project rollbacks. Job ids
// are random, so a holder that is not in the table a caller passes simply counts as stale.
#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "services/jobs/registry.h"

namespace zom::deploy {

// The key of a target: the host trimmed and in lower case, "::", the root trimmed and without trailing
// "/" (" Example.COM " with "/opt/app/" is "example.com::/opt/app").
std::string deploy_target_key(std::string_view host, std::string_view remote_app_root);

class TargetLocks {
 public:
  TargetLocks() = default;
  TargetLocks(const TargetLocks&) = delete;
  TargetLocks& operator=(const TargetLocks&) = delete;

  // Takes the key for a new job unless an active job holds it. Taking it and adding the job's record
  // (`record`, status "starting", under `job_id`) happen in one step: a second caller never finds a
  // holder that has no record yet and takes it for stale. A holder that left the active statuses, or
  // whose record is gone, no longer counts. Throws std::invalid_argument when `job_id` is taken
  // (the key is then left as it was).
  // The record is owned as jobs::Table::insert owns it (`owner`'s organisation).
  bool acquire(jobs::Table& jobs, const std::string& key, const std::string& job_id, nlohmann::ordered_json record,
               const tenant::Tenant& owner);
  // Frees the key when, and only when, `job_id` holds it; answers whether it did.
  bool release(const std::string& key, const std::string& job_id);
  // A start that failed after `acquire`: the record ends as "error" with `error` (masked) and the key
  // is released.
  void abandon(jobs::Table& jobs, const std::string& key, const std::string& job_id, const std::string& error);
  // The job that holds the key, if any (it may be stale).
  std::optional<std::string> holder(const std::string& key) const;

 private:
  // Taken before the job table's mutex, never while holding it.
  mutable std::mutex mu_;
  std::map<std::string, std::string> holders_;
};

}  // namespace zom::deploy
