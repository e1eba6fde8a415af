// Service-status benchmark (bench/service_status.sh runs it; root, tests/target_host): twenty framework
// units running a small health server on the target host, then the service status of the server
// (listing, bulk read, health probe: three SSH logins) timed over several runs; prints every time, the
// median and the best.
//   service_status_bench [runs] [units]
#include <algorithm>
#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include "features/deploy_checks/service_status.h"
#include "support/testing.h"
#include "target_host/target_host.h"

using testing_support::NetworkScope;
using testing_support::TargetHost;

namespace {

const char* kHealthServer = R"PY(import sys
from http.server import BaseHTTPRequestHandler, HTTPServer
port = int(sys.argv[sys.argv.index('--port') + 1])
class H(BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200 if self.path == '/health' else 404)
        self.send_header('Content-Length', '2')
        self.end_headers()
        self.wfile.write(b'ok')
    def log_message(self, *args):
        pass
print('listening on', port, flush=True)
HTTPServer(('127.0.0.1', port), H).serve_forever()
)PY";

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  int units = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;
  std::string why = TargetHost::unavailable_reason();
  if (!why.empty()) {
    std::cerr << "bench: " << why << "\n";
    return 1;
  }
  TargetHost target;
  NetworkScope scope(target);
  testing_support::TempDir tmp;
  testing_support::write_file(tmp / "known_hosts", target.known_hosts_line());
  // SSH sessions that trust the target's key.
  const zom::remote::Executor ssh({.known_hosts = tmp / "known_hosts"});

  // With set -e the first failing command ends the script, so exec returns non-zero. The quoted
  // 'EOF' stops the shell from expanding anything inside the Python text.
  std::string script =
      "set -e\nmkdir -p /opt/bench\ncat > /opt/bench/health.py <<'EOF'\n" + std::string(kHealthServer) + "EOF\n";
  // Each unit gets its own folder and port: 20 units listen on 8100 to 8119. The folder is made
  // before the unit starts, because systemd refuses to start a service whose WorkingDirectory is
  // missing.
  for (int i = 0; i < units; ++i) {
    std::string name = "zom-bench" + std::to_string(i);
    std::string port = std::to_string(8100 + i);
    script += "mkdir -p /opt/bench" + std::to_string(i) + "/server/zom\ncat > /etc/systemd/system/" + name +
              ".service <<'EOF'\n[Service]\nUser=www-data\nWorkingDirectory=/opt/bench" + std::to_string(i) +
              "/server/zom\nEnvironment=\"ZOM_APP_NAMESPACE=bench\"\nExecStart=/usr/bin/python3 /opt/bench/health.py "
              "--host 127.0.0.1 --port " +
              port + "\n[Install]\nWantedBy=multi-user.target\nEOF\nsystemctl enable --now " + name + "\n";
  }
  std::string out;
  // The script's output is captured so that a failed set-up can show what the shell or systemctl
  // reported.
  if (target.exec(script, &out) != 0) {
    std::cerr << "bench: could not start the units:\n" << out << "\n";
    return 1;
  }

  zom::remote::SSHCredentials creds{target.host(), target.port(), target.sudo_user().name, target.sudo_user().password,
                                    std::nullopt};
  std::vector<double> times;
  for (int r = 0; r < runs; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    auto result = zom::deploy::service_status(ssh, creds);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    int healthy = 0;
    // Each comparison adds 1 or 0. A record without a health member falls back to the empty text
    // and counts as not healthy.
    for (const auto& rec : result["services"]) healthy += rec.value("health", "") == "healthy";
    // A run only counts when the answer lists exactly the units started here and all of them are
    // healthy. Twenty listed with nineteen healthy ends the benchmark and prints the whole answer,
    // as would one extra unit in the list.
    if (result.value("count", 0) != units || healthy != units) {
      std::cerr << "bench: unexpected answer: " << result.dump() << "\n";
      return 1;
    }
    times.push_back(s);
    std::cout << "run " << r + 1 << ": " << s << " s\n";
  }
  // The run lines are already printed, so the times can be sorted in place. Ten runs take index 5
  // as the median, the sixth fastest.
  std::sort(times.begin(), times.end());
  std::cout << units << " units, " << runs << " runs: median " << times[times.size() / 2] << " s, best "
            << times.front() << " s, worst " << times.back() << " s (target < 2 s)\n";
  return 0;
}
