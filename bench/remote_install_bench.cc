// Remote-install benchmark (bench/remote_install.sh runs it; root, tests/target_host): re-verify jobs
// of a healthy emulated stack on the target host with the default verification settings (one SSH
// session, one command per step; the public /health from here), then the source archive of this
// repository packed `runs` times; prints every time, the best and the median, the SSH logins of the
// re-verify runs and the archive's size.
//   remote_install_bench <source dir> [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "base/tenant.h"
#include "base/environment.h"
#include "emulated_stack.h"
#include "services/server_edition/install_jobs.h"
#include "services/server_edition/source_tree.h"
#include "services/services.h"
#include "support/testing.h"
#include "target_host/target_host.h"

using testing_support::TargetHost;
using json = nlohmann::ordered_json;

namespace {

// The vector comes in by value, so sorting it leaves the caller's list in run order. It must hold
// at least one time, because front() of an empty vector is undefined; the clamped loop counts in
// main see to that. With an even count the median is the upper of the two middle values: ten times
// give index 5, the sixth fastest.
std::pair<double, double> best_and_median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2]};
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: remote_install_bench <source dir> [runs]\n";
    return 2;
  }
  std::string source = argv[1];
  // atoi gives 0 for text that is not a number, and max lifts that to 1. The median and the
  // division by runs further down both need at least one run.
  int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;
  std::string why = TargetHost::unavailable_reason();
  if (!why.empty()) {
    std::cerr << "bench: " << why << "\n";
    return 1;
  }
  TargetHost target;
  testing_support::NetworkScope net(target);
  testing_support::TempDir tmp;
  testing_support::write_file(tmp / "known_hosts", target.known_hosts_line());
  // The verification settings stay at their defaults.
  testing_support::ScopedEnv env({{"ZOM_SSH_KNOWN_HOSTS", (tmp / "known_hosts").string()},
                                  {"ZOM_SSH_VERIFY_HOST_KEY", std::nullopt},
                                  {"TESSARYN_DATA_DIR", (tmp / "data").string()},
                                  {"TESSARYN_REPO_ROOT", source},
                                  {"REMOTE_INSTALL_COMPOSE_RUNNING_RETRIES", std::nullopt},
                                  {"REMOTE_INSTALL_COMPOSE_RUNNING_DELAY_SEC", std::nullopt},
                                  {"REMOTE_INSTALL_HEALTH_RETRIES", std::nullopt},
                                  {"REMOTE_INSTALL_HEALTH_DELAY_SEC", std::nullopt},
                                  {"REMOTE_INSTALL_PUBLIC_HEALTH_TIMEOUT", std::nullopt},
                                  {"REMOTE_INSTALL_CHECK_PUBLIC_UI", std::nullopt}});
  bench::start_healthy_stack(target, source);

  // Built after the scoped environment is in place, so whatever it reads from there finds the
  // temporary data folder and this run's known_hosts.
  zom::Services s(json::object());
  json request = {{"host", target.host()},
                  {"port", target.port()},
                  {"username", target.sudo_user().name},
                  {"password", target.sudo_user().password}};
  std::vector<double> times;
  // The log may already hold logins from before the loop, so their number is kept here and
  // subtracted later.
  size_t logins_before = count(target.log(), "Accepted password for");
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    std::string id = s.remote_install.reverify(request, json::object(), zom::tenant::Tenant::local())["job_id"];
    json r;
    for (;;) {
      r = *s.remote_install.progress(id, zom::tenant::Tenant::local());
      if (!s.remote_install.table().is_active(id)) break;
      // The job is polled in steps of 5 ms, so a measured time can run past the job's real end by
      // about one step.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    times.push_back(secs);
    std::printf("re-verify %d: %.3f s (%s)\n", i + 1, secs, r["status"].get<std::string>().c_str());
    // A time is only worth reporting for a job that completed. Any other status prints the job's
    // log lines and ends the benchmark with exit code 1.
    if (r["status"] != "completed") {
      for (const auto& line : r["log"]) std::printf("  %s\n", line.get<std::string>().c_str());
      return 1;
    }
  }
  while (s.jobs.running() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Read once the job pool reports nothing running, so that no login of a job still at work is
  // missed. Thirty new log lines over ten runs print as 3.0 logins a job.
  size_t logins = count(target.log(), "Accepted password for") - logins_before;
  bench::stop_stack(target);
  auto [best, median] = best_and_median(times);
  std::printf("re-verify: best %.3f s, median %.3f s over %d runs, %.1f SSH logins a job (target: under 2 s)\n", best,
              median, runs, static_cast<double>(logins) / runs);

  // Packing this repository as an install would upload it.
  zom::Environment e = zom::read_environment();
  // The scoped environment lasts until main returns, so the lookups from here on still run with
  // TESSARYN_REPO_ROOT set to the source folder.
  const zom::Paths folders = zom::Paths::resolve();
  auto tree = zom::server_edition::locate_source_tree(e, folders.backend_root, folders.home);
  std::string version = zom::server_edition::bundle_version_line(tree, e.app_version);
  std::vector<double> pack_times;
  std::uint64_t bytes = 0, files = 0, skipped = 0;
  // Packing gets half as many rounds, but at least one: 10 runs give 5 packs, and 1 run gives 1 /
  // 2 = 0, which is lifted to 1 so that best_and_median has a value.
  for (int i = 0; i < std::max(1, runs / 2); ++i) {
    auto start = std::chrono::steady_clock::now();
    auto packed = zom::server_edition::pack_source_tree(tree, version, folders);
    // Taken while packed is still alive, so the cost of destroying it is not part of the time.
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    pack_times.push_back(secs);
    // Each round overwrites these, so the summary line shows the counts and the size of the last
    // pack.
    bytes = packed.bytes, files = packed.files_packed, skipped = packed.skipped;
    std::printf("pack %d: %.3f s\n", i + 1, secs);
  }
  auto [pbest, pmedian] = best_and_median(pack_times);
  // The casts make the arguments match %llu on platforms where std::uint64_t is unsigned long. The
  // size is divided by 1024 * 1024, so 5242880 bytes print as 5.0 MB.
  std::printf("pack: best %.3f s, median %.3f s; %llu files packed, %llu left out, %.1f MB (target: under 3 s)\n",
              pbest, pmedian, static_cast<unsigned long long>(files), static_cast<unsigned long long>(skipped),
              static_cast<double>(bytes) / 1048576.0);
  return 0;
}
