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

#include "features/deploy/nodejs_engine.h"
#include "platform/subprocess.h"
#include "support/testing.h"
#include "target_host/target_host.h"

namespace fs = std::filesystem;
using testing_support::NetworkScope;
using testing_support::TargetHost;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

zom::process::RunResult run(const std::vector<std::string>& argv) {
  zom::process::SpawnSpec spec;
  spec.argv = argv;
  spec.in = zom::process::SpawnSpec::Stream::kNull;
  spec.out = zom::process::SpawnSpec::Stream::kPipe;
  spec.err = zom::process::SpawnSpec::Stream::kPipe;
  return zom::process::run_to_completion(spec, std::chrono::minutes(5));
}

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

  TargetHost target;
  target.start_web_server("nginx");
  testing_support::write_file(tmp / "known_hosts", target.known_hosts_line());
  testing_support::write_file(tmp / "key", target.private_key(testing_support::TargetKey::kEd25519));
  fs::permissions(tmp / "key", fs::perms::owner_read | fs::perms::owner_write);
  ::setenv("ZOM_SSH_KNOWN_HOSTS", (tmp / "known_hosts").c_str(), 1);
  ::unsetenv("ZOM_SSH_VERIFY_HOST_KEY");
  const auto& user = target.nopasswd_user();

  zom::remote::SSHCredentials creds{.host = target.host(),
                                    .port = target.port(),
                                    .username = user.name,
                                    .private_key = target.private_key(testing_support::TargetKey::kEd25519)};
  zom::deploy_kit::DeployOptions o;
  o.project_folder = project.string();
  o.remote_app_root = "/opt/bench";
  o.domain = "bench.test";
  o.zom_port = 8030;
  o.run_migrations = true;
  o.env_vars = std::map<std::string, std::string>{{"FIXTURE_TOKEN", "bench-token"}};
  zom::deploy::NodeEngineParams params;  // the real 5 s wait, taken off the figure below

  std::string pipeline = "tar -cz --exclude=.git --exclude=node_modules --exclude='*.db' -C " +
                         zom::remote::shell_quote(project.string()) + " . | ssh -q -i " +
                         zom::remote::shell_quote((tmp / "key").string()) +
                         " -o BatchMode=yes -o UserKnownHostsFile=" +
                         zom::remote::shell_quote((tmp / "known_hosts").string()) + " -p " +
                         std::to_string(target.port()) + " " + user.name + "@" + target.host() + " sudo bash -c " +
                         zom::remote::shell_quote(zom::remote::shell_quote(kScript));

  std::vector<double> engine, script;
  NetworkScope scope(target);
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    zom::deploy::DeployResult r = zom::deploy::perform_nodejs_deploy(creds, o, nullptr, params);
    double e = seconds_since(t0) - std::chrono::duration<double>(params.health_wait).count();
    if (r.status != "ok" || r.health_check_failed) {
      std::cerr << "engine deploy failed: " << r.error.value_or("health check failed") << "\n";
      for (const auto& line : r.log) std::cerr << line << "\n";
      return 1;
    }
    t0 = std::chrono::steady_clock::now();
    zom::process::RunResult s = run({"bash", "-c", pipeline});
    double sc = seconds_since(t0);
    if (!s.succeeded() || s.output.find("node-fixture-build") == std::string::npos) {
      std::cerr << "script deploy failed (exit " << s.exit_status.value_or(-1) << "): " << s.output << s.error_output
                << "\n";
      return 1;
    }
    if (std::getenv("BENCH_SHOW_LOG")) {
      for (const auto& line : r.log) std::cerr << line << "\n";
    }
    engine.push_back(e);
    script.push_back(sc);
    std::printf("run %d: engine %.2f s (without the 5 s wait), script %.2f s\n", i + 1, e, sc);
  }
  double best_engine = *std::min_element(engine.begin(), engine.end());
  double best_script = *std::min_element(script.begin(), script.end());
  std::printf("best of %d: engine %.2f s, script %.2f s, ratio %.2f (target <= 1.50)\n", runs, best_engine,
              best_script, best_engine / best_script);
  return 0;
}
