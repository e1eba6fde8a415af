// Start-up and shutdown hooks of the backend, in their fixed order.
#pragma once

#include <nlohmann/json.hpp>

#include <vector>

#include "plugins/registry.h"

namespace zom::lifespan {

struct Context {
  nlohmann::ordered_json* config = nullptr;
  std::vector<plugins::Discovered>* modules = nullptr;
};

// Opens the database and hands it out; throws when start-up must stop.
void initialize_database(Context& ctx);

// The whole start-up hook: initialize_database, then the best-effort background steps.
void startup(Context& ctx);

// Stops what startup started, in reverse dependency order.
void shutdown(Context& ctx);

}  // namespace zom::lifespan
