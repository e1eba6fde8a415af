// The environment-drift check of an administration project (which variable names the server's .env
// lacks or adds, never their values) and the reset of an application namespace.
#include <fstream>
#include <sstream>

#include "auth/instance_mode.h"
#include "base/env_parser.h"
#include "base/file_text.h"
#include "base/log.h"
#include "base/redact.h"
#include "base/strings.h"
#include "db/sqlite_direct.h"
#include "db/tables.h"
#include "features/admin/handlers.h"
#include "http/http_error.h"
#include "platform/app_paths.h"
#include "services/admin_projects/admin_projects.h"
#include "services/app_namespace/app_namespace.h"
#include "services/remote/command.h"
#include "services/remote/ssh_executor.h"
#include "services/roots/allowed_roots.h"
#include "services/storage/file_storage_manager.h"

namespace zom::admin {

namespace ap = admin_projects;

namespace {

// Gives an empty string for null, numbers and other non-text values, and does not trim. The checks
// below rely on empty meaning "not set".
std::string text_of(const json& v) { return v.is_string() ? v.get<std::string>() : ""; }

// Names each field, so anything added to EnvDrift stays out of the answer until it is listed here.
json drift_json(const env_parser::EnvDrift& d) {
  return json{{"missing_keys", d.missing_keys}, {"extra_keys", d.extra_keys}, {"matched_keys", d.matched_keys}};
}

}  // namespace

// Reads the project, then the local env file, then the server record, and contacts the server
// last, so a missing setting is answered before any connection is made. The database sessions sit
// in their own blocks and end before the remote command runs.
Response env_drift(Services& s, Request& req) {
  auto adapter = ap::require_ready(s.database);
  auto d = adapter->dialect();
  const tenant::Tenant t = s.auth.tenant(req);
  json project, server;
  std::string deploy_path;
  {
    auto session = adapter->get_read_session();
    auto found = ap::find_project(*session, d, t, req.param("slug"));
    if (!found) throw HttpError(404, "Project not found");
    project = *found;
    ap::post_process(project, ap::storage_base(s.env, s.paths.home));
  }
  // `stored` is the key used in database queries; `slug` is the form for this tenant, used in the
  // default path and the log.
  const std::string stored = text_of(project["slug"]), slug = ap::shown_slug(t, stored);
  std::string folder = text_of(project[project["database_scope"] == "internal" ? "workspace_root" : "storage_root"]);
  if (folder.empty()) throw HttpError(400, "Project lacks a workspace or storage root");
  fs::path local = fs::absolute(app_paths::expand_user(folder, s.paths.home));
  std::error_code resolve_ec;
  // Self-host: the server's own folders are read only inside the configured workspace roots.
  if (s.instance_mode.self_host() && !s.allowed_roots.root_holding(fs::weakly_canonical(local, resolve_ec)))
    throw HttpError(400, "Project root is outside the configured workspace roots");
  std::optional<std::string> local_text;
  // .env.example is preferred; .env is used when the example is missing or cannot be read.
  for (const char* name : {".env.example", ".env"}) {
    std::error_code ec;
    if (fs::is_regular_file(local / name, ec) && (local_text = file_text::read(local / name))) break;
  }
  if (!local_text) throw HttpError(404, "No .env.example or .env found in project root");

  std::string primary = ap::shown_slug(t, text_of(project["primary_server_slug"]));
  if (primary.empty()) throw HttpError(400, "Project lacks a primary server for deployment");
  {
    auto session = adapter->get_read_session();
    auto found = ap::find_server(*session, d, t, primary);
    if (!found) throw HttpError(404, "Primary server not found");
    server = *found;
    // Matches on the stored slugs of both project and server. With several targets, the first row,
    // the oldest by created_at, decides the path.
    json targets = session->query("SELECT deploy_path FROM " + db::quote_ident("admin_project_targets", d) +
                                      " WHERE project_slug = :p AND server_slug = :s ORDER BY created_at",
                                  {{"p", stored}, {"s", text_of(server["slug"])}});
    if (!targets.empty()) deploy_path = text_of(targets[0]["deploy_path"]);
  }
  // Trailing slashes are cut next, so "/srv/app//" leads to "/srv/app/.env". A path of "/" becomes
  // empty and leads to "/.env".
  if (deploy_path.empty()) deploy_path = "/var/www/" + slug;
  while (!deploy_path.empty() && deploy_path.back() == '/') deploy_path.pop_back();
  // The project's own env_file_path wins over the path built from the deploy directory.
  std::string remote_file = text_of(project["env_file_path"]);
  if (remote_file.empty()) remote_file = deploy_path + "/.env";

  remote::SSHCredentials creds;
  creds.host = text_of(server["host"]);
  const json& port = server["port"];
  // Accepts a number or text; atoi turns text without leading digits into 0, which the next check
  // replaces with 22. Null gives 22 directly.
  creds.port =
      port.is_number_integer() ? port.get<int>() : (port.is_string() ? std::atoi(port.get<std::string>().c_str()) : 22);
  if (creds.port <= 0) creds.port = 22;
  creds.username = text_of(server["ssh_user"]).empty() ? "root" : text_of(server["ssh_user"]);
  std::string key_path = text_of(server["ssh_key_path"]);
  if (!key_path.empty()) {
    std::error_code ec;
    fs::path key = app_paths::expand_user(key_path, s.paths.home);
    // A key path that is not a regular file raises no error here; the credentials just go on
    // without a private key.
    if (fs::is_regular_file(key, ec)) creds.private_key = file_text::read(key);
  }
  const json& sudo = server["requires_sudo"];
  // Accepts a boolean or a number, where 1 means yes and 0 no; null and text leave sudo off.
  bool as_root = sudo.is_boolean() ? sudo.get<bool>() : (sudo.is_number() && sudo.get<double>() != 0);

  // The path is one quoted word: nothing in it reaches the remote shell as syntax.
  remote::Command cat{"cat", remote::Word::path(remote_file)};
  remote::CommandResult r = s.remote.run(creds, cat.render(), remote::RunOptions{.sudo = as_root});
  if (r.exit_code != 0) {
    // Standard error is preferred, with standard output as the fallback when it is empty. The
    // wording of the text separates a missing file (404) from other failures (500), and it is
    // masked before it reaches the log or the answer.
    std::string text = r.err.empty() ? r.out : r.err;
    if (text.find("No such file or directory") != std::string::npos)
      throw HttpError(404, "Remote .env not found at " + remote_file);
    logger()->warn("Environment drift of {}: reading {} failed: {}", slug, remote_file,
                   redact::mask_sensitive_str(text));
    throw HttpError(500, "Failed to read remote .env: " + redact::mask_sensitive_str(str::trim(text)));
  }
  // The local text goes first and the server's second; this order gives missing and extra their
  // direction.
  auto drift =
      env_parser::calculate_env_drift(env_parser::parse_env_content(*local_text), env_parser::parse_env_content(r.out));
  return Response::json_body(json{{"success", true}, {"data", drift_json(drift)}});
}

Response reset_namespace(Services& s, Request& req) {
  auto adapter = ap::require_ready(s.database);
  json body = req.valid_body();
  // Only a JSON true passes; the text "true", the number 1 or an absent field gets a 400 before
  // anything is touched.
  if (!(body["confirm"].is_boolean() && body["confirm"].get<bool>()))
    throw HttpError(400, "Confirmation flag is required.");
  app_namespace::LiveData live;
  // Only SQLite keeps its data in a file that the reset could hit, so other databases leave
  // database_file unset.
  if (adapter->type() == "sqlite") live.database_file = db::direct::sqlite_file_of(*adapter);
  try {
    // Inside the try, so a storage failure is logged and answered like a failed reset.
    live.storage_namespace = s.storage.files().app_base_path();
    auto result = app_namespace::reset_namespace(body["namespace"].get<std::string>(), s.paths.config_file,
                                                 s.paths.backend_root, live);
    return Response::json_body(
        json{{"success", true},
             {"result", {{"database_removed", result.database_removed}, {"storage_removed", result.storage_removed}}}});
  } catch (const std::exception& e) {
    // The reset's own refusals (a namespace that is not one folder name, live data) answer as they are.
    const auto* refusal = dynamic_cast<const HttpError*>(&e);
    // A bare throw passes on the original exception with its code and message. Other errors,
    // including HttpErrors with different codes, become a generic 500, with the detail only in the
    // log.
    if (refusal && (refusal->code() == errors::Code::Invalid || refusal->code() == errors::Code::Conflict)) throw;
    logger()->error("Failed to reset namespace: {}", redact::safe_error_message(e));
    throw HttpError(500, "Failed to reset namespace.");
  }
}

}  // namespace zom::admin
