// Guided repair over a Knowledge Base of `files` local knowledge files (bench/knowledge.sh runs it):
// attach_knowledge_to_reconcile_result on a reconcile result with four drift items and three repair
// actions, the reconcile history full (40 rows), `runs` times; prints the best, the median and the
// slowest (target: under 200 ms over 500 files).
//   repair_hooks_bench [files] [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "base/tenant.h"
#include "services/reconcile/repair_hooks.h"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace zom;

int main(int argc, char** argv) {
  // Zero, negative or non-numeric arguments become 1. The statistics at the end need at least one
  // run.
  int files = argc > 1 ? std::max(1, std::atoi(argv[1])) : 500;
  int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;
  // The process id in the name keeps two benchmarks running at the same time out of each other's
  // folder.
  fs::path tmp = fs::temp_directory_path() / ("tessaryn-repair-bench-" + std::to_string(::getpid()));
  knowledge::Folders f{tmp / "knowledge", tmp / "knowledge" / "factory", tmp / "knowledge" / "user"};
  knowledge::ensure_folders(f);
  const char* categories[] = {"Troubleshooting", "Runbook", "Deployment", "Architecture", "Uncategorized"};
  const char* tags[] = {"nginx", "caddy", "docker", "compose", "health", "ssh", "version", "port", "install", "proxy"};
  std::string body;
  // The sentence is 72 characters long with its trailing space, so each file gets a body of 1440
  // characters below its front matter.
  for (int i = 0; i < 20; ++i) body += "Check the service logs, restart the container and compare the versions. ";
  // The remainders spread the metadata evenly and identically on every run. File 37 gets category
  // 37 % 5 = 2 (Deployment), the tags 7 (port) and 3 (compose), times_suggested 2 and times_used
  // 1. The tag pairs repeat after 100 files. Each stream closes at the end of its round, so every
  // file is flushed before the timing starts.
  for (int i = 0; i < files; ++i) {
    std::ofstream out(f.user / ("kb-" + std::to_string(i) + ".md"));
    out << "---\nid: kb-" << i << "\ntitle: Fix number " << i << "\ncategory: " << categories[i % 5] << "\ntags: ["
        << tags[i % 10] << ", " << tags[(i / 10) % 10] << "]\ntimes_suggested: " << i % 7 << "\ntimes_used: " << i % 3
        << "\n---\n"
        << body << "\n";
  }
  reconcile::History history(tmp, zom::tenant::Tenant::local());
  // The rows rotate over srv-0 to srv-3, so ten of the forty belong to srv-1, the server named in
  // the timed call. Each row carries version_mismatch, which is also one of the four drift codes
  // in the result below.
  for (int i = 0; i < 40; ++i)
    history.append_entry({{"reconcile_id", "r" + std::to_string(i)},
                          {"server_id", "srv-" + std::to_string(i % 4)},
                          {"result", {{"drift", {{"items", {{{"code", "version_mismatch"}}}}}}}}});
  // Built once, outside the timed loop, so that constructing the JSON does not count towards any
  // run.
  json result = {
      {"drift",
       {{"status", "drift_detected"},
        {"items",
         {{{"code", "health_local_failed"},
           {"severity", "error"},
           {"message", "Local /health answered 502 Bad Gateway"}},
          {{"code", "compose_service_not_running"}, {"severity", "error"}, {"message", "Service web is exited"}},
          {{"code", "reverse_proxy_upstream_mismatch"}, {"severity", "warning"}, {"message", "Caddy upstream 8081"}},
          {{"code", "version_mismatch"}, {"severity", "warning"}, {"message", "Expected 1.4.0, found 1.3.2"}}}}}},
      {"repair_guidance",
       {{"summary", {{"primary_recommended_action", "repair_stack"}}},
        {"items",
         {{{"recommended_action", "repair_stack"}},
          {{"recommended_action", "reverify"}},
          {{"recommended_action", "update_server_from_local"}}}}}}};

  // The context takes the address of history, so history has to stay alive for as long as ctx is
  // used.
  knowledge::RepairContext ctx{f, &history, false};
  std::vector<double> ms;
  size_t suggested = 0;
  for (int r = 0; r < runs; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    json out = knowledge::attach_knowledge_to_reconcile_result(ctx, result, "server_ops_agent", "job", "srv-1", "h");
    // The clock stops before the suggestions are counted, so only the call and the construction of
    // out are measured.
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    suggested = out["knowledge_suggestions"]["items"].size();
  }
  // Sorting puts the best time first and the slowest last. With 20 runs the median is ms[10], the
  // eleventh smallest.
  std::sort(ms.begin(), ms.end());
  std::printf(
      "attach_knowledge_to_reconcile_result, %d knowledge files, %zu suggested: best %.1f ms, median %.1f ms, "
      "max %.1f ms (%d runs; target < 200 ms)\n",
      files, suggested, ms.front(), ms[ms.size() / 2], ms.back(), runs);
  std::error_code ec;
  // This overload reports through ec instead of throwing, so a failed clean-up does not change the
  // exit code.
  fs::remove_all(tmp, ec);
  return 0;
}
