// Helpers shared by the desktop shell's tests: environment overrides, fake backends, waiting.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/testing.h"

namespace shell_test {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// Sets (or, with nullopt, removes) an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) ::setenv(name_.c_str(), value->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Polls `done` until it holds or the time is up.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// True while `pid` exists and has not ended (a zombie counts as ended).
inline bool process_alive(pid_t pid) {
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  std::string stat = testing_support::read_file("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

// True when something accepts connections on 127.0.0.1:port.
inline bool port_open(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

inline fs::path fake_backend_binary() { return SHELL_FAKE_BACKEND; }
inline fs::path fakes_dir() { return SHELL_FAKES_DIR; }

// Places the fake backend at `path` under the backend program's name (a symlink).
inline void install_fake_backend(const fs::path& path) {
  fs::create_directories(path.parent_path());
  fs::create_symlink(fake_backend_binary(), path);
}

// The records the fake backends wrote into `dir`, in the order they started.
inline std::vector<json> backend_records(const fs::path& dir) {
  std::vector<json> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().extension() != ".json") continue;
    auto j = json::parse(testing_support::read_file(e.path()), nullptr, false);
    if (!j.is_discarded()) out.push_back(j);
  }
  std::sort(out.begin(), out.end(), [](const json& a, const json& b) { return a["started_ns"] < b["started_ns"]; });
  return out;
}

// The variables the shell hands to a backend it starts from a bundle.
inline const std::vector<std::string>& bundle_variables() {
  static const std::vector<std::string> names = {
      "TESSARYN_BACKEND_PORT", "TESSARYN_SETTINGS_DIR",   "TESSARYN_DATA_DIR",
      "TESSARYN_DEPLOY_DATA_DIR", "TESSARYN_LOG_DIR",     "ZOM_DEFAULT_STORAGE_BASE",
      "TESSARYN_SECRETS_KEY",  "TESSARYN_APP_VERSION",    "ZOM_DB_PATH"};
  return names;
}

}  // namespace shell_test
