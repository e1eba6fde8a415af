/*
 * Opens a job's connection on demand and keeps the outcome, session or error, for the life of the
 * object. Both constructors come down to one stored opener, which get runs until it has either
 * outcome.
 */
#include "services/deploy/job_session.h"

#include <utility>

namespace zom::deploy {

JobSession::JobSession(remote::SSHCredentials creds, Opener open, remote::SessionOptions options)
    : creds_(std::move(creds)), open_(std::move(open)) {
  if (!open_) {
    // Captures options by copy, since the opener runs after this constructor has returned.
    open_ = [options](const remote::SSHCredentials& c) { return remote::Executor().open(c, options); };
  }
}

JobSession::JobSession(remote::SSHCredentials creds, remote::Executor ssh, remote::SessionOptions options)
    : JobSession(std::move(creds), [ssh = std::move(ssh), options = std::move(options)](
                                       const remote::SSHCredentials& c) { return ssh.open(c, options); }) {}

remote::Session& JobSession::get() {
  if (session_) return *session_;
  if (failure_) std::rethrow_exception(failure_);
  try {
    session_.emplace(open_(creds_));
  } catch (...) {
    failure_ = std::current_exception();
    throw;
  }
  return *session_;
}

}  // namespace zom::deploy
