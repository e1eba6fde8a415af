// Local (single operator, loopback) or self-host (multi-user server) instance mode.
#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>

#include "base/environment.h"

namespace zom::auth {

namespace instance_mode {

// The instance settings file: <TESSARYN_SETTINGS_DIR>/tessaryn_settings.json (env.settings_dir; a
// context fills in the backend's folder when the variable is unset); none without a folder.
std::filesystem::path settings_file(const Environment& env);

// "local" or "self-host" as the settings file says now (read at each call), else TESSARYN_MODE, else
// APP_PUBLIC_URL, both as read at start-up (env.mode, env.public_url). Code with a context asks its
// InstanceMode (Services::instance_mode), which reads the file once.
std::string get_mode(const Environment& env);
bool is_self_host_runtime(const Environment& env);

}  // namespace instance_mode

// One context's instance mode (Services::instance_mode): the settings file's decision read once, then
// kept; write() renews what is kept. The same rule as instance_mode::get_mode.
class InstanceMode {
 public:
  explicit InstanceMode(const Environment& env);
  InstanceMode(const InstanceMode&) = delete;
  InstanceMode& operator=(const InstanceMode&) = delete;

  // "local" or "self-host".
  std::string mode() const { return self_host() ? "self-host" : "local"; }
  bool self_host() const;
  // "server" in self-host mode, else "local".
  std::string version_source() const { return self_host() ? "server" : "local"; }

  const std::filesystem::path& settings_file() const { return file_; }
  // Writes {"mode": <mode>} (mode must be "local" or "self-host") and keeps it; throws when the write
  // fails or there is no settings folder (what is kept then stays).
  void write(const std::string& mode);

  // The address the server listens on (start-up sets it); switching to local mode on a non-loopback
  // address needs a signed-in administrator.
  void set_listen_host(const std::string& host);
  bool listens_on_loopback_only() const;

 private:
  enum FileMode : int { kUnread, kNone, kLocal, kSelfHost };

  const bool self_host_without_file_;  // TESSARYN_MODE, else APP_PUBLIC_URL
  const std::filesystem::path file_;
  // The settings file's decision, read on every request with one load; set under file_mu_, which
  // every read and write of the file holds.
  mutable std::atomic<int> file_mode_{kUnread};
  mutable std::mutex file_mu_;
  mutable std::mutex host_mu_;
  std::string listen_host_ = "127.0.0.1";
};

}  // namespace zom::auth
