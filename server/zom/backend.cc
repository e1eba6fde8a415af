/*
 * Assembles the backend and runs it until SIGINT or SIGTERM. run_backend prepares the process
 * (search path, .env, logging, signal mask), then build_backend loads the configuration and fills
 * the app with routes. The database start-up comes next, and only then is the port bound and
 * served. The Backend object owns the configuration, the modules and the app, and the later steps
 * point into it, so it lives until shutdown is done. Failures while assembling arrive as
 * StartupError and end the run with exit code 1.
 */
#include "backend.h"

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "core/api/http_error.h"
#include "core/api/openapi.h"
#include "core/api/static_files.h"
#include "core/auth/auth_manager.h"
#include "core/database/db_config.h"
#include "core/events/event_stream.h"
#include "core/instance_mode.h"
#include "core/storage/user_database_manager.h"
#include "core/utils/app_paths.h"
#include "core/utils/config.h"
#include "core/utils/dotenv.h"
#include "core/utils/local_time.h"
#include "core/utils/log.h"
#include "core/utils/paths.h"
#include "core/utils/redact.h"
#include "core/utils/strings.h"
#include "lifespan.h"
#include "lockwyn/lockwyn.h"
#include "system_routes.h"

namespace zom {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// Fetched on first use and then kept; run_backend reaches it only after log::setup.
auto& logger() {
  static auto l = log::get("zom.main");
  return l;
}

// Answers 503 with the reason on both spellings of the path for three methods, six routes in all.
// The handler holds its own copy of mcp_error, so that text must be set before this is called.
void add_mcp_fallback(Backend& b) {
  std::string detail = b.mcp_error;
  auto unavailable = [detail](http::Request&) {
    json body = {{"error", "MCP server unavailable"},
                 {"detail", detail},
                 {"hint", "The MCP endpoint needs the backend's MCP server module (streamable HTTP transport); "
                          "check the backend log for the mount error."}};
    return http::Response::json_body(body, 503);
  };
  for (const char* path : {"/mcp", "/mcp/"})
    for (const char* method : {"GET", "POST", "DELETE"})
      b.app.router().add_first(method, path, unavailable).hidden();
}

// Looks in the working directory, not beside the program. A missing folder costs only the admin
// pages: it is logged and start-up goes on.
void mount_admin_ui(Backend& b) {
  fs::path dir = fs::current_path() / "admin-ui";
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    logger()->warn("Admin UI mount failed: Directory '{}' does not exist", dir.string());
    return;
  }
  http::mount_static(b.app.router(), "/admin/ui", dir);
}

void register_discovered(Backend& b) {
  for (auto& d : b.modules) {
    if (!d.module.build_router) continue;
    try {
      // Each module fills a router of its own, merged only once it is complete, so a module that
      // throws halfway leaves none of its routes in the app and the next one still gets its turn.
      http::Router r;
      d.module.build_router(r);
      b.app.router().include(r, d.module.prefix);
      logger()->info("Auto-registered plugin router: {}", d.qualified_name);
    } catch (const std::exception& e) {
      logger()->error("Failed to load plugin {}: {}", d.qualified_name, redact::safe_error_message(e));
    }
  }
}

}  // namespace

// Each missing entry goes in front of the previous one, so "/usr/bin" becomes
// "/usr/local/bin:/opt/homebrew/sbin:/opt/homebrew/bin:/usr/bin". Entries already present are not
// added again, so a second call changes nothing.
std::string extend_search_path(const std::string& path) {
  std::string p = path.empty() ? "/usr/bin:/bin" : path;
  for (const char* entry : {"/opt/homebrew/bin", "/opt/homebrew/sbin", "/usr/local/bin"}) {
    if (p.find(entry) == std::string::npos) p = std::string(entry) + ":" + p;
  }
  return p;
}

// The first source with a value wins: command line, TESSARYN_BACKEND_PORT, server.port of the
// configuration, then 8000. Among arguments the last one counts, and "--port=" beats "--port"
// because its loop runs later; an empty "--port=" falls through to the environment.
int resolve_port(int argc, char** argv, const json& cfg) {
  std::string value;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--port") value = argv[i + 1];
  for (int i = 1; i < argc; ++i)
    if (str::starts_with(argv[i], "--port=")) value = std::string(argv[i]).substr(7);
  if (value.empty()) value = app_paths::env_trimmed("TESSARYN_BACKEND_PORT");
  if (value.empty()) {
    const json& p = config::at_path(cfg, "server.port");
    if (p.is_number_integer()) return p.get<int>();
    if (p.is_string()) value = str::trim(p.get<std::string>());
  }
  if (value.empty()) return 8000;
  try {
    size_t pos = 0;
    long v = std::stol(value, &pos);
    // stol stops at the first character it cannot use: "80a" gives 80 with pos 2, not 3, and is
    // refused here. This throw and stol's own end in the same catch, hence one message for all.
    if (pos != value.size() || v < 0 || v > 65535) throw std::invalid_argument(value);
    return static_cast<int>(v);
  } catch (...) {
    throw StartupError("Invalid port '" + value + "': not a whole number");
  }
}

