#include "app/backend.h"

#include <malloc.h>
#include <netdb.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "app/command_line.h"
#include "app/lifespan.h"
#include "app/open_files.h"
#include "auth/auth_manager.h"
#include "auth/instance_mode.h"
#include "base/config.h"
#include "base/dotenv.h"
#include "base/idle_tasks.h"
#include "base/json_access.h"
#include "base/local_time.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/redact.h"
#include "base/strings.h"
#include "db/db_config.h"
#include "db/sqlite_adapter.h"
#include "features/system/version.h"
#include "http/bulk_gate.h"
#include "http/connection.h"
#include "http/http_error.h"
#include "http/openapi.h"
#include "http/static_files.h"
#include "platform/app_paths.h"
#include "platform/data_folder_lock.h"
#include "platform/port_file.h"
#include "platform/state_file.h"
#include "services/events/event_stream.h"
#include "services/outbound/http_client.h"
#include "services/roots/allowed_roots.h"
#include "services/storage/user_database_manager.h"

namespace zom {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

auto& logger() { return log::named<"zom.main">(); }

// Without an MCP module, or when its routes could not be built, the endpoint answers 503 with what is
// missing (GET, POST and DELETE).
void add_mcp_fallback(Backend& b, const std::string& detail = "MCP server module is not part of this build") {
  logger()->info("MCP endpoint not mounted: {}; /mcp answers 503", detail);
  auto unavailable = [detail](http::Request&) {
    json body = {{"error", "MCP server unavailable"},
                 {"detail", detail},
                 {"hint",
                  "The MCP endpoint needs the backend's MCP server module (streamable HTTP transport); "
                  "check the backend log for the mount error."}};
    return http::Response::json_body(body, 503);
  };
  for (const char* path : {"/mcp", "/mcp/"})
    for (const char* method : {"GET", "POST", "DELETE"}) b.app.router().add(method, path, unavailable).hidden();
}

void mount_admin_ui(Backend& b) {
  fs::path dir = fs::current_path() / "admin-ui";
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    logger()->info("Admin UI not mounted: no folder {}", dir.string());
    return;
  }
  http::mount_static(b.app.router(), "/admin/ui", dir);
}

// Adds one module's routes under its prefix. A core module that fails stops start-up; any other is
// skipped with its failure logged.
void add_routes_of(Backend& b, const modules::Loaded& m, const AddRoutes& add) {
  try {
    http::Router r;
    add(r, *b.services);
    b.app.router().include(r, mount_prefix(m.module, *b.services));
    if (m.project_plugin) logger()->info("Auto-registered plugin router: {}", m.qualified_name);
    if (m.module.order == router_order::mcp) logger()->info("MCP server mounted at /mcp");
  } catch (const ModuleSettingsError& e) {
    logger()->error("{}", e.what());
    throw StartupError(e.what());
  } catch (const std::exception& e) {
    if (m.project_plugin) {
      log::get("zom.plugins")
          ->warn("Project plugin {} could not be loaded: {}", m.qualified_name, redact::safe_error_message(e));
    } else if (m.module.order < router_order::workspace) {
      logger()->error("{}", e.what());
      throw StartupError(e.what());
    } else {
      logger()->error("Failed to load plugin {}: {}", m.qualified_name, redact::safe_error_message(e));
      if (m.module.order == router_order::mcp) add_mcp_fallback(b, redact::safe_error_message(e));
    }
  }
}

// True when another socket listens on host:port. Checked with the server's own socket options
// (SO_REUSEADDR only), so the answer matches what the server's bind will meet.
bool port_in_use(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return false;
  bool in_use = false;
  for (addrinfo* a = found; a && !in_use; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 && errno == EADDRINUSE) in_use = true;
    ::close(fd);
  }
  ::freeaddrinfo(found);
  return in_use;
}

// The listening address: loopback in local mode; server.host (else all interfaces) in self-host mode.
std::string listen_host(bool self_host, const json& config) {
  if (!self_host) return "127.0.0.1";
  const json& h = config::at_path(config, "server.host");
  return (h.is_string() && !str::trim(h.get<std::string>()).empty()) ? str::trim(h.get<std::string>()) : "0.0.0.0";
}

