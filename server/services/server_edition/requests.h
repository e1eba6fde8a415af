// The remote installer's request records as declarative schemas (install, re-verify, repair, upgrade,
// the target probe), the install-directory rule, and the texts built from a request: the database
// address and the export text of a fresh install.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "http/schema.h"

namespace zom::server_edition {

using json = nlohmann::ordered_json;

// The fields every request to an installed target carries: host, port, username, password,
// private_key, sudo_password, install_dir, frontend_port (the server reconcile's request builds on them).
std::vector<http::Field> target_request_fields();
// RemoteInstallStartRequest, with the bootstrap pair and database checks on the whole body.
const http::SchemaPtr& start_request_schema();
// RemoteInstallReverifyRequest.
const http::SchemaPtr& reverify_request_schema();
// RemoteInstallRepairRequest and RemoteInstallUpgradeRequest (re-verify fields and connection_id).
const http::SchemaPtr& upgrade_request_schema();
// RemoteInstallRollbackRequest: the upgrade request's fields and `filename` (required).
const http::SchemaPtr& rollback_request_schema();
// ProbeTargetHealthRequest.
const http::SchemaPtr& probe_request_schema();

// The cleaned install directory ("/opt/tessaryn" when absent or blank; trimmed; trailing "/" and
// repeated "/" removed), or http::HttpError 400: "install_dir must be an absolute path (e.g.
// /opt/tessaryn)", "install_dir cannot contain '..'", "install_dir must not be '/' or a system folder
// (got: '<value>')" (the folder a job may replace: deploy_kit::check_remote_path_safety).
std::string validate_install_dir(const json& value);

// The probe's base: scheme "://" host[:port] of `base_url`, or http::HttpError 400.
std::string normalize_probe_base_url(const std::string& base_url);
// The probe answer {ok, error, version, build_id, status} for one GET of <base>/health.
json probe_target_health(const std::string& base, double timeout_seconds);

// Every byte but unreserved ones written %XX ("a@b" -> "a%40b"); used for the database user and password.
std::string percent_encode_all(const std::string& text);
// postgresql://<user>:<password>@<host>:<port>/<name> with user and password percent-encoded.
std::string postgres_uri(const std::string& user, const std::string& password, const std::string& host, int port,
                         const std::string& name);

// The database settings of a validated start request: type "postgresql" or "sqlite", and the
// address and the line the job logs for a PostgreSQL one.
struct DatabaseChoice {
  bool postgresql = false;
  std::string uri;
  std::string log_line;  // "Database backend: …"
};
DatabaseChoice database_choice(const json& start_request);

// The export text of a fresh install (`export K='v'; ` lines: the public address, the database, then
// the bootstrap administrator), sourced by the inner install command from a 0600 file. The public
// address (TESSARYN_PUBLIC_URL, which install.sh writes into .env as APP_PUBLIC_URL) is the request's
// `public_url`, else http://<host>:<frontend_port> (no port for 80).
std::string install_export_text(const json& start_request);
// Whether the request asks for a bootstrap administrator (trimmed e-mail and password both given).
bool bootstrap_requested(const json& start_request);

}  // namespace zom::server_edition
