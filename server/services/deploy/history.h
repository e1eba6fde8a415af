// Deploy history: the local record of finished deploys, and the shared file on each server that
// lets every device deploying a project see the others' deploys.
//
// Local file <deploy-data>/history/deploy-history.json: a JSON array, newest first, at most 200
// entries, each with the organisation of its job (`org_id`) when it has one. Server file
// <app root>/.tessaryn-deploy-history.jsonl: one compact JSON entry per line, only ever appended,
// never carrying `org_id`.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "base/tenant.h"
#include "lockwyn/lockwyn.h"
#include "platform/history_file.h"
#include "services/deploy/job_session.h"
#include "services/remote/connections.h"
#include "services/remote/ssh_executor.h"

namespace zom::deploy {

using json = nlohmann::ordered_json;

inline constexpr std::size_t kLocalHistoryLimit = 200;

// The local history of deploys, in the deploy-data folder (`s.paths.deploy_data`):
// <deploy_data>/history/deploy-history.json
std::filesystem::path deploy_history_file(const std::filesystem::path& deploy_data);

// The local file, a state_file::HistoryFile of the newest 200 entries; the deploy door holds the one
// object of the process (`s.deploy.history()`), which serialises every change of the file.
class History {
 public:
  explicit History(const std::filesystem::path& deploy_data);
  const std::filesystem::path& file() const { return store_.file(); }

  // Puts the entry first (owned by the tenant's organisation) and keeps the newest 200; a write error
  // is ignored.
  void save(const json& entry, const tenant::Tenant& tenant) const;
  // Every organisation's entries, for the version floor of a project (versions.h), which answers a
  // version number and never an entry. Readers that answer entries use for_tenant.
  json all() const;
  // The entries the tenant sees (base/tenant.h: an organisation exactly its own).
  json for_tenant(const tenant::Tenant& tenant) const;
  // Removes the entries the tenant sees (of one project when given; see DELETE /history) and answers
  // how many went. Throws when the file cannot be written.
  std::size_t clear(const tenant::Tenant& tenant, const std::optional<std::string>& app_project_id) const;

 private:
  state_file::HistoryFile store_;
};

// Stamps `device` on a copy of the entry, saves it locally (with the tenant's organisation as `org_id`) and appends
// it to the server file (when credentials and an application root are given, through `ssh`). Never
// throws: a local write error is ignored, a server failure logged. Returns the stamped entry.
json record_deploy_history(const History& history, const json& entry, const remote::Executor& ssh,
                           const std::optional<remote::SSHCredentials>& creds,
                           const std::optional<std::string>& remote_app_root, const tenant::Tenant& tenant);

// A deploy job's form: the line goes through the job's session (opened now when no step opened it
// yet) as root, the way the job's other writes in the application root run (the engines make that
// root root's or the service user's, so a login that is not root could not append to it).
json record_deploy_history(const History& history, const json& entry, JobSession& remote,
                           const std::string& remote_app_root, const tenant::Tenant& tenant);

// Appends the entry's compact JSON line to the server file, once (no sudo, no retries). Failures
// are logged as warnings.
void append_remote_deploy_history(const remote::Executor& ssh, const json& entry, const remote::SSHCredentials& creds,
                                  const std::string& remote_app_root);

// A copy with values under sensitive keys masked and `error` redacted as deploy output.
json mask_deploy_history_record(const json& entry);

// With a non-blank project id (trimmed) only the entries of that project; else all entries.
json history_filtered_for_project(const json& entries, const std::optional<std::string>& app_project_id);

struct RemoteHistory {
  bool reachable = false;
  std::optional<json> entries;  // none: nothing read (unreachable, or no history file yet)
};

// Reads the server history of a registry project (its `serverId`, a saved connection of the tenant, and
// `deployConfig.remoteAppRoot`) through `ssh`. Lines that are not JSON objects are skipped.
// Never throws: a failure is logged and answers (false, none).
RemoteHistory fetch_remote_deploy_history(const remote::SavedConnections& connections, const remote::Executor& ssh,
                                          const json& project, const tenant::Tenant& tenant);

// The entries of the server file's text: one JSON object a line; blank lines, lines that are not
// JSON and JSON that is not an object are skipped.
json parse_remote_history_lines(const std::string& text);

// Sorts by `finished_at`, else `started_at`, as text, newest first (stable).
void sort_history_newest_first(json& entries);

}  // namespace zom::deploy
