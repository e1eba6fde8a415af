/*
 * Turns a stored project record and a deploy request into the options the deploy engine runs with.
 * resolve_project_settings finds the record and drops one the tenant does not own,
 * project_settings_of reads it, and options_for later merges the result with the request. A
 * failure to open the stored variables travels between those steps as text, so the read still
 * succeeds and building the options is what throws. The two apply functions write project values
 * into a raw JSON body instead.
 */
#include "services/deploy/project_settings.h"

#include "base/json_access.h"
#include "base/strings.h"
#include "http/http_error.h"
#include "platform/app_paths.h"

namespace zom::deploy {

namespace ja = json_access;

namespace {

// A deployConfig value: none when absent, null or "", text as it is, anything else as its JSON text.
std::optional<std::string> set_value(const json& v) {
  // Null goes first, since dump() would turn it into the text "null". The number 5 comes out as
  // "5" and false as "false".
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) return v.dump();
  if (v.get_ref<const std::string&>().empty()) return std::nullopt;
  return v.get<std::string>();
}

ProjectTarget target_of(const json& config) {
  // Positional, in the field order of ProjectTarget. All five have the same type, so a swapped
  // pair would still compile.
  return {set_value(ja::member(config, "remoteAppRoot")), set_value(ja::member(config, "webRoot")),
          set_value(ja::member(config, "serviceName")), set_value(ja::member(config, "namespace")),
          set_value(ja::member(config, "routePrefix"))};
}

std::vector<std::string> preserve_paths_of(const std::optional<std::string>& text) {
  std::vector<std::string> out;
  // " uploads/ , ,*.sqlite " splits into three pieces; the blank middle one is dropped.
  for (const auto& p : str::split(text.value_or(""), ','))
    if (!str::trim(p).empty()) out.push_back(str::trim(p));
  // Text of nothing but commas and spaces ends here too, the same as no text.
  if (out.empty()) out = {"storage/", "*.db"};
  return out;
}

}  // namespace

ProjectSettings project_settings_of(const lockwyn::Keyring& keyring, const std::optional<json>& record,
                                    const std::optional<std::string>& project_folder,
                                    const std::filesystem::path& home) {
  ProjectSettings out;
  // Resolved before the return below, because the folder can give a timezone without any project.
  out.timezone = projects::project_timezone(record, project_folder, home);
  if (!record) return out;
  try {
    out.env_vars = projects::project_env_vars(keyring, *record);
  } catch (const http::HttpError& e) {
    // env_vars keeps its empty object here, so the error text is what tells a failed read from a
    // project without variables.
    out.env_vars_error = e.what();
  }
  // The default covers only an absent key; a stored null or list comes back as it is and is
  // replaced on the next line.
  json config = record->value("deployConfig", json::object());
  if (!config.is_object()) config = json::object();
  out.security = projects::security_fields_from_deploy_config(config);
  out.target = target_of(config);
  return out;
}

ProjectSettings resolve_project_settings(projects::Registry& registry, const tenant::Tenant& tenant,
                                         const std::optional<std::string>& app_project_id,
                                         const std::optional<std::string>& project_folder) {
  std::optional<json> record;
  if (app_project_id && !app_project_id->empty())
    record = projects::find_project(projects::load_projects_for_secrets(registry), *app_project_id);
  // Without a record the call below still resolves the folder's timezone.
  if (record && !projects::tenant_owns(registry.connections(), tenant, *record))
    record.reset();  // another organisation's: unknown
  return project_settings_of(registry.keyring(), record, project_folder, registry.home());
}

void apply_project_target(json& body, const ProjectTarget& target) {
  for (const auto& [key, value] :
       {std::pair{"remote_app_root", &target.remote_app_root}, std::pair{"web_root", &target.web_root},
        std::pair{"service_name", &target.service_name}, std::pair{"namespace", &target.namespace_},
        std::pair{"route_prefix", &target.route_prefix}})
    if (*value) body[key] = **value;
}

void apply_project_security(json& body, const projects::SecurityFields& security) {
  // An unset list becomes null while an empty one stays [], and each key is written either way,
  // replacing what the body held.
  auto list = [](const std::optional<std::vector<std::string>>& v) { return v ? json(*v) : json(nullptr); };
  body["security_headers_enabled"] = security.security_headers_enabled.value_or(true);
  body["csp_extra_script_src"] = list(security.csp_extra_script_src);
  body["csp_extra_connect_src"] = list(security.csp_extra_connect_src);
  body["csp_extra_frame_src"] = list(security.csp_extra_frame_src);
  body["csp_extra_media_src"] = list(security.csp_extra_media_src);
}

deploy_kit::DeployOptions options_for(const DeployRequest& request, const ProjectSettings& project,
                                      const std::filesystem::path& home) {
  // Must precede the merge: env_vars is empty after a failed read, and the deploy would go on
  // without the project's variables.
  if (project.env_vars_error) throw http::HttpError(400, *project.env_vars_error);
  deploy_kit::DeployOptions o;
  o.project_folder = app_paths::expand_user(request.project_folder, home);
  o.remote_app_root = request.remote_app_root;
  o.web_root = request.web_root;
  o.service_name = request.service_name;
  o.domain = request.domain;
  o.route_prefix = request.route_prefix;
  o.namespace_name = request.namespace_;
  o.zom_port = request.zom_port;
  o.domain_aliases = request.domain_aliases.value_or(std::vector<std::string>{});
  o.service_user = str::trim(request.service_user).empty() ? "www-data" : request.service_user;
  o.set_auth_secret = request.set_auth_secret;
  o.deploy_frontend = request.deploy_frontend;
  o.deploy_backend = request.deploy_backend;
  o.rebuild_frontend = request.rebuild_frontend;
  o.public_api_key = request.public_api_key;
  o.preserve_paths = preserve_paths_of(request.preserve_paths);
  o.run_migrations = request.run_migrations;
  o.auto_rollback = request.auto_rollback;
  o.custom_routes = request.custom_routes;
  o.web_server = request.web_server;

  json request_env = json::object();
  if (request.env_vars)
    for (const auto& [k, v] : *request.env_vars) request_env[k] = v;
  // Project {A, B} under request {B, C} gives A from the project, B and C from the request.
  json merged = projects::overlay_env_vars(project.env_vars, request_env);
  std::map<std::string, std::string> env;
  for (const auto& [k, v] : merged.items()) env[k] = ja::as_text(v);
  o.env_vars = env;
  std::string request_tz = str::trim(request.zom_timezone.value_or(""));
  o.zom_timezone = request_tz.empty() ? project.timezone : std::optional<std::string>(request_tz);

  // The project fills in the lists the request leaves unset. A parsed request always carries the
  // headers flag, so a project's stored false has to reach it through the body
  // (apply_project_security), not through this merge.
  projects::SecurityFields security =
      projects::security_over({request.security_headers_enabled, request.csp_extra_script_src,
                               request.csp_extra_connect_src, request.csp_extra_frame_src, request.csp_extra_media_src},
                              project.security);
  o.security_headers_enabled = security.security_headers_enabled.value_or(true);
  o.csp_extra_script_src = security.csp_extra_script_src;
  o.csp_extra_connect_src = security.csp_extra_connect_src;
  o.csp_extra_frame_src = security.csp_extra_frame_src;
  o.csp_extra_media_src = security.csp_extra_media_src;
  return o;
}

}  // namespace zom::deploy
