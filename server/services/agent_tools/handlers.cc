/*
 * Turns a tool id into a handler and runs it: find_handler looks the id up in a fixed table, and
 * each handler reads a loosely typed JSON payload, calls into the shared Services object and
 * answers with a success or failure envelope. Work on projects first passes through
 * find_linked_project, which resolves a project to its server connection, decrypted secrets and
 * slug. Starting a deploy then layers slug defaults, project settings, attribution and a version
 * number into one body, in that order, before the request is parsed. Lookups pass the caller's
 * tenant along, and error details from services are masked before they are returned.
 */
#include "services/agent_tools/handlers.h"

#include <lockwyn/lockwyn.h>

#include <algorithm>
#include <map>

#include "base/json_access.h"
#include "base/redact.h"
#include "base/strings.h"
#include "base/version.h"
#include "http/http_error.h"
#include "services/agent_tools/registry.h"
#include "services/deploy/project_settings.h"
#include "services/deploy/version_numbers.h"
#include "services/deploy/versions.h"
#include "services/jobs/deploy_progress.h"
#include "services/projects/registry.h"
#include "services/remote/connections.h"
#include "services/server_edition/install_jobs.h"
#include "services/server_edition/requests.h"
#include "services/server_edition/sqlite_reader.h"
#include "services/services.h"

