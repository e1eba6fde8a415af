// Server half of bench/deploy_jobs.sh: the /api/deploy routes through the backend's own request pipeline
// (http::App with the deploy module, local mode) on a loopback port, over a deploy job table of 500
// finished records of 300 log lines each, while one running job appends a line every 10 ms.
//
//   deploy_jobs_server <port> <ids file>
//
// Writes the finished job ids to <ids file>, prints "ready" once it serves, and serves until its
// standard input closes; then it prints the writer's time per line (waiting for the table mutex
// included) and ends.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "deploy_records.h"
#include "http/app.h"
#include "services/feature_module.h"
#include "services/jobs/deploy_progress.h"
#include "services/services.h"

namespace zom::deploy {
FeatureModule module();
}

using namespace std::chrono;
using zom::jobs::json;

using bench::finished_record;
using bench::percentile;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: deploy_jobs_server <port> <ids file>\n");
    return 2;
  }
  int port = std::atoi(argv[1]);

  zom::Services services{json::object()};
  zom::http::App app;
  zom::FeatureModule deploy = zom::deploy::module();
  zom::mount_routes(app.router(), services, {&deploy});

  auto& table = services.jobs.table(zom::jobs::kDeployProgress);
  {
    std::ofstream ids(argv[2]);
    for (int i = 0; i < 500; ++i) ids << table.create(finished_record(i)) << "\n";
  }
  std::string running = table.create(json{{"status", "in_progress"},
                                          {"progress", 0},
                                          {"current", "Initializing..."},
                                          {"total", 32},
                                          {"completed", 0},
                                          {"log", json::array()},
                                          {"started_at", zom::jobs::utc_now_iso()}});

  std::atomic<bool> stop{false};
  std::vector<double> writer_us;
  std::thread job([&] {
    auto next = steady_clock::now();
    for (int i = 0; !stop; ++i) {
      auto t0 = steady_clock::now();
      table.append_line(running, fmt::format("Step {}/32: running remote command {}", i % 32 + 1, i));
      writer_us.push_back(duration<double, std::micro>(steady_clock::now() - t0).count());
      next += milliseconds(10);
      std::this_thread::sleep_until(next);
    }
  });

  if (app.bind("127.0.0.1", port, 64) < 0) {
    std::fprintf(stderr, "deploy_jobs_server: cannot listen on port %d\n", port);
    return 1;
  }
  std::thread server([&] { app.serve(); });
  std::printf("ready\n");
  std::fflush(stdout);

  std::string line;
  while (std::getline(std::cin, line)) {
  }
  stop = true;
  job.join();
  app.stop();
  server.join();

  auto over_1ms = std::count_if(writer_us.begin(), writer_us.end(), [](double us) { return us > 1000; });
  std::printf("writer %zu %.1f %.1f %.1f %ld\n", writer_us.size(), percentile(writer_us, 0.5),
              percentile(writer_us, 0.99), percentile(writer_us, 1.0), static_cast<long>(over_1ms));
  return 0;
}
