#include "services/remote/ssh_settings.h"

#include <pwd.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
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

fs::path known_hosts_for_writing() {
  fs::path configured = configured_known_hosts();
  return configured.empty() ? default_known_hosts() : configured;
}

}  // namespace zom::remote::ssh_settings
