// The diagnostics bundle of one deployed app: read-only evidence over SSH and HTTPS, secrets redacted, with a
// short summary of warnings. The /diagnostics route and in-process callers collect it through the deploy door.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "base/tenant.h"
#include "lockwyn/lockwyn.h"
#include "services/remote/connections.h"
#include "services/remote/ssh_executor.h"

namespace zom::deploy {

using json = nlohmann::ordered_json;

// ---- Diagnostics ----------------------------------------------------------------------------------

// The SSH login of the app's server, then what tells where the app lives on it.
struct DiagnosticsRequest : remote::connections::CredentialsRequest {
  std::optional<std::string> project_name;
  std::optional<std::string> domain;
  std::optional<std::string> service_name;  // blank counts as none
  std::optional<int> zom_port;
  std::optional<std::string> remote_app_root;
  std::optional<std::string> web_root;
  int log_lines = 200;  // 0: 200; held to 50-1000
};

// {status "ok", generated_at, target, summary, sections}, or {status "error", error} when something
// outside the SSH layer failed. SSH failures show as failed sections. Credentials that cannot be
// built throw http::HttpError 400 ("Connection not found: <id>"). Blocks for every section in turn.
// The connection is opened through `ssh` (the context's, s.remote).
json collect_diagnostics_bundle(const remote::SavedConnections& connections, const remote::Executor& ssh,
                                const DiagnosticsRequest& request, const tenant::Tenant& tenant);

// {status "ok" or "warning", warnings, failed_sections} of the sections.
json diagnostics_summary(const json& sections);

// The deploy redaction with the known secrets, then the value of every NAME=value whose name holds
// PASSWORD, PASSWD, PWD, TOKEN, SECRET, API_KEY, PRIVATE_KEY, DATABASE_URL or FIREBASE (any case).
std::string sanitize_diagnostics_text(const std::string& text, const std::vector<std::string>& secrets);

// A safe unit name: [A-Za-z0-9_.@-]+
bool is_safe_unit_name(const std::string& name);

}  // namespace zom::deploy
