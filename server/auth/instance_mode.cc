#include "auth/instance_mode.h"

#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

#include "base/json_reader.h"
#include "base/log.h"
#include "base/redact.h"
#include "base/strings.h"
#include "platform/state_file.h"

namespace zom::auth::instance_mode {

using json = nlohmann::ordered_json;

namespace {

auto& logger() {
  static auto l = log::get("zom.app_mode");
  return l;
}

// The settings file's decision, as last read or written, for the one file it came from.
struct FileMode {
  std::string settings_dir;  // Environment::settings_dir it was found from
  std::filesystem::path file;
  std::string mode;  // "local", "self-host" or "" (no decision)
};

struct State {
  std::mutex write_mu;  // the settings file is written under this lock
  std::mutex mu;
  std::string listen_host = "127.0.0.1";
  // Read on every request with one load: no lock and no reference count (an atomic shared_ptr takes
  // a lock bit and bumps a count shared by every thread). A decision replaced by a later one is kept,
  // not freed, since a reader may still hold it; they change only when the mode or the settings
  // folder does, a handful of times in a process's life.
  std::atomic<const FileMode*> file_mode{nullptr};
  std::vector<std::unique_ptr<const FileMode>> kept;  // every decision made, under write_mu
};

State& state() {
  static State* s = new State();
  return *s;
}

// Publishes a new decision; the caller holds write_mu.
const FileMode* publish(FileMode mode) {
  State& st = state();
  st.kept.push_back(std::make_unique<const FileMode>(std::move(mode)));
  st.file_mode.store(st.kept.back().get(), std::memory_order_release);
  return st.kept.back().get();
}

// "local", "self-host" or "" (no decision) from the settings file at `p`.
std::string read_mode_file(const std::filesystem::path& p) {
  std::error_code ec;
  if (!std::filesystem::exists(p, ec)) return "";  // no file: no decision
  std::ifstream in(p);
  if (!in) {
    logger()->warn("Could not load app mode from file: cannot open {}", p.string());
    return "";
  }
  try {
    std::stringstream ss;
    ss << in.rdbuf();
    json doc = json_reader::parse<json>(ss.str());
    if (!doc.is_object() || !doc.contains("mode") || !doc["mode"].is_string()) return "";
    std::string m = str::lower(str::trim(doc["mode"].get<std::string>()));
    return (m == "self-host" || m == "local") ? m : "";
  } catch (const std::exception& e) {
    logger()->warn("Could not load app mode from file: {}", redact::safe_error_message(e));
    return "";
  }
}

// The settings file's decision: read once per file, renewed by write_mode.
std::string mode_from_file(const Environment& env) {
  const FileMode* known = state().file_mode.load(std::memory_order_acquire);
  if (known && known->settings_dir == env.settings_dir) return known->mode;
  std::lock_guard<std::mutex> lock(state().write_mu);  // no read of the file between a write and its renewal
  std::filesystem::path p = settings_file(env);
  known = state().file_mode.load(std::memory_order_acquire);
  if (known && known->file == p) return known->mode;
  return publish(FileMode{env.settings_dir, p, read_mode_file(p)})->mode;
}

bool is_loopback_host(const std::string& h) {
  return h == "127.0.0.1" || h == "::1" || h == "localhost" || str::starts_with(h, "127.");
}

}  // namespace

std::filesystem::path settings_file(const Environment& env) {
  if (env.settings_dir.empty()) return {};
  return std::filesystem::path(env.settings_dir) / "tessaryn_settings.json";
}

std::string get_mode(const Environment& env) {
  std::string m = mode_from_file(env);
  if (!m.empty()) return m;
  if (env.mode == "self-host" || env.mode == "local") return env.mode;
  std::string url = str::lower(env.public_url);
  if (url.empty()) return "local";
  if (url.find("localhost") != std::string::npos || url.find("127.0.0.1") != std::string::npos) return "local";
  return "self-host";
}

bool is_self_host_runtime(const Environment& env) { return get_mode(env) == "self-host"; }

std::string get_version_source(const Environment& env) { return is_self_host_runtime(env) ? "server" : "local"; }

void write_mode(const Environment& env, const std::string& mode) {
  if (mode != "local" && mode != "self-host") throw std::invalid_argument("mode must be 'local' or 'self-host'");
  std::lock_guard<std::mutex> lock(state().write_mu);
  std::filesystem::path p = settings_file(env);
  if (p.empty()) throw std::runtime_error("No settings folder to keep the instance mode in (TESSARYN_SETTINGS_DIR)");
  std::filesystem::create_directories(p.parent_path());
  state_file::write(p, json{{"mode", mode}});
  publish(FileMode{env.settings_dir, p, mode});
}

void set_listen_host(const std::string& host) {
  std::lock_guard<std::mutex> lock(state().mu);
  state().listen_host = host;
}

bool listens_on_loopback_only() {
  std::lock_guard<std::mutex> lock(state().mu);
  return is_loopback_host(state().listen_host);
}

}  // namespace zom::auth::instance_mode
