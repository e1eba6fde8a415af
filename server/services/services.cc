/*
 * Builds the shared context: the public constructors only fill in what their caller left out, and
 * all of them end in the private one, which sets up the members from the host, the settings and
 * the configuration.
 */
#include "services/services.h"

#include "platform/app_paths.h"

namespace zom {

namespace {

// The settings as the context holds them: the instance settings folder, when no variable names one,
// is the backend's own folder (resolved with the others when the context is made); "~" in the default
// background image is the context's home folder.
Environment settled(Environment env, const Paths& folders) {
  if (env.settings_dir.empty()) env.settings_dir = folders.backend_root.string();
  env.default_bg_path = app_paths::expand_user(env.default_bg_path, folders.home);
  return env;
}

}  // namespace

Services::Services(nlohmann::ordered_json settled_config, Environment environment, std::optional<int> command_line_port)
    : Services(std::move(settled_config), Host::machine(), std::move(environment), command_line_port, nullptr) {}

// The caller's bus is passed as a pointer and not owned, so it must outlive the context.
Services::Services(nlohmann::ordered_json settled_config, events::EventBus& bus, Environment environment)
    : Services(std::move(settled_config), Host::machine(), std::move(environment), std::nullopt, &bus) {}

Services::Services(nlohmann::ordered_json settled_config, events::EventBus& bus, Host host, Environment environment)
    : Services(std::move(settled_config), std::move(host), std::move(environment), std::nullopt, &bus) {}

Services::Services(nlohmann::ordered_json settled_config, Host host, Environment environment,
                   std::optional<int> command_line_port)
    : Services(std::move(settled_config), std::move(host), std::move(environment), command_line_port, nullptr) {}

// Members are made in the order the header declares them, whatever the order here: paths must
// precede env, and both must precede auth_manager and storage. Arguments already moved from are
// read back through the members. Clock and launcher are kept as references, so what the host
// points to must outlive the context. Storage gets a function for the secret and not its value, as
// the sign-in authority is made on first use.
Services::Services(nlohmann::ordered_json settled_config, Host host, Environment environment,
                   std::optional<int> command_line_port, events::EventBus* bus)
    : config(std::move(settled_config)),
      clock(*host.clock),
      paths(std::move(host.paths)),
      launcher(*host.launcher),
      keyring(std::move(host.keyring)),
      env(settled(std::move(environment), paths)),
      auth_manager(config, paths.config_file, paths.data / "auth_secret.key", env.auth_secret_key),
      storage(env, db::DatabaseFiles{paths.config_file, paths.backend_root}, database.statement_limit(),
              [this] { return auth_manager.get().secret_key(); }),
      own_bus_(bus ? nullptr : std::make_unique<events::EventBus>()),
      events(bus ? *bus : *own_bus_),
      remote(std::move(host.ssh)),
      listen_port(settle_backend_port(command_line_port, env, config)) {}

}  // namespace zom
