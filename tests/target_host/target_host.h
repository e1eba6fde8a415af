// A throwaway SSH target machine for tests: OpenSSH sshd in its own network and mount namespaces.
//
// The target's loopback is not the test's loopback: a test reaches 127.0.0.1:port() only from a
// thread that joined the target's network namespace (NetworkScope below). Child processes started
// from such a thread (the backend under test, ssh-keyscan, ...) live in that namespace too.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/testing.h"

namespace testing_support {

struct TargetUser {
  std::string name;
  std::string password;
};

enum class TargetKey { kEd25519, kEcdsa, kRsaPem, kEd25519Encrypted, kUnauthorized };

class TargetHost {
 public:
  struct Options {
    int port = 2222;  // any port is free inside the target's own network namespace
  };

  // Empty when a target host can start here (root, unshare, sshd); else why not.
  static std::string unavailable_reason();

  explicit TargetHost(Options opts);
  TargetHost() : TargetHost(Options{}) {}
  ~TargetHost();
  TargetHost(const TargetHost&) = delete;

  std::string host() const { return "127.0.0.1"; }
  int port() const { return port_; }

  // A user without sudo rights, one whose sudo asks for the login password, one with sudo
  // without a password. Every user accepts password login and the authorised keys below.
  const TargetUser& login_user() const { return users_[0]; }
  const TargetUser& sudo_user() const { return users_[1]; }
  const TargetUser& nopasswd_user() const { return users_[2]; }

  // Private key text; the encrypted key's passphrase is login_user().password; the
  // unauthorised key is valid but accepted for nobody.
  std::string private_key(TargetKey which) const;

  // known_hosts line of the target's host key ("[127.0.0.1]:port ssh-ed25519 AAAA...\n"), and one
  // with another key for the same name.
  std::string known_hosts_line() const;
  std::string other_known_hosts_line() const;

  // A path inside the target's file system, readable from the test (through /proc/PID/root).
  std::filesystem::path path(const std::string& absolute) const;

  // Runs `script` with bash as root inside the target; returns the exit status, output in `out`.
  int exec(const std::string& script, std::string* out = nullptr) const;

  // Starts the packaged nginx or Caddy unit ("nginx" | "caddy") through the target's service
  // manager; throws with the unit's journal when it does not come up.
  void start_web_server(const std::string& which) const;

  // A self-signed certificate for `domain` (and `names`) in /etc/letsencrypt/live/<domain>/.
  void make_certificate(const std::string& domain, const std::vector<std::string>& names = {}) const;

  // The use of the root file system that `df` reports inside the target (nullopt: the real one).
  void set_disk_use(std::optional<int> percent) const;

  // The calls a stand-in recorded ("systemctl", "apt-get", ...), one per line.
  std::string fake_calls(const std::string& program) const;

  // The open network namespace (for NetworkScope) and the sshd log.
  int netns_fd() const { return netns_fd_; }
  std::string log() const;

 private:
  void stop();

  TempDir state_;
  int port_;
  TargetUser users_[3];
  std::unique_ptr<Process> proc_;
  int pid_ = -1;
  int netns_fd_ = -1;
};

// A fixture project under tests/fixtures/ ("framework_app"). Tests copy it before changing it.
std::filesystem::path fixture_path(const std::string& name);

// Moves the calling thread into the target's network namespace; moves it back when destroyed.
class NetworkScope {
 public:
  explicit NetworkScope(const TargetHost& target);
  ~NetworkScope();
  NetworkScope(const NetworkScope&) = delete;

 private:
  int saved_fd_ = -1;
};

}  // namespace testing_support
