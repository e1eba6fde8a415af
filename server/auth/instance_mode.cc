/*
 * Decides whether an instance runs local or self-host: a recognised word in the settings file
 * wins, then the environment's mode, then its public URL. The free functions consult the file at
 * each call, while an InstanceMode settles the environment's part when built and reads the file at
 * the first question. That answer sits in an atomic which write() updates together with the file
 * under one mutex, so a new mode takes effect without a restart. The listen host is separate state
 * with its own mutex.
 */
#include "auth/instance_mode.h"

#include <fstream>
#include <sstream>

#include "base/json_reader.h"
#include "base/log.h"
#include "base/redact.h"
#include "base/strings.h"
#include "platform/state_file.h"

namespace zom::auth {

namespace instance_mode {

using json = nlohmann::ordered_json;

namespace {

auto& logger() { return log::named<"zom.app_mode">(); }

// "local", "self-host" or "" (no decision) from the settings file at `p`.
std::string read_mode_file(const std::filesystem::path& p) {
  std::error_code ec;
  // The error_code overload makes a failed lookup count as no file instead of throwing; the empty
  // path of a missing settings folder ends here too.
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
    // An unknown word such as "other" counts as no decision, so the environment still gets its
    // say.
    return (m == "self-host" || m == "local") ? m : "";
  } catch (const std::exception& e) {
    logger()->warn("Could not load app mode from file: {}", redact::safe_error_message(e));
    return "";
  }
}

// The decision without the settings file's: TESSARYN_MODE, else APP_PUBLIC_URL.
std::string mode_from_environment(const Environment& env) {
  if (env.mode == "self-host" || env.mode == "local") return env.mode;
  std::string url = str::lower(env.public_url);
  if (url.empty()) return "local";
  if (url.find("localhost") != std::string::npos || url.find("127.0.0.1") != std::string::npos) return "local";
  return "self-host";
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
  std::string m = read_mode_file(settings_file(env));
  return m.empty() ? mode_from_environment(env) : m;
}

bool is_self_host_runtime(const Environment& env) { return get_mode(env) == "self-host"; }

}  // namespace instance_mode

InstanceMode::InstanceMode(const Environment& env)
    : self_host_without_file_(instance_mode::mode_from_environment(env) == "self-host"),
      file_(instance_mode::settings_file(env)) {}

bool InstanceMode::self_host() const {
  int known = file_mode_.load(std::memory_order_acquire);
  if (known == kUnread) {
    std::lock_guard<std::mutex> lock(file_mu_);
    // Another thread may have read the file or written a new mode while this one waited for the
    // lock.
    known = file_mode_.load(std::memory_order_acquire);
    if (known == kUnread) {
      std::string m = instance_mode::read_mode_file(file_);
      // kNone is kept as well, so a file added by hand later goes unnoticed until write() runs.
      known = m == "self-host" ? kSelfHost : m == "local" ? kLocal : kNone;
      file_mode_.store(known, std::memory_order_release);
    }
  }
  if (known == kSelfHost) return true;
  if (known == kLocal) return false;
  return self_host_without_file_;
}

void InstanceMode::write(const std::string& mode) {
  if (mode != "local" && mode != "self-host") throw std::invalid_argument("mode must be 'local' or 'self-host'");
  std::lock_guard<std::mutex> lock(file_mu_);  // no read of the file between the write and its keeping
  if (file_.empty())
    throw std::runtime_error("No settings folder to keep the instance mode in (TESSARYN_SETTINGS_DIR)");
  std::filesystem::create_directories(file_.parent_path());
  state_file::write(file_, nlohmann::ordered_json{{"mode", mode}});
  // Comes after the file write, so an exception there leaves readers on the old mode.
  file_mode_.store(mode == "self-host" ? kSelfHost : kLocal, std::memory_order_release);
}

void InstanceMode::set_listen_host(const std::string& host) {
  std::lock_guard<std::mutex> lock(host_mu_);
  listen_host_ = host;
}

bool InstanceMode::listens_on_loopback_only() const {
  std::lock_guard<std::mutex> lock(host_mu_);
  return instance_mode::is_loopback_host(listen_host_);
}

}  // namespace zom::auth
