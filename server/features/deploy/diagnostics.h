// Watching deployed framework apps on a server: the status of every zom-* unit (three SSH calls
// whatever their number) and the diagnostics bundle of one app (read-only evidence over SSH and HTTPS,
// secrets redacted, with a short summary of warnings). The bundle is also collected in process.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "http/router.h"
#include "services/remote/ssh_executor.h"
#include "services/services.h"

namespace zom::deploy {

using json = nlohmann::ordered_json;

// POST /health-record, GET /health-history (health_store.h), POST /service-status, POST /diagnostics.
void add_health_routes(http::Router& r, Services& s);

// ---- Service status -------------------------------------------------------------------------------

// {status "ok", services, count}, or {status "ok", services [], message "No ZOM services found"}:
// the listing, the bulk read and the health probe, each one SSH call (the probe only when a unit is
// active with a known port).
json service_status(const remote::SSHCredentials& creds);

// The service records from the bulk command's output (health "unknown"), in the order of `units`.
json parse_service_status(const std::vector<std::string>& units, const std::string& bulk_output);

// ---- Diagnostics ----------------------------------------------------------------------------------

struct DiagnosticsRequest {
  std::string host;
  int port = 22;
  std::string username;
  std::optional<std::string> password;
  std::optional<std::string> private_key;
  std::optional<std::string> connection_id;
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
json collect_diagnostics_bundle(const DiagnosticsRequest& request, const std::optional<std::string>& org);

// {status "ok" or "warning", warnings, failed_sections} of the sections.
json diagnostics_summary(const json& sections);

// The deploy redaction with the known secrets, then the value of every NAME=value whose name holds
// PASSWORD, PASSWD, PWD, TOKEN, SECRET, API_KEY, PRIVATE_KEY, DATABASE_URL or FIREBASE (any case).
std::string sanitize_diagnostics_text(const std::string& text, const std::vector<std::string>& secrets);

// A safe unit name: [A-Za-z0-9_.@-]+
bool is_safe_unit_name(const std::string& name);

}  // namespace zom::deploy
