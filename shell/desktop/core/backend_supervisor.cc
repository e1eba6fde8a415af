#include "core/backend_supervisor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "core/app_layout.h"
#include "core/health_probe.h"
#include "core/identity.h"
#include "core/secrets_key.h"
#include "core/stale_backends.h"
#include "platform/app_paths.h"
#include "platform/data_folder_lock.h"
#include "platform/port_file.h"
#include "platform/secret_env.h"

namespace tessaryn::shell {

namespace fs = std::filesystem;
using zom::port_file::kPortFileName;
using zom::port_file::read_port_file;
using zom::port_file::write_port_file;

namespace {

struct Failure {
  std::string text;
};

// Step 1: the layout and its paths; folders of the bundle layout are created here.
std::optional<Failure> resolve_paths(const LaunchContext& ctx, BackendPaths* paths) {
  if (auto root = find_app_dir(ctx.program)) {
    paths->layout = Layout::kSourceTree;
    paths->working_dir = zom::app_paths::source_tree_backend_dir(*root);
    paths->dev_env_dir = ctx.program.parent_path();
    paths->program = paths->dev_env_dir / kBackendProgramName;
    paths->db_file = zom::app_paths::source_tree_data_dir(*root) / "tessaryn.db";
    paths->source_root = *root;
    // The checkout's data folder is the backend's app-support folder too (`make run` sets the same),
    // so a window, `make run` and the MCP proxy share one port file.
    paths->backend_data = zom::app_paths::source_tree_data_dir(*root);
    paths->port_file = paths->backend_data / kPortFileName;
    return std::nullopt;
  }
  paths->layout = Layout::kBundle;
  if (ctx.program.empty()) {
    return Failure{"Could not resolve bundled resources: the path of the running program is unknown"};
  }
  paths->program = resources_dir(ctx.program) / "backend" / kBackendProgramName;
  std::error_code ec;
  if (!fs::is_regular_file(paths->program, ec)) {
    return Failure{"Could not find the Tessaryn backend bundled with this app (expected at " + paths->program.string() +
                   ")."};
  }
  if (!ctx.data_dir) return Failure{"Could not resolve app data directory: no home folder"};
  for (const fs::path& folder : {*ctx.data_dir, *ctx.data_dir / "data"}) {
    zom::app_paths::create_private_dirs(folder, ec);
    if (ec) return Failure{"Could not prepare " + folder.string() + ": " + ec.message()};
  }
  paths->data_root = *ctx.data_dir;
  paths->working_dir = *ctx.data_dir;
  paths->db_file = *ctx.data_dir / "data" / "tessaryn.db";
  paths->backend_data = *ctx.data_dir / "data";
  paths->port_file = *ctx.data_dir / kPortFileName;
  return std::nullopt;
}

// Step 4: a port that was free a moment ago.
std::optional<Failure> pick_free_port(std::uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::string why = std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return Failure{"Could not find a free port for the backend: " + why};
  }
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::string why = std::strerror(errno);
    ::close(fd);
    return Failure{"Could not read the allocated backend port: " + why};
  }
  ::close(fd);
  *port = ntohs(addr.sin_port);
  return std::nullopt;
}

// The port of the backend that holds the data folder, once it answers as this version; it may still
// be starting (its port not yet recorded or not yet answering) or stopping (one just told to), so it
// is given a few seconds. None when it lets go of the folder or the time runs out.
std::optional<std::uint16_t> reuse_folder_holder(const BackendPaths& paths) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    auto port = zom::data_folder_lock::holder_port(paths.backend_data);
    if (!port) return std::nullopt;
    if (*port != 0) {
      HealthAnswer health = probe_health(*port);
      if (health.healthy && reports_version(health.body, kAppVersion)) return port;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

}  // namespace

LaunchContext default_launch_context() {
  LaunchContext ctx;
  ctx.program = current_program();
  ctx.data_dir = zom::app_paths::user_data_dir();
  return ctx;
}

