#include "services/remote/ssh_settings.h"

#include <pwd.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include "base/config.h"
#include "base/paths.h"
#include "base/strings.h"

namespace zom::remote::ssh_settings {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// The `ssh` section of the configuration file; an empty object when anything is missing.
json ssh_section() {
  try {
    std::ifstream in(paths::config_path(), std::ios::binary);
    if (!in) return json::object();
    std::stringstream ss;
    ss << in.rdbuf();
    json cfg = config::yaml_to_json(ss.str());
    if (!cfg.is_object()) return json::object();
    auto it = cfg.find("ssh");
    if (it == cfg.end() || !it->is_object()) return json::object();
    return *it;
  } catch (...) {
    return json::object();
  }
}

bool truthy(const json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return v.get<long long>() != 0;
  if (v.is_number_float()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get<std::string>().empty();
  return !v.empty();
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

bool verify_host_key() {
  std::string v = str::lower(str::trim(env("ZOM_SSH_VERIFY_HOST_KEY")));
  if (v == "0" || v == "false" || v == "no") return false;
  if (v == "1" || v == "true" || v == "yes") return true;
  json ssh = ssh_section();
  auto it = ssh.find("verify_host_key");
  if (it == ssh.end()) return true;
  return truthy(*it);
}

fs::path configured_known_hosts() {
  std::string v = env("ZOM_SSH_KNOWN_HOSTS");
  if (!str::trim(v).empty()) return fs::path(v);
  json ssh = ssh_section();
  auto it = ssh.find("known_hosts");
  if (it != ssh.end() && truthy(*it)) {
    std::string p = it->is_string() ? it->get<std::string>() : it->dump();
    if (!p.empty() && p[0] == '~') {
      std::string home = env("HOME");
      if (home.empty()) {
        if (auto* pw = ::getpwuid(::getuid())) home = pw->pw_dir;
      }
      p = home + p.substr(1);
    }
    return fs::path(p);
  }
  return {};
}

fs::path default_known_hosts() {
  std::string home = env("HOME");
  if (home.empty()) {
    if (auto* pw = ::getpwuid(::getuid())) home = pw->pw_dir;
  }
  return fs::path(home) / ".ssh" / "known_hosts";
}

fs::path known_hosts_for_reading() {
  fs::path configured = configured_known_hosts();
  std::error_code ec;
  if (!configured.empty() && fs::exists(configured, ec)) return configured;
  return default_known_hosts();
}

namespace {

// A whole number of seconds (at least 1) from the variable, else the `ssh` key, else the fallback.
std::chrono::seconds seconds_setting(const char* variable, const char* key, long long fallback) {
  auto whole = [](const std::string& text) -> std::optional<long long> {
    std::string t = str::trim(text);
    if (t.empty() || t.size() > 9 || t.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    long long v = std::stoll(t);
    return v >= 1 ? std::optional<long long>(v) : std::nullopt;
  };
  if (auto v = whole(env(variable))) return std::chrono::seconds(*v);
  json ssh = ssh_section();
  auto it = ssh.find(key);
  if (it != ssh.end()) {
    if (it->is_number_integer() && it->get<long long>() >= 1) return std::chrono::seconds(it->get<long long>());
    if (it->is_string()) {
      if (auto v = whole(it->get<std::string>())) return std::chrono::seconds(*v);
    }
  }
  return std::chrono::seconds(fallback);
}

}  // namespace

std::chrono::seconds command_time_limit() {
  return seconds_setting("ZOM_SSH_COMMAND_TIMEOUT_SECONDS", "command_timeout_seconds", 1800);
}

std::chrono::seconds stream_time_limit() {
  return seconds_setting("ZOM_SSH_STREAM_TIMEOUT_SECONDS", "stream_timeout_seconds", 7200);
}

fs::path known_hosts_for_writing() {
  fs::path configured = configured_known_hosts();
  return configured.empty() ? default_known_hosts() : configured;
}

}  // namespace zom::remote::ssh_settings
