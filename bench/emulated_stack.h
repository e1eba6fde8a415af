// A healthy server-edition stack on the test target host (tests/target_host), as the benchmarks of
// remote installs and reconcile use it: /opt/tessaryn with the compose file of `source`, port 8090, a
// backend that sleeps and a web service answering /health with version 3.2.19 and build b7.
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include "support/testing.h"
#include "target_host/compose_launcher.h"
#include "target_host/target_host.h"

namespace bench {

inline const std::string kStackCompose =
    "cd /opt/tessaryn && docker compose --project-directory /opt/tessaryn -f install/docker-compose.yml ";

// Writes the stack and starts it; returns once its /health answers (or after 10 s).
inline void start_healthy_stack(const testing_support::TargetHost& target, const std::string& source) {
  std::string compose = testing_support::read_file(source + "/install/docker-compose.yml");
  target.exec(
      "mkdir -p /opt/tessaryn/install /etc/fake-docker && "
      "printf 'TESSARYN_FRONTEND_PORT=8090\\nCOMPOSE_PROJECT_NAME=bench\\n' > /opt/tessaryn/.env && "
      "printf 'exec sleep 600\\n' > /etc/fake-docker/backend.sh");
  testing_support::write_file(target.path("/opt/tessaryn/install/docker-compose.yml"), compose);
  testing_support::write_file(target.path("/etc/fake-docker/web.sh"), testing_support::kHealthWebLauncher);
  testing_support::write_file(target.path("/etc/fake-docker/health.json"),
                              R"({"status":"healthy","version":"3.2.19","database":"sqlite","build_id":"b7"})");
  target.exec(kStackCompose + "up -d");
  for (int i = 0; i < 200 && target.exec("curl -sf -o /dev/null http://127.0.0.1:8090/health") != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

inline void stop_stack(const testing_support::TargetHost& target) { target.exec(kStackCompose + "down"); }

}  // namespace bench
