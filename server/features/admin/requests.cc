/*
 * Builds the schemas that request bodies of the admin routes are checked against. Each public
 * function keeps its schema in a function-local static, built on the first call and shared by
 * later ones. The create and update forms of a project or server come from one field list with a
 * `create` flag, so a field added there reaches both. Required marks and defaults at the top level
 * of those lists belong to the create form alone.
 */
#include "features/admin/requests.h"

#include "services/admin_projects/admin_projects.h"

namespace zom::admin::requests {

using http::any_field;
using http::arr_field;
using http::bool_field;
using http::FieldType;
using http::int_field;
using http::json;
using http::kMaxFreeTextChars;
using http::kMaxNameChars;
using http::make_schema;
using http::obj_field;
using http::str_field;

namespace {

// Neither required nor nullable by itself; the caller chains what it needs, whereas `path` and
// `texts` already accept null.
http::Field name(const char* n) { return str_field(n).max_len(kMaxNameChars); }
// Paths, commands, addresses: longer than names, far shorter than free text.
http::Field path(const char* n) { return str_field(n).nullable().max_len(4096); }
http::Field texts(const char* n) { return arr_field(n).nullable().items(FieldType::String); }

// The returned text is the complaint, nullopt means no objection. A value that is not a string
// gets no objection here, so this check speaks only about the content of a string.
std::optional<std::string> one_segment(json& v) {
  if (!v.is_string()) return std::nullopt;
  return admin_projects::slug_problem(v.get<std::string>());
}

// {"a": "x"} passes and {"a": 1} is refused. An empty object passes, and so does a value that is
// no object, null included.
std::optional<std::string> text_values(json& v) {
  if (!v.is_object()) return std::nullopt;
  for (const auto& [k, item] : v.items())
    if (!item.is_string()) return "Input should be an object of text values";
  return std::nullopt;
}

// Used by the create and the update form alike, so a target inside an update body must name its
// server_slug too.
http::SchemaPtr target() {
  static auto s =
      make_schema("AdminProjectTargetPayload",
                  {name("server_slug").required(), path("deploy_path"), obj_field("env_overrides").nullable(),
                   texts("install_commands_override"), texts("pre_deploy_hooks"), texts("post_deploy_hooks"),
                   obj_field("backup_strategy").nullable(), int_field("storage_quota_mb").nullable(),
                   any_field("maintenance_windows")});
  return s;
}

// The project fields; `create` adds the slug and makes the name required.
std::vector<http::Field> project_fields(bool create) {
  // Apart from slug and targets, the names here are the columns in kProjectWritable in requests.h;
  // a new column has to be added in both places.
  std::vector<http::Field> f;
  if (create) f.push_back(name("slug").required().min_len(1).check(one_segment));
  f.push_back(create ? name("name").required() : name("name"));  // never null: the column requires it
  f.push_back(str_field("description").nullable().max_len(kMaxFreeTextChars));
  // The default belongs to creation only: on an update it would make an omitted field look like a
  // request to activate the project.
  f.push_back(create ? bool_field("is_active").nullable().def(true) : bool_field("is_active").nullable());
  f.push_back(any_field("database_scope"));
  f.push_back(name("shared_database_project").nullable());
  f.push_back(path("workspace_root"));
  f.push_back(name("external_database_provider").nullable());
  f.push_back(name("primary_server_slug").nullable());
  f.push_back(path("repo_url"));
  f.push_back(name("deploy_branch").nullable());
  f.push_back(path("env_file_path"));
  f.push_back(texts("install_commands"));
  f.push_back(texts("restart_commands"));
  f.push_back(path("storage_root"));
  f.push_back(path("backup_dir"));
  f.push_back(path("artifact_bucket"));
  f.push_back(texts("monitoring_urls"));
  f.push_back(any_field("file_mounts"));
  f.push_back(texts("tags"));
  f.push_back(path("deployment_script"));
  f.push_back(obj_field("deployment_modes").nullable().check(text_values));
  f.push_back(path("frontend_path"));
  f.push_back(path("backend_database_uri"));
  f.push_back(arr_field("targets").nullable().items(FieldType::Object).object(target()));
  return f;
}

// Apart from slug, the names match kServerWritable in requests.h and have to be kept in step with
// it.
std::vector<http::Field> server_fields(bool create) {
  std::vector<http::Field> f;
  if (create) f.push_back(name("slug").required().min_len(1));
  f.push_back(create ? name("display_name").required() : name("display_name"));
  f.push_back(create ? name("host").required() : name("host"));
  // A server created without a port gets 22, the standard SSH port. An update has no default, so
  // leaving the port out does not ask for 22.
  f.push_back(create ? int_field("port").min(1).max(65535).def(22) : int_field("port").min(1).max(65535));
  f.push_back(name("ssh_user").nullable());
  f.push_back(path("ssh_key_path"));
  f.push_back(name("ssh_key_secret_id").nullable());
  f.push_back(create ? bool_field("requires_sudo").nullable().def(false) : bool_field("requires_sudo").nullable());
  f.push_back(path("base_path"));
  f.push_back(path("python_path"));
  f.push_back(texts("log_paths"));
  f.push_back(str_field("notes").nullable().max_len(kMaxFreeTextChars));
  return f;
}

}  // namespace

http::SchemaPtr user_create() {
  static auto s = make_schema("AdminUserCreatePayload",
                              {name("username").required().min_len(3).max_len(64), name("email").nullable(),
                               str_field("password").required().min_len(6).max_len(72), name("display_name").nullable(),
                               bool_field("is_admin").def(false)});
  return s;
}

// Every field may be null, and update_user treats null like an absent field: {"role": null}
// changes nothing.
http::SchemaPtr user_update() {
  static auto s = make_schema("AdminUserUpdatePayload",
                              {name("username").nullable().min_len(3).max_len(64), name("email").nullable(),
                               str_field("password").nullable().min_len(6).max_len(72), name("display_name").nullable(),
                               name("role").nullable(), bool_field("is_admin").nullable(),
                               bool_field("email_verified").nullable(), bool_field("signup_approved").nullable()});
  return s;
}

http::SchemaPtr project_create() {
  static auto s = make_schema("AdminProjectCreatePayload", project_fields(true));
  return s;
}

http::SchemaPtr project_update() {
  static auto s = make_schema("AdminProjectUpdatePayload", project_fields(false));
  return s;
}

http::SchemaPtr server_create() {
  static auto s = make_schema("AdminServerCreatePayload", server_fields(true));
  return s;
}

http::SchemaPtr server_update() {
  static auto s = make_schema("AdminServerUpdatePayload", server_fields(false));
  return s;
}

// An omitted `confirm` takes the default false, so a body that leaves it out carries no
// confirmation.
http::SchemaPtr reset_namespace() {
  static auto s =
      make_schema("ResetNamespaceRequest", {name("namespace").required(), bool_field("confirm").nullable().def(false)});
  return s;
}

}  // namespace zom::admin::requests
