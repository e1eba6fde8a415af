/*
 * Takes the same mutex for the pid query and for the kill on destruction, since both use child_.
 */
#include "core/app_state.h"

#include <signal.h>

namespace tessaryn::shell {

AppState::~AppState() {
  std::lock_guard<std::mutex> lock(mu_);
  if (child_) child_->signal(SIGKILL);
}

std::optional<pid_t> AppState::child_pid() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (!child_) return std::nullopt;
  return child_->pid();
}

}  // namespace tessaryn::shell
