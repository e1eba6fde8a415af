// The items of the activity summary, built from what the route gathered: the VEK status, the deploy
// job records (masked, newest first) and the project registry. No probing happens here.
#pragma once

#include "services/deploy/job_record.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace zom::activity_api {

using json = nlohmann::ordered_json;

inline constexpr std::size_t kMaxDeployItems = 2;
inline constexpr std::size_t kMaxLocalServerItems = 6;

// "YYYY-MM-DDTHH:MM:SS.ffffff+00:00", the current UTC time.
std::string utc_now();

// The registry facts the summary reads of one project.
struct Project {
  std::string id;    // `id` as text (numbers written out), trimmed
  std::string slug;  // `slug`, else `id`, trimmed
  std::string label;
  std::optional<int> port;  // deployConfig.localLauncherBrowserPort, else `port`: a whole number 1..65535
  std::string folder;       // projectFolder
  std::string launcher;     // deployConfig.localLauncherScript, else localLauncherScript
  std::string slug_field;   // `slug` as stored, trimmed (deploy records match it by namespace)
};

// The projects of a registry list, in file order; entries that are not objects are left out, and a
// value that is not a list gives none.
std::vector<Project> projects_of(const json& registry);

// A port value: a whole number (or digits) from 1 to 65535; none otherwise.
std::optional<int> port_of(const json& value);

json backend_item(const std::string& now);
// From the VEK status object: connected → "healthy", starting → "running", anything else → "warning".
json vek_item(const json& vek_status, const std::string& now);

// The item of one (masked) deploy job record. Statuses running, starting, deploying, in_progress are
// active; error, failed failed; success, completed finished; any other record, or one that is not an
// object, gives none and takes no place among the kMaxDeployItems.
std::optional<json> deploy_item(const std::string& job_id, const json& record, const std::vector<Project>& projects,
                                const std::string& now);
std::optional<json> deploy_record_item(const std::string& job_id, const deploy::DeployJobRecord& record,
                                       const std::vector<Project>& projects, const std::string& now);

json local_server_item(const Project& project, int port, const std::string& now);

// {status: "ok", items, summary: {active, warnings, updatedAt}}.
json summary_answer(std::vector<json> items, const std::string& now);

}  // namespace zom::activity_api
