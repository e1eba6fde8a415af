// The deploy side of the VEK node (the local knowledge service): registering projects, and the small
// HTTP exchange that the deploy gate and the deploy and health reports share.
//
// Strictly best effort: every call answers within 1.5 s and turns any failure of the node (down,
// slow, refusing, answering nonsense) into an empty result, so that deploys never wait on it. The
// node's address is VEK_BASE_URL as read at start-up (else http://127.0.0.1:3100) and its local secret
// the text of `.vek-local-secret` in the user's Library, read on every request. The secret goes only to
// a loopback address or over https.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/environment.h"
#include "services/vek/status.h"

namespace zom::vek {

using json = nlohmann::ordered_json;

inline constexpr std::chrono::milliseconds kRequestTimeout{1500};
inline constexpr const char* kDefaultBaseUrl = "http://127.0.0.1:3100";
inline constexpr const char* kSecretHeader = "x-vek-local-secret";

// VEK_BASE_URL (env.vek_base_url) without trailing "/"; else kDefaultBaseUrl.
std::string base_url(const Environment& env);

// The trimmed text of <library>/.vek-local-secret (the context's Library: node.folders().library);
// empty when missing, unreadable or blank.
std::string local_secret(const std::filesystem::path& library);

// One exchange with the node.
struct StatusAnswer {
  std::optional<int> status;  // none: no answer (refused, unresolved, time-out), or a success body that is no JSON
  std::optional<json> body;   // a success answer parsed ({} for an empty body); an error answer parsed when it is JSON
};

// `body` goes as JSON with Content-Type application/json; the secret header when there is a secret
// and the address may carry it. A failure is logged at debug level ("VEK <method> <path> unreachable: ...").
StatusAnswer request_with_status(const Node& node, const std::string& method, const std::string& path,
                                 const std::optional<json>& body = std::nullopt,
                                 std::chrono::milliseconds timeout = kRequestTimeout);

// The parsed answer when the node answered below 400; none otherwise.
std::optional<json> soft_request(const Node& node, const std::string& method, const std::string& path,
                                 const std::optional<json>& body = std::nullopt);
std::optional<json> soft_post(const Node& node, const std::string& path, const json& body);
std::optional<json> soft_get(const Node& node, const std::string& path);

struct ProjectRegistration {
  std::string tessaryn_project_id;
  std::string name;
  std::string description;  // the optional fields are sent only when not empty
  std::string git_remote;   // sent without user information
  std::string created_by;
  std::vector<std::string> tags;
};

// POST /v1/projects/ensure (idempotent per tessarynProjectId on the node): the id of the answer's
// `project`, or none when the node is unreachable, refuses or answers without one.
std::optional<std::string> ensure_vek_project_registration(const Node& node, const ProjectRegistration& project);

// POST /v1/deployment-events {tessarynProjectId, environment, commitSha ("unknown" when empty), status,
// correlationId, taskId, payload ({} when none)}; absent values go as null. True when the node answered
// below 400.
struct DeploymentEvent {
  std::optional<std::string> tessaryn_project_id;
  std::string environment = "production";
  std::string commit_sha = "unknown";
  std::string status;
  std::optional<std::string> correlation_id;
  std::optional<std::string> task_id;
  json payload = json::object();
};
bool vek_record_deployment(const Node& node, const DeploymentEvent& event);

// POST /v1/health-results {tessarynProjectId, status, name ("service" when empty), detail, correlationId}.
// True when the node answered below 400.
struct HealthResult {
  std::optional<std::string> tessaryn_project_id;
  std::string status;
  std::string name = "service";
  std::optional<std::string> detail;
  std::optional<std::string> correlation_id;
};
bool vek_record_health(const Node& node, const HealthResult& result);

}  // namespace zom::vek
