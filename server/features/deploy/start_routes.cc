// POST /start and POST /start-by-slug: the deploy starts of the web UI, into the deploy job flow.
#include "features/deploy/start_routes.h"
#include "base/json_access.h"
#include "base/strings.h"
#include "services/deploy/deploy_request.h"
#include "services/deploy/deploy_scope.h"
#include "services/deploy/job_flow.h"
#include "services/deploy/project_settings.h"
#include "services/feature_module.h"
#include "services/git/git.h"
#include "services/projects/allowed_roots.h"
#include "services/projects/registry.h"
#include "services/remote/connections.h"

namespace zom::deploy {

namespace ja = json_access;

namespace {

http::Response answer(const json& body, int status = 200) { return http::Response::json_body(body, status); }

// The order matters here: the tenant and the caller's administrator flag are worked out first
// because the folder rule needs both, and the commit is read only after that rule has passed.
http::Response start(Services& s, http::Request& req) {
  const tenant::Tenant tenant = current_tenant(s, req);
  DeployRequest dr = read_deploy_request(req.valid_body());

  // Role id, role label and source are copied from the request body; the user name and the
  // administrator flag come only from the signed-in user and stay at their defaults when there is
  // none.
  Initiator who{
      .role_id = dr.initiated_by_role_id, .role_label = dr.initiated_by_role_label, .source = dr.initiated_by_source};
  if (auto user = s.auth.get_optional_current_user(req)) {
    who.user = user->username;
    who.administrator = auth::is_administrator(*user);
  }
  // The folder rule first: nothing reads a folder the caller may not deploy.
  if (auto why = projects::project_folder_refusal(s, dr.project_folder, tenant, who.administrator))
    return http::status_error(403, *why);
  // The commit is optional. It stays empty for "direct_deploy" and when git throws, so a folder
  // without a readable repository still starts. An absent source_mode compares as empty text and
  // therefore does ask git.
  std::optional<std::string> commit;
  if (dr.source_mode.value_or("") != "direct_deploy") {
    try {
      commit = git::get_last_commit(s.git, dr.project_folder);
    } catch (const std::exception&) {
    }
  }
  StartOutcome started = start_deploy(s, dr, StartPath::kRoute, who, tenant, commit);
  return answer(started.answer, started.http_status);
}

// The schema is built once, on the first call, and the same object is shared by later calls.
http::SchemaPtr by_slug_schema() {
  static const http::SchemaPtr schema = [] {
    auto sc = std::make_shared<http::Schema>(
        "DeployBySlugRequest",
        std::vector<http::Field>{http::str_field("slug").required(), http::bool_field("deploy_frontend").def(true),
                                 http::bool_field("deploy_backend").def(false),
                                 http::bool_field("run_migrations").def(false),
                                 http::bool_field("rebuild_frontend").def(true)});
    // This check reads both flags as booleans without testing for them, so the field defaults must
    // already be filled in. With them, {"slug":"shop","run_migrations":true} is refused, because
    // deploy_backend defaults to false.
    sc->object_checks.push_back([](json& v) -> std::optional<std::string> {
      if (v["run_migrations"].get<bool>() && !v["deploy_backend"].get<bool>())
        return "Database migrations require deploy_backend=true";
      return std::nullopt;
    });
    return sc;
  }();
  return schema;
}

// An integer given as text (a port typed into a form) is taken as the integer.
void integer_of_text(json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return;
  const std::string t = str::trim(it->get_ref<const std::string&>());
  // Only plain digits are converted: " 8020 " becomes 8020, while "-1", "80a" and empty text stay
  // as they are for the request's own validation. Nine digits at most keep the value (999999999)
  // inside a 32-bit int, so stoi cannot overflow.
  if (t.empty() || t.find_first_not_of("0123456789") != std::string::npos || t.size() > 9) return;
  *it = std::stoi(t);
}

// The project's deploy: its saved server, its folder and domain, its deploy settings (the placement
// its deployConfig sets, else the slug's defaults), and the parts the body asks for; validated as a
// deploy request, then started as an in-process start without an initiator.
http::Response start_by_slug(Services& s, http::Request& req) {
  const tenant::Tenant tenant = current_tenant(s, req);
  json in = req.valid_body();
  std::string wanted = str::lower(in["slug"].get<std::string>());

  // One read of the registry serves the lookup and the deploy's project settings.
  json projects = projects::load_projects_for_secrets(s.projects);
  std::optional<json> project;
  // The first match in registry order wins, and case is ignored on both sides. Projects the tenant
  // does not own are skipped, so another tenant's slug gets the same 404 as one that does not
  // exist.
  for (const auto& p : projects) {
    if (p.is_object() && projects::tenant_owns(s.connections, tenant, p) && p.contains("slug") &&
        p["slug"].is_string() && str::lower(p["slug"].get<std::string>()) == wanted) {
      project = p;
      break;
    }
  }
  if (!project) return http::status_error(404, "Project not found: " + in["slug"].get<std::string>());

  json server_id = ja::value_or(*project, "serverId", nullptr);
  if (server_id.is_null()) return http::status_error(400, "Project has no server linked");
  std::string conn_id = ja::as_text(server_id);
  // The saved connection is looked up for this tenant, and its host, port and username go into the
  // deploy body below.
  std::optional<json> conn = s.connections.record(conn_id, tenant);
  if (!conn) return http::status_error(400, "Connection " + conn_id + " not found");

  json folder = ja::value_or(*project, "projectFolder", ja::value_or(*project, "project_folder", nullptr));
  json domain = ja::value_or(*project, "domain", nullptr);
  if (!folder.is_string() || !domain.is_string()) return http::status_error(400, "Project missing folder or domain");
  ProjectSettings settings = project_settings_of(s.keyring, project, folder.get<std::string>(), s.paths.home);

  std::string slug;
  // The stored spelling is kept, since lower case served only the lookup: a project saved as
  // "Shop" and asked for as "shop" deploys to /opt/Shop.
  if (json v = ja::value_or(*project, "slug", nullptr); v.is_string()) {
    slug = v.get<std::string>();
  } else {
    slug = str::lower(ja::value_or(*project, "name", "").get<std::string>());
    for (auto& c : slug)
      if (c == ' ') c = '-';
  }
  // A missing or malformed deployConfig becomes an empty object, so the lookups below simply fall
  // back to their defaults.
  json config = project->contains("deployConfig") && (*project)["deployConfig"].is_object() ? (*project)["deployConfig"]
                                                                                            : json::object();

  // Defaults derived from the slug: "shop" gives /opt/shop, /var/www/shop and the service
  // zom-shop. They go in first so that the project's own settings can replace them afterwards.
  json body = {
      {"host", ja::value_or(*conn, "host", "")},
      {"port", ja::value_or(*conn, "port", 22)},
      {"username", ja::value_or(*conn, "username", "")},
      {"connection_id", conn_id},
      {"project_folder", folder},
      {"remote_app_root", "/opt/" + slug},
      {"web_root", "/var/www/" + slug},
      {"service_name", "zom-" + slug},
      {"domain", domain},
      {"domain_aliases", ja::value_or(*project, "domainAliases", json::array())},
      {"route_prefix", "/api"},
      {"namespace", ja::value_or(*project, "name", "MyApp")},
      {"zom_port", ja::value_or(*project, "port", 8020)},
      {"deploy_frontend", in["deploy_frontend"]},
      {"deploy_backend", in["deploy_backend"]},
      {"run_migrations", in["run_migrations"]},
      {"rebuild_frontend", in["rebuild_frontend"]},
      {"custom_routes", ja::value_or(*project, "customRoutes", nullptr)},
      {"app_project_id", projects::project_id_of(*project)},
      {"source_mode", ja::value_or(*project, "sourceMode", ja::value_or(config, "sourceMode", "direct_deploy"))},
      {"git_source_server_folder", ja::value_or(config, "gitSourceServerFolder", "/opt/projects/" + slug)},
      {"web_server", ja::value_or(*conn, "webServer", nullptr)}};
  apply_project_target(body, settings.target);
  apply_project_security(body, settings.security);
  // A project without an id is sent as null, not as empty text.
  if (body["app_project_id"] == "") body["app_project_id"] = nullptr;
  // Saved ports may be text. They are converted after the project settings are applied and before
  // the body is parsed, so validation sees the final values.
  integer_of_text(body, "port");
  integer_of_text(body, "zom_port");

  DeployRequest request = parse_deploy_request(body);
  // Only the administrator flag is filled in; the user name is left out even when somebody is
  // signed in.
  Initiator who;
  if (auto user = s.auth.get_optional_current_user(req)) who.administrator = auth::is_administrator(*user);
  // Only the answer map is passed on, so the HTTP status is 200 whatever the outcome, and a caller
  // has to read the map to learn whether the job started.
  return answer(start_deploy(s, request, settings, StartPath::kInProcess, who, tenant, std::nullopt).answer);
}

}  // namespace

void add_start_routes(http::Router& r, Services& s) {
  r.post("/start-by-slug", with(s, start_by_slug))
      .body(by_slug_schema())
      .describe("Deploy a registered project by its slug, with its saved server and settings")
      .tag("deploy")
      .guarded(http::Scope::SelfHostMember);
  // The body here is a whole deploy request, hence the sensitive mark; the slug route takes just a
  // slug and four switches and reads the server details from the saved records.
  r.post("/start", with(s, start))
      .body(deploy_request_schema())
      .describe("Start a deploy job: VEK gate, target lock, then the job in the background")
      .tag("deploy")
      .guarded(http::Scope::SelfHostMember)
      .sensitive();
}

}  // namespace zom::deploy
