// The context handed to every feature module: the backend's shared mechanisms, passed explicitly.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>

#include "auth/current_user.h"
#include "db/main_database.h"
#include "services/deploy/door.h"
#include "services/events/event_bus.h"
#include "services/jobs/registry.h"
#include "services/remote/ssh_executor.h"

namespace zom {

// The backend's folders, resolved once when the context is made.
struct Paths {
  std::filesystem::path backend_root;  // the program's folder (ZOM_ROOT)
  std::filesystem::path data;          // TESSARYN_DATA_DIR, else <root>/data
  std::filesystem::path deploy_data;   // TESSARYN_DEPLOY_DATA_DIR, else <root>/plugins/deploy_data
  std::filesystem::path app_support;   // TESSARYN_APP_SUPPORT_DIR, else the per-user data folder

  static Paths resolve();
};

// One per process, made at start-up before any route is built, and alive until the program ends.
// Handlers capture it by reference; nothing in it is a process-wide setter.
class Services {
 public:
  explicit Services(nlohmann::ordered_json settled_config, events::EventBus& bus = events::event_bus())
      : config(std::move(settled_config)), paths(Paths::resolve()), events(bus) {}
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

  // The settled configuration (config.yaml with the database section decided at start-up).
  const nlohmann::ordered_json config;
  const Paths paths;
  // The one holder of the main database adapter: 503 "Database not initialized" until start-up opens it.
  db::MainDatabase database;
  // Who calls, against the main database, and the permission guards.
  auth::Authenticator auth{database};
  // In-process publish/subscribe.
  events::EventBus& events;
  // Remote execution over SSH: `auto ssh = s.remote.open(credentials);` gives one connection for a
  // job's commands and uploads, closed when `ssh` goes.
  remote::Executor remote;
  // Long operations: named job tables (deploy_progress, ...) and the runner of their threads.
  jobs::Registry jobs;
  // Deploys for every feature: start one, diagnostics, the next version, the deploy job records.
  deploy::Door deploy{*this};
  // The port the server listens on, set by start-up once it is bound; 0 while it serves nothing.
  std::atomic<int> listen_port{0};
};

}  // namespace zom
