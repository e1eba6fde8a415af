#include "app/lifespan.h"

#include <chrono>
#include <functional>
#include <string>

#include "auth/accounts.h"
#include "auth/instance_mode.h"
#include "base/config.h"
#include "base/log.h"
#include "base/redact.h"
#include "base/tenant.h"
#include "db/adapter.h"
#include "db/retention.h"
#include "services/events/event_bus.h"
#include "services/events/event_stream.h"
#include "services/identity/bootstrap_admin.h"
#include "services/identity/local_identity.h"
#include "services/mcp_proxy/install.h"
#include "services/projects/registry.h"
#include "services/remote/secret_hygiene.h"

namespace zom::lifespan {

namespace {

auto& logger() { return log::named<"zom.main">(); }

// Runs one best-effort step; a failure is logged as "<what>: <error>" at warning level.
void best_effort(const std::string& what, const std::function<void()>& step) {
  try {
    step();
  } catch (const std::exception& e) {
    logger()->warn("{}: {}", what, redact::safe_error_message(e));
  }
}

}  // namespace

void initialize_database(Services& services) {
  // The main adapter (its creation runs the schema migrations); failures stop start-up.
  const auto& db_cfg = config::at_path(services.config, "database");
  std::string db_type = db_cfg.is_object() ? db_cfg.value("type", std::string("sqlite")) : std::string("sqlite");
  std::string db_uri = db_cfg.is_object() ? db_cfg.value("uri", std::string()) : std::string();
  services.database.set(db::create_adapter(db_type, db_uri, services.env.db_tuning, db::MigrationRecord::kMain,
                                           db::DatabaseFiles{services.paths.config_file, services.paths.backend_root},
                                           services.database.statement_limit()));
  auto adapter = services.database.get();
  // The bootstrap administrator, then the local identity (failures are logged, start-up goes on).
  try {
    identity::run_bootstrap_admin_if_configured(adapter, services.env, services.instance_mode, services.storage);
    identity::ensure_bootstrap_admin_organization(adapter, services.instance_mode);
  } catch (const std::exception& e) {
    logger()->error("Bootstrap admin step failed: {}", redact::safe_error_message(e));
  }
  // A self-hosted instance whose projects were saved before they carried their organisation: each gets
  // the organisation of its saved server, else that of the instance's first administrator.
  if (services.instance_mode.self_host()) {
    try {
      std::optional<std::string> org;
      {
        auto s = adapter->get_read_session();
        for (auto& row :
             s->query("SELECT id, is_admin FROM users WHERE deleted_at IS NULL ORDER BY created_at, id", {}))
          if (auth::accounts::truthy(row.value("is_admin", nlohmann::ordered_json(false))) &&
              (org = auth::accounts::first_org_id(*s, auth::accounts::text(row, "id"))))
            break;
      }
      if (org) {
        std::size_t n = projects::adopt_ownerless_projects(
            services.projects, tenant::Tenant::system("start-up: owners of older projects"), *org);
        if (n > 0)
          logger()->info("{} project(s) saved without an organisation given one (the first administrator's: {})", n,
                         *org);
      }
    } catch (const std::exception& e) {
      logger()->error("Project owner step failed: {}", redact::safe_error_message(e));
    }
  }
  try {
    identity::ensure_local_identity(adapter, services.env, services.instance_mode);
  } catch (const std::exception& e) {
    logger()->error("Local identity bootstrap step failed: {}", redact::safe_error_message(e));
  }
  // Retention clean-up of the health-check and metric tables.
  try {
    db::run_retention_cleanup(*adapter);
  } catch (const std::exception& e) {
    logger()->warn("Retention cleanup skipped: {}", redact::safe_error_message(e));
  }
  logger()->info("Database adapter ({}) initialized successfully", db_type);
}

void startup(Services& services, const std::vector<modules::Loaded>& modules) {
  initialize_database(services);
  logger()->info("Zomwell Platform started successfully");
  best_effort("Secret storage permission audit skipped",
              [&] { remote::audit_tessaryn_secret_storage(services.connections); });
  // The proxy script agents launch; a failed copy is logged by the installer and start-up goes on.
  best_effort("MCP proxy install skipped", [&] { mcp_proxy::ensure_installed(services.env, services.paths); });
  best_effort("Event bus loop binding skipped", [&] { services.events.bind_loop(); });
  for (const auto& m : modules) {
    if (!m.module.on_start) continue;
    if (m.project_plugin) logger()->info("Initialized db adapter for plugin: {}", m.module.name);
    try {
      m.module.on_start(services);
    } catch (const ModuleStartError& e) {
      logger()->error("Module {} could not start: {}", m.qualified_name, redact::safe_error_message(e));
      throw;
    } catch (const std::exception& e) {
      logger()->warn("Module {} not started: {}", m.qualified_name, redact::safe_error_message(e));
    }
  }
}

void shutdown(Services& services, const std::vector<modules::Loaded>& modules) {
  // Running jobs are told to stop and given a few seconds; the modules they use stop after them.
  services.jobs.shutdown(std::chrono::seconds(5));
  for (const auto& m : modules)
    if (m.module.on_stop) best_effort("Module " + m.qualified_name + " did not stop cleanly", m.module.on_stop);
  services.event_streams.stop();
  services.events.stop_loop();
  logger()->info("Zomwell Platform shutting down");
  log::flush();
}

}  // namespace zom::lifespan
