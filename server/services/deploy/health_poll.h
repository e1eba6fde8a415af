// The health verification after a restart: the local poll of the app's /health, with the service's
// status and journal when it never answers.
#pragma once

#include <optional>
#include <string>

#include "services/deploy/engine_run.h"

namespace zom::deploy {

// curl -sf --max-time 10 http://127.0.0.1:{port}/health
remote::Command local_health_command(int port);
// systemctl status {service} --no-pager -l
remote::Command service_status_command(const std::string& service);
// journalctl -u {service} -n 25 --no-pager --no-hostname
remote::Command service_journal_command(const std::string& service);

// Waits the initial delay, then runs `health` (without sudo) up to the attempt count with the interval
// between attempts. Answers the command's output when one attempt passed; after the last failure logs
// the warning, the status and the journal and answers nothing.
std::optional<std::string> poll_remote_health(EngineRun& run, const remote::Command& health);

}  // namespace zom::deploy
