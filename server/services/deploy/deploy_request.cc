/*
 * Validates a deploy body, turns it into a typed record and back, and answers small questions
 * about who started a deploy and for which project. One static table pairs each body field's
 * schema with the member it fills. The schema builder, the reader and the writer all walk that
 * table, so a field is added in one place. A body passes the field checks first, then the object
 * checks that compare fields, and only then the reader, which relies on what validation left
 * behind. Some checks rewrite the value they are given, so the validated body, not the raw one,
 * has to be read.
 */
#include "services/deploy/deploy_request.h"

#include <functional>
#include <variant>

#include "base/json_access.h"
#include "base/strings.h"
#include "http/http_error.h"
#include "services/deploy_kit/layout.h"
#include "services/deploy_kit/validators.h"

namespace zom::deploy {

namespace ja = json_access;

namespace {

using http::Field;
using Check = std::function<std::optional<std::string>(json&)>;

// The request's defaults: the initial values of its members.
const DeployRequest& defaults() {
  // The defaults live only in the struct's member initialisers; this one instance makes them
  // readable for the schema.
  static const DeployRequest initial;
  return initial;
}

// The parameter is unsigned on purpose: as a signed char, bytes from 0x80 up would be negative and
// count as below 0x20, refusing all non-ASCII text.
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
  // The name is captured by value, since the check lives on in the static field table long after
  // this call.
  return [field](json& v) -> std::optional<std::string> {
    if (v.is_string() && has_control_chars(v.get_ref<const std::string&>())) return control_message(field);
    return std::nullopt;
  };
}

// A list of texts: each item checked for control characters.
Check no_controls_in_items(std::string field) {
  return [field](json& v) -> std::optional<std::string> {
    // A null list passes here; nullable fields reach the reader as null.
    if (!v.is_array()) return std::nullopt;
    for (const auto& item : v)
      if (item.is_string() && has_control_chars(item.get_ref<const std::string&>())) return control_message(field);
    return std::nullopt;
  };
}

// An empty text passes, so a caller that needs content has to test for it separately, as
// path_charset_problem does.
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
  // The character set goes first, so a path with a blank in it is answered with the list of
  // allowed characters rather than the segment rule.
  if (auto p = path_charset_problem(v)) return p;
  return check_server_path(v);
}

// A text field whose values may hold no control characters.
Field plain_text(const char* name) { return http::str_field(name).check(no_controls(name)); }
Field text(const char* name) { return plain_text(name).nullable(); }
Field required_text(const char* name) { return plain_text(name).required(); }
// Leaves out the control character check, because a private key or a note may span several lines.
Field secret_text(const char* name) { return http::str_field(name).nullable(); }
Field text_list(const char* name) {
  return http::arr_field(name).nullable().items(http::FieldType::String).check(no_controls_in_items(name));
}

Field server_root(const char* name) {
  // get<std::string>() throws on any other JSON type, so this check counts on str_field having
  // settled the type before.
  return http::str_field(name).check(
      [](json& v) -> std::optional<std::string> { return server_root_problem(v.get<std::string>()); });
}

// The site's host names, checked as the web server takes them (no scheme): a wrong one is 422 here,
// not a failing web-server check on the target.
Field domain_field() {
  return required_text("domain").check([](json& v) -> std::optional<std::string> {
    if (has_control_chars(v.get_ref<const std::string&>())) return control_message("domain");
    return deploy_kit::check_domain(v.get<std::string>());
  });
}

Field domain_aliases_field() {
  return text_list("domain_aliases").check([](json& v) -> std::optional<std::string> {
    if (!v.is_array()) return std::nullopt;
    for (const auto& item : v) {
      // Items of another type are left to the items(String) rule of text_list; without this skip
      // get_ref would throw on them.
      if (!item.is_string()) continue;
      if (has_control_chars(item.get_ref<const std::string&>())) return control_message("domain_aliases");
      if (auto e = deploy_kit::check_domain(item.get<std::string>(), "domain_aliases")) return e;
    }
    return std::nullopt;
  });
}

Field host_field() {
  return http::str_field("host").required().check([](json& v) -> std::optional<std::string> {
    const auto& s = v.get_ref<const std::string&>();
    if (has_control_chars(s)) return control_message("host");
    // Trimming is only for the test: the host keeps its surrounding blanks in the body.
    if (str::trim(s).empty()) return "host must not be blank";
    return std::nullopt;
  });
}

Field project_folder_field() {
  // Only the character set counts here, not check_server_path, so a relative folder such as
  // "apps/shop" is accepted.
  return http::str_field("project_folder").required().check([](json& v) {
    return path_charset_problem(v.get<std::string>());
  });
}

