// The /api/vek routes (the local VEK node's status and a start on request) and the node's supervision
// thread, started with the backend: the factory pushes, the start-up check (which starts the node when
// it is installed and nothing answers), the built-in roles' copies, then the watchdog, which also runs
// the pushes again whenever the node comes up after being down.
#include <chrono>
#include <filesystem>

#include "base/log.h"
#include "base/redact.h"
#include "services/agent_tools/roles.h"
#include "services/feature_module.h"
#include "services/jobs/registry.h"
#include "services/vek/status.h"
#include "services/vek/supervise.h"

namespace zom::vek_api {

namespace {

using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

constexpr const char* kSupervisionTable = "vek_supervision";
constexpr std::chrono::seconds kStartupLimit{25};
constexpr std::chrono::seconds kWatchdogInterval{30};

auto& logger() { return log::named<"zom.vek">(); }

http::Response vek_status(Services& s, http::Request&) { return http::Response::json_body(s.vek.status()); }

http::Response restart_vek(Services& s, http::Request&) { return http::Response::json_body(vek::restart_vek(s.vek)); }

void add_routes(http::Router& r, Services& s) {
  r.get("/status", with(s, vek_status))
      .describe("The local VEK node: connected, starting, conflict or offline")
      .tag("vek")
      .guarded(http::Scope::SelfHostSignedIn);
  // Starting the node runs a program on the server: an administrator in self-host mode.
  r.post("/restart", with(s, restart_vek))
      .describe("Start the local VEK node unless it answers or a foreign process holds its port")
      .tag("vek")
      .guarded(http::Scope::SelfHostAdmin)
      .refusals("Sign in required.", "Administrators only.");
}

// Sleeps up to `limit`, in short steps, and wakes early for a came-up event. Answers whether one came.
bool wait_or_came_up(vek::Node& node, jobs::Job& job, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  while (!job.cancelled()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    if (node.wait_for_came_up(std::min(left, std::chrono::milliseconds(200)))) return true;
  }
  return false;
}

void supervise(Services& s, jobs::Job& job) {
  const Environment& env = s.env;
  // With nothing listening at the node's address there is nobody to push to (and the HTTP client
  // library stays unloaded); the hooks run again when the node comes up.
  if (vek::accepts_connections(vek::node_address(env))) s.vek.run_came_up_hooks();
  auto started = Clock::now();
  auto [ok, detail] = vek::ensure_vek_available(s.vek, std::chrono::seconds(20), [&] { return job.cancelled(); });
  if (job.cancelled()) return;
  if (Clock::now() - started > kStartupLimit) {
    logger()->warn("VEK supervision not started: the start-up check took longer than {} s", kStartupLimit.count());
    return;
  }
  // A machine without the node installed is a normal set-up, not a fault: that case is logged at info.
  std::string unavailable =
      "VEK local node unavailable at startup (Knowledge/Library features will degrade until VEK is running): " + detail;
  if (ok) logger()->info("VEK local node available: {}", detail);
  else if (detail.rfind("VEK project not found at ", 0) == 0) logger()->info("{}", unavailable);
  else logger()->warn("{}", unavailable);
  try {
    if (vek::accepts_connections(vek::node_address(env))) agent_tools::RoleStore(s).sync_builtin_roles_to_vek();
  } catch (const std::exception& e) {
    logger()->warn("VEK role sync failed: {}", redact::mask_sensitive_str(e.what()));
  }
  // Not installed yet: the desktop's first run installs the node while the backend starts. Once its
  // install folder appears, the start-up check runs again (once); the watchdog itself never starts it.
  bool awaiting_install = !ok && detail.rfind("VEK project not found at ", 0) == 0;
  auto next_tick = Clock::now() + kWatchdogInterval;
  while (!job.cancelled()) {
    if (awaiting_install) {
      std::error_code ec;
      if (std::filesystem::is_regular_file(vek::repo_path(env, s.paths.home) / "package.json", ec)) {
        awaiting_install = false;
        auto [now_ok, now_detail] =
            vek::ensure_vek_available(s.vek, std::chrono::seconds(20), [&] { return job.cancelled(); });
        logger()->info("VEK install found after start-up: {}", now_detail);
        continue;
      }
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next_tick - Clock::now());
    if (awaiting_install) left = std::min(left, std::chrono::milliseconds(1000));
    if (wait_or_came_up(s.vek, job, left)) {
      logger()->info("VEK came up: running its start hooks again");
      s.vek.run_came_up_hooks();
      continue;
    }
    if (job.cancelled()) break;
    if (Clock::now() < next_tick) continue;
    vek::watchdog_tick(s.vek);
    next_tick = Clock::now() + kWatchdogInterval;
  }
}

// One thread of the job registry (so that shutdown cancels and awaits it), then return: start-up never
// waits for the node.
void on_start(Services& s) {
  jobs::Table& table = s.jobs.define({.name = kSupervisionTable, .active_statuses = {"running"}, .keep_finished = 5});
  std::string id = table.create(json{{"status", "running"}, {"started_at", jobs::utc_now_iso()}});
  s.jobs.run(table, id, [&s](jobs::Job& job) {
    supervise(s, job);
    job.merge(json{{"status", "completed"}, {"finished_at", jobs::utc_now_iso()}});
  });
}

}  // namespace

FeatureModule module() {
  return {.name = "vek_api",
          .prefix = "/api/vek",
          .order = router_order::vek,
          .add_routes = add_routes,
          .on_start = on_start};
}

}  // namespace zom::vek_api
