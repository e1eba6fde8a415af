/*
 * Turns environment variables and the `ssh` section of a YAML file into one SshSettings value, and
 * picks the known_hosts path for a given use. read_ssh_settings first takes a snapshot of the
 * variables and of the section, then lets a helper per setting choose between them, the variable
 * before the file. The path methods work later on the stored fields alone, asking the file system
 * or the password entry at the time of the call.
 */
#include "services/remote/ssh_settings.h"

#include <pwd.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "base/config.h"
#include "base/json_access.h"
#include "base/strings.h"

namespace zom::remote {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// The `ssh` section of the configuration file; an empty object when anything is missing.
json ssh_section(const fs::path& config_file) {
  // Whatever throws on the way, such as the parse of malformed YAML, ends as an empty section, so
  // the callers look up their keys and fall through to the defaults.
  try {
    std::ifstream in(config_file, std::ios::binary);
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

// Null, false, zero and an empty string, array or object count as off. A non-empty string is on
// whatever it says, even "0".
bool truthy(const json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return v.get<long long>() != 0;
  if (v.is_number_float()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get<std::string>().empty();
  return !v.empty();
}

// The variables this file reads, each once per reading of the settings.
struct Variables {
  // Unset and empty variables both arrive here as an empty string, so the helpers need no separate
  // case for either.
  std::string verify_host_key;
  std::string known_hosts;
  std::string command_timeout;
  std::string stream_timeout;
  std::string home;

  static Variables read() {
    Variables v;
    const std::pair<const char*, std::string*> names[] = {{"ZOM_SSH_VERIFY_HOST_KEY", &v.verify_host_key},
                                                          {"ZOM_SSH_KNOWN_HOSTS", &v.known_hosts},
                                                          {"ZOM_SSH_COMMAND_TIMEOUT_SECONDS", &v.command_timeout},
                                                          {"ZOM_SSH_STREAM_TIMEOUT_SECONDS", &v.stream_timeout},
                                                          {"HOME", &v.home}};
    for (const auto& [name, into] : names) {
      const char* value = std::getenv(name);
      *into = value ? value : "";
    }
    return v;
  }
};

std::string password_entry_home() {
  // The entry sits in static storage that a later lookup may overwrite, so the folder is copied
  // into a string at once.
  if (auto* pw = ::getpwuid(::getuid())) return pw->pw_dir ? pw->pw_dir : "";
  return "";
}

std::string home_of(const Variables& v) { return v.home.empty() ? password_entry_home() : v.home; }

bool verify_host_key(const Variables& vars, const json& ssh) {
  std::string v = str::lower(str::trim(vars.verify_host_key));
  // Only these six words decide: " No " becomes "no" and turns the check off, while "maybe" leaves
  // the choice to the file.
  if (v == "0" || v == "false" || v == "no") return false;
  if (v == "1" || v == "true" || v == "yes") return true;
  auto it = ssh.find("verify_host_key");
  // An absent key keeps the check on, but a key written without a value is null, which truthy
  // takes as off.
  if (it == ssh.end()) return true;
  return truthy(*it);
}

fs::path configured_known_hosts(const Variables& vars, const json& ssh) {
  // Trimming only tests for a blank value; the path keeps its spaces and its "~".
  if (!str::trim(vars.known_hosts).empty()) return fs::path(vars.known_hosts);
  auto it = ssh.find("known_hosts");
  if (it != ssh.end() && truthy(*it)) {
    std::string p = json_access::as_text(*it);
    // The slash after "~" stays: with home "/h", "~/hosts" becomes "/h/hosts".
    if (!p.empty() && p[0] == '~') p = home_of(vars) + p.substr(1);
    return fs::path(p);
  }
  return {};
}

// A whole number of seconds (at least 1) from the variable's text, else the `ssh` key, else the fallback.
std::chrono::seconds seconds_setting(const std::string& variable, const json& ssh, const char* key,
                                     std::chrono::seconds fallback) {
  auto whole = [](const std::string& text) -> std::optional<long long> {
    std::string t = str::trim(text);
    // Nine digits at most keep std::stoll from overflowing. A sign or an exponent, as in "-3" or
    // "1e3", is rejected here, "0" by the check below.
    if (t.empty() || t.size() > 9 || t.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    long long v = std::stoll(t);
    return v >= 1 ? std::optional<long long>(v) : std::nullopt;
  };
  if (auto v = whole(variable)) return std::chrono::seconds(*v);
  auto it = ssh.find(key);
  if (it != ssh.end()) {
    if (it->is_number_integer() && it->get<long long>() >= 1) return std::chrono::seconds(it->get<long long>());
    if (it->is_string()) {
      if (auto v = whole(it->get<std::string>())) return std::chrono::seconds(*v);
    }
  }
  return fallback;
}

}  // namespace

fs::path SshSettings::user_file() const {
  if (!user_known_hosts.empty()) return user_known_hosts;
  return fs::path(password_entry_home()) / ".ssh" / "known_hosts";
}

fs::path SshSettings::known_hosts_for_reading() const {
  // With an error code, a failed lookup counts as a missing file instead of throwing.
  std::error_code ec;
  if (!known_hosts.empty() && fs::exists(known_hosts, ec)) return known_hosts;
  return user_file();
}

// Existence is not checked, since the file to write may not have been created yet.
fs::path SshSettings::known_hosts_for_writing() const { return known_hosts.empty() ? user_file() : known_hosts; }

SshSettings read_ssh_settings(const fs::path& config_file) {
  const Variables vars = Variables::read();
  const json ssh = ssh_section(config_file);
  SshSettings s;
  s.verify_host_key = verify_host_key(vars, ssh);
  s.known_hosts = configured_known_hosts(vars, ssh);
  s.user_known_hosts = fs::path(home_of(vars)) / ".ssh" / "known_hosts";
  // The fallback is the field's own default, read before the assignment replaces it.
  s.command_time_limit = seconds_setting(vars.command_timeout, ssh, "command_timeout_seconds", s.command_time_limit);
  s.stream_time_limit = seconds_setting(vars.stream_timeout, ssh, "stream_timeout_seconds", s.stream_time_limit);
  return s;
}

}  // namespace zom::remote