// Trimmed; blank (or null: see the object check) becomes the default; a number is taken as its text.
Field service_name_field() {
  // Declared as any type so that a number gets as far as the check, which then has to refuse the
  // other types itself.
  return http::any_field("service_name").nullable().check([](json& v) -> std::optional<std::string> {
    // The steps build on each other and write back into the body: the number 42 becomes "42", "
    // shop " becomes "shop", "  " becomes "zom-myapp". The character set comes last so that it
    // judges the final text; before trimming, outer blanks would be refused.
    if (v.is_number()) v = v.dump();
    if (!v.is_string()) return "Input should be a valid string";
    std::string t = str::trim(v.get_ref<const std::string&>());
    v = t.empty() ? defaults().service_name : t;
    if (!in_charset(v.get_ref<const std::string&>(), "._-"))
      return "service_name must contain only letters, digits, '.', '_', '-'";
    return std::nullopt;
  });
}

Field deploy_branch_field() {
  return http::str_field("deploy_branch").nullable().check([](json& v) -> std::optional<std::string> {
    const auto& s = v.get_ref<const std::string&>();
    if (has_control_chars(s)) return control_message("deploy_branch");
    // An empty text is refused as well, so a body without a branch has to send null or leave the
    // field out.
    if (!is_valid_branch_name(s)) return "deploy_branch is not a valid branch name";
    return std::nullopt;
  });
}

Field env_vars_field() {
  return http::obj_field("env_vars").nullable().check([](json& v) -> std::optional<std::string> {
    // The reader turns this object into a map of strings and would throw on another type. {"PORT":
    // 80} is answered with "env_vars.PORT: Input should be a valid string".
    for (auto it = v.begin(); it != v.end(); ++it)
      if (!it->is_string()) return "env_vars." + it.key() + ": Input should be a valid string";
    return std::nullopt;
  });
}

// The member a body field fills.
using Member =
    std::variant<std::string DeployRequest::*, int DeployRequest::*, bool DeployRequest::*,
                 std::optional<std::string> DeployRequest::*, std::optional<std::vector<std::string>> DeployRequest::*,
                 std::optional<std::map<std::string, std::string>> DeployRequest::*>;

// One field of the request: its body schema (name, type, default, checks) and the member it fills.
struct RequestField {
  Field schema;
  // std::visit picks the code by the member's type, so a field of a new type needs its own
  // alternative in the variant above.
  Member member;
};

template <class T>
json value_json(const T& v) {
  return json(v);
}
// The more specialised overload, which the compiler prefers for optional members; it writes an
// absent value as null instead of dropping it.
template <class T>
json value_json(const std::optional<T>& v) {
  return v ? json(*v) : json(nullptr);
}

template <class T>
void read_value(const json& v, T& out) {
  out = v.get<T>();
}
template <class T>
void read_value(const json& v, std::optional<T>& out) {
  // Null clears the member, so a value it held before does not survive the read.
  if (v.is_null()) out.reset();
  else out = v.get<T>();
}

// A field whose default is the member's initial value in DeployRequest.
// The member may be one of the SSH login's (`port`).
template <class T, class Owner>
RequestField defaulted(Field f, T Owner::*member) {
  // Taking the default from the member keeps schema and struct in step: changing an initialiser
  // changes the body's default too.
  f.def(value_json(defaults().*member));
  // `&R::port` has the type of the base class that declares it, hence the separate Owner
  // parameter; the conversion to a DeployRequest member happens here.
  return {std::move(f), member};
}