// The checks made before the log folder or any data folder exists, so that a backend that cannot
// serve leaves nothing behind: the port it will listen on is free, and no other backend holds its
// data folder (one writer per folder: two backends on one folder would run deploys and rewrite the
// state files side by side). On success the folder's lock is in `lock` for the life of the process.
// A configuration that cannot be read is left to the full start, which reports it.
bool claim_start(const Paths& folders, std::optional<int> command_line_port, data_folder_lock::Lock* lock) {
  int port = 0;
  try {
    Environment env = read_environment();
    std::ifstream in(folders.config_file);
    std::stringstream text;
    text << in.rdbuf();
    json config = in ? config::yaml_to_json(text.str()) : json::object();
    if (!config.is_object()) config = json::object();
    port = settle_backend_port(command_line_port, env, config);
    if (port != 0 && port_in_use(listen_host(auth::instance_mode::is_self_host_runtime(env), config), port)) {
      logger()->error("Failed to start server: port {} is already in use", port);
      log::flush();
      return false;
    }
  } catch (const std::exception&) {
    port = 0;
  }
  const fs::path& data = folders.data;
  data_folder_lock::Attempt a = data_folder_lock::acquire(data, static_cast<std::uint16_t>(port));
  if (a.busy) {
    if (a.busy_port && *a.busy_port != 0) {
      logger()->error("Data folder {} is in use by the backend on port {}", data.string(), *a.busy_port);
    } else {
      logger()->error("Data folder {} is in use by another backend", data.string());
    }
    log::flush();
    return false;
  }
  // A folder that cannot be locked cannot hold the database either: the full start reports that.
  if (!a.error.empty()) logger()->info("Data folder lock not taken: {}", a.error);
  *lock = std::move(a.lock);
  return true;
}

// `.backend-port` in the app-support folder names this backend's port while it serves, so the MCP
// proxy and a desktop window find it. Only when that folder is set for this backend (`make run`,
// the desktop program's source-tree start): otherwise the desktop program owns the file.
std::optional<fs::path> own_port_file(const Paths& folders) {
  if (app_paths::env_trimmed("TESSARYN_APP_SUPPORT_DIR").empty()) return std::nullopt;
  return folders.app_support / port_file::kPortFileName;
}

void remove_own_port_file(const std::optional<fs::path>& file, int port) {
  if (!file || port_file::read_port_file(*file) != port) return;  // a later start's port stays
  std::error_code ec;
  fs::remove(*file, ec);
}

}  // namespace

std::string extend_search_path(const std::string& path) {
  std::string p = path.empty() ? "/usr/bin:/bin" : path;
  for (const char* entry : {"/opt/homebrew/bin", "/opt/homebrew/sbin", "/usr/local/bin"}) {
    if (p.find(entry) == std::string::npos) p = std::string(entry) + ":" + p;
  }
  return p;
}

size_t resolve_max_body_bytes(const json& cfg) {
  const json& v = config::at_path(cfg, "server.max_body_bytes");
  if (v.is_null()) return http::kDefaultMaxBodyBytes;
  if (v.is_number_integer() && v.get<long long>() > 0) return v.get<size_t>();
  std::string message =
      "Invalid server.max_body_bytes '" + json_access::as_text(v) + "': a positive whole number of bytes is expected";
  logger()->error("{}", message);
  throw StartupError(message);
}

size_t resolve_count(const json& cfg, const std::string& key, size_t fallback) {
  try {
    return config::positive_count(cfg, key, fallback);
  } catch (const std::invalid_argument& e) {
    logger()->error("{}", e.what());
    throw StartupError(e.what());
  }
}

fs::path resolve_upload_dir(const json& cfg) {
  const json& v = config::at_path(cfg, "server.upload_temp_dir");
  if (v.is_null() || (v.is_string() && str::trim(v.get<std::string>()).empty())) return {};
  std::string message;
  if (v.is_string()) {
    fs::path dir = str::trim(v.get<std::string>());
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (fs::is_directory(dir)) return dir;
    message = "Invalid server.upload_temp_dir '" + dir.string() + "': " + (ec ? ec.message() : "not a folder");
  } else {
    message = "Invalid server.upload_temp_dir: a folder path is expected";
  }
  logger()->error("{}", message);
  throw StartupError(message);
}

