#include "services/projects/registry.h"

#include <lockwyn/lockwyn.h>

#include <fstream>
#include <sstream>

#include "base/config.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/redact.h"
#include "base/strings.h"
#include "http/http_error.h"
#include "platform/app_paths.h"
#include "platform/state_file.h"

namespace zom::projects {

namespace fs = std::filesystem;

namespace {

auto& logger() {
  static auto l = log::get("zom.projects");
  return l;
}

std::recursive_mutex& registry_mutex() {
  static std::recursive_mutex mu;
  return mu;
}

// A plain secret worth sealing: present, not null, not an envelope, not empty text.
bool plain_secret(const json& v) {
  if (v.is_null() || lockwyn::is_secret_envelope(v)) return false;
  return !(v.is_string() && v.get_ref<const std::string&>().empty());
}

void seal_member(json& holder, const char* member) {
  if (!holder.is_object()) return;
  auto it = holder.find(member);
  if (it == holder.end() || !plain_secret(*it)) return;
  *it = lockwyn::encrypt_secret(it->is_string() ? it->get<std::string>() : lockwyn::text_form(*it));
}

void seal_list_member(json& record, const char* list, const char* member) {
  auto it = record.find(list);
  if (it == record.end() || !it->is_array()) return;
  for (auto& item : *it) seal_member(item, member);
}

// The list read from the file: an array, else empty.
json read_list() {
  state_file::ReadResult r = state_file::read_checked(registry_file());
  if (r.status == state_file::ReadStatus::kUnreadable)
    logger()->warn("Project registry {} could not be read; using an empty list", registry_file().string());
  if (!r.ok() || !r.value.is_array()) return json::array();
  return std::move(r.value);
}

void write_list(const json& sealed) {
  state_file::write(registry_file(), sealed, {.secret = true, .keep_unreadable = true});
}

std::optional<std::string> non_blank(const json& v) {
  if (!v.is_string()) return std::nullopt;
  std::string t = str::trim(v.get<std::string>());
  if (t.empty()) return std::nullopt;
  return t;
}

std::optional<std::string> non_blank(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  return non_blank(json(*v));
}

std::optional<std::string> timezone_of_folder(const std::string& folder) {
  fs::path file = fs::path(app_paths::expand_user(folder)) / "server" / "zom" / "config.yaml";
  try {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    json cfg = config::yaml_to_json(ss.str());
    if (!cfg.is_object()) return std::nullopt;
    return non_blank(config::at_path(cfg, "platform.timezone"));
  } catch (const std::exception& e) {
    logger()->debug("Skipping {}: {}", file.string(), redact::mask_sensitive_str(e.what()));
    return std::nullopt;
  }
}

std::optional<std::vector<std::string>> text_list(const json& config, const char* key) {
  auto it = config.find(key);
  if (it == config.end() || !it->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : *it)
    if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

}  // namespace

fs::path registry_file() { return paths::deploy_data_dir() / "mcp_projects.json"; }

json read_projects() {
  auto held = lock();
  return read_list();
}

std::unique_lock<std::recursive_mutex> lock() { return std::unique_lock<std::recursive_mutex>(registry_mutex()); }

json seal_projects(const json& projects) {
  if (!projects.is_array()) return projects;
  json objects = json::array();
  for (const auto& p : projects)
    if (p.is_object()) objects.push_back(p);
  objects = lockwyn::encrypt_projects_deploy_secrets(objects);
  json out = json::array();
  size_t next = 0;
  for (const auto& p : projects) {
    if (!p.is_object()) {
      out.push_back(p);
      continue;
    }
    json record = std::move(objects[next++]);
    if (auto dc = record.find("deployConfig"); dc != record.end()) seal_member(*dc, "teamServerToken");
    seal_list_member(record, "adminLogins", "pass");
    seal_list_member(record, "apis", "key");
    out.push_back(std::move(record));
  }
  return out;
}

json load_projects() {
  auto guard = lock();
  json stored = read_list();
  json sealed = seal_projects(stored);
  if (sealed != stored) write_list(sealed);
  return sealed;
}

void save_projects(const json& projects) {
  auto guard = lock();
  write_list(seal_projects(projects));
}

json load_projects_for_secrets() {
  try {
    auto guard = lock();
    json stored = read_list();
    json sealed = lockwyn::encrypt_projects_deploy_secrets(stored);
    if (sealed != stored) save_projects(sealed);
    return sealed;
  } catch (const std::exception& e) {
    logger()->warn("Could not load Tessaryn project secrets: {}", redact::mask_sensitive_str(e.what()));
    return json::array();
  }
}

std::optional<json> find_project(const json& projects, const std::string& project_id) {
  if (project_id.empty() || !projects.is_array()) return std::nullopt;
  for (const auto& p : projects) {
    if (!p.is_object()) continue;
    auto it = p.find("id");
    if (it == p.end()) continue;
    std::string id;
    if (it->is_string()) id = it->get<std::string>();
    else if (it->is_number()) id = it->dump();
    else continue;
    if (id == project_id) return p;
  }
  return std::nullopt;
}

json resolve_project_env_vars(const std::optional<std::string>& app_project_id, const json& request_env_vars) {
  json out = json::object();
  if (app_project_id && !app_project_id->empty()) {
    if (auto project = find_project(load_projects_for_secrets(), *app_project_id)) {
      try {
        out = lockwyn::decrypt_project_env_vars(*project);
      } catch (const lockwyn::Error& e) {
        logger()->warn("Could not open the deploy variables of project {}: {}", *app_project_id,
                       redact::mask_sensitive_str(e.what()));
        throw http::HttpError(400, std::string(lockwyn::kDecryptFailedMessage));
      }
    }
  }
  if (request_env_vars.is_object()) {
    for (const auto& [name, value] : request_env_vars.items()) {
      std::string key = str::trim(name);
      if (key.empty()) continue;
      if (value.is_string()) out[key] = value.get<std::string>();
      else if (value.is_null()) out[key] = "";
      else out[key] = value.dump();
    }
  }
  return out;
}

std::optional<std::string> resolve_project_timezone(const std::optional<std::string>& app_project_id,
                                                    const std::optional<std::string>& project_folder,
                                                    const std::optional<std::string>& request_timezone) {
  if (auto tz = non_blank(request_timezone)) return tz;
  if (app_project_id && !app_project_id->empty()) {
    if (auto project = find_project(load_projects_for_secrets(), *app_project_id)) {
      const json dc = project->value("deployConfig", json::object());
      if (dc.is_object()) {
        for (const char* key : {"zomTimezone", "timezone", "platformTimezone"}) {
          if (auto it = dc.find(key); it != dc.end())
            if (auto tz = non_blank(*it)) return tz;
        }
      }
    }
  }
  if (auto folder = non_blank(project_folder)) return timezone_of_folder(*folder);
  return std::nullopt;
}

SecurityFields security_fields_from_deploy_config(const json& deploy_config) {
  SecurityFields out;
  const json dc = deploy_config.is_object() ? deploy_config : json::object();
  out.security_headers_enabled = true;
  if (auto it = dc.find("securityHeadersEnabled"); it != dc.end() && it->is_boolean())
    out.security_headers_enabled = it->get<bool>();
  out.csp_extra_script_src = text_list(dc, "cspExtraScriptSrc");
  out.csp_extra_connect_src = text_list(dc, "cspExtraConnectSrc");
  out.csp_extra_frame_src = text_list(dc, "cspExtraFrameSrc");
  out.csp_extra_media_src = text_list(dc, "cspExtraMediaSrc");
  return out;
}

SecurityFields resolve_project_security(const std::optional<std::string>& app_project_id,
                                        const SecurityFields& request) {
  SecurityFields stored;
  if (app_project_id && !app_project_id->empty()) {
    if (auto project = find_project(load_projects_for_secrets(), *app_project_id))
      stored = security_fields_from_deploy_config(project->value("deployConfig", json::object()));
  }
  SecurityFields out;
  out.security_headers_enabled =
      request.security_headers_enabled ? request.security_headers_enabled : stored.security_headers_enabled;
  auto pick = [](const auto& given, const auto& saved) { return given ? given : saved; };
  out.csp_extra_script_src = pick(request.csp_extra_script_src, stored.csp_extra_script_src);
  out.csp_extra_connect_src = pick(request.csp_extra_connect_src, stored.csp_extra_connect_src);
  out.csp_extra_frame_src = pick(request.csp_extra_frame_src, stored.csp_extra_frame_src);
  out.csp_extra_media_src = pick(request.csp_extra_media_src, stored.csp_extra_media_src);
  return out;
}

}  // namespace zom::projects
