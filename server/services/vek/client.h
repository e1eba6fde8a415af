// The JSON client through which the backend stores and reads content in the VEK node (the agent-role
// and global-briefing mirrors, and the content features): one base address, the attribution and
// local-secret headers, the tenant's scope, a 4 s limit and one error mapping.
//
//   const tenant::Tenant& t = s.auth.tenant(req);
//   json entry = client::request(s.vek, "PUT", client::with_scope("/v1/knowledge/x", t), body);
//   // throws http::HttpError: the node's status with its text, or 503 "VEK service unavailable"
//
// Every exchange feeds the context's health cache (status.h): an answer marks the node reachable, no answer
// marks it unreachable, so that write routes fail fast (require_vek_or_fail_fast) while it is down.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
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
inline constexpr const char* kProduct = "tessaryn";

// One blocking exchange with base_url(node.env()) + path. Sends x-olvanor-source-application and
// x-olvanor-actor "tessaryn", the local secret (vek::local_secret) when there is one and the address may
// carry it (outbound::may_carry_secret), and `body` as JSON. Answers the parsed body of a success
// answer ({} when empty). Throws http::HttpError with the node's status and the first 500 characters
// of its answer for a status of 400 or more, 503 "VEK service unavailable" when no answer came, and
// std::runtime_error for a success answer that is no JSON.
json request(Node& node, const std::string& method, const std::string& path,
             const std::optional<json>& body = std::nullopt, std::chrono::milliseconds timeout = kTimeout);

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

}  // namespace zom::vek::client
