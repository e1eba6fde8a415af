#include "services/deploy/deploy_request.h"

#include <functional>

#include "base/json_access.h"
#include "base/strings.h"
#include "http/http_error.h"

namespace zom::deploy {

namespace ja = json_access;

namespace {

using http::Field;
using Check = std::function<std::optional<std::string>(json&)>;

constexpr const char* kDefaultServiceName = "zom-myapp";

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// C0 controls, DEL and the C1 controls (U+0080..U+009F, "\xC2\x80".."\xC2\x9F" in UTF-8).
bool has_control_chars(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (is_control(c)) return true;
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(s[i + 1]) <= 0x9F)
      return true;
  }
  return false;
}

std::string control_message(const std::string& field) { return field + " must not contain control characters"; }

Check no_controls(std::string field) {
  return [field](json& v) -> std::optional<std::string> {
    if (v.is_string() && has_control_chars(v.get_ref<const std::string&>())) return control_message(field);
    return std::nullopt;
  };
}

// A list of texts: each item checked for control characters.
Check no_controls_in_items(std::string field) {
  return [field](json& v) -> std::optional<std::string> {
    if (!v.is_array()) return std::nullopt;
    for (const auto& item : v)
      if (item.is_string() && has_control_chars(item.get_ref<const std::string&>())) return control_message(field);
    return std::nullopt;
  };
}

