// The VEK deploy gate: asks the node's deploy policy whether a deploy may go ahead. Fail-open: a node
// that is down, slow, refusing or without the project lets the deploy through with a warning; only a
// policy that requires verification of a commit that has no accepted evidence refuses it.
//
//   json gate = vek::evaluate_deploy_gate(project_id, commit_sha);   // at most three 1.5 s requests
//   if (!gate.value("allowed", true)) -> 409 {"status":"blocked","error":gate["error"],"vek_policy":gate}
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "base/environment.h"
#include "services/vek/status.h"

namespace zom::vek {

using json = nlohmann::ordered_json;

inline constexpr const char* kUnavailableWarning = "VEK unavailable — deploy policy not enforced";
inline constexpr const char* kBlockedError =
    "Deployment blocked: project policy requires Kestrom verification evidence";

// GET /v1/resolve-policy?tessarynProjectId=<id>: "offline" (no answer), "unregistered" (empty id, a
// status of 400 or more, or an answer without `policy`), or "ok" with the answer.
struct PolicyResolution {
  std::string state;
  std::optional<json> answer;
};
PolicyResolution resolve_policy_status(const Node& node, const std::string& tessaryn_project_id);

// The policy flattened: projectId and privacyMode of the node's policy, then every field of its
// `deployment` object, then `raw` (the whole policy). None unless the resolution is "ok".
std::optional<json> get_deployment_policy(const Node& node, const std::string& tessaryn_project_id);

// GET /v1/verified-change/<sha>: the evidence when the node answered below 400; none for an empty sha
// or "unknown" (nothing is asked then), and for any other answer.
std::optional<json> check_verified_change(const Node& node, const std::string& commit_sha);

// {allowed, mode, warnings[, policy][, verified][, error]} (see the gate's rules in gate.cc).
json evaluate_deploy_gate(const Node& node, const std::string& tessaryn_project_id,
                          const std::optional<std::string>& commit_sha, const std::string& environment = "production");

}  // namespace zom::vek
