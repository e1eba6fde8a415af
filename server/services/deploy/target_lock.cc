/*
 * Maps each target to the job that last took it, under one mutex. An entry blocks others only
 * while its job is active in the job table, so acquire simply overwrites a finished job's leftover
 * entry.
 */
#include "services/deploy/target_lock.h"

#include <stdexcept>

#include "base/redact.h"
#include "base/strings.h"

namespace zom::deploy {

std::string deploy_target_key(std::string_view host, std::string_view remote_app_root) {
  std::string h = str::trim(host);
  for (auto& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // A root of "/" ends up empty, giving "host::".
  std::string root = str::trim(remote_app_root);
  while (!root.empty() && root.back() == '/') root.pop_back();
  return h + "::" + root;
}

bool TargetLocks::acquire(jobs::Table& jobs, const std::string& key, const std::string& job_id,
                          nlohmann::ordered_json record, const tenant::Tenant& owner) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = holders_.find(key);
  if (it != holders_.end() && jobs.is_active(it->second)) return false;
  // Inserted before the key is set: if this throws, holders_ is unchanged.
  jobs.insert(job_id, std::move(record), owner);
  holders_[key] = job_id;
  return true;
}

bool TargetLocks::release(const std::string& key, const std::string& job_id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = holders_.find(key);
  // A stale job may have been replaced; its late release must not free the newer job's key.
  if (it == holders_.end() || it->second != job_id) return false;
  holders_.erase(it);
  return true;
}

void TargetLocks::abandon(jobs::Table& jobs, const std::string& key, const std::string& job_id,
                          const std::string& error) {
  jobs.merge(job_id, {{"status", "error"}, {"error", redact::mask_sensitive_str(error)}});
  // release() locks mu_ itself, so it must not be held here.
  release(key, job_id);
}

std::optional<std::string> TargetLocks::holder(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = holders_.find(key);
  if (it == holders_.end()) return std::nullopt;
  return it->second;
}

}  // namespace zom::deploy
