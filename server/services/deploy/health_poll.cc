/*
 * Decides whether a restarted service answers, by running a given health command over SSH until it
 * exits with 0 or the attempts run out. The builders here produce the curl, systemctl and
 * journalctl commands. poll_remote_health takes the health command from its caller and uses the
 * other two itself, to put diagnostics into the run's log after the last failure.
 */
#include "services/deploy/health_poll.h"

#include <thread>

#include "base/strings.h"

namespace zom::deploy {

using remote::Command;
using remote::Word;

remote::Command local_health_command(int port) {
  // The -f option turns HTTP statuses of 400 and above into a non-zero exit code, the one sign of
  // failure the poll looks at.
  return Command{"curl", "-sf", "--max-time", "10", "http://127.0.0.1:" + std::to_string(port) + "/health"};
}

remote::Command service_status_command(const std::string& service) {
  return Command{"systemctl", "status", service, "--no-pager", "-l"};
}

remote::Command service_journal_command(const std::string& service) {
  return Command{"journalctl", "-u", service, "-n", "25", "--no-pager", "--no-hostname"};
}

std::optional<std::string> poll_remote_health(EngineRun& run, const remote::Command& health) {
  const EngineParams& p = run.params;
  // A configured count of zero or less still gives one attempt.
  int attempts = std::max(1, p.health_attempts);
  std::this_thread::sleep_for(p.health_initial_delay);
  run.log.step("Running post-deploy health check...");
  std::string last_error;
  for (int n = 1; n <= attempts; ++n) {
    remote::CommandResult r = run.ssh.run(health);
    if (r.exit_code == 0) return r.out;
    last_error = str::trim(deploy_kit::command_error_text(r, "curl exit " + std::to_string(r.exit_code)));
    // There is no wait after the last attempt: three attempts sleep twice between them.
    if (n < attempts) {
      // Redaction comes before the cut to 80 bytes, since a secret cut in half might no longer be
      // recognised.
      std::string shown = run.log.redact(last_error).substr(0, 80);
      run.log.step("Health check attempt " + std::to_string(n) + "/" + std::to_string(attempts) + " failed" +
                   (shown.empty() ? std::string() : " (" + shown + ")") + " — retrying in " +
                   std::to_string(p.health_interval.count() / 1000) + "s...");
      std::this_thread::sleep_for(p.health_interval);
    }
  }
  run.log.step("WARNING: Health check FAILED after " + std::to_string(attempts) +
               " attempts — service may not be running correctly. Error: " + last_error);
  // The exit code is not examined, because systemctl status also exits non-zero for a stopped or
  // failed service, just when its output is wanted.
  remote::CommandResult status = run.ssh.run(service_status_command(run.layout.service), {.sudo = true});
  for (const auto& line : last_lines(status.out + "\n" + status.err, 8)) run.log.step("  systemctl> " + line);
  remote::CommandResult journal = run.ssh.run(service_journal_command(run.layout.service), {.sudo = true});
  for (const auto& line : last_lines(journal.out + "\n" + journal.err, 12)) run.log.step("  journal> " + line);
  return std::nullopt;
}

}  // namespace zom::deploy
