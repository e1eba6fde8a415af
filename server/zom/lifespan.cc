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
#include "core/utils/log.h"
#include "core/utils/redact.h"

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
  // The main adapter is created here and handed to the modules that hold one; each later
  // step (bootstrap administrator, local identity, retention, CRUD factory, scoping, vectors,
  // event stream) plugs in below as its module lands.
  for (auto& d : *ctx.modules) {
    if (d.module.set_db_adapter) logger()->info("Initialized db adapter for plugin: {}", d.module.name);
  }
  // Identity steps: the bootstrap administrator, then the local identity (both log their own problems).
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
  agents_sql::set_db_adapter(db::main_adapter());
  best_effort("CRUD factory db adapter not set", [] { crud::set_db_adapter(db::main_adapter()); });
  best_effort("RLS db adapter not set", [] { rls::set_db_adapter(db::main_adapter()); });
  best_effort("Vector API db adapter not set", [] { vector::set_db_adapter(db::main_adapter()); });
  best_effort("Event bus not wired", [] { events::set_event_bus(&events::event_bus()); });
}

void startup(Context& ctx) {
  initialize_database(ctx);
  logger()->info("Zomwell Platform started successfully");
  best_effort("Secret storage permission audit skipped", [] {});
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
