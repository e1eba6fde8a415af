// Host-key settings of the SSH layer, read afresh for every connection (environment, then config.yaml).
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

namespace zom::remote::ssh_settings {

// ZOM_SSH_VERIFY_HOST_KEY (0/false/no, 1/true/yes), else ssh.verify_host_key of the
// configuration file; on when neither decides.
bool verify_host_key();

// The configured known_hosts file (ZOM_SSH_KNOWN_HOSTS, else ssh.known_hosts), or empty.
std::filesystem::path configured_known_hosts();

// ~/.ssh/known_hosts of the user running the backend.
std::filesystem::path default_known_hosts();

// The file the verified policy reads: the configured one when it exists, else the default.
std::filesystem::path known_hosts_for_reading();

// The file the trust-and-store policy appends to: the configured one, else the default.
std::filesystem::path known_hosts_for_writing();

// The longest one remote command may run (ExecOptions::time_limit when a call names none):
// ZOM_SSH_COMMAND_TIMEOUT_SECONDS, else ssh.command_timeout_seconds; 1800 when neither is a whole
// number of at least 1.
std::chrono::seconds command_time_limit();

// The same for a streamed command (an installer, a build): ZOM_SSH_STREAM_TIMEOUT_SECONDS, else
// ssh.stream_timeout_seconds; 7200 by default.
std::chrono::seconds stream_time_limit();

}  // namespace zom::remote::ssh_settings
