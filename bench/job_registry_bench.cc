// Benchmark of the job registry under the load the deploy screens put on it: a table of 500 finished
// deploy records of 300 log lines each plus one running job that writes a line every 10 ms, while reader
// threads answer what `GET /api/deploy/active` and `GET /api/deploy/progress/{id}` answer (a masked copy).
// Prints reads per second and latency per read kind, and the writer's worst time to get a line in
// (waiting for the table mutex included).
//
//   job_registry_bench [seconds] [reader threads per kind of read, default 2]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "deploy_records.h"
#include "services/jobs/deploy_progress.h"
#include "base/tenant.h"
#include "services/jobs/registry.h"

using namespace std::chrono;
using zom::jobs::json;

namespace {

using bench::finished_record;
using bench::percentile;

struct Latencies {
  std::vector<double> us;
  void add(steady_clock::duration d) { us.push_back(duration<double, std::micro>(d).count()); }
};

void report(const char* what, Latencies& l, double seconds) {
  std::printf("  %-34s: %9.0f reads/s  (p50 %.1f us, p99 %.1f us, max %.1f us)\n", what,
              static_cast<double>(l.us.size()) / seconds, percentile(l.us, 0.50), percentile(l.us, 0.99),
              percentile(l.us, 1.0));
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  int readers = argc > 2 ? std::atoi(argv[2]) : 2;
  if (seconds <= 0 || readers <= 0) {
    std::fprintf(stderr, "usage: job_registry_bench [seconds] [reader threads]\n");
    return 2;
  }

  zom::jobs::Registry reg;
  auto& table = reg.table(zom::jobs::kDeployProgress);
  std::vector<std::string> finished;
  for (int i = 0; i < 500; ++i) finished.push_back(table.create(finished_record(i)));
  std::string running = table.create(json{{"status", "in_progress"},
                                          {"progress", 0},
                                          {"current", "Initializing..."},
                                          {"total", 32},
                                          {"completed", 0},
                                          {"log", json::array()},
                                          {"started_at", zom::jobs::utc_now_iso()}});

  std::atomic<bool> stop{false};
  const auto everyone = zom::tenant::Tenant::local();

  // The job: one line every 10 ms, timing each write (mutex wait included).
  Latencies writer;
  std::thread job([&] {
    auto next = steady_clock::now();
    for (int i = 0; !stop; ++i) {
      auto t0 = steady_clock::now();
      table.append_line(running, fmt::format("Step {}/32: running remote command {}", i % 32 + 1, i));
      writer.add(steady_clock::now() - t0);
      next += milliseconds(10);
      std::this_thread::sleep_until(next);
    }
  });

  // Readers, `readers` threads for each kind of read: the active job and the progress of a random
  // finished job, as answered (masked) and as bare copies.
  enum Kind { kActive, kProgress, kActiveRaw, kProgressRaw, kKinds };
  std::vector<Latencies> stats(static_cast<std::size_t>(readers * kKinds));
  std::vector<std::thread> threads;
  for (int r = 0; r < readers * kKinds; ++r)
    threads.emplace_back([&, r] {
      std::mt19937 rng(static_cast<unsigned>(r));
      std::uniform_int_distribution<std::size_t> pick(0, finished.size() - 1);
      auto& s = stats[static_cast<std::size_t>(r)];
      const int kind = r % kKinds;
      while (!stop) {
        auto t0 = steady_clock::now();
        bool found = false;
        switch (kind) {
          case kActive: found = table.newest_active(everyone).has_value(); break;
          case kProgress: found = table.view(finished[pick(rng)], everyone).has_value(); break;
          case kActiveRaw: found = table.get(running).has_value(); break;
          default: found = table.get(finished[pick(rng)]).has_value();
        }
        if (!found) std::abort();
        s.add(steady_clock::now() - t0);
      }
    });

  std::this_thread::sleep_for(duration<double>(seconds));
  stop = true;
  job.join();
  for (auto& t : threads) t.join();

  std::vector<Latencies> all(kKinds);
  for (std::size_t i = 0; i < stats.size(); ++i)
    all[i % kKinds].us.insert(all[i % kKinds].us.end(), stats[i].us.begin(), stats[i].us.end());
  auto lines = table.get(running)->at("log").size();
  std::printf("job registry benchmark (%u cores, %d reader threads per read kind, %.0f s; 500 finished records of 300 lines, "
              "one job writing every 10 ms, %zu lines by the end)\n",
              std::thread::hardware_concurrency(), readers, seconds, lines);
  report("active job, masked (/active)", all[kActive], seconds);
  report("finished job, masked (/progress)", all[kProgress], seconds);
  report("active job, copy only", all[kActiveRaw], seconds);
  report("finished job, copy only", all[kProgressRaw], seconds);
  std::printf("  writer: %zu lines, p99 %.1f us, worst %.1f us per line (mutex wait included)\n", writer.us.size(),
              percentile(writer.us, 0.99), percentile(writer.us, 1.0));
  return 0;
}