std::unique_ptr<Backend> build_backend() {
  auto b = std::make_unique<Backend>();
  try {
    b->config = config::load_config();
  } catch (const std::exception&) {
    throw StartupError("configuration");
  }
  try {
    local_time::init_timezone();
  } catch (const std::exception& e) {
    logger()->error("{}", e.what());
    throw StartupError(e.what());
  }
  // Overrides go in before the database settings are settled, and set_current follows both, so
  // what it is given is the final configuration.
  db::apply_env_overrides(b->config);
  try {
    db::settle_database_config(b->config, paths::backend_root());
  } catch (const db::ConfigError& e) {
    logger()->error("{}", e.what());
    throw StartupError(e.what());
  }
  config::set_current(b->config);
  try {
    // Storage is given a function rather than the key itself, so the key is looked up when storage
    // asks for it.
    storage::init_storage([] { return auth::auth_manager().secret_key(); });
  } catch (const std::exception& e) {
    logger()->error("File storage could not be prepared: {}", redact::safe_error_message(e));
    throw StartupError(e.what());
  }

  // A blank value counts as unset, which is why setenv is told to overwrite.
  if (app_paths::env_trimmed("ZOM_HOST_PROJECT_ROOT").empty())
    ::setenv("ZOM_HOST_PROJECT_ROOT", fs::current_path().c_str(), 1);

  b->app.info() = http::AppInfo{};
  // Found early but registered last. The list stays in Backend because the lifespan context points
  // to it too.
  b->modules = plugins::discover(paths::backend_root().string());
  include_routers(*b);
  b->mcp_error = "MCP server module is not part of this build";
  logger()->warn("MCP server mount failed: {}", b->mcp_error);
  add_mcp_fallback(*b);
  mount_admin_ui(*b);
  add_system_routes(*b);
  http::add_docs_routes(b->app, paths::backend_root() / "docs-assets");
  register_discovered(*b);
  return b;
}

int run_backend(int argc, char** argv) {
  // 1. Search path.
  const char* path = std::getenv("PATH");
  ::setenv("PATH", extend_search_path(path ? path : "").c_str(), 1);
  // 2. .env beside the program.
  dotenv::load(paths::backend_root() / ".env");
  // 3. Modules that prepare state when loaded: the secret envelope key folder.
  lockwyn::init(paths::deploy_data_dir());
  // 4. Logging.
  std::string log_dir = app_paths::env_trimmed("TESSARYN_LOG_DIR");
  // The .env file is already loaded, so it can set the log folder.
  log::setup(log_dir.empty() ? "logs" : log_dir);

  // Signals go to one thread that stops the server; block them before any thread starts.
  sigset_t sigs;
  // New threads inherit this mask. A signal that arrives during start-up stays pending until
  // sigwait takes it.
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  std::unique_ptr<Backend> b;
  int port = 0;
  try {
    b = build_backend();
    port = resolve_port(argc, argv, b->config);
  } catch (const StartupError& e) {
    log::flush();
    return 1;
  }

  bool self_host = instance_mode::is_self_host_runtime();
  // Loopback unless self-hosted; then server.host applies, or every interface when that is blank
  // or no text.
  std::string host = "127.0.0.1";
  if (self_host) {
    const json& h = config::at_path(b->config, "server.host");
    host = (h.is_string() && !str::trim(h.get<std::string>()).empty()) ? str::trim(h.get<std::string>()) : "0.0.0.0";
  }
  instance_mode::set_listen_host(host);
  auto cors = http::CorsPolicy::from_config(config::at_path(b->config, "cors"), port);
  std::string public_url = app_paths::env_trimmed("APP_PUBLIC_URL");
  if (!public_url.empty()) {
    while (!public_url.empty() && public_url.back() == '/') public_url.pop_back();
    auto scheme_end = public_url.find("://");
    auto path_start = scheme_end == std::string::npos ? std::string::npos : public_url.find('/', scheme_end + 3);
    cors.origins.push_back(public_url.substr(0, path_start));
  }
  b->app.set_cors(cors);
  b->app.set_loopback_only([] { return !instance_mode::is_self_host_runtime(); });

  // Start-up finishes before the port is bound, so no request meets an unprepared database.
  lifespan::Context ctx{&b->config, &b->modules};
  try {
    lifespan::startup(ctx);
  } catch (const std::exception& e) {
    logger()->error("Failed to initialize database: {}", redact::safe_error_message(e));
    log::flush();
    return 1;
  }

  // Every open event stream pins one worker: the pool is large, and streams may take all but a reserve.
  int workers = static_cast<int>(std::max(256u, std::thread::hardware_concurrency() * 8));
  // With 8 hardware threads: 256 workers, 64 held back, 192 streams. With 64: 512, 128 and 384. A
  // thread count reported as 0 still gives 256.
  events::set_max_streams(static_cast<size_t>(workers - std::max(64, workers / 4)));
  // Start-up has succeeded by now, so this exit, unlike those above, must go through shutdown.
  if (b->app.bind(host, port, workers) < 0) {
    logger()->error("Failed to start server: could not bind {}:{}", host, port);
    lifespan::shutdown(ctx);
    return 1;
  }
  logger()->info("Serving on http://{}:{}", host, port);

  std::thread signal_thread([&] {
    int sig = 0;
    // Waiting in an ordinary thread rather than a signal handler allows calls that take locks. If
    // the wait fails, sig stays 0 and nothing is stopped.
    sigwait(&sigs, &sig);
    if (sig != 0) {
      events::stop_streams();  // open streams end so the workers can finish
      b->app.stop();
    }
  });
  // Blocks until the server stops.
  b->app.serve();
  // Wake the signal thread if the server stopped for another reason.
  pthread_kill(signal_thread.native_handle(), SIGTERM);
  // The thread uses b and sigs by reference, so it must end before shutdown and before they go out
  // of scope; destroying it unjoined would terminate the process.
  signal_thread.join();
  lifespan::shutdown(ctx);
  return 0;
}

}  // namespace zom
