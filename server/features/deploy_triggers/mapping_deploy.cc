// The mapping-driven deploy start that the webhook and the GitHub poll share (push_triggers.h).
#include "base/strings.h"
#include "features/deploy_triggers/push_triggers.h"
#include "services/deploy/deploy_request.h"
#include "services/deploy/deploy_scope.h"
#include "services/deploy/job_flow.h"
#include "services/remote/connections.h"

namespace zom::deploy {

MappingSpawn spawn_deploy_from_mapping(Services& s, const json& mapping, const std::string& trigger,
                                       const std::vector<std::string>& init_log) {
  std::string conn_id =
      mapping.value("connection_id", json("")).is_string() ? str::trim(mapping.value("connection_id", "")) : "";
  if (conn_id.empty()) return {std::nullopt, "Mapping missing connection_id"};
  // The organisation the stored mapping names, as the authenticator reads a stored row's `org_id`
  // (local mode: the whole instance; self-host without one: nobody, which deploys nothing).
  const tenant::Tenant owner = s.auth.tenant_of_owner(mapping);
  auto connection = s.connections.record(conn_id, owner);
  if (!connection) return {std::nullopt, "Connection not found"};

  ProjectSettings project = mapping_project_settings(s.projects, mapping, owner);
  DeployRequest request =
      parse_deploy_request(mapping_deploy_body(s.connections, mapping, *connection, project.target));
  if (str::trim(request.project_folder).empty() || str::trim(request.domain).empty())
    return {std::nullopt, "Mapping missing project_folder or domain"};

  auto admin = mapping.find("registered_by_admin");
  bool administrator = admin != mapping.end() && admin->is_boolean() && admin->get<bool>();
  MappingStart started = start_mapping_deploy(s, request, project, trigger, init_log, owner, administrator);
  if (started.job_id) return {started.job_id, std::nullopt};
  std::string error = started.error.value_or("The deploy could not be started.");
  return {std::nullopt, error, str::starts_with(error, "A deployment is already in progress")};
}

}  // namespace zom::deploy
