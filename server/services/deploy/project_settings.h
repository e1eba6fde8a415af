// What a deploy takes from its project in the registry, read once when the deploy starts, and the
// engine options of a deploy request with them.
//
//   ProjectSettings project = resolve_project_settings(s.projects, tenant, request.app_project_id,
//   request.project_folder); deploy_kit::DeployOptions o = options_for(request, project, s.paths.home);   // inside the
//   job
//
// Starts that build their request from a project (start-by-slug, Git trigger mappings) write the
// project's placement into the body first (apply_project_target) and validate the body after it, so
// a bad stored value is the request's validation error and nothing starts.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "services/deploy/deploy_request.h"
#include "services/deploy_kit/deploy_options.h"
#include "services/projects/registry.h"

namespace zom::deploy {

// Where the project's deployConfig places the app on its server; each none when the project leaves it
// unset (absent, null or ""). A value that is not text is kept as its JSON text, for validation to judge.
struct ProjectTarget {
  std::optional<std::string> remote_app_root;  // remoteAppRoot
  std::optional<std::string> web_root;         // webRoot
  std::optional<std::string> service_name;     // serviceName
  std::optional<std::string> namespace_;       // namespace
  std::optional<std::string> route_prefix;     // routePrefix
};

struct ProjectSettings {
  json env_vars = json::object();  // deployConfig.envVars, opened (plain text values)
  // The stored variables did not open: lockwyn's message. options_for raises it as an HTTP 400, so the
  // job ends with it where it builds the engine's options.
  std::optional<std::string> env_vars_error;
  // deployConfig's timezone, else the one of the project folder's config.yaml (projects::project_timezone).
  std::optional<std::string> timezone;
  // As stored (projects::security_fields_from_deploy_config); all none without a project.
  projects::SecurityFields security;
  ProjectTarget target;
};

// The settings of one project record (none: no project; the folder's config.yaml still gives the timezone),
// its deploy variables opened with the context's keyring; "~" in the folder stands for `home`.
ProjectSettings project_settings_of(const lockwyn::Keyring& keyring, const std::optional<json>& record,
                                    const std::optional<std::string>& project_folder,
                                    const std::filesystem::path& home);

// The settings of the first project with the id among those the tenant sees (base/tenant.h), from
// one read of the registry (projects::load_projects_for_secrets); no id, no such project or another
// organisation's: as project_settings_of(none).
ProjectSettings resolve_project_settings(projects::Registry& registry, const tenant::Tenant& tenant,
                                         const std::optional<std::string>& app_project_id,
                                         const std::optional<std::string>& project_folder);

// Writes the target's values that are set over a deploy body's remote_app_root, web_root,
// service_name, namespace and route_prefix.
void apply_project_target(json& body, const ProjectTarget& target);

// Writes the project's security settings into a deploy body: security_headers_enabled (true when
// unset) and the four csp_extra_* lists (null when unset).
void apply_project_security(json& body, const projects::SecurityFields& security);

// The engine options of a request: its own values, the project's environment variables overlaid by
// the request's, the request's timezone else the project's, each security setting the request's when
// it has one else the project's; preserve_paths split on "," (trimmed, blanks dropped; none gives
// "storage/", "*.db"), a blank service user as "www-data", the project folder "~"-expanded (to `home`). The job
// sets the domain it deploys (a preview's) and its id. Throws http::HttpError 400 for env_vars_error.
deploy_kit::DeployOptions options_for(const DeployRequest& request, const ProjectSettings& project,
                                      const std::filesystem::path& home);

}  // namespace zom::deploy