void add_module_routes(Backend& b) {
  bool has_mcp = std::any_of(b.modules.begin(), b.modules.end(),
                             [](const modules::Loaded& m) { return m.module.order == router_order::mcp; });
  // What the frame serves between the modules: each step runs before the first module placed after it.
  std::vector<std::pair<int, std::function<void()>>> frame = {
      {router_order::mcp,
       [&] {
         if (!has_mcp) add_mcp_fallback(b);
       }},
      {router_order::admin_console, [&] { mount_admin_ui(b); }},
      {router_order::system, [&] { http::add_docs_routes(b.app, b.services->paths.backend_root / "docs-assets"); }},
  };
  std::vector<const FeatureModule*> list;
  for (const auto& m : b.modules) list.push_back(&m.module);
  size_t next = 0;
  for (const PlacedRoutes& group : routes_in_order(list)) {
    while (next < frame.size() && frame[next].first < group.order) frame[next++].second();
    add_routes_of(b, b.modules[group.module], *group.add_routes);
  }
  while (next < frame.size()) frame[next++].second();
}

std::unique_ptr<Backend> build_backend(std::optional<int> command_line_port) {
  return build_backend(modules::builtin_modules(), command_line_port);
}

std::unique_ptr<Backend> build_backend(std::vector<FeatureModule> builtin, std::optional<int> command_line_port) {
  auto b = std::make_unique<Backend>();
  // Child processes see the host project root too: the working folder unless one is given.
  if (app_paths::env_trimmed("ZOM_HOST_PROJECT_ROOT").empty())
    ::setenv("ZOM_HOST_PROJECT_ROOT", fs::current_path().c_str(), 1);
  Environment env = read_environment();
  Paths folders = Paths::resolve();
  json config;
  try {
    config = config::load_config(folders.config_file);
  } catch (const std::exception&) {
    throw StartupError("configuration");
  }
  try {
    local_time::init_timezone(env.timezone, config);
  } catch (const std::exception& e) {
    logger()->error("{}", e.what());
    throw StartupError(e.what());
  }
  db::apply_env_overrides(config, env.db_type, env.db_uri, env.db_path, folders.home);
  try {
    db::settle_database_config(config, folders.backend_root);
  } catch (const db::ConfigError& e) {
    logger()->error("{}", e.what());
    throw StartupError(e.what());
  }
  try {
    b->services = std::make_unique<Services>(std::move(config), Host{.paths = std::move(folders)}, std::move(env),
                                             command_line_port);
  } catch (const std::invalid_argument& e) {
    logger()->error("{}", e.what());
    throw StartupError(e.what());
  }
  Services& s = *b->services;
  outbound::trust_added_authorities_on_first_use(
      s.env.curl_ca_bundle, [](const std::string& error) { logger()->error("CURL_CA_BUNDLE is not used: {}", error); });
  try {
    storage::init_storage(s.storage);
  } catch (const std::exception& e) {
    logger()->error("File storage could not be prepared: {}", redact::safe_error_message(e));
    throw StartupError(e.what());
  }

  // After the storage folders exist: the storage base is an allowed root only when it is a folder.
  s.allowed_roots.configure(roots::entries_of(s.env), s.env, s.paths.home);

  b->app.info() = http::AppInfo{};
  b->app.set_access_guard(b->services->auth.access_guard());
  b->modules = modules::discover(std::move(builtin), b->services->paths.backend_root.string());
  add_module_routes(*b);
  b->services->routes.attach(&b->app);
  return b;
}

