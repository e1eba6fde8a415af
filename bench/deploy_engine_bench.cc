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

#include "features/deploy/framework_engine.h"
#include "platform/subprocess.h"
#include "support/testing.h"
#include "target_host/target_host.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::NetworkScope;
using testing_support::TargetHost;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

zom::process::RunResult run(const std::vector<std::string>& argv, const fs::path& cwd = fs::current_path()) {
  zom::process::SpawnSpec spec;
  spec.argv = argv;
  spec.cwd = cwd;
  spec.in = zom::process::SpawnSpec::Stream::kNull;
  spec.out = zom::process::SpawnSpec::Stream::kPipe;
  spec.err = zom::process::SpawnSpec::Stream::kPipe;
  return zom::process::run_to_completion(spec, std::chrono::minutes(5));
}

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
  if (!run({"npm", "run", "build"}, project).succeeded()) {
    std::cerr << "deploy_engine_bench: npm run build failed in the fixture copy\n";
    return 1;
  }

  TargetHost target;
  target.start_web_server("caddy");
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
  o.web_root = "/var/www/bench";
  o.service_name = "zom-bench";
  o.domain = "bench.test";
  o.namespace_name = "Bench";
  o.route_prefix = "/bench";
  o.zom_port = 8030;
  o.rebuild_frontend = false;

  std::string pipeline = "tar -cz --exclude=server/zom/.venv --exclude='*.db' --exclude=server/zom/storage -C " +
                         zom::remote::shell_quote(project.string()) + " server/zom dist | ssh -q -i " +
                         zom::remote::shell_quote((tmp / "key").string()) +
                         " -o BatchMode=yes -o UserKnownHostsFile=" +
                         zom::remote::shell_quote((tmp / "known_hosts").string()) + " -p " +
                         std::to_string(target.port()) + " " + user.name + "@" + target.host() + " sudo bash -c " +
                         zom::remote::shell_quote(zom::remote::shell_quote(kScript));

  std::vector<double> engine, script;
  NetworkScope scope(target);
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    zom::deploy::FrameworkDeployResult r = zom::deploy::perform_deploy(creds, o, nullptr);
    double e = seconds_since(t0);
    if (r.status != "ok" || r.health_check_failed) {
      std::cerr << "engine deploy failed: " << r.error.value_or("health check failed") << "\n";
      for (const auto& line : r.log) std::cerr << line << "\n";
      return 1;
    }
    t0 = std::chrono::steady_clock::now();
    zom::process::RunResult s = run({"bash", "-c", pipeline});
    double sc = seconds_since(t0);
    if (!s.succeeded() || s.output.find("\"Bench\"") == std::string::npos) {
      std::cerr << "script deploy failed (exit " << s.exit_status.value_or(-1) << "): " << s.output << s.error_output
                << "\n";
      return 1;
    }
    engine.push_back(e);
    script.push_back(sc);
    std::printf("run %d: engine %.2f s, script %.2f s\n", i + 1, e, sc);
  }
  double best_engine = *std::min_element(engine.begin(), engine.end());
  double best_script = *std::min_element(script.begin(), script.end());
  std::printf("best of %d: engine %.2f s, script %.2f s, ratio %.2f (target <= 1.50)\n", runs, best_engine,
              best_script, best_engine / best_script);
  return 0;
}
