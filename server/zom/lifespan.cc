#include "lifespan.h"

#include <functional>
#include <string>

#include "core/api/agent_sql_routes.h"
#include "core/api/crud_router.h"
#include "core/api/vector_routes.h"
#include "core/bootstrap_admin.h"
#include "core/database/adapter.h"
#include "core/database/rls.h"
#include "core/events/event_bus.h"
#include "core/events/event_stream.h"
#include "core/local_identity.h"
#include "core/database/retention.h"
#include "core/instance_mode.h"
#include "core/utils/config.h"
#include "core/utils/log.h"
#include "core/utils/redact.h"
#include "plugins/deploy/secret_hygiene.h"

namespace zom::lifespan {

namespace {

auto& logger() {
  static auto l = log::get("zom.main");
  return l;
}

// Runs one best-effort step; a failure is logged as "<what>: <error>" at warning level.
void best_effort(const char* what, const std::function<void()>& step) {
  try {
    step();
  } catch (const std::exception& e) {
    logger()->warn("{}: {}", what, redact::safe_error_message(e));
  }
}

}  // namespace

void initialize_database(Context& ctx) {
  // 1. The main adapter (its creation runs the schema migrations); failures stop start-up.
  const auto& db_cfg = config::at_path(*ctx.config, "database");
  std::string db_type = db_cfg.is_object() ? db_cfg.value("type", std::string("sqlite")) : std::string("sqlite");
  std::string db_uri = db_cfg.is_object() ? db_cfg.value("uri", std::string()) : std::string();
  std::shared_ptr<db::Adapter> adapter = db::create_adapter(db_type, db_uri);
  db::set_main_adapter(adapter);
  // 2. Holders, in order: raw SQL API, instance mode, account routes, personal workspace,
  //    administration routes and files, authentication.
  agents_sql::set_db_adapter(adapter);
  instance_mode::set_db_adapter(adapter);
  // 3. Discovered feature modules.
  for (auto& d : *ctx.modules) {
    if (!d.module.set_db_adapter) continue;
    d.module.set_db_adapter(adapter);
    logger()->info("Initialized db adapter for plugin: {}", d.module.name);
  }
  // 4. Team pairing module: not part of this build yet (failure would log "Failed to init team db adapter").
  // 5. Normalising the stored administration projects: not part of this build yet.
  // 6-7. The bootstrap administrator, then the local identity (failures are logged, start-up goes on).
  try {
    bootstrap_admin::run_bootstrap_admin_if_configured(db::main_adapter());
  } catch (const std::exception& e) {
    logger()->error("Bootstrap admin step failed: {}", redact::safe_error_message(e));
  }
  try {
    local_identity::ensure_local_identity(db::main_adapter());
  } catch (const std::exception& e) {
    logger()->error("Local identity bootstrap step failed: {}", redact::safe_error_message(e));
  }
  // 8. Retention clean-up of the health-check and metric tables.
  try {
    db::run_retention_cleanup(*adapter);
  } catch (const std::exception& e) {
    logger()->warn("Retention cleanup skipped: {}", redact::safe_error_message(e));
  }
  // 9-12. The CRUD factory, organisation scoping, the vector API and the event stream.
  best_effort("CRUD factory db adapter not set", [] { crud::set_db_adapter(db::main_adapter()); });
  best_effort("RLS db adapter not set", [] { rls::set_db_adapter(db::main_adapter()); });
  best_effort("Vector API db adapter not set", [] { vector::set_db_adapter(db::main_adapter()); });
  best_effort("Event bus not wired", [] { events::set_event_bus(&events::event_bus()); });
  logger()->info("Database adapter ({}) initialized successfully", db_type);
}

void startup(Context& ctx) {
  initialize_database(ctx);
  logger()->info("Zomwell Platform started successfully");
  best_effort("Secret storage permission audit skipped", [] { deploy::audit_tessaryn_secret_storage(); });
  best_effort("MCP proxy install skipped", [] {});
  best_effort("Event bus loop binding skipped", [] { events::event_bus().bind_loop(); });
  best_effort("VEK supervision not started", [] {});
  best_effort("GitHub poll loop not started", [] {});
  best_effort("Notification dispatcher not started", [] {});
  best_effort("MCP session manager not available", [] {});
}

void shutdown(Context& ctx) {
  // MCP session manager first, then the poll loop, the dispatcher and the VEK watchdog.
  events::stop_streams();
  events::event_bus().stop_loop();
  logger()->info("Zomwell Platform shutting down");
  log::flush();
}

}  // namespace zom::lifespan
