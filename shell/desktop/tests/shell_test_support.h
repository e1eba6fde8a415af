// Helpers shared by the desktop shell's tests: environment overrides, fake backends, waiting.
#pragma once

#include <signal.h>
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

using testing_support::port_open;
using testing_support::process_alive;
using testing_support::ScopedEnv;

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

// Two well-formed secrets keys (url-safe base64 of 32 bytes) for the keychain and key-file tests.
inline constexpr const char* kKey = "Yt1N5lN_3Zs4y2Mz6kV0cB7-Qm8qJq1xWbq3s9p1eXg=";
inline constexpr const char* kOtherKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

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
      "TESSARYN_BACKEND_PORT",    "TESSARYN_SETTINGS_DIR", "TESSARYN_DATA_DIR",
      "TESSARYN_DEPLOY_DATA_DIR", "TESSARYN_LOG_DIR",      "ZOM_DEFAULT_STORAGE_BASE",
      "TESSARYN_SECRETS_KEY",     "TESSARYN_APP_VERSION",  "ZOM_DB_PATH"};
  return names;
}

}  // namespace shell_test
