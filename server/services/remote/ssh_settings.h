// The SSH layer's settings: host-key policy, known_hosts file and the commands' time limits. A context
// reads them once when it is made (read_ssh_settings: environment, then config.yaml) and hands them to
// every session it opens (remote::Executor); a session opened without any uses the defaults below,
// never the environment.
#pragma once

#include <chrono>
#include <filesystem>

namespace zom::remote {

struct SshSettings {
  // Whether an unknown or changed host key refuses the connection: on unless turned off.
  bool verify_host_key = true;
  // The configured known_hosts file; empty: none, the user's file serves.
  std::filesystem::path known_hosts;
  // ~/.ssh/known_hosts of the user running the backend; empty: the one of the user's password entry.
  std::filesystem::path user_known_hosts;
  // The longest one remote command may run (ExecOptions::time_limit when a call names none), and the
  // same for a streamed command (an installer, a build).
  std::chrono::seconds command_time_limit{1800};
  std::chrono::seconds stream_time_limit{7200};

  // The file the verified policy reads: the configured one when it exists, else the user's.
  std::filesystem::path known_hosts_for_reading() const;
  // The file the trust-and-store policy appends to (and git's ssh uses): the configured one, else the user's.
  std::filesystem::path known_hosts_for_writing() const;
  // user_known_hosts, else ~/.ssh/known_hosts of the password entry's home folder.
  std::filesystem::path user_file() const;
};

// The settings as the environment and the configuration file `config_file` give them, now:
// - verify_host_key: ZOM_SSH_VERIFY_HOST_KEY (0/false/no, 1/true/yes), else ssh.verify_host_key;
//   on when neither decides;
// - known_hosts: ZOM_SSH_KNOWN_HOSTS as written, else ssh.known_hosts ("~" expanded);
// - user_known_hosts: $HOME/.ssh/known_hosts, else the password entry's;
// - command_time_limit: ZOM_SSH_COMMAND_TIMEOUT_SECONDS, else ssh.command_timeout_seconds; 1800 when
//   neither is a whole number of at least 1; stream_time_limit likewise from
//   ZOM_SSH_STREAM_TIMEOUT_SECONDS and ssh.stream_timeout_seconds, 7200.
// A missing or unreadable file counts as one without an `ssh` section.
SshSettings read_ssh_settings(const std::filesystem::path& config_file);

}  // namespace zom::remote
