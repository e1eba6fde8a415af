// Host-key settings of the SSH layer, read afresh for every connection (environment, then config.yaml).
#pragma once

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

}  // namespace zom::remote::ssh_settings
