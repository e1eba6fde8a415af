// Deploy benchmark (bench/deploy_engine.sh runs it; root, tests/target_host): the framework app fixture
// with a prebuilt dist deployed through perform_deploy, and the same work done by a hand-written
// `tar -cz … | ssh … sudo bash -c '…'` (extract, venv, env, unit, restart, 5 s wait, curl /health),
// alternately in one run; prints every time and the best of each.
//   deploy_engine_bench <source dir> [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "services/deploy/framework_engine.h"
#include "deploy_bench_support.h"
#include "platform/subprocess.h"
#include "support/testing.h"
#include "target_host/target_host.h"

namespace fs = std::filesystem;
using testing_support::TargetHost;

namespace {

// The script's whole deploy on the server, the archive on its standard input.
const char* kScript = R"SH(set -e
R=/opt/benchsh; Z=$R/server/zom; W=/var/www/benchsh
systemctl stop benchsh 2>/dev/null || true
rm -rf "$Z" "$R/incoming"; mkdir -p "$R/incoming" "$R/server" "$W" /etc/benchsh /var/lib/benchsh/data
tar -xz --no-same-owner -C "$R/incoming"
mv "$R/incoming/server/zom" "$Z"
find "$W" -mindepth 1 -maxdepth 1 -exec rm -rf -- {} +; cp -a "$R/incoming/dist/." "$W/"
rm -rf "$Z/data"; ln -sfn /var/lib/benchsh/data "$Z/data"
(cd "$Z" && bash scripts/setup_venv.sh)
umask 077
printf "ZOM_APP_NAMESPACE='Bench'\nZOM_APP_ROUTE_PREFIX='/bench'\nZOM_DATABASE_URI='sqlite:////var/lib/benchsh/data/zom.db'\n" > /etc/benchsh/zom.env
umask 022
cat > /etc/systemd/system/benchsh.service <<UNIT
[Service]
User=www-data
WorkingDirectory=$Z
EnvironmentFile=/etc/benchsh/zom.env
ExecStart=$Z/.venv/bin/python3 $Z/main.py --host 127.0.0.1 --port 8031
[Install]
WantedBy=multi-user.target
UNIT
id -u www-data >/dev/null
chown -R www-data:www-data "$R" /var/lib/benchsh
systemctl daemon-reload
systemctl enable --now benchsh
systemctl restart benchsh
sleep 5
curl -sf --max-time 10 http://127.0.0.1:8031/health
)SH";

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: deploy_engine_bench <source dir> [runs]\n";
    return 2;
  }
  fs::path source = argv[1];
  int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  std::string why = TargetHost::unavailable_reason();
  if (!why.empty()) {
    std::cerr << "deploy_engine_bench: no target host here: " << why << "\n";
    return 1;
  }

  testing_support::TempDir tmp;
  fs::path project = tmp / "project";
  fs::copy(source / "tests/fixtures/framework_app", project, fs::copy_options::recursive);
  if (!deploy_bench::run({"npm", "run", "build"}, project).succeeded()) {
    std::cerr << "deploy_engine_bench: npm run build failed in the fixture copy\n";
    return 1;
  }

  deploy_bench::BenchTarget target(tmp.path(), "caddy");
  zom::remote::SSHCredentials creds = target.creds();
  zom::deploy_kit::DeployOptions o;
  o.project_folder = project.string();
  o.remote_app_root = "/opt/bench";
  o.web_root = "/var/www/bench";
  o.service_name = "zom-bench";
  o.domain = "bench.test";
  o.namespace_name = "Bench";
  o.route_prefix = "/bench";
  o.zom_port = 8030;
  o.rebuild_frontend = false;

  std::string pipeline = target.pipeline("tar -cz --exclude=server/zom/.venv --exclude='*.db' "
                                         "--exclude=server/zom/storage -C " +
                                             zom::remote::shell_quote(project.string()) + " server/zom dist",
                                         kScript);
  return deploy_bench::compare(
      target, runs,
      [&]() -> std::optional<double> {
        auto t0 = std::chrono::steady_clock::now();
        zom::deploy::FrameworkDeployResult r = zom::deploy::perform_deploy(creds, o, nullptr);
        double e = deploy_bench::seconds_since(t0);
        if (deploy_bench::engine_failed(r)) return std::nullopt;
        return e;
      },
      pipeline, "\"Bench\"");
}