namespace zom::agent_tools {

namespace {

namespace ja = json_access;

json success(json data) { return {{"success", true}, {"data", std::move(data)}}; }

// A payload value read as an integer: none when absent, null or 0-like empty; throws nothing.
struct IntRead {
  // Empty with bad unset means "not given", so the caller may use its default. Empty with bad set
  // means something was there but was not a whole number.
  std::optional<long long> value;
  bool bad = false;
};
// Accepts integers, whole floats and numeric strings: 22, 22.0 and " 22 " all give 22, while 22.5,
// "22abc" and true come back as bad. A blank string counts as not given.
IntRead int_of(const json& v) {
  if (v.is_null()) return {};
  if (v.is_number_integer()) return {v.get<long long>()};
  if (v.is_number_float()) {
    double d = v.get<double>();
    // The round trip through an integer exposes a fraction: 22.5 becomes 22, which no longer
    // equals 22.5.
    if (d == static_cast<double>(static_cast<long long>(d))) return {static_cast<long long>(d)};
    return {std::nullopt, true};
  }
  if (v.is_string()) {
    std::string t = str::trim(v.get<std::string>());
    if (t.empty()) return {};
    try {
      // stoll stops at the first character that is not part of the number and reports how far it
      // got. For "22abc" used is 2 but the size is 5, so the text is refused. Text without digits,
      // or a number too large, throws instead and ends up as bad too.
      size_t used = 0;
      long long n = std::stoll(t, &used);
      if (used == t.size()) return {n};
    } catch (const std::exception&) {
    }
  }
  return {std::nullopt, true};
}

// An absent, unreadable, zero or negative port gives the fallback, so callers need not look at
// bad.
int port_or(const IntRead& r, int fallback) { return r.value && *r.value > 0 ? static_cast<int>(*r.value) : fallback; }

// ---- Project and its saved server -------------------------------------------------------------------

struct LinkedProject {
  // The lookup's result. Test error first: when it is set, the fields after the point of failure
  // still hold their initial values.
  json project;
  json connection;
  std::string connection_id;
  // Decrypted values, empty when the connection has none. They must not reach an answer or a log
  // in this form.
  std::string password, private_key;
  std::string slug;
  // Starts as an object so that key lookups simply find nothing when the project has no
  // deployConfig, and the defaults apply.
  json config = json::object();
  std::string error;  // set when the lookup failed
};

// Follows the chain from key to project, to its serverId, to the connection record and its
// secrets. The first missing link fills error and returns at once, so secrets are decrypted only
// after both the project and the connection were found.
LinkedProject find_linked_project(Services& s, const std::string& key, const Caller& caller) {
  LinkedProject out;
  // The caller's tenant's projects only: another organisation's project is an unknown project. The
  // registry as the deploy code reads it (deploy secrets sealed), then the tenant's view of it.
  json mine = json::array();
  // Ownership is tested before the move, because a moved-from project can no longer be read.
  for (auto& p : projects::load_projects_for_secrets(s.projects))
    if (projects::tenant_owns(s.connections, caller.tenant, p)) mine.push_back(std::move(p));
  std::optional<json> found = projects::find_project_by_id_or_slug(mine, key);
  if (!found) {
    out.error = "Project not found: " + key + ".";
    return out;
  }
  out.project = *found;
  json server = ja::value_or(out.project, "serverId", nullptr);
  if (server.is_null()) {
    out.error = "Project " + key + " has no server linked.";
    return out;
  }
  out.connection_id = ja::as_text(server);
  // The connection is looked up with the caller's tenant as well as its id, so the serverId stored
  // in the project is not enough by itself.
  std::optional<json> conn = s.connections.record(out.connection_id, caller.tenant);
  if (!conn) {
    out.error = "Connection " + out.connection_id + " not found.";
    return out;
  }
  out.connection = *conn;
  json secrets = s.connections.decrypt_secrets(*conn);
  out.password = secrets.value("password", "");
  out.private_key = secrets.value("privateKey", "");
  if (json v = ja::value_or(out.project, "slug", nullptr); v.is_string()) {
    out.slug = v.get<std::string>();
  } else {
    // Without a slug string the name supplies one: "My App" becomes "my-app". The slug ends up in
    // remote paths and the service name, so a changed rule here would point existing projects at
    // other locations.
    json name = ja::value_or(out.project, "name", "");
    out.slug = str::lower(ja::as_text(name));
    for (auto& c : out.slug)
      if (c == ' ') c = '-';
  }
  // A deployConfig of another type is ignored, and config stays an empty object.
  if (out.project.contains("deployConfig") && out.project["deployConfig"].is_object())
    out.config = out.project["deployConfig"];
  return out;
}

// Request bodies mark a missing secret with null rather than an empty string, and reconcile_server
// relies on this when it tests for a password.
json optional_secret(const std::string& v) { return v.empty() ? json(nullptr) : json(v); }

// ---- Handlers ---------------------------------------------------------------------------------------

json get_system_version(const HandlerCall& c) { return success({{"version", c.s.product.version()}}); }

json get_capabilities(const HandlerCall&) {
  return success({{"registry_version", kRegistryVersion}, {"mcp_tools", get_mcp_tool_names()}});
}

// The deploy job the payload names, masked; or the failure to answer.
std::pair<std::optional<jobs::Entry>, json> payload_deploy_job(const HandlerCall& c) {
  // The id may also be the word "latest", which find_deploy_job resolves. Missing and blank ids
  // are refused alike.
  std::string id = ja::trimmed_text(c.payload, "deploy_id").value_or("");
  if (id.empty())
    return {std::nullopt,
            failure("invalid_payload", "payload.deploy_id is required. Use the job_id returned by deploy_project.")};
  std::optional<jobs::Entry> entry = find_deploy_job(c.s, id, c.caller);
  if (!entry) return {std::nullopt, failure("deploy_not_found", "No deployment found for id '" + id + "'.")};
  // The second value means something only when the first is empty, so callers test the entry
  // before they return the refusal.
  return {entry, json()};
}

json get_deploy_status(const HandlerCall& c) {
  auto [entry, refusal] = payload_deploy_job(c);
  if (!entry) return refusal;
  return success(deploy_status_view(*entry));
}

json get_deploy_logs(const HandlerCall& c) {
  auto [entry, refusal] = payload_deploy_job(c);
  if (!entry) return refusal;
  return success({{"job_id", entry->id}, {"logs", deploy_log_text(*entry)}});
}

}  // namespace

// Finds a job by id, or by the word "latest" in any letter case. Both ways ask the table on behalf
// of the caller's tenant.
std::optional<jobs::Entry> find_deploy_job(Services& s, const std::string& id, const Caller& caller) {
  jobs::Table& table = s.jobs.table(jobs::kDeployProgress);
  const tenant::Tenant viewer = caller.tenant;
  if (str::lower(id) == "latest") {
    // An active job wins over a newer one that has already ended. Only when nothing is active does
    // "latest" mean the newest job of any state.
    std::optional<jobs::Entry> entry = table.newest_active(viewer);
    return entry ? entry : table.newest(viewer);
  }
  // The view returns the record alone, so the id is put back beside it for the answers that report
  // job_id.
  if (std::optional<json> record = table.view(id, viewer)) return jobs::Entry{id, *record};
  return std::nullopt;
}

// Builds a fixed set of keys from a record whose fields may be missing, so a client can read it
// from the first poll on. The completed flag means "no longer running" and is also true for error
// and failed; the outcome has to be read from status.
json deploy_status_view(const jobs::Entry& entry) {
  const json& r = entry.record;
  std::string status = r.contains("status") && r["status"].is_string() ? r["status"].get<std::string>() : "unknown";
  std::string latest;
  // The empty test must come before back(), which is undefined on an empty array.
  if (r.contains("log") && r["log"].is_array() && !r["log"].empty()) {
    const json& last = r["log"].back();
    latest = ja::as_text(last);
  }
  return {{"job_id", entry.id},
          {"status", status},
          {"completed", status == "completed" || status == "success" || status == "error" || status == "failed"},
          {"error", ja::value_or(r, "error", nullptr)},
          {"progress_percent", r.contains("progress") ? r["progress"] : json(0)},
          {"current_step", r.contains("current") && !r["current"].is_null() ? r["current"] : json("Initializing...")},
          {"latest_log", latest},
          {"deployment_url", r.contains("deployment_url") ? r["deployment_url"] : json(nullptr)}};
}

// One log entry per line, in stored order. A record without a log array gives an empty string, not
// a failure.
std::string deploy_log_text(const jobs::Entry& entry) {
  std::vector<std::string> lines;
  if (entry.record.contains("log") && entry.record["log"].is_array())
    for (const auto& l : entry.record["log"]) lines.push_back(ja::as_text(l));
  return str::join(lines, "\n");
}

namespace {

json collect_diagnostics(const HandlerCall& c) {
  std::string project_id = ja::trimmed_text(c.payload, "project_id").value_or("");
  if (project_id.empty()) return failure("invalid_payload", "payload.project_id is required.");
  // Only a malformed log_lines is refused here, before any lookup is done. An absent one passes
  // and gets its default further down.
  IntRead lines = int_of(ja::member(c.payload, "log_lines"));
  if (lines.bad) return failure("invalid_payload", "payload.log_lines must be an integer.");
  LinkedProject p = find_linked_project(c.s, project_id, c.caller);
  if (!p.error.empty()) return failure("invalid_payload", p.error);

  deploy::DiagnosticsRequest req;
  req.host = ja::trimmed_text(p.connection, "host").value_or("");
  req.port = port_or(int_of(ja::member(p.connection, "port")), 22);
  req.username = ja::trimmed_text(p.connection, "username").value_or("");
  // Host, user and credentials are checked before the diagnostics call, so an incomplete
  // connection is reported as a payload problem and not as a failed run.
  if (req.host.empty() || req.username.empty())
    return failure("invalid_payload", "Linked server connection is missing host or username.");
  // Trimming is for this test only: a key of nothing but whitespace counts as missing, but a real
  // key is handed on unchanged.
  if (p.password.empty() && str::trim(p.private_key).empty())
    return failure("invalid_payload", "Linked server connection has no password or private key.");
  req.password = optional_secret(p.password).is_null() ? std::nullopt : std::optional<std::string>(p.password);
  req.private_key = p.private_key.empty() ? std::nullopt : std::optional<std::string>(p.private_key);
  json name = ja::value_or(p.project, "name", nullptr);
  req.project_name = name.is_string() ? name.get<std::string>() : p.slug;
  req.domain = ja::trimmed_text(p.project, "domain");
  // The project's own setting wins, otherwise the slug decides: "shop" gives zom-shop, /opt/shop
  // and /var/www/shop. deploy_body uses the same defaults, and the port default of 8020, so the
  // two must change together or diagnostics would look in the wrong place.
  req.service_name = ja::trimmed_text(p.config, "serviceName").value_or("zom-" + p.slug);
  req.zom_port = port_or(int_of(ja::member(p.project, "port")), 8020);
  req.remote_app_root = ja::trimmed_text(p.config, "remoteAppRoot").value_or("/opt/" + p.slug);
  req.web_root = ja::trimmed_text(p.config, "webRoot").value_or("/var/www/" + p.slug);
  // Absent and 0 both mean 200 lines.
  req.log_lines = lines.value && *lines.value != 0 ? static_cast<int>(*lines.value) : 200;

  json bundle = c.s.deploy.diagnostics(req, c.caller.tenant);
  // Any status other than "ok" is a failure. Its message and the whole bundle are masked, since
  // remote output can repeat credentials.
  if (bundle.value("status", "") == "ok") return success(std::move(bundle));
  std::string error = bundle.contains("error") && bundle["error"].is_string() ? bundle["error"].get<std::string>()
                                                                              : "Diagnostics failed.";
  return failure("execution_failed", redact::mask_sensitive_str(error), redact::mask_sensitive_dict(bundle));
}

// The deploy request of a linked project: its connection, the slug's defaults under the project's own
// placement, the flags the payload sets and who started it.
json deploy_body(const HandlerCall& c, const LinkedProject& p, const json& folder, const json& domain,
                 json& attribution) {
  // Handed back through the reference as well, because deploy_project needs the same values to
  // name the initiator.
  attribution = execution_attribution_from_ctx(c.context);
  // zomTimezone is preferred over timezone. A value that is not a string is sent as null.
  json timezone = ja::value_or(p.config, "zomTimezone", ja::value_or(p.config, "timezone", nullptr));
  // The lowest layer, which the steps below may overwrite. Frontend, backend and the frontend
  // rebuild are on unless the payload turns them off, while migrations run only when it asks for
  // them.
  json body = {{"host", ja::value_or(p.connection, "host", "")},
               {"port", port_or(int_of(ja::member(p.connection, "port")), 22)},
               {"username", ja::value_or(p.connection, "username", "")},
               {"password", optional_secret(p.password)},
               {"private_key", optional_secret(p.private_key)},
               {"project_folder", folder},
               {"remote_app_root", "/opt/" + p.slug},
               {"web_root", "/var/www/" + p.slug},
               {"service_name", "zom-" + p.slug},
               {"domain", domain},
               {"domain_aliases", ja::value_or(p.project, "domainAliases", json::array())},
               {"route_prefix", "/" + p.slug},
               {"namespace", ja::value_or(p.project, "name", "MyApp")},
               {"zom_port", port_or(int_of(ja::member(p.project, "port")), 8020)},
               {"deploy_frontend", ja::boolean(c.payload, "frontend").value_or(true)},
               {"deploy_backend", ja::boolean(c.payload, "backend").value_or(true)},
               {"rebuild_frontend", ja::boolean(c.payload, "rebuild_frontend").value_or(true)},
               {"run_migrations", ja::boolean(c.payload, "migrations").value_or(false)},
               {"app_project_id", projects::project_id_of(p.project)},
               {"zom_timezone", timezone.is_string() ? timezone : json(nullptr)},
               {"custom_routes", ja::value_or(p.project, "customRoutes", nullptr)},
               {"web_server", ja::value_or(p.connection, "webServer", nullptr)}};
  // The project's own placement (deployConfig) wins over the slug's defaults, as for every other start.
  deploy::ProjectSettings settings =
      deploy::project_settings_of(c.s.keyring, p.project, folder.get<std::string>(), c.s.paths.home);
  deploy::apply_project_target(body, settings.target);
  deploy::apply_project_security(body, settings.security);
  // Written after the project's settings, so those cannot replace who the deploy is attributed to.
  for (const auto& [k, v] : attribution.items()) body[k] = v;
  // apply_version_bump takes any string here as a project id, so an empty one has to become null
  // to count as no id.
  if (body["app_project_id"] == "") body["app_project_id"] = nullptr;

  return body;
}

// The next version after the higher of the server's and the local history's, as the payload's bump
// asks ("patch" when none is named); none leaves the version alone.
void apply_version_bump(const HandlerCall& c, const LinkedProject& p, json& body) {
  std::string bump = str::lower(ja::trimmed_text(c.payload, "version_bump").value_or(""));
  if (bump.empty()) bump = "patch";
  // The request says "none" in every case, because the new number is worked out here and handed
  // over as app_version.
  body["version_bump"] = "none";
  if (bump != "none") {
    std::optional<std::string> app_id = body["app_project_id"].is_string()
                                            ? std::optional<std::string>(body["app_project_id"].get<std::string>())
                                            : std::nullopt;
    // Reads from the body and not from the slug defaults: by now remote_app_root holds the
    // project's own placement, which is where the deployed version lives.
    std::optional<std::string> remote = deploy::read_remote_version_string(
        c.s.connections, c.s.remote, body["host"].is_string() ? body["host"].get<std::string>() : "",
        body["port"].get<int>(), body["username"].is_string() ? body["username"].get<std::string>() : "",
        body["remote_app_root"].is_string() ? body["remote_app_root"].get<std::string>() : "",
        p.password.empty() ? std::nullopt : std::optional<std::string>(p.password),
        p.private_key.empty() ? std::nullopt : std::optional<std::string>(p.private_key), std::nullopt);
    // With 1.4.2 on the server, 1.5.0 in the local history and "patch", the next version is 1.5.1.
    // Using both sources avoids handing out a number that one of them already has.
    std::optional<std::string> next = deploy::compute_next_version(
        deploy::max_semver(remote, deploy::local_history_floor(c.s.deploy.history(), app_id)), bump);
    // Without a next version the body keeps no app_version or note from here, and the deploy still
    // goes ahead.
    if (next) {
      body["app_version"] = *next;
      std::string kind = bump;
      // "minor" becomes "Minor". The first character exists because an empty bump was replaced by
      // "patch", and the unsigned cast is needed because toupper is undefined for negative values.
      kind[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(kind[0])));
      body["user_note"] = kind + " release via Tessaryn MCP";
    }
  }
}

// Resolves the project, builds the body, sets the version, then parses and starts. The version
// step needs the finished body, and parsing must come after both, since later changes to the body
// would not reach the request.
json deploy_project(const HandlerCall& c) {
  std::string project_id = ja::trimmed_text(c.payload, "project_id").value_or("");
  if (project_id.empty()) return failure("invalid_payload", "payload.project_id is required.");
  LinkedProject p = find_linked_project(c.s, project_id, c.caller);
  if (!p.error.empty()) return failure("invalid_payload", p.error);
  // Two spellings of the key are accepted, with projectFolder taking precedence.
  json folder = ja::value_or(p.project, "projectFolder", ja::value_or(p.project, "project_folder", nullptr));
  json domain = ja::value_or(p.project, "domain", nullptr);
  // deploy_body reads the folder as a string without checking, so this test has to come first.
  if (!folder.is_string() || !domain.is_string())
    return failure("invalid_payload", "Project " + project_id + " missing folder or domain.");

  json attribution;
  json body = deploy_body(c, p, folder, domain, attribution);
  apply_version_bump(c, p, body);

  deploy::DeployRequest request;
  try {
    request = deploy::parse_deploy_request(body);
  } catch (const http::ValidationError& e) {
    return failure("execution_failed", "The project's deploy settings are not valid.",
                   {{"field_errors", e.field_errors()}});
  }
  // Role and source come from the execution context, not from the payload, so a caller cannot
  // choose them in its request. No user is named.
  deploy::Initiator who{.user = std::nullopt,
                        .role_id = attribution["initiated_by_role_id"].get<std::string>(),
                        .role_label = attribution["initiated_by_role_label"].get<std::string>(),
                        .source = attribution["initiated_by_source"].get<std::string>()};
  // Success needs both a job id and the status "started". The job then continues on its own, and
  // the caller follows it with get_deploy_status.
  deploy::StartOutcome started = c.s.deploy.start(request, who, c.caller.tenant);
  if (started.job_id && started.answer.value("status", "") == "started") return success(started.answer);
  std::string error = started.answer.contains("error") && started.answer["error"].is_string()
                          ? started.answer["error"].get<std::string>()
                          : "Deploy did not start.";
  return failure("execution_failed", redact::mask_sensitive_str(error), redact::mask_sensitive_dict(started.answer));
}

// Answers with the same refusal whatever the payload holds. Its separate code lets a client tell
// this from a deploy that was not found.
json cancel_deploy_job(const HandlerCall&) {
  return failure("deploy_cancel_not_supported", "Deploy cancellation is not available through the execution gate yet.");
}

// ---- Remote installs of the server edition (Services::remote_install) ----------------------------------

// The payload checked against the request's schema, the job started through the door.
json start_remote_install(const HandlerCall& c, const http::SchemaPtr& schema,
                          json (server_edition::InstallDoor::*start)(const json&, const json&, const tenant::Tenant&)) {
  // Works on a copy, since the call is const. The confirmed flag belongs to the tool call and not
  // to the install request, so it is removed before the schema sees the body.
  json body = c.payload;
  body.erase("confirmed");
  json request;
  try {
    request = schema->validate(body);
  } catch (const http::ValidationError& e) {
    std::string text = e.summary();
    return failure("invalid_payload", text.empty() ? "The payload is not a valid request." : text,
                   {{"field_errors", e.field_errors()}});
  }
  try {
    // start is a pointer to a member function. The parentheses around the .* expression are
    // required because a call binds more tightly. An HttpError from the door becomes
    // execution_failed, while a schema error above is invalid_payload.
    json started = (c.s.remote_install.*start)(request, execution_attribution_from_ctx(c.context), c.caller.tenant);
    return success(started);
  } catch (const http::HttpError& e) {
    return failure("execution_failed", redact::mask_sensitive_str(e.what()));
  }
}

json install_tessaryn_server(const HandlerCall& c) {
  return start_remote_install(c, server_edition::start_request_schema(), &server_edition::InstallDoor::start);
}
// Upgrade, update and repair share one request schema and differ only in the door method, so a
// change to that schema affects all three.
json upgrade_server_from_local(const HandlerCall& c) {
  return start_remote_install(c, server_edition::upgrade_request_schema(), &server_edition::InstallDoor::upgrade);
}
json update_server_from_local(const HandlerCall& c) {
  return start_remote_install(c, server_edition::upgrade_request_schema(), &server_edition::InstallDoor::update);
}
json repair_stack(const HandlerCall& c) {
  return start_remote_install(c, server_edition::upgrade_request_schema(), &server_edition::InstallDoor::repair);
}
json reverify_server(const HandlerCall& c) {
  return start_remote_install(c, server_edition::reverify_request_schema(), &server_edition::InstallDoor::reverify);
}

json cancel_remote_install_job(const HandlerCall& c) {
  std::string id = ja::trimmed_text(c.payload, "job_id").value_or("");
  if (id.empty()) return failure("invalid_payload", "payload.job_id is required.");
  // A reply without a success field counts as a failure, and missing code or message fields get
  // defaults.
  json r = c.s.remote_install.cancel(id, c.caller.tenant);
  if (!r.value("success", false))
    return failure(r.value("error_code", "job_not_found"), r.value("message", "Unknown job"));
  // The envelope adds its own success field, so the inner one would only repeat it inside data.
  r.erase("success");
  return success(r);
}

json get_install_history(const HandlerCall& c) {
  const auto& door = c.s.remote_install;
  const tenant::Tenant tenant = c.caller.tenant;
  // Must run before the summaries are read, so that the tenant's last finished job is in the
  // history by then.
  door.history().ensure(door.last_finished(tenant));
  return success({{"items", door.history().summaries(tenant)}});
}

// ---- Server reconcile and the read-only SQLite reader -------------------------------------------------

json get_reconcile_history(const HandlerCall& c) {
  IntRead limit = int_of(ja::member(c.payload, "limit"));
  // Absent, unreadable and 0 all give 20. The clamp below then keeps the result within 1 to 40:
  // 100 becomes 40 and -5 becomes 1.
  long long n = limit.value && *limit.value != 0 ? *limit.value : 20;
  json items = json::array();
  for (const auto& row : c.s.reconcile.history(c.caller.tenant).list_history(std::clamp<long long>(n, 1, 40))) {
    json item = {{"reconcile_id", reconcile::identity_of(row)}};
    // Copies a fixed list of keys, so other fields of a stored row stay out of the answer. A new
    // field has to be added here to become visible.
    for (const char* k : {"server_id", "host", "finished_at", "summary_status", "drift_count", "version_observed"})
      item[k] = ja::member(row, k);
    items.push_back(item);
  }
  return success({{"items", redact::mask_sensitive_dict(items)}});
}

// Starts from a connection id, not a project, and returns the result of the run itself instead of
// a job id to poll.
json reconcile_server(const HandlerCall& c) {
  std::string id = ja::trimmed_text(c.payload, "connection_id").value_or("");
  if (id.empty()) return failure("invalid_payload", "payload.connection_id is required.");
  std::optional<json> conn = c.s.connections.record(id, c.caller.tenant);
  if (!conn) return failure("invalid_payload", "Connection not found: " + id + ".", {{"connection_id", id}});
  std::string dir = ja::trimmed_text(c.payload, "install_dir").value_or("");
  json secrets = c.s.connections.decrypt_secrets(*conn);
  json body = {{"server_id", id},
               {"host", ja::trimmed_text(*conn, "host").value_or("")},
               {"port", port_or(int_of(ja::member(*conn, "port")), 22)},
               {"username", ja::trimmed_text(*conn, "username").value_or("")},
               {"password", optional_secret(secrets.value("password", ""))},
               {"private_key", optional_secret(secrets.value("privateKey", ""))},
               {"install_dir", dir.empty() ? "/opt/tessaryn" : dir}};
  // The first spelling with a non-null value is used and ends the loop, even if it decrypts to an
  // empty string; the body then has no sudo_password.
  for (const char* k : {"sudoPassword", "sudo_password"}) {
    auto it = conn->find(k);
    if (it == conn->end() || it->is_null()) continue;
    // A plain value is used as it is; an envelope that cannot be opened fails the handler.
    if (std::string v = c.s.keyring.decrypt_secret(*it); !v.empty()) body["sudo_password"] = v;
    break;
  }
  IntRead port = int_of(ja::member(c.payload, "frontend_port"));
  if (port.value) body["frontend_port"] = *port.value;
  // Optional values are added only when given, so their keys are absent from the body rather than
  // null or empty.
  if (std::string v = ja::trimmed_text(c.payload, "control_plane_version").value_or(""); !v.empty())
    body["control_plane_version"] = v;
  if (body["host"] == "" || body["username"] == "")
    return failure("invalid_payload", "Connection is missing host or username.");
  // The raw key is trimmed for this test, because a key of only whitespace is not null in the
  // body.
  if (body["password"].is_null() && str::trim(secrets.value("privateKey", "")).empty())
    return failure("invalid_payload", "Connection has no password or private key.");
  json attribution = execution_attribution_from_ctx(c.context);
  // Copied last, so that attribution wins over any equal key set above.
  for (const auto& [k, v] : attribution.items()) body[k] = v;
  return success(c.s.reconcile.run_in_process(body, c.caller.tenant));
}

// The payload and the connection are checked first, then the options are filled in and the reader
// is called. The query is passed on exactly as written and trimmed only to detect a blank one.
json read_server_sqlite(const HandlerCall& c) {
  std::string id = ja::trimmed_text(c.payload, "connection_id").value_or("");
  std::string path = ja::trimmed_text(c.payload, "database_path").value_or("");
  std::string query = ja::text(c.payload, "query").value_or("");
  if (id.empty() || path.empty() || str::trim(query).empty())
    return failure("invalid_payload", "payload.connection_id, database_path, and query are required.");
  std::optional<json> conn = c.s.connections.record(id, c.caller.tenant);
  if (!conn) return failure("invalid_payload", "Connection not found: " + id + ".");
  // Options the payload does not give keep the defaults of ReaderOptions.
  server_edition::ReaderOptions options;
  if (std::string r = ja::trimmed_text(c.payload, "run_as").value_or(""); !r.empty()) options.run_as = r;
  IntRead rows = int_of(ja::member(c.payload, "max_rows")), timeout = int_of(ja::member(c.payload, "timeout"));
  // Clamping before the cast keeps the value within int: 5000000000 becomes 100000, and anything
  // below -1 becomes -1.
  if (rows.value) options.max_rows = static_cast<int>(std::clamp<long long>(*rows.value, -1, 100000));
  if (timeout.value) options.timeout = static_cast<int>(std::clamp<long long>(*timeout.value, -1, 100000));
  // Read without trimming, since spaces can be part of a password.
  if (auto v = ja::text(c.payload, "sudo_password"); v && !v->empty()) options.sudo_password = *v;
  json answer;
  try {
    // An invalid_argument from the reader is reported as a payload error. A query that ran and
    // failed comes back as a status other than "ok" and is handled below.
    answer = c.s.server_sqlite.query(*conn, path, query, options);
  } catch (const std::invalid_argument& e) {
    return failure("invalid_payload", e.what());
  }
  if (answer.value("status", "") == "ok") return success(answer);
  std::string error = answer.contains("error") && answer["error"].is_string() ? answer["error"].get<std::string>()
                                                                              : "Read-only SQLite query failed.";
  return failure("execution_failed", redact::mask_sensitive_str(error), redact::mask_sensitive_dict(answer));
}

// Built on the first call, which C++ makes safe across threads, and never changed afterwards. A
// handler is reachable only through its entry here, so a new one must be added to the table.
const std::map<std::string, Handler>& dispatch() {
  static const std::map<std::string, Handler> m = {
      {"get_system_version", get_system_version},
      {"get_capabilities", get_capabilities},
      {"get_deploy_status", get_deploy_status},
      {"get_deploy_logs", get_deploy_logs},
      {"collect_diagnostics", collect_diagnostics},
      {"deploy_project", deploy_project},
      {"cancel_deploy_job", cancel_deploy_job},
      {"install_tessaryn_server", install_tessaryn_server},
      {"upgrade_server_from_local", upgrade_server_from_local},
      {"update_server_from_local", update_server_from_local},
      {"repair_stack", repair_stack},
      {"reverify_server", reverify_server},
      {"cancel_remote_install_job", cancel_remote_install_job},
      {"get_install_history", get_install_history},
      {"get_reconcile_history", get_reconcile_history},
      {"reconcile_server", reconcile_server},
      {"read_server_sqlite", read_server_sqlite},
  };
  return m;
}

}  // namespace

// Returns null for an unknown id, which the caller must check. Otherwise the pointer refers into
// the static table, stays valid while the program runs and is not the caller's to delete.
const Handler* find_handler(const std::string& tool_id) {
  auto it = dispatch().find(tool_id);
  return it == dispatch().end() ? nullptr : &it->second;
}

}  // namespace zom::agent_tools
