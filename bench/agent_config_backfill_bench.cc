// Benchmark of the agent-config backfill that follows every project registry sync: 100 project
// folders whose files are already current (each with its AGENTS.md, Cursor rules, MCP entries and
// skeletons, plus a global and a project briefing), backfilled again and again. Every file is read
// and compared; nothing is written. Prints the time per backfill (p50, p90, max) and checks that no
// file changed.
//
//   agent_config_backfill_bench [runs, default 20] [projects, default 100]
//
// Works in a temporary folder of its own: HOME, the app-support, data and deploy-data folders all
// point there, so the user's own files are never touched.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "deploy_records.h"
#include "base/environment.h"
#include "services/agent_config/agent_config.h"

namespace fs = std::filesystem;
using namespace std::chrono;
using zom::agent_config::json;

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 20;
  int count = argc > 2 ? std::atoi(argv[2]) : 100;
  if (runs <= 0 || count <= 0) {
    std::fprintf(stderr, "usage: agent_config_backfill_bench [runs] [projects]\n");
    return 2;
  }
  char tmpl[] = "/tmp/agent-config-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  fs::path base = tmpl;
  fs::create_directories(base / "home" / "projects");
  fs::create_directories(base / "data");
  std::ofstream(base / "proxy.py") << "# stand-in for the proxy script\n";
  std::ofstream(base / "data" / "global_agent_briefing.md") << "Global rules for every agent.\n";
  ::setenv("HOME", (base / "home").c_str(), 1);
  ::setenv("TESSARYN_APP_SUPPORT_DIR", (base / "home" / "app support").c_str(), 1);
  ::setenv("TESSARYN_DATA_DIR", (base / "data").c_str(), 1);
  ::setenv("TESSARYN_DEPLOY_DATA_DIR", (base / "deploy").c_str(), 1);
  ::setenv("TESSARYN_MCP_PROXY_SOURCE", (base / "proxy.py").c_str(), 1);
  ::setenv("TESSARYN_MODE", "local", 1);

  json projects = json::array();
  for (int i = 0; i < count; ++i) {
    fs::path folder = base / "home" / "projects" / ("app-" + std::to_string(i));
    fs::create_directories(folder);
    std::ofstream(folder / "AGENTS.md") << "# App " << i << "\n\nThe team's own notes.\n";
    projects.push_back({{"id", "p" + std::to_string(i)},
                        {"slug", "app-" + std::to_string(i)},
                        {"name", "App " + std::to_string(i)},
                        {"domain", "app" + std::to_string(i) + ".example.com"},
                        {"projectFolder", folder.string()},
                        {"agentBriefing", "Project rules of app " + std::to_string(i) + "."}});
  }
  const std::string url = "http://127.0.0.1:8000/mcp";
  const zom::Environment env = zom::read_environment();
  const zom::Paths folders = zom::Paths::resolve();
  zom::mcp_proxy::LaunchCommand launch;  // one context's: the proxy probed once, as a backend does
  json first = zom::agent_config::backfill_all_projects(launch, env, folders, projects, url);  // writes everything, probes python3

  std::vector<double> ms;
  size_t written = 0;
  for (int r = 0; r < runs; ++r) {
    auto t0 = steady_clock::now();
    json summary = zom::agent_config::backfill_all_projects(launch, env, folders, projects, url);
    ms.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
    for (const auto& [name, result] : summary.items()) written += result["written"].size();
  }
  std::printf("backfill of %d unchanged project folders, %d runs:\n", count, runs);
  std::printf("  p50 %.1f ms, p90 %.1f ms, max %.1f ms; files rewritten: %zu\n", bench::percentile(ms, 0.5),
              bench::percentile(ms, 0.9), bench::percentile(ms, 1.0), written);
  fs::remove_all(base);
  return written == 0 ? 0 : 1;
}