// The one list of the request's fields, in body order: the schema, the reader and `to_json` all run
// over it.
const std::vector<RequestField>& request_fields() {
  using R = DeployRequest;
  // A member left out of this list is neither filled from a body nor written by to_json. The
  // position counts as well, since to_json emits the fields in this order.
  static const std::vector<RequestField> fields = {
      {host_field(), &R::host},
      defaulted(http::int_field("port").min(0).max(65535), &R::port),
      {required_text("username"), &R::username},
      {secret_text("password"), &R::password},
      {secret_text("private_key"), &R::private_key},
      {text("connection_id"), &R::connection_id},
      {project_folder_field(), &R::project_folder},
      defaulted(server_root("remote_app_root"), &R::remote_app_root),
      defaulted(server_root("web_root"), &R::web_root),
      defaulted(service_name_field(), &R::service_name),
      {domain_field(), &R::domain},
      {domain_aliases_field(), &R::domain_aliases},
      defaulted(plain_text("route_prefix"), &R::route_prefix),
      defaulted(plain_text("namespace"), &R::namespace_),
      defaulted(http::int_field("zom_port").min(1).max(65535), &R::zom_port),
      defaulted(plain_text("service_user"), &R::service_user),
      defaulted(http::bool_field("create_backup"), &R::create_backup),
      {text("set_auth_secret"), &R::set_auth_secret},
      defaulted(http::bool_field("deploy_frontend"), &R::deploy_frontend),
      defaulted(http::bool_field("rebuild_frontend"), &R::rebuild_frontend),
      defaulted(http::bool_field("deploy_backend"), &R::deploy_backend),
      {text("public_api_key"), &R::public_api_key},
      {text("preserve_paths"), &R::preserve_paths},
      defaulted(http::bool_field("run_migrations"), &R::run_migrations),
      defaulted(http::bool_field("auto_rollback"), &R::auto_rollback),
      {env_vars_field(), &R::env_vars},
      {text("zom_timezone"), &R::zom_timezone},
      {deploy_branch_field(), &R::deploy_branch},
      defaulted(http::bool_field("deploy_preview"), &R::deploy_preview),
      defaulted(http::bool_field("require_clean_tree"), &R::require_clean_tree),
      {text_list("custom_routes"), &R::custom_routes},
      {text("web_server"), &R::web_server},
      {text("app_project_id"), &R::app_project_id},
      {text("initiated_by_role_id"), &R::initiated_by_role_id},
      {text("initiated_by_role_label"), &R::initiated_by_role_label},
      {text("initiated_by_source"), &R::initiated_by_source},
      {secret_text("user_note"), &R::user_note},
      {text("app_version"), &R::app_version},
      defaulted(plain_text("version_bump"), &R::version_bump),
      {text("source_mode"), &R::source_mode},
      {text("git_source_server_folder"), &R::git_source_server_folder},
      defaulted(http::bool_field("git_version_precommitted"), &R::git_version_precommitted),
      defaulted(http::bool_field("security_headers_enabled"), &R::security_headers_enabled),
      {text_list("csp_extra_script_src"), &R::csp_extra_script_src},
      {text_list("csp_extra_connect_src"), &R::csp_extra_connect_src},
      {text_list("csp_extra_frame_src"), &R::csp_extra_frame_src},
      {text_list("csp_extra_media_src"), &R::csp_extra_media_src},
      {text("triggered_by_user"), &R::triggered_by_user},
  };
  return fields;
}

http::SchemaPtr build_schema() {
  std::vector<Field> fields;
  for (const auto& f : request_fields()) fields.push_back(f.schema);
  auto schema = std::make_shared<http::Schema>("DeployRequest", std::move(fields));
  // A null service name is the default too (the field check sees only values that are there).
  schema->object_checks.push_back([](json& v) -> std::optional<std::string> {
    // Needed because service_name is read into a plain std::string, for which null would throw.
    if (v["service_name"].is_null()) v["service_name"] = defaults().service_name;
    return std::nullopt;
  });
  schema->object_checks.push_back([](json& v) -> std::optional<std::string> {
    // Both flags have defaults, so they are booleans by now even when the body left them out.
    if (v["run_migrations"].get<bool>() && !v["deploy_backend"].get<bool>())
      return "Database migrations require deploy_backend=true";
    return std::nullopt;
  });
  // Each preserved item stays inside the app's framework folder: the deploy moves, removes and
  // restores it as root.
  schema->object_checks.push_back([](json& v) -> std::optional<std::string> {
    const json& paths = v["preserve_paths"];
    // Without a text in preserve_paths there is nothing to compare, and get<std::string>() below
    // would throw on null.
    if (!paths.is_string() || !v["remote_app_root"].is_string()) return std::nullopt;
    std::string zom_dir = deploy_kit::normalize_remote_path(v["remote_app_root"].get<std::string>()) + "/server/zom";
    for (const auto& item : str::split(paths.get<std::string>(), ',')) {
      // Blank items, as in "data, ,logs", are skipped; the first item that breaks the rule ends
      // the check with its message.
      if (str::trim(item).empty()) continue;
      if (auto e = deploy_kit::check_preserve_path(item, zom_dir)) return e;
    }
    return std::nullopt;
  });
  return schema;
}