namespace {

// --help and --version answered; none for a command line that starts the server.
std::optional<int> answer_without_serving(const CommandLine& command_line) {
  if (command_line.action == CommandLine::Action::kHelp) {
    std::fputs(usage_text().c_str(), stdout);
    return 0;
  }
  if (command_line.action == CommandLine::Action::kVersion) {
    dotenv::load(paths::backend_root() / ".env");  // TESSARYN_APP_VERSION may come from there
    const Paths folders = Paths::resolve();
    std::printf("tessaryn-backend %s\n",
                version::ProductVersion(read_environment().app_version, "", folders.backend_root, folders.config_file)
                    .version()
                    .c_str());
    return 0;
  }
  return std::nullopt;
}

void tune_allocator() {
  // glibc gives each busy thread an arena of its own (up to 8 per core) and keeps what is freed in
  // them: with a pool of 256 workers, a burst of requests left the process at several times its idle
  // size for good. Two arenas kept it small, but then 64 workers queued on two arena locks and
  // /health served a third of what it does with one arena per core. One arena per event loop (at
  // most 32): with one per core the loops' workers still met on the arena locks, and a signed-in
  // request took up to a tenth more CPU, at about the same memory after a minute of idle
  // (bench/memory.py, bench/routes.py). Arenas are made as threads need them: an idle backend has a
  // few. MALLOC_ARENA_MAX in the environment still wins.
  if (!std::getenv("MALLOC_ARENA_MAX"))
    ::mallopt(M_ARENA_MAX, static_cast<int>(std::clamp<size_t>(http::default_event_loops(), 2, 32)));
  // glibc raises its trim threshold after each large block freed (up to 64 MB), and the top of a
  // thread's arena below that threshold is given back neither on free nor by malloc_trim: after a
  // few large answers every arena kept megabytes. A fixed threshold keeps it at 128 KB (and blocks
  // of 128 KB and more mapped on their own). MALLOC_TRIM_THRESHOLD_ in the environment still wins.
  if (!std::getenv("MALLOC_TRIM_THRESHOLD_")) ::mallopt(M_TRIM_THRESHOLD, 128 * 1024);
}

// Temporary files of state-file writes that a killed backend left (the folder is this one's now).
void remove_stale_temporaries(const Paths& folders) {
  for (const fs::path& folder : {folders.data, folders.deploy_data})
    for (const auto& stale : state_file::remove_stale_temporaries(folder, 3))
      logger()->info("Removed a stale temporary file: {}", stale.string());
}

// Signals go to one thread that stops the server; they are blocked before any thread starts.
sigset_t block_stop_signals() {
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  return sigs;
}

// The backend with its server's limits set; none when start-up failed (the log says why).
std::unique_ptr<Backend> configured_backend(std::optional<int> command_line_port) {
  std::unique_ptr<Backend> b;
  try {
    b = build_backend(command_line_port);
    b->app.set_max_body_bytes(resolve_max_body_bytes(b->services->config));
    // Uploads wait in the folder the configuration names, else in the context's temporary folder.
    fs::path uploads = resolve_upload_dir(b->services->config);
    b->app.set_upload_dir(uploads.empty() ? b->services->paths.temp : uploads);
    b->app.set_max_connections_per_client(
        resolve_count(b->services->config, "server.max_connections_per_client", http::kDefaultMaxConnectionsPerClient));
    try {
      b->app.set_trusted_proxies(http::TrustedProxies(b->services->env.trusted_proxies));
    } catch (const std::invalid_argument& e) {
      logger()->error("TESSARYN_TRUSTED_PROXIES: {}", e.what());
      throw StartupError(e.what());
    }
    return b;
  } catch (const StartupError& e) {
    log::flush();
    return nullptr;  // the half-built backend ends after the log is written
  }
}

// The host the server listens on, and who may call it from a browser (the configured origins and
// the public URL's); a desktop backend answers loopback callers only.
std::string apply_listen_policy(Backend& b, int port) {
  std::string host = listen_host(b.services->instance_mode.self_host(), b.services->config);
  b.services->instance_mode.set_listen_host(host);
  auto cors = http::CorsPolicy::from_config(config::at_path(b.services->config, "cors"), port);
  cors.local_mode = [&mode = b.services->instance_mode] { return !mode.self_host(); };
  std::string public_url = b.services->env.public_url;
  if (!public_url.empty()) {
    while (!public_url.empty() && public_url.back() == '/') public_url.pop_back();
    auto scheme_end = public_url.find("://");
    auto path_start = scheme_end == std::string::npos ? std::string::npos : public_url.find('/', scheme_end + 3);
    cors.origins.push_back(public_url.substr(0, path_start));
  }
  b.app.set_cors(cors);
  b.app.set_loopback_only([&mode = b.services->instance_mode] { return !mode.self_host(); });
  return host;
}

// The worker pool sized and the port bound; the bound port, or -1 (logged, the backend shut down).
int bind_server(Backend& b, const std::string& host, int port) {
  // Every open event stream pins one worker: the pool is large, and streams may take all but a reserve.
  int workers = static_cast<int>(std::max(256u, std::thread::hardware_concurrency() * 8));
  b.services->event_streams.set_max_streams(static_cast<size_t>(workers - std::max(64, workers / 4)));
  // Imports and exports of whole data sets may hold an eighth of the workers, and as many more may wait.
  size_t bulk_places = http::default_bulk_places(static_cast<size_t>(workers));
  b.services->bulk_places.resize(bulk_places, bulk_places);
  int bound = b.app.bind(host, port, workers);
  if (bound >= 0) return bound;
  int err = errno;
  if (err == EADDRINUSE) {
    logger()->error("Failed to start server: port {} is already in use", port);
  } else {
    logger()->error("Failed to start server: could not bind {}:{}: {}", host, port, std::strerror(err));
  }
  lifespan::shutdown(*b.services, b.modules);
  log::flush();
  return -1;
}

// Serves until SIGINT or SIGTERM (or until the server stops for another reason).
void serve_until_stopped(Backend& b, sigset_t& sigs) {
  std::thread signal_thread([&] {
    int sig = 0;
    sigwait(&sigs, &sig);
    if (sig != 0) {
      b.services->database.statement_limit()->shorten();  // a worker in an endless statement lets go too
      b.services->event_streams.stop();                   // open streams end so the workers can finish
      b.app.stop();
    }
  });
  b.app.serve();
  // Wake the signal thread if the server stopped for another reason.
  pthread_kill(signal_thread.native_handle(), SIGTERM);
  signal_thread.join();
}

}  // namespace

