// Repair guidance: the drift of one reconcile run turned into a short ordered list of advisory next
// steps, each an existing job of the server-install screen (repair, re-verify, update from this
// installation) or manual work with instructions. A pure function; nothing here acts on a server.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace zom::reconcile {

using json = nlohmann::ordered_json;

// {summary: {safe_actions_available, manual_actions_required, highest_severity,
// primary_recommended_action, primary_action_label}, items: [...]}. `control_plane_version`: this
// installation's version; when absent or blank, `app_version_setting` (TESSARYN_APP_VERSION) is used.
json build_repair_guidance_from_drift(const std::string& drift_status, const json& drift_items, const json& expected,
                                      const json& actual, const std::optional<std::string>& control_plane_version,
                                      const std::string& app_version_setting = "");

}  // namespace zom::reconcile
