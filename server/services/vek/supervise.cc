/*
 * Finds the install folder of the local node, spawns the node when nothing healthy answers, and
 * waits for it by polling. Each probe result goes through the Node's health cache, so the status
 * routes, the start-up check and the watchdog share one view. The start-up check and the restart
 * both probe again under the start lock before they call attempt_start, which expects its caller
 * to hold that lock. They release it before polling, so a slow start does not block the next start
 * decision. Came-up hooks are kept under a mutex of their own.
 */
#include "services/vek/supervise.h"

#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "base/json_reader.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/redact.h"
#include "platform/app_paths.h"
#include "platform/subprocess.h"
#include "services/vek/status.h"

namespace zom::vek {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

auto& logger() { return log::named<"zom.vek">(); }

fs::path xdg_data_home(const Environment& env, const fs::path& home) {
  if (!env.xdg_data_home.empty()) return fs::path(app_paths::expand_user(env.xdg_data_home, home));
  return home / ".local" / "share";
}

// The error_code overload turns an unreadable or missing folder into false instead of an
// exception.
bool has_package_json(const fs::path& folder) {
  std::error_code ec;
  return fs::is_regular_file(folder / "package.json", ec);
}

// The package's `main` (index.js when it names none), for a start without npm.
std::string package_main(const fs::path& repo) {
  // A missing file leaves the text empty, and whatever does not parse to an object with a
  // non-empty string `main` ends at index.js.
  std::ifstream in(repo / "package.json");
  std::stringstream text;
  text << in.rdbuf();
  json pkg = json_reader::parse_or_discarded<json>(text.str());
  if (pkg.is_object() && pkg.contains("main") && pkg["main"].is_string() && !pkg["main"].get<std::string>().empty())
    return pkg["main"].get<std::string>();
  return "index.js";
}

// Passes no detail, so repeated failed probes keep the explanation already cached for a node that
// is down, while a success also closes the starting window.
std::optional<json> probe_and_cache(Node& node) {
  std::optional<json> health = probe_health(node.address());
  node.update_cache(health.has_value());
  return health;
}

void log_version_warning(const json& health) {
  if (auto warning = version_warning(health)) logger()->warn("{}", *warning);
}

}  // namespace

// An explicit VEK_REPO_PATH is returned unchecked, and the last fallback is too, so callers test
// for package.json before they use the result.
fs::path repo_path(const Environment& env, const fs::path& home) {
  if (!env.vek_repo_path.empty()) return fs::path(app_paths::expand_user(env.vek_repo_path, home));
  fs::path installed = xdg_data_home(env, home) / "Olvanor" / "VEK" / "app";
  if (has_package_json(installed)) return installed;
  return home / "Olvanor" / "Applications" / "vek";
}

fs::path node_data_dir(const Environment& env, const fs::path& home) {
  if (!env.vek_data_dir.empty()) return fs::path(app_paths::expand_user(env.vek_data_dir, home));
  return xdg_data_home(env, home) / "Olvanor" / "VEK" / "data";
}

// Everything that can be checked comes before the spawn. A failure is only logged and returned:
// closing the starting window is left to the caller.
Attempt attempt_start(Node& node) {
  const Environment& env = node.env();
  auto fail = [](const std::string& why) {
    logger()->warn("Unable to start VEK: {}", why);
    return Attempt{false, why};
  };
  fs::path repo = repo_path(env, node.folders().home);
  if (!has_package_json(repo)) return fail("VEK repository not found at " + repo.string());

  std::vector<std::string> argv;
  // The node fallback passes `main` relative to the working folder set below: a package without
  // one runs as `node index.js` inside the repo.
  if (node.launcher().find_program("npm")) argv = {"npm", "run", "dev"};
  else if (node.launcher().find_program("node")) argv = {"node", package_main(repo)};
  else return fail("npm is not available on the system PATH");

  std::error_code ec;
  fs::path log_folder = node.folders().logs;
  // A folder that already exists is no error here, so repeated starts pass.
  fs::create_directories(log_folder, ec);
  if (ec) return fail("Cannot create " + log_folder.string() + ": " + ec.message());
  fs::path data = node_data_dir(env, node.folders().home);
  fs::create_directories(data, ec);
  if (ec) return fail("Cannot create " + data.string() + ": " + ec.message());

  NodeAddress address = node_address(env);
  // The node keeps its local secret in the context's Library, where the client reads it: the folder
  // is handed on as the context resolved it, never left to the node's own default or working folder.
  process::SpawnSpec program;
  program.argv = argv;
  program.cwd = repo;
  program.extra_env = {{"VEK_HOST", env.vek_host.empty() ? address.host : env.vek_host},
                       {"VEK_PORT", env.vek_port.empty() ? std::to_string(address.port) : env.vek_port},
                       {"VEK_SEED_ON_BOOT", env.vek_seed_on_boot.empty() ? "true" : env.vek_seed_on_boot},
                       {"VEK_DATA_DIR", data.string()},
                       {"OLVANOR_LIBRARY_ROOT", node.folders().library.string()}};
  program.in = process::SpawnSpec::Stream::kNull;
  program.out = process::SpawnSpec::Stream::kFile;
  program.err = process::SpawnSpec::Stream::kFile;
  program.output_file = log_folder / "vek-sidecar.log";
  program.new_session = true;
  std::string error;
  auto child = node.launcher().spawn_detached(program, &error);
  if (!child) return fail(error.empty() ? "the node could not be started" : error);
  // Success means that a process was spawned, not that it answers; callers learn that from later
  // probes.
  node.set_spawned_pid(child->pid());
  node.mark_starting(std::chrono::seconds(15), "VEK process spawned");
  logger()->info("VEK process spawned (pid {}) from {}", child->pid(), repo.string());
  return {true, "VEK process spawned"};
}

