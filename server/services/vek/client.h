// The one client through which the backend talks to the VEK node (the local knowledge service): one base
// address, the attribution and local-secret headers, one outbound HTTP client. Two ways to ask:
//
// - `request`, for the content features and the mirrors (the agent roles, the global briefing): the
//   tenant's scope, a 4 s limit and one error mapping.
//
//     const tenant::Tenant& t = s.auth.tenant(req);
//     json entry = client::request(s.vek, "PUT", client::with_scope("/v1/knowledge/x", t), body);
//     // throws http::HttpError: the node's status with its text, or 503 "VEK service unavailable"
//
//   Every such exchange feeds the context's health cache (status.h): an answer marks the node reachable,
//   no answer marks it unreachable, so that write routes fail fast (require_vek_or_fail_fast) while it
//   is down.
//
// - `request_with_status` and the soft_ calls, for the deploy side (project registration, the deploy
//   gate, the deploy and health reports): strictly best effort. Every call answers within 1.5 s and
//   turns any failure of the node (down, slow, refusing, answering nonsense) into an empty result, so
//   that deploys never wait on it.
//
// The node's address is VEK_BASE_URL as read at start-up (else http://127.0.0.1:3100) and its local
// secret the text of `.vek-local-secret` in the user's Library, read on every request. The secret goes
// only to a loopback address or over https.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/environment.h"
#include "base/tenant.h"
#include "services/vek/status.h"

