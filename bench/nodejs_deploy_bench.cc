// Node.js deploy benchmark (bench/nodejs_deploy.sh runs it; root, tests/target_host): the node-app fixture
// deployed through perform_nodejs_deploy (checks, archive, data link, npm ci and build as the service user,
// env file, unit, Nginx site, migrations, restart, health check), and the same work by a hand-written `tar
// -cz … | ssh … sudo bash -c '…'` (extract, npm ci, build, unit, Nginx site, migrations, restart, poll curl),
// alternately in one run; prints every time and the best of each, the engine's minus its fixed 5 s wait
// before the health check.
//   nodejs_deploy_bench <source dir> [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "services/deploy/nodejs_engine.h"
#include "deploy_bench_support.h"
#include "platform/subprocess.h"
#include "support/testing.h"
#include "target_host/target_host.h"

namespace fs = std::filesystem;
using testing_support::TargetHost;

namespace {

// The script's whole deploy on the server, the archive on its standard input.
const char* kScript = R"SH(set -e
R=/opt/benchsh; D=/var/lib/benchsh/data
systemctl stop benchsh 2>/dev/null || true
rm -rf "$R"; mkdir -p "$R" "$D"
tar -xz --no-same-owner -C "$R"
rm -rf "$R/data"; ln -sfn "$D" "$R/data"
chown -R www-data:www-data "$R" /var/lib/benchsh
cd "$R"
runuser -u www-data -- env HOME=/var/lib/benchsh npm_config_cache=/var/lib/benchsh/.npm npm ci --omit=dev --no-audit --no-fund >/dev/null
runuser -u www-data -- env HOME=/var/lib/benchsh PORT=8031 NODE_ENV=production DATA_DIR="$D" npm run build >/dev/null
cat > /etc/systemd/system/benchsh.service <<UNIT
[Service]
User=www-data
WorkingDirectory=$R
Environment="PORT=8031"
Environment="DATA_DIR=$D"
ExecStart=/usr/bin/npm run start
[Install]
WantedBy=multi-user.target
UNIT
systemctl daemon-reload
printf 'upstream benchsh {\n\tserver 127.0.0.1:8031;\n}\nserver {\n\tlisten 80;\n\tserver_name benchsh.test;\n\tlocation / {\n\t\tproxy_pass http://benchsh;\n\t}\n}\n' > /etc/nginx/sites-available/benchsh.conf
ln -sf /etc/nginx/sites-available/benchsh.conf /etc/nginx/sites-enabled/benchsh.conf
nginx -t 2>/dev/null
systemctl reload nginx
runuser -u www-data -- env HOME=/var/lib/benchsh PORT=8031 NODE_ENV=production DATA_DIR="$D" npm run migrate >/dev/null
systemctl enable --now benchsh
systemctl restart benchsh
for i in $(seq 1 50); do curl -sf --max-time 2 http://127.0.0.1:8031/ && exit 0; sleep 0.2; done
exit 1
)SH";

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: nodejs_deploy_bench <source dir> [runs]\n";
    return 2;
  }
  fs::path source = argv[1];
  int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  std::string why = TargetHost::unavailable_reason();
  if (!why.empty()) {
    std::cerr << "nodejs_deploy_bench: no target host here: " << why << "\n";
    return 1;
  }

  testing_support::TempDir tmp;
  fs::path project = tmp / "project";
  fs::copy(source / "tests/fixtures/node-app", project, fs::copy_options::recursive);

  deploy_bench::BenchTarget target(tmp.path(), "nginx");
  zom::remote::SSHCredentials creds = target.creds();
  zom::deploy_kit::DeployOptions o;
  o.project_folder = project.string();
  o.remote_app_root = "/opt/bench";
  o.domain = "bench.test";
  o.zom_port = 8030;
  o.run_migrations = true;
  o.env_vars = std::map<std::string, std::string>{{"FIXTURE_TOKEN", "bench-token"}};
  zom::deploy::NodeEngineParams params;  // the real 5 s wait, taken off the figure below

  std::string pipeline = target.pipeline("tar -cz --exclude=.git --exclude=node_modules --exclude='*.db' -C " +
                                             zom::remote::shell_quote(project.string()) + " .",
                                         kScript);
  return deploy_bench::compare(
      target, runs,
      [&]() -> std::optional<double> {
        auto t0 = std::chrono::steady_clock::now();
        zom::deploy::DeployResult r = zom::deploy::perform_nodejs_deploy(creds, o, nullptr, params);
        double e = deploy_bench::seconds_since(t0) - std::chrono::duration<double>(params.health_wait).count();
        if (deploy_bench::engine_failed(r)) return std::nullopt;
        if (std::getenv("BENCH_SHOW_LOG")) {
          for (const auto& line : r.log) std::cerr << line << "\n";
        }
        return e;
      },
      pipeline, "node-fixture-build", " (without the 5 s wait)");
}
