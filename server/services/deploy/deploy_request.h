// The deploy request: the one record behind every deploy path (the body of POST /start, the
// in-process start, POST /start-by-slug, Git trigger mappings, project rollbacks) and its one validation.
#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/schema.h"
#include "services/remote/connections.h"

namespace zom::deploy {

using json = nlohmann::ordered_json;

// The members' initial values are the body's defaults. One field table in deploy_request.cc names
// each member's body field (name, type, checks, order), the SSH login's first; the body schema, the
// reader and `to_json` all run over it.
struct DeployRequest : remote::connections::CredentialsRequest {
  std::string project_folder;
  std::string remote_app_root = "/opt/myapp";
  std::string web_root = "/var/www/myapp";
  std::string service_name = "zom-myapp";
  std::string domain;
  std::optional<std::vector<std::string>> domain_aliases;
  std::string route_prefix = "/workspace";
  std::string namespace_ = "MyApp";  // "namespace" in bodies and records
  int zom_port = 8020;
  std::string service_user = "www-data";
  bool create_backup = true;
  std::optional<std::string> set_auth_secret;
  bool deploy_frontend = true;
  bool rebuild_frontend = true;
  bool deploy_backend = true;
  std::optional<std::string> public_api_key;
  std::optional<std::string> preserve_paths;
  bool run_migrations = false;
  bool auto_rollback = false;
  std::optional<std::map<std::string, std::string>> env_vars;
  std::optional<std::string> zom_timezone;
  std::optional<std::string> deploy_branch;
  bool deploy_preview = false;
  bool require_clean_tree = true;
  std::optional<std::vector<std::string>> custom_routes;
  std::optional<std::string> web_server;
  std::optional<std::string> app_project_id;
  std::optional<std::string> initiated_by_role_id;
  std::optional<std::string> initiated_by_role_label;
  std::optional<std::string> initiated_by_source;
  std::optional<std::string> user_note;
  std::optional<std::string> app_version;
  std::string version_bump = "patch";
  std::optional<std::string> source_mode;
  std::optional<std::string> git_source_server_folder;
  bool git_version_precommitted = false;
  bool security_headers_enabled = true;
  std::optional<std::vector<std::string>> csp_extra_script_src;
  std::optional<std::vector<std::string>> csp_extra_connect_src;
  std::optional<std::vector<std::string>> csp_extra_frame_src;
  std::optional<std::vector<std::string>> csp_extra_media_src;
  std::optional<std::string> triggered_by_user;

  // Every field under its body name in body order, absent optional values as null.
  json to_json() const;
};

// The body schema of a deploy request (routes declare it with `.body(...)`). Validation, in order:
// `service_name` trimmed, blank becoming "zom-myapp", then its character set; the character set of
// `remote_app_root`, `web_root` and `project_folder`; the two server roots absolute, not "/", without
// "." / ".." segments or "//" inside; no control characters in any text or list item (the password, the
// private key and the user's note excepted); a blank `host` refused; `deploy_branch` a name Git takes
// for a branch, not starting with "-"; and, once every field passed, migrations only with the backend.
http::SchemaPtr deploy_request_schema();

// Validates a deploy body (the map an in-process caller built) and reads it.
// Throws http::ValidationError (answered 422) with the problems under `details.field_errors`.
DeployRequest parse_deploy_request(const json& body);

// Reads a body that already passed deploy_request_schema() (a route's `req.valid_body()`), without
// validating it again. Every field must be there, as validation leaves them.
DeployRequest read_deploy_request(const json& checked);

// The rule for a root on a server taken from a request (a deploy's `remote_app_root` and `web_root`,
// the version routes' `remote_app_root`): absolute, not "/", no empty, "." or ".." segment (so no "//"
// inside), no control characters; trailing "/" are fine (the target lock and the engine drop them). The
// engine derives /etc/<slug> and /var/lib/<slug> from the last segment, so a root of "/" or one that climbs out of
// itself would aim at system folders. Answers the message for a refused value.
std::optional<std::string> check_server_path(const std::string& value);

// Whether Git takes `name` as a branch name (`git check-ref-format --branch`), and it does not start
// with "-" (it would read as an option). "@" is refused too: Git reads it as HEAD.
bool is_valid_branch_name(std::string_view name);

// Who started a deploy, as far as the body tells: `triggered_by_user`, else `initiated_by_role_label`,
// else `initiated_by_source` unless it is "internal" (each trimmed; blank counts as absent).
std::optional<std::string> resolve_triggered_by_user(const json& body);

// The attribution of a request or deploy body: those of `initiated_by_role_id`,
// `initiated_by_role_label` and `initiated_by_source` that are present and not blank, values unchanged.
json attribution_of(const json& body);

// The project scope of a request: {"app_project_id": <id trimmed>}, null when absent or blank.
json project_scope_of(const std::optional<std::string>& app_project_id);

}  // namespace zom::deploy