namespace zom::vek::client {

using json = nlohmann::ordered_json;

// One limit for the whole exchange: the connection and the answer both come within 4 s.
inline constexpr std::chrono::milliseconds kTimeout{4000};
// The limit of a best-effort exchange.
inline constexpr std::chrono::milliseconds kBestEffortTimeout{1500};
inline constexpr const char* kProduct = "tessaryn";
inline constexpr const char* kDefaultBaseUrl = "http://127.0.0.1:3100";
inline constexpr const char* kSecretHeader = "x-vek-local-secret";

// VEK_BASE_URL (env.vek_base_url) without trailing "/"; else kDefaultBaseUrl.
std::string base_url(const Environment& env);

// The trimmed text of <library>/.vek-local-secret (the context's Library: node.folders().library);
// empty when missing, unreadable or blank.
std::string local_secret(const std::filesystem::path& library);

// Every exchange with the node goes to base_url(node.env()) + path and sends
// x-olvanor-source-application and x-olvanor-actor "tessaryn", the local secret (local_secret) when
// there is one and the address may carry it (outbound::may_carry_secret), and a body as JSON with
// Content-Type application/json.

// One blocking exchange. Answers the parsed body of a success
// answer ({} when empty). Throws http::HttpError with the node's status and the first 500 characters
// of its answer for a status of 400 or more, 503 "VEK service unavailable" when no answer came, and
// std::runtime_error for a success answer that is no JSON.
json request(Node& node, const std::string& method, const std::string& path,
             const std::optional<json>& body = std::nullopt, std::chrono::milliseconds timeout = kTimeout);

// One best-effort exchange; the health cache is left as it is.
struct StatusAnswer {
  std::optional<int> status;  // none: no answer (refused, unresolved, time-out), or a success body that is no JSON
  std::optional<json> body;   // a success answer parsed ({} for an empty body); an error answer parsed when it is JSON
};
// A failure is logged at debug level ("VEK <method> <path> unreachable: ...").
StatusAnswer request_with_status(const Node& node, const std::string& method, const std::string& path,
                                 const std::optional<json>& body = std::nullopt,
                                 std::chrono::milliseconds timeout = kBestEffortTimeout);

// The parsed answer when the node answered below 400; none otherwise.
std::optional<json> soft_request(const Node& node, const std::string& method, const std::string& path,
                                 const std::optional<json>& body = std::nullopt);
std::optional<json> soft_post(const Node& node, const std::string& path, const json& body);
std::optional<json> soft_get(const Node& node, const std::string& path);

// What became of one record sent in a batch: the node's stored record, or the status and text that
// refused it (the node's for that record, or the whole exchange's).
struct BatchOutcome {
  std::optional<json> entry;
  int status = 0;
  std::string error;
};
// The node's batch routes ("/v1/<collection>/batch" creates, ".../batch-update" partial updates by
// id) take at most this many records in one exchange; batch_write sends fewer, and fewer bytes than
// the node's body cap, in each.
inline constexpr size_t kBatchRecords = 1000;
inline constexpr size_t kBatchBytes = 4u << 20;
// The node's cap on a request body (MAX_BODY_BYTES of vek/src/app.js): a record whose batch of one
// would be larger is refused here as the node refuses it, 413 "Request body too large", unsent.
inline constexpr size_t kNodeBodyBytes = 10u << 20;
// How long one batch may take: the node writes and syncs the lot before it answers.
inline constexpr std::chrono::milliseconds kBatchTimeout{120000};
// Sends `records` to `route` (with_scope'd by the caller) in batches, in order, and answers one outcome
// per record, in order. A record larger alone than a batch's bytes goes alone; one past the node's body
// cap is not sent. Each batch first passes require_vek_or_fail_fast; a batch the node or the
// exchange refused whole gives each of its records that status and text. Never throws for the node's
// refusals.
std::vector<BatchOutcome> batch_write(Node& node, const std::string& route, const std::vector<json>& records);

// The node keeps each organisation's records in a scope of their own, and the whole instance's (local
// mode) unscoped. The scope of the tenant's records: none for the whole instance (local, system), the
// organisation's id for an organisation; nobody: throws http::HttpError 401 "Could not resolve
// organization membership" (a caller without an organisation reads and writes nothing).
std::optional<std::string> scope_of(const tenant::Tenant& tenant);
// `path` with "scope=<scope_of(tenant), percent-encoded>" after "?" (or "&" when it has a query);
// unchanged for the whole instance; nobody: the 401 of scope_of.
std::string with_scope(const std::string& path, const tenant::Tenant& tenant);

inline constexpr const char* kFailFastText =
    "Olvanor Intelligence Runtime could not start. Start it with the VEK button in the header (\"Start or restart "
    "VEK\"), then try again.";
// What reads of chunks, commands and notes say while the node cannot be reached (beside
// `vek_available: false`): the user's own records are not gone, only out of reach.
inline constexpr const char* kOfflineText =
    "The knowledge node is offline: your own chunks, commands and notes return when it runs again (Tessaryn's "
    "factory items are shown meanwhile). Start it with the VEK button in the header (\"Start or restart VEK\").";
// Write routes call it before they touch the node: 503 kFailFastText while the health cache reads
// unhealthy; no request is made.
void require_vek_or_fail_fast(const Node& node);

// One POST of {product, entries} to a factory route ("/v1/knowledge/factory"); nothing for an empty
// list. The outcome is logged ("factory_vek_sync: <route> synced=<n>/<total> errors=[...]", or
// "... skipped (VEK unavailable?): <why>"); never throws.
void sync_factory_entries(Node& node, const std::string& route, const json& entries,
                          const std::string& product = kProduct);

struct ProjectRegistration {
  std::string tessaryn_project_id;
  std::string name;
  std::string description;  // the optional fields are sent only when not empty
  std::string git_remote;   // sent without user information
  std::string created_by;
  std::vector<std::string> tags;
};

// Best effort, POST /v1/projects/ensure (idempotent per tessarynProjectId on the node): the id of the
// answer's `project`, or none when the node is unreachable, refuses or answers without one.
std::optional<std::string> ensure_vek_project_registration(const Node& node, const ProjectRegistration& project);

// Best effort, POST /v1/deployment-events {tessarynProjectId, environment, commitSha ("unknown" when
// empty), status, correlationId, taskId, payload ({} when none)}; absent values go as null. True when
// the node answered below 400.
struct DeploymentEvent {
  std::optional<std::string> tessaryn_project_id;
  std::string environment = "production";
  std::string commit_sha = "unknown";
  std::string status;
  std::optional<std::string> correlation_id;
  std::optional<std::string> task_id;
  json payload = json::object();
};
bool record_deployment(const Node& node, const DeploymentEvent& event);

// Best effort, POST /v1/health-results {tessarynProjectId, status, name ("service" when empty), detail,
// correlationId}. True when the node answered below 400.
struct HealthResult {
  std::optional<std::string> tessaryn_project_id;
  std::string status;
  std::string name = "service";
  std::optional<std::string> detail;
  std::optional<std::string> correlation_id;
};
bool record_health(const Node& node, const HealthResult& result);

}  // namespace zom::vek::client
