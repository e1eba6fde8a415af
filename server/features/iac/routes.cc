// POST /api/iac/export: a registered project as ready-to-commit deployment files (docker compose; a
// systemd unit with Nginx and Caddy sites; a bootstrap script with the same), plus an environment
// template of the project's variable names. Rendered from the templates in iac_templates/ beside the
// program; nothing is written.
#include <fstream>
#include <regex>
#include <sstream>

#include "base/json_access.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/template.h"
#include "http/error_bodies.h"
#include "platform/app_paths.h"
#include "services/deploy_kit/validators.h"
#include "services/feature_module.h"
#include "services/projects/registry.h"
#include "services/remote/command.h"

namespace zom::iac {

namespace ja = json_access;

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

auto& logger() { return log::named<"zom.iac">(); }

// Thrown by check and caught in export_files, where its text becomes a 400 answer. Template
// failures have their own type because they are answered with 500.
struct Refused {
  std::string text;
};

// Takes a JSON integer, or a string of one to nine digits after trimming, so the conversion cannot
// overflow: " 8080 " gives 8080, while "-1", "80.5" and "" give nothing. The range of the number
// is left to check_input.
std::optional<long long> int_of(const json& v) {
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_string()) {
    std::string t = str::trim(v.get<std::string>());
    if (!t.empty() && t.size() < 10 && std::all_of(t.begin(), t.end(), ::isdigit)) return std::stoll(t);
  }
  return std::nullopt;
}

// SLUG: lower case, runs of characters outside [a-z0-9._-] become "-", trimmed of "-"; "app" when empty.
std::string make_slug(const json& project) {
  // Spaces become "-" before the loop, which then keeps them like any other hyphen. "My App (v2)"
  // turns into "my-app-(v2)", the brackets become "-" each, and trimming leaves "my-app--v2".
  std::string base = ja::trimmed_text(project, "slug").value_or(ja::trimmed_text(project, "name").value_or("app"));
  std::string lowered = str::replace_all(str::lower(base), " ", "-"), out;
  bool run = false;
  for (char c : lowered) {
    bool keep = std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
    // The character class depends on the locale, so bytes from 0x80 up are ruled out explicitly.
    // The two UTF-8 bytes of an accented letter form one run and give a single "-".
    if (keep && static_cast<unsigned char>(c) < 0x80) {
      out += c;
      run = false;
    } else if (!run) {
      out += '-';
      run = true;
    }
  }
  // A text with nothing but hyphens has no first position, and substr would throw on npos. It
  // becomes empty here and then "app".
  size_t a = out.find_first_not_of('-'), b = out.find_last_not_of('-');
  out = a == std::string::npos ? "" : out.substr(a, b - a + 1);
  return out.empty() ? "app" : out;
}

