#include "services/services.h"

namespace zom {

Services::Services(nlohmann::ordered_json settled_config, Environment environment, std::optional<int> command_line_port)
    : config(std::move(settled_config)),
      clock(Clock::system()),
      paths(Paths::resolve()),
      launcher(ProcessLauncher::system()),
      env(std::move(environment)),
      auth_manager(config, paths.data / "auth_secret.key", env.auth_secret_key),
      storage(env, [this] { return auth_manager.get().secret_key(); }),
      own_bus_(std::make_unique<events::EventBus>()),
      events(*own_bus_),
      listen_port(settle_backend_port(command_line_port, env, config)) {}

Services::Services(nlohmann::ordered_json settled_config, events::EventBus& bus, Environment environment)
    : config(std::move(settled_config)),
      clock(Clock::system()),
      paths(Paths::resolve()),
      launcher(ProcessLauncher::system()),
      env(std::move(environment)),
      auth_manager(config, paths.data / "auth_secret.key", env.auth_secret_key),
      storage(env, [this] { return auth_manager.get().secret_key(); }),
      events(bus),
      listen_port(settle_backend_port(std::nullopt, env, config)) {}

Services::Services(nlohmann::ordered_json settled_config, Host host, Environment environment)
    : config(std::move(settled_config)),
      clock(*host.clock),
      paths(std::move(host.paths)),
      launcher(*host.launcher),
      env(std::move(environment)),
      auth_manager(config, paths.data / "auth_secret.key", env.auth_secret_key),
      storage(env, [this] { return auth_manager.get().secret_key(); }),
      own_bus_(std::make_unique<events::EventBus>()),
      events(*own_bus_),
      listen_port(settle_backend_port(std::nullopt, env, config)) {}

}  // namespace zom
