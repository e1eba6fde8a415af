// Finished remote installs: the snapshot of a job's record when it ends, and
// `<data>/remote_install_history.json` (newest first, at most 50, under the lock of its history file:
// platform/history_file.h; the install jobs hold the one InstallHistory of the process) that
// the install screen reopens and the reconcile reads as a server's expected state. Each entry carries
// the organisation of its job (`org_id`, absent for the whole instance's jobs); readers see the
// entries their tenant sees (base/tenant.h).
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>

#include "base/tenant.h"
#include "platform/history_file.h"

namespace zom::server_edition {

using json = nlohmann::ordered_json;

inline constexpr const char* kInstallHistoryFile = "remote_install_history.json";
inline constexpr size_t kInstallHistoryMax = 50;

// The finished-install snapshot of a job record (its keys in their order; missing values null; the
// last 40 transcript rows and 120 log lines; no attribution).
json build_finished_snapshot(const std::string& job_id, const json& record);

class InstallHistory {
 public:
  explicit InstallHistory(const std::filesystem::path& data_dir);

  const std::filesystem::path& file() const { return store_.file(); }

  // Puts the snapshot (stamped with its owner by the door) at the front (an entry with the same job_id
  // goes), keeps 50. Logs a failure.
  void append(const json& snapshot) const;
  // The entries the tenant sees, newest first; a missing, unreadable or non-array file reads as empty.
  json list(const tenant::Tenant& tenant) const;
  // One summary per entry the tenant sees, newest first, masked: the keys the install screen and the
  // agents' history tool list (job, kind, host, status, times, address, verification, versions,
  // rollback; missing values null, `bootstrap_used` false).
  json summaries(const tenant::Tenant& tenant) const;
  // An entry the tenant sees; another organisation's reads as an unknown one.
  std::optional<json> entry(const std::string& job_id, const tenant::Tenant& tenant) const;
  // Appends the snapshot unless an entry with its job_id is there; logs a failure.
  void ensure(const std::optional<json>& snapshot) const;
  // The newest entry the tenant sees of a host and install directory (both compared cleaned), for the reconcile.
  std::optional<json> latest_for(const std::string& host, const std::string& install_dir,
                                 const tenant::Tenant& tenant) const;

 private:
  state_file::HistoryFile store_;
};

}  // namespace zom::server_edition