std::map<std::string, std::string> bundle_backend_environment(const fs::path& data_root, const fs::path& db_file,
                                                              std::uint16_t port,
                                                              const std::optional<std::string>& secrets_key) {
  std::map<std::string, std::string> env = {
      {"TESSARYN_BACKEND_PORT", std::to_string(port)},
      {"TESSARYN_SETTINGS_DIR", data_root.string()},
      {"TESSARYN_DATA_DIR", (data_root / "data").string()},
      {"TESSARYN_DEPLOY_DATA_DIR", (data_root / "deploy_data").string()},
      {"TESSARYN_LOG_DIR", (data_root / "logs").string()},
      {"ZOM_DEFAULT_STORAGE_BASE", (data_root / "storage").string()},
      {"TESSARYN_APP_VERSION", kAppVersion},
      {"ZOM_DB_PATH", db_file.string()},
  };
  if (secrets_key) env["TESSARYN_SECRETS_KEY"] = *secrets_key;
  return env;
}

BackendStart start_backend_if_needed(const LaunchContext& ctx) {
  BackendStart result;
  BackendPaths paths;
  if (auto failure = resolve_paths(ctx, &paths)) {
    result.error = failure->text;
    return result;
  }

  // Step 2: reuse a backend of this version named by the port file. Otherwise the backend process
  // that still listens on that port (hung, or of another version) is stopped; nothing else is.
  const std::optional<fs::path>& port_file = paths.port_file;
  if (port_file) {
    if (auto known = read_port_file(*port_file)) {
      HealthAnswer health = probe_health(*known);
      if (health.healthy && reports_version(health.body, kAppVersion)) {
        result.ok = true;
        result.port = *known;
        return result;
      }
      if (!stop_backend_on_port(*known, paths.working_dir).empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
      }
    }
  }

  // A backend that holds the data folder (`make run`, another window) is the one to use: a second
  // one on the same folder would refuse to start.
  if (zom::data_folder_lock::holder_port(paths.backend_data)) {
    if (auto reused = reuse_folder_holder(paths)) {
      if (port_file && read_port_file(*port_file) != *reused) write_port_file(*port_file, *reused);
      result.ok = true;
      result.port = *reused;
      return result;
    }
    if (auto holder = zom::data_folder_lock::holder_port(paths.backend_data)) {
      result.error = "Data folder " + paths.backend_data.string() + " is in use by the backend on port " +
                     std::to_string(*holder) + ", which does not answer as version " + kAppVersion;
      return result;
    }
  }

  // Step 3: state of the earlier folder layout.
  if (paths.layout == Layout::kBundle) migrate_legacy_items(paths.data_root, ctx.report);

  // Step 4.
  std::uint16_t port = 0;
  if (auto failure = pick_free_port(&port)) {
    result.error = failure->text;
    return result;
  }

  // Step 5: the child's program, folder and environment.
  SpawnSpec launch;
  launch.cwd = paths.working_dir;
  launch.in = SpawnSpec::Stream::kInherit;
  // The backend is the owner of the secrets this program was started with (its database and mail
  // settings); every other child of the shell goes without them.
  launch.pass_secrets = zom::secret_env::present_names();
  launch.out = SpawnSpec::Stream::kNull;
  launch.err = SpawnSpec::Stream::kNull;
  if (paths.layout == Layout::kSourceTree) {
    std::error_code ec;
    if (!fs::is_regular_file(paths.program, ec)) {
      result.error =
          "Tessaryn development backend not found at " + paths.program.string() + ". Run Setup Tessaryn.command first.";
      return result;
    }
    launch.argv = {paths.program.string(), "--port", std::to_string(port)};
    // All of the backend's state stays in the checkout's data folder, where `make run` keeps it too.
    launch.extra_env = zom::app_paths::source_tree_backend_env(paths.source_root);
  } else {
    std::optional<std::string> key = obtain_secrets_key(paths.data_root, ctx.report);
    launch.argv = {paths.program.string()};
    launch.extra_env = bundle_backend_environment(paths.data_root, paths.db_file, port, key);
  }

  // Step 6.
  std::string error;
  result.child = spawn_detached(launch, &error);
  if (!result.child) {
    result.error = "Failed to start Tessaryn backend: " + error;
    return result;
  }

  // Step 7.
  if (port_file) write_port_file(*port_file, port);

  // Step 8: once the backend is healthy, the earlier layout's runtime folders go.
  if (paths.layout == Layout::kBundle) {
    std::thread(run_health_poll, paths.data_root, port, ctx.report, ctx.health_poll).detach();
  }

  result.ok = true;
  result.port = port;
  return result;
}

}  // namespace tessaryn::shell