// One component of a ref name as Git checks it: not empty, not starting with ".", not ending with
// ".lock", no "..", no "@{", no control character, space or any of ~^:?*[\.
bool valid_ref_component(std::string_view c) {
  // The empty test has to come first, since front() on an empty view is undefined. It also catches
  // the gap in "a//b".
  if (c.empty() || c.front() == '.') return false;
  // "main.lock" is refused, while "lock" and "main.lock2" pass.
  if (c.size() >= 5 && c.substr(c.size() - 5) == ".lock") return false;
  for (size_t i = 0; i < c.size(); ++i) {
    auto ch = static_cast<unsigned char>(c[i]);
    if (is_control(ch) || ch == ' ' || std::string_view("~^:?*[\\").find(c[i]) != std::string_view::npos) return false;
    // Looks one character ahead within the component; a single "." inside, as in "v1.2", is fine.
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
  // Emptiness is tested before front() is read. The remaining tests cover the whole value; the
  // segments follow below.
  if (value.empty() || value.front() != '/' || value == "/" || has_control_chars(value)) return refuse();
  std::string rest = value.substr(1);
  while (!rest.empty() && rest.back() == '/') rest.pop_back();  // trailing "/" are harmless ("/opt/app//")
  // Reached by values such as "//", which differ from "/" but hold nothing except slashes.
  if (rest.empty()) return refuse();
  // "/opt/app//" was cut to "opt/app" and passes with two segments. "/opt//app" leaves an empty
  // one in the middle and is refused.
  for (const auto& seg : str::split(rest, '/'))
    if (seg.empty() || seg == "." || seg == "..") return refuse();
  return std::nullopt;
}

bool is_valid_branch_name(std::string_view name) {
  // The leading "-" matters only for the whole name, as only there could it read as an option:
  // "fix/-x" passes. The empty test protects the front() and back() calls here and on the next
  // line.
  if (name.empty() || name.front() == '-' || name == "HEAD" || name == "@") return false;
  if (name.front() == '/' || name.back() == '/' || name.back() == '.') return false;
  size_t start = 0;
  // Walks the components between slashes. For "feature/login" the first slash is at 7, so
  // "feature" is checked and start becomes 8; the next search finds none, "login" is checked and
  // the name is accepted.
  while (true) {
    size_t slash = name.find('/', start);
    std::string_view part = name.substr(start, slash == std::string_view::npos ? name.npos : slash - start);
    if (!valid_ref_component(part)) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

http::SchemaPtr deploy_request_schema() {
  // Built on the first call and shared from then on, so callers must not change the schema they
  // get.
  static const http::SchemaPtr schema = build_schema();
  return schema;
}

DeployRequest read_deploy_request(const json& checked) {
  DeployRequest r;
  // The member's type selects the matching read_value overload. at() throws for a missing key,
  // which is why the body must come from validation, where defaults and nulls were filled in.
  for (const auto& f : request_fields())
    std::visit([&](auto member) { read_value(checked.at(f.schema.name), r.*member); }, f.member);
  return r;
}

DeployRequest parse_deploy_request(const json& body) {
  // Reads what validate returns, not the body passed in, because trimmed values and defaults exist
  // only in the former.
  return read_deploy_request(deploy_request_schema()->validate(body));
}

json DeployRequest::to_json() const {
  json out = json::object();
  // The login fields are in the table too, so password and private_key come out with their values
  // like the rest.
  for (const auto& f : request_fields())
    std::visit([&](auto member) { out[f.schema.name] = value_json(this->*member); }, f.member);
  return out;
}

std::optional<std::string> resolve_triggered_by_user(const json& body) {
  // Takes a raw body that need not have passed the schema, so its shape is tested here.
  if (!body.is_object()) return std::nullopt;
  if (auto v = ja::trimmed_text(body, "triggered_by_user")) return v;
  if (auto v = ja::trimmed_text(body, "initiated_by_role_label")) return v;
  // The comparison sees the trimmed text, so " internal " is passed over too. With a role label of
  // "Ops" and the source "internal" the answer is "Ops"; without the label there is none.
  if (auto v = ja::trimmed_text(body, "initiated_by_source"); v && *v != "internal") return v;
  return std::nullopt;
}

json attribution_of(const json& body) {
  json out = json::object();
  if (!body.is_object()) return out;
  for (const char* key : {"initiated_by_role_id", "initiated_by_role_label", "initiated_by_source"}) {
    auto it = body.find(key);
    // Trimming only decides whether the value counts; the copy keeps its blanks, unlike the names
    // from resolve_triggered_by_user.
    if (it != body.end() && it->is_string() && !str::trim(it->get_ref<const std::string&>()).empty()) out[key] = *it;
  }
  return out;
}

json project_scope_of(const std::optional<std::string>& app_project_id) {
  // Starts as null so that the key is in the result in every case: " p1 " gives "p1", while "  "
  // and an absent id give null.
  json id = nullptr;
  if (app_project_id) {
    std::string t = str::trim(*app_project_id);
    if (!t.empty()) id = t;
  }
  return json{{"app_project_id", id}};
}

}  // namespace zom::deploy
