// Server reconcile benchmark (bench/reconcile.sh runs it; root, tests/target_host): a healthy emulated
// stack of the server edition on the target host, reconciled `runs` times through the engine (nine
// probes on one SSH session, the public /health from here); prints every time, the best and the median.
//   reconcile_bench <source dir> [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "emulated_stack.h"
#include "services/reconcile/engine.h"
#include "services/server_edition/install_history.h"
#include "support/testing.h"
#include "target_host/target_host.h"

using testing_support::TargetHost;
using json = nlohmann::ordered_json;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: reconcile_bench <source dir> [runs]\n";
    return 2;
  }
  std::string source = argv[1];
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
  testing_support::ScopedEnv env(
      {{"ZOM_SSH_KNOWN_HOSTS", (tmp / "known_hosts").string()}, {"ZOM_SSH_VERIFY_HOST_KEY", std::nullopt}});
  // The site the reconcile's proxy probe finds for the port.
  target.exec("mkdir -p /etc/caddy/conf.d && printf '127.0.0.1:8090 {\\n}\\n' > /etc/caddy/conf.d/bench.caddy");
  bench::start_healthy_stack(target, source);

  zom::server_edition::InstallHistory history(tmp / "data");
  history.append({{"job_id", "bench"},
                  {"host", "127.0.0.1"},
                  {"install_dir", "/opt/tessaryn"},
                  {"frontend_port", 8090},
                  {"open_url", "http://127.0.0.1:8090"},
                  {"target_app_version", "3.2.19"},
                  {"target_build_id", "b7"},
                  {"install_resolved", {{"compose_services", {"backend", "web"}}}}});
  zom::reconcile::Target t;
  t.creds = {target.host(), target.port(), target.sudo_user().name, target.sudo_user().password, {}};
  t.install_dir = "/opt/tessaryn";
  t.host = target.host();
  t.frontend_port = 8090;
  zom::reconcile::Settings settings;
  zom::remote::Executor executor;

  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    json r = zom::reconcile::run_server_reconciliation(executor, t, settings, history, nullptr);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    times.push_back(s);
    std::printf("run %d: %.3f s (%s)\n", i + 1, s, r["drift"]["status"].get<std::string>().c_str());
  }
  bench::stop_stack(target);
  std::vector<double> sorted = times;
  std::sort(sorted.begin(), sorted.end());
  std::printf("best %.3f s, median %.3f s over %d runs (target: under 3 s)\n", sorted.front(),
              sorted[sorted.size() / 2], runs);
  return 0;
}
