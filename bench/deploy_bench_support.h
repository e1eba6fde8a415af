// What the deploy benchmarks share: the target host reached over SSH with a trusted key, a local
// command runner, and the comparison loop of an engine against a hand-written `tar | ssh` script.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "platform/subprocess.h"
#include "services/remote/command.h"
#include "services/remote/ssh_executor.h"
#include "support/testing.h"
#include "target_host/target_host.h"

namespace deploy_bench {

namespace fs = std::filesystem;

inline double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

inline zom::process::RunResult run(const std::vector<std::string>& argv, const fs::path& cwd = fs::current_path()) {
  zom::process::SpawnSpec launch;
  launch.argv = argv;
  launch.cwd = cwd;
  launch.in = zom::process::SpawnSpec::Stream::kNull;
  launch.out = zom::process::SpawnSpec::Stream::kPipe;
  launch.err = zom::process::SpawnSpec::Stream::kPipe;
  return zom::process::run_to_completion(launch, std::chrono::minutes(5));
}

// The target host with a web server running, its host key trusted and the password-less sudo user's
// Ed25519 key on disk (for the script's own ssh).
class BenchTarget {
 public:
  BenchTarget(const fs::path& tmp, const std::string& web_server) : tmp_(tmp) {
    target_.start_web_server(web_server);
    testing_support::write_file(tmp / "known_hosts", target_.known_hosts_line());
    testing_support::write_file(tmp / "key", target_.private_key(testing_support::TargetKey::kEd25519));
    fs::permissions(tmp / "key", fs::perms::owner_read | fs::perms::owner_write);
    ::setenv("ZOM_SSH_KNOWN_HOSTS", (tmp / "known_hosts").c_str(), 1);
    ::unsetenv("ZOM_SSH_VERIFY_HOST_KEY");
  }

  testing_support::TargetHost& host() { return target_; }

  zom::remote::SSHCredentials creds() const {
    return {.host = target_.host(),
            .port = target_.port(),
            .username = target_.nopasswd_user().name,
            .private_key = target_.private_key(testing_support::TargetKey::kEd25519)};
  }

  // `<tar command> | ssh … sudo bash -c '<script>'`: the script reads the archive on its standard input.
  std::string pipeline(const std::string& tar_command, const std::string& script) const {
    namespace r = zom::remote;
    return tar_command + " | ssh -q -i " + r::shell_quote((tmp_ / "key").string()) +
           " -o BatchMode=yes -o UserKnownHostsFile=" + r::shell_quote((tmp_ / "known_hosts").string()) + " -p " +
           std::to_string(target_.port()) + " " + target_.nopasswd_user().name + "@" + target_.host() +
           " sudo bash -c " + r::shell_quote(r::shell_quote(script));
  }

 private:
  fs::path tmp_;
  testing_support::TargetHost target_;
};

// Runs the engine and the script alternately `runs` times from inside the target's network. The
// engine answers its time in seconds, or nothing after printing why it failed; the script's output
// must hold `expected`. Prints each run and the best of each; answers the exit status of the program.
inline int compare(BenchTarget& target, int runs, const std::function<std::optional<double>()>& engine_run,
                   const std::string& pipeline, const std::string& expected, const char* engine_note = "") {
  std::vector<double> engine, script;
  testing_support::NetworkScope scope(target.host());
  for (int i = 0; i < runs; ++i) {
    std::optional<double> e = engine_run();
    if (!e) return 1;
    auto t0 = std::chrono::steady_clock::now();
    zom::process::RunResult s = run({"bash", "-c", pipeline});
    double sc = seconds_since(t0);
    if (!s.succeeded() || s.output.find(expected) == std::string::npos) {
      std::cerr << "script deploy failed (exit " << s.exit_status.value_or(-1) << "): " << s.output << s.error_output
                << "\n";
      return 1;
    }
    engine.push_back(*e);
    script.push_back(sc);
    std::printf("run %d: engine %.2f s%s, script %.2f s\n", i + 1, *e, engine_note, sc);
  }
  double best_engine = *std::min_element(engine.begin(), engine.end());
  double best_script = *std::min_element(script.begin(), script.end());
  std::printf("best of %d: engine %.2f s, script %.2f s, ratio %.2f (target <= 1.25)\n", runs, best_engine,
              best_script, best_engine / best_script);
  return 0;
}

// Prints an engine's failure and its log.
template <class Result>
bool engine_failed(const Result& r) {
  if (r.status == "ok" && !r.health_check_failed) return false;
  std::cerr << "engine deploy failed: " << r.error.value_or("health check failed") << "\n";
  for (const auto& line : r.log) std::cerr << line << "\n";
  return true;
}

}  // namespace deploy_bench