int run_backend(int argc, char** argv) {
  // The command line first: a wrong option stops here, before anything is read or opened.
  CommandLine command_line;
  try {
    command_line = parse_command_line(argc, argv);
  } catch (const CommandLineError& e) {
    std::fprintf(stderr, "tessaryn-backend: %s\nTry 'tessaryn-backend --help' for the options.\n", e.what());
    return 2;
  }
  if (std::optional<int> answered = answer_without_serving(command_line)) return *answered;

  tune_allocator();
  // Search path, the .env file beside the program, then logging. The secret envelope key is read once,
  // with the folders, when the context is made (Host::keyring).
  const char* path = std::getenv("PATH");
  ::setenv("PATH", extend_search_path(path ? path : "").c_str(), 1);
  dotenv::load(paths::backend_root() / ".env");
  const Paths folders = Paths::resolve();  // after the .env file, which may name them
  data_folder_lock::Lock folder_lock;
  if (!claim_start(folders, command_line.port, &folder_lock)) return 1;
  log::setup(folders.logs.string());
  open_files::raise_soft_limit();
  remove_stale_temporaries(folders);
  sigset_t sigs = block_stop_signals();

  std::unique_ptr<Backend> b = configured_backend(command_line.port);
  if (!b) return 1;
  int port = b->services->listen_port;
  std::string host = apply_listen_policy(*b, port);
  try {
    lifespan::startup(*b->services, b->modules);
  } catch (const std::exception& e) {
    logger()->error("Failed to initialize database: {}", redact::safe_error_message(e));
    log::flush();
    return 1;
  }
  // What start-up filled and let go (the database's page caches, the tables made, the rows seeded)
  // goes back before serving, as what requests fill goes back once the workers are idle.
  idle_tasks::give_back();
  int bound = bind_server(*b, host, port);
  if (bound < 0) return 1;
  b->services->listen_port = bound;
  folder_lock.record_port(static_cast<std::uint16_t>(bound));
  const std::optional<fs::path> port_file = own_port_file(folders);
  if (port_file) port_file::write_port_file(*port_file, static_cast<std::uint16_t>(bound));
  logger()->info("Serving on http://{}:{}", host, port);
  serve_until_stopped(*b, sigs);
  remove_own_port_file(port_file, bound);
  lifespan::shutdown(*b->services, b->modules);
  return 0;
}

}  // namespace zom
