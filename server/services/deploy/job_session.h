// The one SSH session of a deploy job. The job flow makes it with the job's credentials; the first
// step that needs the server opens it (through the executor, s.remote.open), and every later step of
// the job (the engine, the history line, the version files, the Git-source version commit) runs on
// that same connection. Steps that never reach the server (local refusals) leave it closed, so a
// refused deploy logs in at most once, for its history line.
//
//   JobSession remote(creds, [&](const remote::SSHCredentials& c) { return s.remote.open(c); });
//   remote::Session& ssh = remote.get();   // logs in now, or answers the open session
//
// A failed open is remembered: later calls throw the same error again without a second login, so a
// server that cannot be reached costs one attempt per job and every step reports the same reason.
#pragma once

#include <exception>
#include <functional>
#include <optional>

#include "services/remote/ssh_executor.h"

namespace zom::deploy {

class JobSession {
 public:
  using Opener = std::function<remote::Session(const remote::SSHCredentials&)>;

  // Without an opener the session is opened with `options` and the default SSH settings.
  explicit JobSession(remote::SSHCredentials creds, Opener open = {}, remote::SessionOptions options = {});
  // The session is opened through `ssh` with `options` (an engine's session of its own).
  JobSession(remote::SSHCredentials creds, remote::Executor ssh, remote::SessionOptions options);
  JobSession(const JobSession&) = delete;
  JobSession& operator=(const JobSession&) = delete;

  // The open session; opens it on the first call. Throws what the open threw (remote::SshError with
  // the masked reason), on this call and every later one.
  remote::Session& get();

  bool is_open() const { return session_.has_value(); }
  const remote::SSHCredentials& credentials() const { return creds_; }

 private:
  remote::SSHCredentials creds_;
  Opener open_;
  std::optional<remote::Session> session_;
  std::exception_ptr failure_;
};

}  // namespace zom::deploy
