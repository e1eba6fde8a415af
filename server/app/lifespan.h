// Start-up and shutdown hooks of the backend, in their fixed order.
#pragma once

#include <vector>

#include "app/modules.h"
#include "services/services.h"

namespace zom::lifespan {

// Opens the main database, hands it to the context and runs the start-up steps that need it
// (bootstrap administrator, local identity, retention clean-up). Throws when start-up must stop.
void initialize_database(Services& services);

// The whole start-up hook: initialize_database, the secret-storage audit, the event bus, then the
// modules' start hooks in router order. Only initialize_database can stop start-up.
void startup(Services& services, const std::vector<modules::Loaded>& modules);

// Running jobs are cancelled and awaited (at most 5 s), then the modules' stop hooks in router order,
// then the event bus.
void shutdown(Services& services, const std::vector<modules::Loaded>& modules);

}  // namespace zom::lifespan