// Bytes are read as unsigned so that UTF-8 text does not look like control characters. Tab and
// line breaks do count: a line break in a value would start a new line in a generated file.
bool has_control(const std::string& v) {
  for (unsigned char c : v)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// The first failed rule ends the whole export, so the caller learns of one problem at a time, such
// as "Invalid internal_port: 1 to 65535".
void check(bool ok, const std::string& field, const std::string& rule) {
  if (!ok) throw Refused{"Invalid " + field + ": " + rule};
}

// Compiled once on first use and shared by the env file scan and the check of requested names, so
// both follow the same pattern.
const std::regex& env_name_re() {
  static const std::regex re("^[A-Za-z_][A-Za-z0-9_]*$");
  return re;
}

// Names of the assignments of an env file, in file order, first occurrence kept; names failing the
// pattern are skipped with a warning. Values are never read.
std::vector<std::string> scan_env_names(const fs::path& file, std::vector<std::string>& warnings) {
  std::vector<std::string> names, bad;
  std::ifstream in(file);
  // A file that is missing or cannot be opened gives no names and no warning, which lets
  // env_keys_of go on to the next file.
  if (!in) return names;
  std::string line;
  while (std::getline(in, line)) {
    std::string t = str::trim(line);
    if (t.empty() || t[0] == '#' || t.find('=') == std::string::npos) continue;
    // Only the text before the first "=" counts: "A=b=c" names A. A line "export A=1" yields
    // "export A", which fails the pattern and ends up in the warning.
    std::string name = str::trim(t.substr(0, t.find('=')));
    if (name.empty()) continue;
    if (!std::regex_match(name, env_name_re())) {
      bad.push_back(name);
      continue;
    }
    // A search through the list, not a set, keeps the order of the file.
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  if (!bad.empty()) {
    std::string shown;
    for (const std::string& b : bad) {
      std::string safe;
      // Control characters are shown as "?" because the rejected names are repeated in the answer.
      for (unsigned char c : b) safe += (c < 0x20 || c == 0x7f) ? '?' : static_cast<char>(c);
      shown += (shown.empty() ? "" : ", ") + safe;
    }
    // All rejected names of a file share one warning, which gives the file's name without its
    // folder.
    warnings.push_back("Skipped invalid variable name(s) in " + file.filename().string() + ": " + shown);
  }
  return names;
}

// Reads the template afresh on every call and unchanged, in binary mode. Render errors are thrown
// again with the template's name in front, since the renderer is given only the text.
std::string render_file(const fs::path& dir, const std::string& name, const json& context) {
  std::ifstream in(dir / name, std::ios::binary);
  if (!in) throw tmpl::TemplateError("template not found: " + name);
  std::ostringstream text;
  text << in.rdbuf();
  try {
    return tmpl::render(text.str(), context);
  } catch (const tmpl::TemplateError& e) {
    throw tmpl::TemplateError(name + ": " + e.what());
  }
}

// The hint tells the user where the file belongs; nothing is written there.
json file_record(std::string name, std::string content, std::string hint, std::string language) {
  return json{{"name", std::move(name)},
              {"content", std::move(content)},
              {"path_hint", std::move(hint)},
              {"language", std::move(language)}};
}

// What the export is made of: the request's values over the project's IaC settings over defaults.
struct ExportInput {
  json iac;
  std::string slug, name, domain;
  // Kept apart from working_directory: only a real project folder is searched for a Dockerfile and
  // env files, never the "/opt/" fallback.
  std::optional<std::string> folder;
  // An empty run_command and the app_type "unknown" mean "not given"; input_warnings tests for
  // exactly these values.
  std::string working_directory, app_type, run_command, system_user;
  long long port = 0;
};

ExportInput read_input(const json& body, const json& project) {
  ExportInput in;
  // Settings of any other type count as none, so the lookups below can rely on an object.
  in.iac = project.contains("iac") && project["iac"].is_object() ? project["iac"] : json::object();
  // The slug comes first because other defaults are built from it. A project with only the name
  // "Shop API" gets shop-api, the domain shop-api.example.com and the directory /opt/shop-api.
  in.slug = make_slug(project);
  in.name = ja::trimmed_text(project, "name").value_or(in.slug);
  in.domain = ja::trimmed_text(project, "domain").value_or(in.slug + ".example.com");
  in.folder = projects::project_folder(project);
  in.working_directory = in.folder.value_or("/opt/" + in.slug);
  // A string in the request wins as it stands, untrimmed and even when empty, so run_command ""
  // hides a stored command. Null or an absent field falls back to the project's settings.
  auto pick = [&](const char* field, const char* iac_key) -> std::optional<std::string> {
    if (body.contains(field) && body[field].is_string()) return body[field].get<std::string>();
    return ja::trimmed_text(in.iac, iac_key);
  };
  in.app_type = pick("app_type", "appType").value_or("unknown");
  in.run_command = pick("run_command", "runCommand").value_or("");
  in.system_user = pick("system_user", "systemUser").value_or("ubuntu");
  // The order is request, internalPort of the settings, the project's port, then 8000. A stored
  // "3000" is used as 3000, while "auto" is passed over for the project's port. The body must hold
  // the key, as a lookup on a const object adds none.
  in.port = body["internal_port"].is_number_integer()    ? body["internal_port"].get<long long>()
            : int_of(ja::member(in.iac, "internalPort")) ? *int_of(ja::member(in.iac, "internalPort"))
                                                         : int_of(ja::member(project, "port")).value_or(8000);
  return in;
}

// Every value that reaches a generated file is checked first.
void check_input(const ExportInput& in, const std::string& environment) {
  // Tighter than the request schema, which lets 64 characters through; an environment of 40
  // characters is refused only here.
  check(std::regex_match(environment, std::regex("^[A-Za-z0-9_-]{1,32}$")), "environment",
        "1 to 32 letters, digits, \"_\" or \"-\"");
  // check_domain returns a value when something is wrong. The colon is refused separately, so
  // "example.com:8080" does not pass; the port has its own field.
  check(!has_control(in.domain) && in.domain.find(':') == std::string::npos &&
            !deploy_kit::check_domain(in.domain).has_value(),
        "domain", "a host name");
  check(std::regex_match(in.system_user, std::regex("^[a-z_][a-z0-9_-]{0,31}$")), "system_user",
        "a system user name ([a-z_][a-z0-9_-]{0,31})");
  // The listed characters keep a special meaning inside double quotes in a shell. Spaces are
  // allowed. The rule also covers a folder taken from the project, so "C:\app" is refused for not
  // starting with "/".
  check(!in.working_directory.empty() && in.working_directory[0] == '/' && !has_control(in.working_directory) &&
            in.working_directory.find_first_of("\"`$\\") == std::string::npos,
        "working_directory", "an absolute path without control characters, '\"', '`', '$' or '\\'");
  check(!has_control(in.run_command), "run_command", "no control characters");
  check(!has_control(in.name), "project_name", "no control characters");
  check(!has_control(in.app_type) && in.app_type.find('\'') == std::string::npos, "app_type", "no control characters");
  // The port is used from any source without a range check until this line, which stops a stored
  // "0" or "70000".
  check(in.port >= 1 && in.port <= 65535, "internal_port", "1 to 65535");
}

// These findings never stop the export; they are returned beside the files and counted in the
// summary.
std::vector<std::string> input_warnings(const ExportInput& in, const std::string& target) {
  std::vector<std::string> warnings;
  if (in.run_command.empty())
    warnings.push_back("run_command is not set — TODO_SET_RUN_COMMAND placeholder inserted in generated files.");
  if (in.app_type == "unknown")
    warnings.push_back("app_type is not set — runtime detection will be skipped in bootstrap script.");
  // With an error code the file test does not throw, so a folder that cannot be read counts as
  // having no Dockerfile. A project without a folder gets the warning too, unless its app_type is
  // "docker".
  std::error_code ec;
  if (target == "docker-compose" && in.app_type != "docker" &&
      !(in.folder && fs::is_regular_file(fs::path(*in.folder) / "Dockerfile", ec)))
    warnings.push_back(
        "No Dockerfile found in the project folder — the generated docker-compose.yml references `build: .`, which "
        "will "
        "fail with 'Dockerfile not found' until one is added. Add a Dockerfile, or export the 'systemd' or "
        "'bootstrap' "
        "target instead.");
  return warnings;
}

// The variable names of the .env template: the request's (checked), the project's, or those the
// project folder's .env.example (else .env) names.
std::vector<std::string> env_keys_of(const json& body, const ExportInput& in, std::vector<std::string>& warnings) {
  std::vector<std::string> env_keys;
  // The presence of an array decides the source, not its content: an empty list in the request
  // means no names and does not fall back to the project.
  if (body.contains("env_keys") && body["env_keys"].is_array()) {
    for (const json& k : body["env_keys"]) {
      // Anything but a string becomes "", which fails the pattern, so one bad entry in the request
      // refuses the export. Bad entries in the stored settings are left out without a message.
      std::string key = k.is_string() ? k.get<std::string>() : "";
      check(std::regex_match(key, env_name_re()), "env_keys", "names of [A-Za-z_][A-Za-z0-9_]*");
      env_keys.push_back(key);
    }
  } else if (in.iac.contains("envKeys") && in.iac["envKeys"].is_array()) {
    for (const json& k : in.iac["envKeys"])
      if (k.is_string() && std::regex_match(k.get<std::string>(), env_name_re()))
        env_keys.push_back(k.get<std::string>());
  } else if (in.folder) {
    env_keys = scan_env_names(fs::path(*in.folder) / ".env.example", warnings);
    // Also reached when .env.example exists but has no valid name. Its warning stays in the list,
    // so both files can be mentioned.
    if (env_keys.empty()) env_keys = scan_env_names(fs::path(*in.folder) / ".env", warnings);
  }
  return env_keys;
}

json template_context(const ExportInput& in, const std::string& environment) {
  const std::string& rc = in.run_command;
  // The run command comes in three forms. For systemd, backslashes are doubled before quotes are
  // escaped, otherwise the new backslashes would be doubled too: say "hi" becomes say \"hi\". For
  // YAML it is written as a JSON string, which YAML reads as a quoted text; an empty command stays
  // empty, not a pair of quotes.
  json context{{"project_name", in.name},
               {"service_name", "zom-" + in.slug},
               {"domain", in.domain},
               {"environment", environment},
               {"slug", in.slug},
               {"working_directory", in.working_directory},
               {"build_context", "."},
               {"restart_policy", "always"},
               {"protocol", environment == "production" ? "https" : "http"},
               {"network_name", in.slug + "-network"},
               {"env_file_path", "/etc/default/zom-" + in.slug},
               {"volume_mounts", json::array()},
               {"app_type", in.app_type},
               {"run_command", rc},
               {"run_command_systemd", str::replace_all(str::replace_all(rc, "\\", "\\\\"), "\"", "\\\"")},
               {"run_command_yaml", rc.empty() ? "" : json(rc).dump()},
               {"internal_port", in.port},
               {"public_port", in.port},
               {"system_user", in.system_user},
               {"image", in.slug}};
  // The bootstrap script's shell lines take each value as one single-quoted word.
  json sh = json::object();
  // Each listed key must already be in the context as a string, since get throws on other types;
  // the numeric ports are therefore not listed. A new text value for the script's shell lines has
  // to be added here.
  for (const char* key : {"slug", "service_name", "working_directory", "system_user", "app_type", "domain"})
    sh[key] = remote::shell_quote(context[key].get<std::string>());
  context["sh"] = sh;
  return context;
}

// The target's files appended to `files`, and its label; none for an unknown target.
std::optional<std::string> render_target(const fs::path& dir, const std::string& target, const std::string& slug,
                                         const json& context, json& files) {
  std::string unit_name = "zom-" + slug + ".service";
  // Both targets render the same three files and differ only in the hints. For the slug "shop" the
  // Nginx site goes to /etc/nginx/sites-available/shop.conf with systemd, but is just shop.conf
  // for the bootstrap script.
  auto systemd_files = [&](bool bootstrap) {
    files.push_back(file_record(unit_name, render_file(dir, "systemd.service.j2", context),
                                bootstrap ? unit_name : "/etc/systemd/system/" + unit_name, "ini"));
    files.push_back(file_record(slug + ".nginx.conf", render_file(dir, "nginx.conf.j2", context),
                                bootstrap ? slug + ".conf" : "/etc/nginx/sites-available/" + slug + ".conf", "nginx"));
    files.push_back(file_record("Caddyfile", render_file(dir, "caddyfile.j2", context),
                                bootstrap ? "Caddyfile" : "/etc/caddy/Caddyfile", "text"));
  };
  if (target == "docker-compose") {
    files.push_back(file_record("docker-compose.yml", render_file(dir, "docker-compose.j2", context),
                                "./docker-compose.yml", "yaml"));
    return "Docker Compose";
  }
  if (target == "systemd") {
    systemd_files(false);
    return "systemd + Reverse Proxy";
  }
  if (target == "bootstrap") {
    // The script is placed before the files it accompanies. If a later template fails, the
    // exception leaves a partly filled list, which the caller drops.
    files.push_back(
        file_record("bootstrap.sh", render_file(dir, "bootstrap.sh.j2", context), "./bootstrap.sh", "bash"));
    systemd_files(true);
    return "Bootstrap Script";
  }
  // No file has been added at this point, and the caller answers 400.
  return std::nullopt;
}

// Names are written with nothing after the "=", so A and B give "A=" and "B=". Without names a
// commented sample takes their place.
json env_template(const std::vector<std::string>& env_keys) {
  std::string text;
  if (env_keys.empty()) {
    text = "# Add your environment variables here\n# KEY=\n";
  } else {
    text = "# .env.template — fill in values before deploying\n\n";
    for (const std::string& k : env_keys) text += k + "=\n";
  }
  return file_record(".env.template", text, "./.env.template", "dotenv");
}

http::Response export_files(Services& s, http::Request& req) {
  // The fields read without a check below rely on the schema, which requires or defaults them.
  json body = req.valid_body();
  std::string project_id = body["project_id"].get<std::string>();
  std::string target = body["target"].get<std::string>();
  std::string environment = body["environment"].get<std::string>();
  try {
    // Only the caller's projects: another organisation's answers as an unknown id.
    std::optional<json> found = projects::find_project_by_id_or_slug(s.projects, s.auth.tenant(req), project_id);
    if (!found) return http::status_error(404, "Project not found: " + project_id + ".");
    const ExportInput in = read_input(body, *found);
    // Runs before any rendering and before the project folder is looked at, so a refused value
    // reaches neither.
    check_input(in, environment);
    std::vector<std::string> warnings = input_warnings(in, target);
    std::vector<std::string> env_keys = env_keys_of(body, in, warnings);

    json files = json::array();
    // The target is judged only here, after the other values. A request with both a bad port and
    // an unknown target is told about the port.
    std::optional<std::string> label =
        render_target(s.paths.iac_templates, target, in.slug, template_context(in, environment), files);
    if (!label)
      return http::status_error(400, "Unknown target: '" + target + "'. Use docker-compose, systemd, or bootstrap.");
    // The flag only controls the extra file; env_keys_used lists the names in either case.
    if (body["include_env_template"].get<bool>()) files.push_back(env_template(env_keys));
    std::string summary = "Generated " + *label + " export for " + in.name + " (" + environment + ").";
    if (!warnings.empty()) summary += " " + std::to_string(warnings.size()) + " warning(s) — see warnings field.";
    return http::Response::json_body(json{{"status", "ok"},
                                          {"project_id", project_id},
                                          {"target", target},
                                          {"environment", environment},
                                          {"files", files},
                                          {"warnings", warnings},
                                          {"summary", summary},
                                          {"env_keys_used", env_keys}});
  } catch (const Refused& r) {
    return http::status_error(400, r.text);
  } catch (const tmpl::TemplateError& e) {
    // Template failures are logged because they lie in the installation's templates or their
    // rendering; refused values are the caller's to correct and are only answered.
    logger()->warn("Infrastructure export of {}: {}", project_id, e.what());
    return http::status_error(500, std::string("Template render error: ") + e.what());
  }
}

http::SchemaPtr export_schema() {
  // Built once and shared by later calls. The nullable fields let a client send null to get the
  // project's own setting. The entries of env_keys are not typed here, so env_keys_of has to check
  // each one.
  static const http::SchemaPtr schema = std::make_shared<http::Schema>(
      "IaCExportRequest",
      std::vector<http::Field>{
          http::str_field("project_id").required().max_len(255), http::str_field("target").required().max_len(64),
          http::str_field("environment").def("production").max_len(64),
          http::bool_field("include_env_template").def(true), http::str_field("app_type").nullable().max_len(64),
          http::str_field("run_command").nullable().max_len(4096), http::int_field("internal_port").nullable(),
          http::str_field("system_user").nullable().max_len(64), http::arr_field("env_keys").nullable()});
  return schema;
}

void add_routes(http::Router& r, Services& s) {
  // The path is relative to the module's prefix, giving /api/iac/export. The guard deals with
  // signing in; which projects a caller may export is settled by the tenant lookup in
  // export_files.
  r.post("/export", with(s, export_files))
      .body(export_schema())
      .describe("A registered project as deployment files (docker-compose, systemd or bootstrap), answered as text")
      .tag("iac")
      .guarded(http::Scope::SelfHostSignedIn);
}

}  // namespace

FeatureModule module() {
  return {.name = "iac", .prefix = "/api/iac", .order = router_order::infrastructure_export, .add_routes = add_routes};
}

}  // namespace zom::iac