bool in_charset(std::string_view s, std::string_view extra) {
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              extra.find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

std::optional<std::string> path_charset_problem(const std::string& v) {
  if (v.empty() || !in_charset(v, "._-/"))
    return "path must contain only letters, digits, '.', '_', '-', '/' (got: '" + v + "')";
  return std::nullopt;
}

// A deploy root: the path rule below after the character set.
std::optional<std::string> server_root_problem(const std::string& v) {
  if (auto p = path_charset_problem(v)) return p;
  return check_server_path(v);
}

Field text(const char* name) { return http::str_field(name).nullable().check(no_controls(name)); }
Field required_text(const char* name) { return http::str_field(name).required().check(no_controls(name)); }
Field text_or(const char* name, const char* def) { return http::str_field(name).def(def).check(no_controls(name)); }
Field secret_text(const char* name) { return http::str_field(name).nullable(); }
Field text_list(const char* name) {
  return http::arr_field(name).nullable().items(http::FieldType::String).check(no_controls_in_items(name));
}
Field flag(const char* name, bool def) { return http::bool_field(name).def(def); }

Field server_root(const char* name, const char* def) {
  return http::str_field(name).def(def).check(
      [](json& v) -> std::optional<std::string> { return server_root_problem(v.get<std::string>()); });
}

std::optional<std::string> opt_text(const json& v, const char* key) {
  const json& x = v.at(key);
  if (x.is_null()) return std::nullopt;
  return x.get<std::string>();
}

std::optional<std::vector<std::string>> opt_list(const json& v, const char* key) {
  const json& x = v.at(key);
  if (x.is_null()) return std::nullopt;
  return x.get<std::vector<std::string>>();
}

json opt_json(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }
json opt_json(const std::optional<std::vector<std::string>>& v) { return v ? json(*v) : json(nullptr); }

http::SchemaPtr build_schema() {
  auto service_name = http::any_field("service_name").nullable().check([](json& v) -> std::optional<std::string> {
    if (v.is_number()) v = v.dump();
    if (!v.is_string()) return "Input should be a valid string";
    std::string t = str::trim(v.get_ref<const std::string&>());
    v = t.empty() ? std::string(kDefaultServiceName) : t;
    if (!in_charset(v.get_ref<const std::string&>(), "._-"))
      return "service_name must contain only letters, digits, '.', '_', '-'";
    return std::nullopt;
  });
  service_name.def(kDefaultServiceName);

  auto host = http::str_field("host").required().check([](json& v) -> std::optional<std::string> {
    const auto& s = v.get_ref<const std::string&>();
    if (has_control_chars(s)) return control_message("host");
    if (str::trim(s).empty()) return "host must not be blank";
    return std::nullopt;
  });

  auto project_folder = http::str_field("project_folder").required().check([](json& v) {
    return path_charset_problem(v.get<std::string>());
  });

  auto deploy_branch = http::str_field("deploy_branch").nullable().check([](json& v) -> std::optional<std::string> {
    const auto& s = v.get_ref<const std::string&>();
    if (has_control_chars(s)) return control_message("deploy_branch");
    if (!is_valid_branch_name(s)) return "deploy_branch is not a valid branch name";
    return std::nullopt;
  });

  auto env_vars = http::obj_field("env_vars").nullable().check([](json& v) -> std::optional<std::string> {
    for (auto it = v.begin(); it != v.end(); ++it)
      if (!it->is_string()) return "env_vars." + it.key() + ": Input should be a valid string";
    return std::nullopt;
  });

  std::vector<Field> fields = {
      host,
      http::int_field("port").def(22).min(0).max(65535),
      required_text("username"),
      secret_text("password"),
      secret_text("private_key"),
      text("connection_id"),
      project_folder,
      server_root("remote_app_root", "/opt/myapp"),
      server_root("web_root", "/var/www/myapp"),
      service_name,
      required_text("domain"),
      text_list("domain_aliases"),
      text_or("route_prefix", "/workspace"),
      text_or("namespace", "MyApp"),
      http::int_field("zom_port").def(8020).min(1).max(65535),
      text_or("service_user", "www-data"),
      flag("create_backup", true),
      text("set_auth_secret"),
      flag("deploy_frontend", true),
      flag("rebuild_frontend", true),
      flag("deploy_backend", true),
      text("public_api_key"),
      text("preserve_paths"),
      flag("run_migrations", false),
      flag("auto_rollback", false),
      env_vars,
      text("zom_timezone"),
      deploy_branch,
      flag("deploy_preview", false),
      flag("require_clean_tree", true),
      text_list("custom_routes"),
      text("web_server"),
      text("app_project_id"),
      text("initiated_by_role_id"),
      text("initiated_by_role_label"),
      text("initiated_by_source"),
      secret_text("user_note"),
      text("app_version"),
      text_or("version_bump", "patch"),
      text("source_mode"),
      text("git_source_server_folder"),
      flag("git_version_precommitted", false),
      flag("security_headers_enabled", true),
      text_list("csp_extra_script_src"),
      text_list("csp_extra_connect_src"),
      text_list("csp_extra_frame_src"),
      text_list("csp_extra_media_src"),
      text("triggered_by_user"),
  };
  auto schema = std::make_shared<http::Schema>("DeployRequest", std::move(fields));
  // A null service name is the default too (the field check sees only values that are there).
  schema->object_checks.push_back([](json& v) -> std::optional<std::string> {
    if (v["service_name"].is_null()) v["service_name"] = kDefaultServiceName;
    return std::nullopt;
  });
  schema->object_checks.push_back([](json& v) -> std::optional<std::string> {
    if (v["run_migrations"].get<bool>() && !v["deploy_backend"].get<bool>())
      return "Database migrations require deploy_backend=true";
    return std::nullopt;
  });
  return schema;
}

// One component of a ref name as Git checks it: not empty, not starting with ".", not ending with
// ".lock", no "..", no "@{", no control character, space or any of ~^:?*[\.
bool valid_ref_component(std::string_view c) {
  if (c.empty() || c.front() == '.') return false;
  if (c.size() >= 5 && c.substr(c.size() - 5) == ".lock") return false;
  for (size_t i = 0; i < c.size(); ++i) {
    auto ch = static_cast<unsigned char>(c[i]);
    if (is_control(ch) || ch == ' ' || std::string_view("~^:?*[\\").find(c[i]) != std::string_view::npos) return false;
    if (c[i] == '.' && i + 1 < c.size() && c[i + 1] == '.') return false;
    if (c[i] == '@' && i + 1 < c.size() && c[i + 1] == '{') return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> check_server_path(const std::string& value) {
  auto refuse = [&] {
    return "path must be an absolute server path without '.' or '..' segments (got: '" + value + "')";
  };
  if (value.empty() || value.front() != '/' || value == "/" || has_control_chars(value)) return refuse();
  std::string rest = value.substr(1);
  while (!rest.empty() && rest.back() == '/') rest.pop_back();  // trailing "/" are harmless ("/opt/app//")
  if (rest.empty()) return refuse();
  for (const auto& seg : str::split(rest, '/'))
    if (seg.empty() || seg == "." || seg == "..") return refuse();
  return std::nullopt;
}

bool is_valid_branch_name(std::string_view name) {
  if (name.empty() || name.front() == '-' || name == "HEAD" || name == "@") return false;
  if (name.front() == '/' || name.back() == '/' || name.back() == '.') return false;
  size_t start = 0;
  while (true) {
    size_t slash = name.find('/', start);
    std::string_view part = name.substr(start, slash == std::string_view::npos ? name.npos : slash - start);
    if (!valid_ref_component(part)) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

http::SchemaPtr deploy_request_schema() {
  static const http::SchemaPtr schema = build_schema();
  return schema;
}

DeployRequest parse_deploy_request(const json& body) {
  json v = deploy_request_schema()->validate(body);
  DeployRequest r;
  r.host = v.at("host").get<std::string>();
  r.port = v.at("port").get<int>();
  r.username = v.at("username").get<std::string>();
  r.password = opt_text(v, "password");
  r.private_key = opt_text(v, "private_key");
  r.connection_id = opt_text(v, "connection_id");
  r.project_folder = v.at("project_folder").get<std::string>();
  r.remote_app_root = v.at("remote_app_root").get<std::string>();
  r.web_root = v.at("web_root").get<std::string>();
  r.service_name = v.at("service_name").get<std::string>();
  r.domain = v.at("domain").get<std::string>();
  r.domain_aliases = opt_list(v, "domain_aliases");
  r.route_prefix = v.at("route_prefix").get<std::string>();
  r.namespace_ = v.at("namespace").get<std::string>();
  r.zom_port = v.at("zom_port").get<int>();
  r.service_user = v.at("service_user").get<std::string>();
  r.create_backup = v.at("create_backup").get<bool>();
  r.set_auth_secret = opt_text(v, "set_auth_secret");
  r.deploy_frontend = v.at("deploy_frontend").get<bool>();
  r.rebuild_frontend = v.at("rebuild_frontend").get<bool>();
  r.deploy_backend = v.at("deploy_backend").get<bool>();
  r.public_api_key = opt_text(v, "public_api_key");
  r.preserve_paths = opt_text(v, "preserve_paths");
  r.run_migrations = v.at("run_migrations").get<bool>();
  r.auto_rollback = v.at("auto_rollback").get<bool>();
  if (!v.at("env_vars").is_null()) r.env_vars = v.at("env_vars").get<std::map<std::string, std::string>>();
  r.zom_timezone = opt_text(v, "zom_timezone");
  r.deploy_branch = opt_text(v, "deploy_branch");
  r.deploy_preview = v.at("deploy_preview").get<bool>();
  r.require_clean_tree = v.at("require_clean_tree").get<bool>();
  r.custom_routes = opt_list(v, "custom_routes");
  r.web_server = opt_text(v, "web_server");
  r.app_project_id = opt_text(v, "app_project_id");
  r.initiated_by_role_id = opt_text(v, "initiated_by_role_id");
  r.initiated_by_role_label = opt_text(v, "initiated_by_role_label");
  r.initiated_by_source = opt_text(v, "initiated_by_source");
  r.user_note = opt_text(v, "user_note");
  r.app_version = opt_text(v, "app_version");
  r.version_bump = v.at("version_bump").get<std::string>();
  r.source_mode = opt_text(v, "source_mode");
  r.git_source_server_folder = opt_text(v, "git_source_server_folder");
  r.git_version_precommitted = v.at("git_version_precommitted").get<bool>();
  r.security_headers_enabled = v.at("security_headers_enabled").get<bool>();
  r.csp_extra_script_src = opt_list(v, "csp_extra_script_src");
  r.csp_extra_connect_src = opt_list(v, "csp_extra_connect_src");
  r.csp_extra_frame_src = opt_list(v, "csp_extra_frame_src");
  r.csp_extra_media_src = opt_list(v, "csp_extra_media_src");
  r.triggered_by_user = opt_text(v, "triggered_by_user");
  return r;
}

json DeployRequest::to_json() const {
  json env = nullptr;
  if (env_vars) {
    env = json::object();
    for (const auto& [k, val] : *env_vars) env[k] = val;
  }
  return json{
      {"host", host},
      {"port", port},
      {"username", username},
      {"password", opt_json(password)},
      {"private_key", opt_json(private_key)},
      {"connection_id", opt_json(connection_id)},
      {"project_folder", project_folder},
      {"remote_app_root", remote_app_root},
      {"web_root", web_root},
      {"service_name", service_name},
      {"domain", domain},
      {"domain_aliases", opt_json(domain_aliases)},
      {"route_prefix", route_prefix},
      {"namespace", namespace_},
      {"zom_port", zom_port},
      {"service_user", service_user},
      {"create_backup", create_backup},
      {"set_auth_secret", opt_json(set_auth_secret)},
      {"deploy_frontend", deploy_frontend},
      {"rebuild_frontend", rebuild_frontend},
      {"deploy_backend", deploy_backend},
      {"public_api_key", opt_json(public_api_key)},
      {"preserve_paths", opt_json(preserve_paths)},
      {"run_migrations", run_migrations},
      {"auto_rollback", auto_rollback},
      {"env_vars", env},
      {"zom_timezone", opt_json(zom_timezone)},
      {"deploy_branch", opt_json(deploy_branch)},
      {"deploy_preview", deploy_preview},
      {"require_clean_tree", require_clean_tree},
      {"custom_routes", opt_json(custom_routes)},
      {"web_server", opt_json(web_server)},
      {"app_project_id", opt_json(app_project_id)},
      {"initiated_by_role_id", opt_json(initiated_by_role_id)},
      {"initiated_by_role_label", opt_json(initiated_by_role_label)},
      {"initiated_by_source", opt_json(initiated_by_source)},
      {"user_note", opt_json(user_note)},
      {"app_version", opt_json(app_version)},
      {"version_bump", version_bump},
      {"source_mode", opt_json(source_mode)},
      {"git_source_server_folder", opt_json(git_source_server_folder)},
      {"git_version_precommitted", git_version_precommitted},
      {"security_headers_enabled", security_headers_enabled},
      {"csp_extra_script_src", opt_json(csp_extra_script_src)},
      {"csp_extra_connect_src", opt_json(csp_extra_connect_src)},
      {"csp_extra_frame_src", opt_json(csp_extra_frame_src)},
      {"csp_extra_media_src", opt_json(csp_extra_media_src)},
      {"triggered_by_user", opt_json(triggered_by_user)},
  };
}

std::optional<std::string> resolve_triggered_by_user(const json& body) {
  if (!body.is_object()) return std::nullopt;
  if (auto v = ja::trimmed_text(body, "triggered_by_user")) return v;
  if (auto v = ja::trimmed_text(body, "initiated_by_role_label")) return v;
  if (auto v = ja::trimmed_text(body, "initiated_by_source"); v && *v != "internal") return v;
  return std::nullopt;
}

json attribution_of(const json& body) {
  json out = json::object();
  if (!body.is_object()) return out;
  for (const char* key : {"initiated_by_role_id", "initiated_by_role_label", "initiated_by_source"}) {
    auto it = body.find(key);
    if (it != body.end() && it->is_string() && !str::trim(it->get_ref<const std::string&>()).empty()) out[key] = *it;
  }
  return out;
}

json project_scope_of(const std::optional<std::string>& app_project_id) {
  json id = nullptr;
  if (app_project_id) {
    std::string t = str::trim(*app_project_id);
    if (!t.empty()) id = t;
  }
  return json{{"app_project_id", id}};
}

}  // namespace zom::deploy
