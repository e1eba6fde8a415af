// One MCP tool (name, description, typed arguments, what it answers) and what a call runs with.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "auth/current_user.h"
#include "http/request.h"
#include "services/services.h"

namespace zom::mcp {

using json = nlohmann::ordered_json;

enum class ArgType { kString, kInteger, kNumber, kBoolean, kArray, kObject, kAny };

// One argument as tools/list shows it in the input schema. A required argument has no default; an
// optional one takes `default_value` when absent (null: absent reads as null). kAny takes any form,
// for the arguments a tool converts itself; the schema still names the type a client should send
// (`schema_type`). An array's elements are of type `items`.
struct Arg {
  std::string name;
  ArgType type = ArgType::kString;
  bool required = false;
  json default_value;
  std::string description;
  ArgType items = ArgType::kString;
  ArgType schema_type = ArgType::kAny;
};

// The answer of a read of chunks, commands or notes, or, while the knowledge node cannot be reached
// (`vek_available: false`, or the 503 of vek::client::kOfflineText), that text as the call's error
// (isError): an agent must not take the records for gone.
json offline_as_error(json answer);

// What one tools/call runs with.
struct Call {
  Services& s;
  // The MCP request: its credentials go along on route calls.
  const http::Request& request;
  // The arguments, checked against the tool's list and with the defaults filled in.
  json args;
  // Self-host mode: the signed-in caller (user or agent key); none in local mode.
  std::optional<auth::CurrentUser> caller;
  bool self_host = false;
  // Local mode: true. Self-host: whether the caller holds can_manage_users (Authenticator::is_administrator).
  bool is_admin = true;

  // Whose records the call sees and changes (base/tenant.h): the whole instance in local mode; in
  // self-host mode the caller's organisation, nobody without one. Every tool family asks this.
  tenant::Tenant tenant() const;

  // One of our own routes, called in process with this request's credentials. A 2xx JSON answer comes
  // back as it is; an error status as {status:"error", error} with the body's `detail`, else its
  // `error` text, else its `message` text (the content routes' refusals), else the whole body text; a non-JSON success
  // as {status:"error", error}.
  json route(const std::string& method, const std::string& target, const json& body = json()) const;
};

struct Tool {
  std::string name;
  std::string description;
  std::vector<Arg> args;
  bool read_only = false;    // annotations.readOnlyHint
  bool destructive = false;  // annotations.destructiveHint
  std::function<json(const Call&)> run;
};

// The answer of a tool whose route or operation this build does not include.
json not_built(const std::string& tool, const std::string& feature);

// Every tool in the order tools/list gives them.
inline constexpr const char* kToolOrder[] = {
    "tessaryn.getCapabilities",
    "tessaryn.listAgentRoles",
    "tessaryn.getAgentRole",
    "projects.list",
    "projects.get",
    "projects_get",
    "deploy.start",
    "deploy_start",
    "deploy.status",
    "deploy_status",
    "deploy.logs",
    "deploy_logs",
    "health.getHistory",
    "server.reconcile",
    "server.collectDiagnostics",
    "deploy.validate",
    "deploy_validate",
    "deploy.history",
    "drift.zom.check",
    "drift.zom.sync",
    "rollback.plan",
    "rollback.perform",
    "tessaryn.injectAgentConfigs",
    "scripts.list",
    "scripts.run",
    "docs.list",
    "docs.read",
    "docs.write",
    "pdf.convertToText",
    "notes.search",
    "notes.create",
    "notes.append",
    "knowledge.search",
    "knowledge.read",
    "knowledge.create",
    "knowledge.update",
    "knowledge.dataLocation",
    "chunks.list",
    "chunks.read",
    "chunks.create",
    "chunks.update",
    "chunks.fork",
    "chunks.dataLocation",
    "release_notes.add",
    "release_notes.update",
    "tessaryn.search",
    "iac.export",
    "server.exec",
    "server.sqliteQuery",
    "server.listConnections",
    "server.fileRead",
    "server.fileWrite",
};

// The tools of each family, each defined in a file of its own (features/mcp/<family>_tools.cc). The
// frame (families.cc) puts them in kToolOrder.
std::vector<Tool> project_tools();  // projects, deploys and server operations
std::vector<Tool> content_tools();  // plugins, documents, PDF, knowledge, release notes, search, IaC
std::vector<Tool> note_tools();     // notes.search, notes.create, notes.append
std::vector<Tool> chunk_tools();    // chunks.*
std::vector<Tool> server_tools();   // server.exec, server.listConnections, server.fileRead, server.fileWrite
std::vector<Tool> sqlite_tools();   // server.sqliteQuery

}  // namespace zom::mcp