std::pair<bool, std::string> ensure_vek_available(Node& node, std::chrono::seconds startup_timeout,
                                                  const std::function<bool()>& stop) {
  const Environment& env = node.env();
  try {
    // A first probe without the lock lets a running node return at once, even while another start
    // decision is in progress.
    if (auto health = probe_and_cache(node)) {
      log_version_warning(*health);
      return {true, "VEK already running"};
    }
    fs::path repo = repo_path(env, node.folders().home);
    if (!has_package_json(repo)) {
      std::string detail = "VEK project not found at " + repo.string() +
                           " (set VEK_REPO_PATH to override, or run Setup Tessaryn.command to install it); "
                           "skipping auto-start, will keep health-checking";
      // Cached with its detail so that an offline status explains the missing install.
      node.update_cache(false, detail);
      return {false, detail};
    }
    {
      std::lock_guard lk(node.start_lock());
      // Another thread may have brought the node up while this one waited for the lock; without
      // this second probe a duplicate would be spawned.
      if (auto health = probe_and_cache(node)) {
        log_version_warning(*health);
        return {true, "VEK already running"};
      }
      Attempt attempt = attempt_start(node);
      if (!attempt.ok) {
        std::string detail = "Unable to start VEK: " + attempt.detail;
        // status() ranks an open window above offline, so one left from an earlier attempt would
        // hide this failure.
        node.close_starting_window();
        node.update_cache(false, detail);
        return {false, detail};
      }
    }
    // The deadline is tested between rounds, so the last probe and sleep may run past it. A zero
    // timeout skips the loop and reports the time-out.
    auto deadline = Clock::now() + startup_timeout;
    while (Clock::now() < deadline) {
      // Stopping leaves the spawned process and the starting window as they are.
      if (stop && stop()) return {false, "VEK start-up check stopped"};
      if (auto health = probe_and_cache(node)) {
        log_version_warning(*health);
        return {true, "VEK started successfully"};
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    std::string detail = "VEK did not become healthy within the startup timeout";
    // With a timeout of 5 s the 15 s window would still have about 10 s to run. The process itself
    // is not stopped, and a later probe can still find it healthy.
    node.close_starting_window();
    node.update_cache(false, detail);
    return {false, detail};
  } catch (const std::exception& e) {
    return {false, redact::mask_sensitive_str(e.what())};
  }
}

json restart_vek(Node& node, std::chrono::milliseconds wait) {
  // The object keeps insertion order, so `action` follows the status fields.
  auto with_action = [](json st, const char* action) {
    st["action"] = action;
    return st;
  };
  try {
    {
      std::lock_guard lk(node.start_lock());
      // status() probes, updates the cache and tells a foreign process from a silent port, which a
      // plain health probe cannot.
      json st = node.status();
      std::string state = st.value("state", "");
      if (state == "connected") return with_action(st, "already_connected");
      if (state == "conflict") return with_action(st, "blocked");
      Attempt attempt = attempt_start(node);
      if (!attempt.ok) {
        node.close_starting_window();
        return json{{"state", "offline"},
                    {"baseUrl", node.address().base_url},
                    {"pid", nullptr},
                    {"action", "failed"},
                    {"detail", attempt.detail}};
      }
    }
    auto deadline = Clock::now() + wait;
    while (Clock::now() < deadline) {
      json st = node.status();
      std::string state = st.value("state", "");
      if (state == "connected") return with_action(st, "started");
      // status() tests for starting before conflict, so a conflict here means the spawned process
      // has ended and the window is closed; more waiting is pointless. The answer is still
      // start_timeout.
      if (state == "conflict") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }
    // This is a fresh probe, so a node that comes up at the last moment gives state connected
    // together with action start_timeout.
    return with_action(node.status(), "start_timeout");
  } catch (const std::exception& e) {
    return json{{"state", "offline"},
                {"baseUrl", node.address().base_url},
                {"pid", nullptr},
                {"action", "failed"},
                {"detail", redact::mask_sensitive_str(e.what())}};
  }
}

void watchdog_tick(Node& node) {
  try {
    // Read before the probe, which overwrites the cached value; comparing the two logs changes
    // rather than every tick.
    bool was = node.is_known_healthy();
    bool now = probe_and_cache(node).has_value();
    std::string url = node.address().base_url;
    if (was && !now) logger()->warn("VEK watchdog: VEK is no longer reachable at {}", url);
    if (!was && now) logger()->info("VEK watchdog: VEK is reachable again at {}", url);
  } catch (const std::exception& e) {
    logger()->warn("VEK watchdog tick failed: {}", redact::mask_sensitive_str(e.what()));
  }
}

void Node::add_came_up_hook(const std::string& name, std::function<void()> hook) {
  std::lock_guard lk(hooks_mu_);
  for (auto& [n, fn] : hooks_) {
    if (n == name) {
      // Replacing in place keeps the hook's position in the running order.
      fn = std::move(hook);
      return;
    }
  }
  hooks_.emplace_back(name, std::move(hook));
}

void Node::run_came_up_hooks() {
  std::vector<std::pair<std::string, std::function<void()>>> list;
  {
    std::lock_guard lk(hooks_mu_);
    // The hooks run from a copy with the mutex released, so a hook may itself add one without
    // deadlock; the addition takes effect at the next run.
    list = hooks_;
  }
  for (const auto& [name, fn] : list) {
    // Caught per hook, so one that throws does not keep the later ones from running.
    try {
      fn();
    } catch (const std::exception& e) {
      logger()->warn("VEK hook {} failed: {}", name, redact::mask_sensitive_str(e.what()));
    }
  }
}

}  // namespace zom::vek
