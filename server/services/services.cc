#include "services/services.h"

#include "base/paths.h"

namespace zom {

Paths Paths::resolve() {
  return Paths{paths::backend_root(), paths::data_dir(), paths::deploy_data_dir(), paths::app_support_dir()};
}

Services::Services(nlohmann::ordered_json settled_config, Environment environment, std::optional<int> command_line_port)
    : config(std::move(settled_config)),
      env(std::move(environment)),
      paths(Paths::resolve()),
      auth_manager(config, paths.data / "auth_secret.key", env.auth_secret_key),
      storage(env.storage_base, env.app_namespace),
      own_bus_(std::make_unique<events::EventBus>()),
      events(*own_bus_),
      listen_port(settle_backend_port(command_line_port, env, config)) {}

Services::Services(nlohmann::ordered_json settled_config, events::EventBus& bus, Environment environment)
    : config(std::move(settled_config)),
      env(std::move(environment)),
      paths(Paths::resolve()),
      auth_manager(config, paths.data / "auth_secret.key", env.auth_secret_key),
      storage(env.storage_base, env.app_namespace),
      events(bus),
      listen_port(settle_backend_port(std::nullopt, env, config)) {}

}  // namespace zom
