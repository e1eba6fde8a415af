#include "services/services.h"

namespace zom {

namespace {

// The settings as the context holds them: the instance settings folder, when no variable names one,
// is the backend's own folder (resolved with the others when the context is made).
Environment settled(Environment env, const Paths& folders) {
  if (env.settings_dir.empty()) env.settings_dir = folders.backend_root.string();
  return env;
}

}  // namespace

Services::Services(nlohmann::ordered_json settled_config, Environment environment, std::optional<int> command_line_port)
    : Services(std::move(settled_config), Host::machine(), std::move(environment), command_line_port) {}

Services::Services(nlohmann::ordered_json settled_config, events::EventBus& bus, Environment environment)
    : config(std::move(settled_config)),
      clock(Clock::system()),
      paths(Paths::resolve()),
      launcher(ProcessLauncher::system()),
      keyring(lockwyn::Keyring::from_environment(paths.deploy_data)),
      env(settled(std::move(environment), paths)),
      auth_manager(config, paths.config_file, paths.data / "auth_secret.key", env.auth_secret_key),
      storage(env, db::DatabaseFiles{paths.config_file, paths.backend_root}, database.statement_limit(),
              [this] { return auth_manager.get().secret_key(); }),
      events(bus),
      listen_port(settle_backend_port(std::nullopt, env, config)) {}

Services::Services(nlohmann::ordered_json settled_config, Host host, Environment environment,
                   std::optional<int> command_line_port)
    : config(std::move(settled_config)),
      clock(*host.clock),
      paths(std::move(host.paths)),
      launcher(*host.launcher),
      keyring(std::move(host.keyring)),
      env(settled(std::move(environment), paths)),
      auth_manager(config, paths.config_file, paths.data / "auth_secret.key", env.auth_secret_key),
      storage(env, db::DatabaseFiles{paths.config_file, paths.backend_root}, database.statement_limit(),
              [this] { return auth_manager.get().secret_key(); }),
      own_bus_(std::make_unique<events::EventBus>()),
      events(*own_bus_),
      listen_port(settle_backend_port(command_line_port, env, config)) {}

}  // namespace zom
