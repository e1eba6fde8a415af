/*
 * Turns Git pushes into deploy jobs and manages the stored mappings that tie a repository and
 * branch to a deploy target. A push is parsed, matched to mappings by repository and branch,
 * verified against their secrets, reserved in the delivery cache and handed to
 * spawn_deploy_from_mapping; the reservation is then confirmed or released. The create handlers
 * share one path: new_mapping builds the entry, check_new_mapping refuses it by throwing, and only
 * then is it appended to its file. The cache and the poll loop live in TriggerState, which must
 * outlive the routes because the webhook handler holds a reference to the cache.
 */
#include "features/deploy_triggers/webhook_routes.h"

#include <memory>

#include "base/encoding.h"
#include "base/json_access.h"
#include "base/json_reader.h"
#include "base/log.h"
#include "base/redact.h"
#include "base/strings.h"
#include "db/tables.h"
#include "features/deploy_triggers/github_poll.h"
#include "features/deploy_triggers/push_triggers.h"
#include "http/http_error.h"
#include "services/deploy/deploy_request.h"
#include "services/deploy/deploy_scope.h"
#include "services/deploy/job_flow.h"
#include "services/feature_module.h"
#include "services/jobs/registry.h"
#include "services/projects/allowed_roots.h"
#include "services/remote/connections.h"

namespace zom::deploy {

namespace ja = json_access;

namespace {

auto& logger() { return log::named<"zom.deploy.webhook">(); }

constexpr const char* kLocalOnly =
    "GitHub commit polling is only available in local instance mode. Use webhooks on a server deployment.";

http::Response answer(int status, json body) { return http::Response::json_body(std::move(body), status); }

// "wm_" / "gp_" and 12 hex characters of a random UUID.
std::string mapping_id(const char* prefix) {
  // Without its dashes a UUID leaves 32 hex digits, so taking the first 12 cannot run short.
  std::string hex;
  for (char c : db::new_uuid()) {
    if (c != '-') hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return prefix + hex.substr(0, 12);
}

// A webhook mapping as the caller's tenant sees it: the whole instance every mapping, an organisation
// its own, nobody none; another organisation's mapping is an unknown mapping.
bool visible_to(const json& mapping, const tenant::Tenant& t) {
  // The is_object test comes first so that a stray entry in the file is hidden rather than read. A
  // mapping stored without org_id is offered to the tenant as the empty owner.
  return mapping.is_object() && t.sees(ja::text(mapping, "org_id").value_or(""));
}

// Takes the first mapping with this id that `reachable` accepts out of `file`; whether there was one.
template <class Reachable>
bool remove_mapping(const MappingFile& file, const std::string& id, Reachable&& reachable) {
  // Stays set after the first hit, so a second entry with the same id is kept. It is filled inside
  // the update callback, which therefore has to run before the return.
  bool found = false;
  file.update([&](json& list) {
    // Entries are moved out of the old list one by one, so the rebuilt list must replace it before
    // the callback ends. With no match the same entries go back in the same order.
    json kept = json::array();
    for (auto& m : list) {
      if (!found && m.is_object() && ja::text(m, "id").value_or("") == id && reachable(m)) {
        found = true;
        continue;
      }
      kept.push_back(std::move(m));
    }
    list = std::move(kept);
  });
  return found;
}

// Works on its own copy, so the caller's mapping keeps the real value. A null or empty member is
// left as it is, which lets a client tell "no secret" from a hidden one; a sealed secret stored as
// an object is replaced by "***" as well.
json masked(json mapping, const std::string& member) {
  if (mapping.contains(member)) {
    const json& v = mapping[member];
    bool set = !(v.is_null() || (v.is_string() && v.get<std::string>().empty()));
    if (set) mapping[member] = "***";
  }
  return mapping;
}

// ---- The mapping bodies -------------------------------------------------------------------------

std::vector<http::Field> mapping_fields() {
  // Shared by both create schemas. new_mapping reads the deploy settings straight from the body,
  // so a setting added to its key list needs a field with a default here.
  return {http::str_field("repo").required().max_len(512).describe("owner/name or a repository address"),
          http::str_field("connection_id").required().max_len(255),
          http::str_field("project_folder").required().max_len(4096),
          http::str_field("domain").required().max_len(255),
          http::str_field("branch").def("main").max_len(255),
          http::str_field("remote_app_root").def("/opt/myapp").max_len(4096),
          http::str_field("web_root").def("/var/www/myapp").max_len(4096),
          http::str_field("service_name").def("zom-myapp").max_len(255),
          http::str_field("route_prefix").def("/workspace").max_len(255),
          http::str_field("namespace").def("MyApp").max_len(255),
          http::int_field("zom_port").def(8020),
          http::str_field("service_user").def("www-data").max_len(64),
          http::bool_field("create_backup").def(true),
          http::bool_field("deploy_frontend").def(true),
          http::bool_field("rebuild_frontend").def(true),
          http::bool_field("deploy_backend").def(true),
          http::bool_field("run_migrations").def(false),
          http::str_field("project_id").nullable().max_len(255)};
}

http::SchemaPtr webhook_mapping_schema() {
  // Built on the first call and shared afterwards; the language makes the initialisation of a
  // local static run once even when threads race for it.
  static http::SchemaPtr schema = http::make_schema("WebhookMappingCreate", mapping_fields());
  return schema;
}

http::SchemaPtr poll_mapping_schema() {
  static http::SchemaPtr schema = [] {
    // Starts from a fresh copy of the common fields, so the poll members never reach the webhook
    // schema. The interval is in seconds: 120 when omitted, otherwise between 60 and 3600.
    auto fields = mapping_fields();
    fields.push_back(http::str_field("github_token").required().min_len(1).max_len(4096));
    fields.push_back(http::int_field("poll_interval_seconds").def(120).min(60).max(3600));
    fields.push_back(http::bool_field("enabled").def(true));
    return http::make_schema("GithubPollMappingCreate", fields);
  }();
  return schema;
}

// The stored mapping of a create body: id, repo, branch, the secret member, then the deploy settings.
json new_mapping(const json& body, const std::string& id, const std::string& secret_member, const json& secret,
                 const tenant::Tenant& t) {
  std::optional<std::string> org = t.owner();  // nobody: 401
  // The schema default covers an omitted branch; this covers one sent blank, so "  " is also
  // stored as "main".
  std::string branch = str::trim(ja::text(body, "branch").value_or(""));
  // The secret is filed under a name the caller picks, "secret" for webhooks and "github_token"
  // for polling. Reading or masking it later must use the same name.
  json m = {{"id", id},
            {"repo", str::trim(ja::text(body, "repo").value_or(""))},
            {"branch", branch.empty() ? "main" : branch},
            {secret_member, secret},
            {"connection_id", str::trim(ja::text(body, "connection_id").value_or(""))},
            {"project_folder", str::trim(ja::text(body, "project_folder").value_or(""))},
            {"domain", str::trim(ja::text(body, "domain").value_or(""))}};
  // Copied with their JSON types, so zom_port stays a number and the switches stay booleans. The
  // body is const here, so operator[] cannot add a missing key: all of these must already be
  // present.
  for (const char* key :
       {"remote_app_root", "web_root", "service_name", "route_prefix", "namespace", "zom_port", "service_user",
        "create_backup", "deploy_frontend", "rebuild_frontend", "deploy_backend", "run_migrations"}) {
    m[key] = body[key];
  }
  // The one optional field without a default, hence the presence check; an omitted project is
  // stored as null.
  m["project_id"] = body.contains("project_id") ? body["project_id"] : json(nullptr);
  if (org) m["org_id"] = *org;
  return m;
}

// The checks a mapping passes before it is stored: its connection in the caller's organisation (400),
// its deploy values with its project's placement under the deploy request's rules (422), its project
// folder (self-host, 403).
// The mapping remembers whether an administrator registered it: its pushes then deploy under the
// administrator's folder rule.
void check_new_mapping(Services& s, http::Request& req, json& mapping) {
  // The lookup is limited to the caller's tenant, so another organisation's connection gets the
  // same 400 as one that does not exist.
  std::string conn_id = ja::text(mapping, "connection_id").value_or("");
  auto connection = s.connections.record(conn_id, s.auth.tenant(req));
  if (!connection) throw http::HttpError(400, "Connection not found: " + conn_id);
  // The parsed request is dropped: the call is made for the exception it throws on bad values. A
  // web_root of "/", for example, ends here with a 422 and nothing is stored.
  parse_deploy_request(mapping_deploy_body(s.connections, mapping, *connection,
                                           mapping_project_settings(s.projects, mapping, s.auth.tenant(req)).target));
  // There may be no signed-in user, in which case the folder check runs with the ordinary rule.
  auto user = s.auth.get_optional_current_user(req);
  bool administrator = user && auth::is_administrator(*user);
  if (auto refusal = projects::project_folder_refusal(s, ja::text(mapping, "project_folder").value_or(""),
                                                      s.auth.tenant(req), administrator))
    throw http::HttpError(403, *refusal);
  // Changes the caller's mapping in place, so the mapping has to be stored after this call for the
  // flag to be kept. The flag is absent, not false, for everybody else.
  if (administrator) mapping["registered_by_admin"] = true;
}

// ---- POST /webhook ------------------------------------------------------------------------------

http::Response receive_webhook(Services& s, DeliveryCache& cache, http::Request& req) {
  // Signature and duplicate check both work on these exact bytes. Dumping the parsed payload again
  // could change spacing or escapes and break the signature.
  const std::string& raw = req.body;
  if (raw.find_first_not_of(" \t\r\n") == std::string::npos) return http::status_error(400, "Empty payload");
  auto read = json_reader::read<json>(raw);
  // Nesting that is too deep and numbers out of range are reported as validation errors of the
  // body (422); other parse faults get the plain 400 below.
  if (read.fault == json_reader::Fault::TooDeep || read.fault == json_reader::Fault::NumberOutOfRange)
    throw http::ValidationError("body", read.message());
  if (!read.ok()) return http::status_error(400, "Invalid JSON");
  json payload = std::move(read.value);

  auto gh_event = req.header("X-GitHub-Event");
  auto gl_event = req.header("X-Gitlab-Event");
  // Decides more than the payload layout: the same flag later picks the signature or the token
  // check. If both event headers arrive, GitHub's wins.
  bool github = gh_event.has_value();
  std::string repo;
  std::string branch;
  std::optional<std::string> delivery;
  // Returned before repository, mapping or signature are looked at, so a ping is answered with 200
  // even when nothing is mapped yet.
  auto ignored = [] { return answer(200, json{{"status", "ok"}, {"message", "Ignored (not a push event)"}}); };
  if (github) {
    if (*gh_event != "push") return ignored();
    // Valid JSON may still be an array or lack these members. The repository then stays empty and
    // the request ends in the 400 below instead of a type error.
    if (payload.is_object() && payload.contains("repository") && payload["repository"].is_object())
      repo = ja::text(payload["repository"], "full_name").value_or("");
    delivery = req.header("X-GitHub-Delivery");
  } else if (gl_event) {
    if (*gl_event != "Push Hook") return ignored();
    if (payload.is_object() && payload.contains("project") && payload["project"].is_object())
      repo = ja::text(payload["project"], "path_with_namespace").value_or("");
    delivery = req.header("X-Gitlab-Event-UUID");
  } else {
    return http::status_error(400, "Unknown webhook provider");
  }
  // A branch ref is cut to its name, so "refs/heads/main" matches a mapping for "main". A tag such
  // as "refs/tags/main" keeps its full ref and does not.
  branch = extract_branch(payload.is_object() ? payload.value("ref", json()) : json());
  if (str::trim(repo).empty()) return http::status_error(400, "Could not determine repository");

  std::string normalized = normalize_repo(repo);
  std::vector<json> candidates;
  // Mappings are read for each push, so one created, deleted or edited in the file counts from the
  // next delivery on. Candidates are copies and do not depend on the list just read.
  for (const auto& m : webhook_mappings(s).read()) {
    if (!m.is_object()) continue;
    if (normalize_repo(ja::text(m, "repo").value_or("")) != normalized || !branch_filter_matches(m, branch)) continue;
    candidates.push_back(m);
  }
  if (candidates.empty()) return http::status_error(404, "No webhook mapping for this repository");

  // Several organisations may map one repository: the delivery runs the mapping whose secret it
  // verifies against (each compared in constant time), never merely the first one registered.
  std::optional<json> mapping;
  // There is no early exit: the remaining candidates are still checked after a match, and the
  // !mapping test keeps the first one that verified.
  for (const auto& m : candidates) {
    std::string secret = open_mapping_secret(s.keyring, m.value("secret", json()));
    bool ok = github ? github_signature_ok(raw, req.header("X-Hub-Signature-256"), secret)
                     : gitlab_token_ok(req.header("X-Gitlab-Token"), secret);
    if (ok && !mapping) mapping = m;
  }
  if (!mapping) return http::status_error(403, github ? "Invalid signature" : "Invalid token");

  // A delivery that already started a job of this mapping, by its id or by its bytes.
  std::string id = ja::text(*mapping, "id").value_or("");
  // The mapping id leads each key, so one push can start a job for two mappings but not two for
  // the same one. The body key catches identical bytes sent under a new delivery id.
  std::vector<std::string> keys = {id + "\n" + "body:" + auth::sha256_hex(raw)};
  if (delivery && !str::trim(*delivery).empty()) keys.push_back(id + "\n" + "delivery:" + str::trim(*delivery));
  // From here on the keys are held. They are released when no job started, so that the provider
  // can deliver the same push again, and confirmed once one has.
  if (!cache.reserve(keys)) return answer(200, json{{"status", "ok"}, {"message", "Ignored (duplicate delivery)"}});

  MappingSpawn started;
  try {
    started = spawn_deploy_from_mapping(s, *mapping, "webhook", {"Webhook: " + normalized + " @ " + branch});
  } catch (const std::exception& e) {
    // Has to come before the rethrow; otherwise a retry of this push would be answered as a
    // duplicate although nothing was deployed.
    cache.release(keys);
    // The detail goes to the log with secrets masked, while the exception thrown next carries a
    // fixed text without any mapping values.
    logger()->error("Webhook deploy of mapping {} could not start: {}", id,
                    redact::mask_sensitive_str(validation_text(e)));
    throw std::runtime_error("webhook mapping values failed validation");
  }
  // A busy target is a 409, other refusals a 500. The error is read without a check, so a spawn
  // that returns no job id must set it.
  if (!started.job_id) {
    cache.release(keys);
    return http::status_error(started.busy ? 409 : 500, *started.error);
  }
  cache.confirm(keys);
  return answer(200,
                json{{"status", "accepted"}, {"job_id", *started.job_id}, {"message", "Deploy triggered by webhook"}});
}

// ---- Webhook mappings ---------------------------------------------------------------------------

http::Response list_webhook_mappings(Services& s, http::Request& req) {
  tenant::Tenant t = s.auth.tenant(req);
  json out = json::array();
  for (const auto& m : webhook_mappings(s).read()) {
    // Filtering comes before masking, so another organisation's mapping is absent from the list
    // instead of shown with a hidden secret.
    if (visible_to(m, t)) out.push_back(masked(m, "secret"));
  }
  return answer(200, json{{"status", "ok"}, {"mappings", out}});
}

http::Response create_webhook_mapping(Services& s, http::Request& req) {
  current_org_id_open(s, req);  // the 401s of a caller without an organisation
  json body = req.valid_body();
  // Generated here rather than accepted from the caller. The plain value is in the mapping
  // answered below; later listings show "***".
  std::string secret = auth::token_urlsafe(32);
  json mapping = new_mapping(body, mapping_id("wm_"), "secret", secret, s.auth.tenant(req));
  try {
    check_new_mapping(s, req, mapping);
  } catch (const http::HttpError& e) {
    // A missing connection becomes a plain error answer with this status; other refusals, such as
    // the 403 for the folder, travel on as exceptions.
    if (e.status() == 400) return http::status_error(400, e.what());
    throw;
  }
  webhook_mappings(s).update([&](json& list) { list.push_back(mapping); });
  return answer(200,
                json{{"status", "ok"},
                     {"mapping", mapping},
                     {"message", "Webhook mapping created. Use the secret when configuring GitHub/GitLab webhook."}});
}

http::Response delete_webhook_mapping(Services& s, http::Request& req) {
  tenant::Tenant t = s.auth.tenant(req);
  const std::string& id = req.param("mapping_id");
  // A foreign id and an unknown id give the same 404, so the answer does not reveal that another
  // organisation's mapping exists.
  if (!remove_mapping(webhook_mappings(s), id, [&](const json& m) { return visible_to(m, t); }))
    return http::status_error(404, "Mapping not found");
  return answer(200, json{{"status", "ok"}, {"message", "Webhook mapping deleted"}});
}

// ---- GitHub poll mappings -----------------------------------------------------------------------

http::Response list_poll_mappings(Services& s, http::Request& req) {
  json out = json::array();
  // No tenant filter here: the route is restricted to local mode, and the handler relies on that.
  for (const auto& m : poll_mappings(s).read()) out.push_back(masked(m, "github_token"));
  return answer(200, json{{"status", "ok"}, {"mappings", out}});
}

http::Response create_poll_mapping(Services& s, http::Request& req) {
  current_org_id_open(s, req);  // the 401s of a caller without an organisation
  json body = req.valid_body();
  // Used for the format check and the GitHub request; the mapping itself stores the address as it
  // was sent, trimmed.
  std::string normalized = normalize_repo(ja::text(body, "repo").value_or(""));
  auto parts = split_owner_repo(normalized);
  if (!parts)
    throw http::HttpError(400, "repo must be owner/repo or a GitHub repository address (github.com/owner/repo)");
  // The schema's minimum length of 1 lets a token of spaces through, so it is trimmed and tested
  // again.
  std::string token = str::trim(ja::text(body, "github_token").value_or(""));
  if (token.empty()) throw http::ValidationError("github_token", "github_token must not be blank");

  json mapping = new_mapping(body, mapping_id("gp_"), "github_token", token, s.auth.tenant(req));
  check_new_mapping(s, req, mapping);
  mapping["poll_interval_seconds"] = body["poll_interval_seconds"];
  mapping["enabled"] = body["enabled"];

  // One real request before anything is stored shows that token, repository and branch work
  // together. It uses the mapping's branch, which is already trimmed and defaulted. On an error
  // the mapping is not saved.
  HeadSha head = fetch_github_head_sha(github_api_url(s.env.github_api_url), parts->first, parts->second,
                                       mapping["branch"].get<std::string>(), token);
  if (head.error) throw http::HttpError(400, "Could not verify GitHub access: " + *head.error);
  // The current head becomes the starting point, so the commit already on the branch counts as
  // seen. Without an error the sha must be set, as it is read unchecked.
  mapping["last_sha"] = *head.sha;
  mapping["last_poll_at"] = jobs::utc_now_iso();
  mapping["last_error"] = nullptr;
  poll_mappings(s).update([&](json& list) { list.push_back(mapping); });
  return answer(200, json{{"status", "ok"},
                          {"mapping", masked(mapping, "github_token")},
                          {"message",
                           "Polling enabled. New commits on this branch will deploy automatically (interval in "
                           "seconds)."}});
}

http::Response delete_poll_mapping(Services& s, http::Request& req) {
  const std::string& id = req.param("mapping_id");
  // Polling is a local instance's: every mapping is the caller's.
  if (!remove_mapping(poll_mappings(s), id, [](const json&) { return true; }))
    throw http::HttpError(404, "Mapping not found");
  return answer(200, json{{"status", "ok"}, {"message", "GitHub poll mapping removed"}});
}

}  // namespace

// Defined here because the header only forward-declares the cache and the loop, and a unique_ptr
// needs the complete type where it is destroyed.
TriggerState::TriggerState() = default;
TriggerState::~TriggerState() = default;

// An exception is logged and swallowed, so a loop that cannot start does not stop the module from
// starting. If start itself throws, the loop object remains in the state and stop_github_poll_loop
// still handles it.
void start_github_poll_loop(Services& s, TriggerState& state) {
  try {
    auto& loop = state.loop;
    if (!loop) loop = std::make_unique<GithubPollLoop>(s);
    loop->start();
  } catch (const std::exception& e) {
    logger()->warn("GitHub poll loop not started: {}", redact::mask_sensitive_str(e.what()));
  }
}

void stop_github_poll_loop(TriggerState& state) {
  // Does nothing when no loop was made, so a second stop is harmless. The loop is stopped before
  // it is destroyed, and a later start builds a new one.
  if (auto& loop = state.loop) {
    loop->stop();
    loop.reset();
  }
}

void add_webhook_routes(http::Router& r, Services& s, TriggerState& state) {
  // Created once and kept if the routes are added again. It is backed by a file in the deploy data
  // folder, which is how a replay is still recognised after a restart.
  if (!state.deliveries)
    state.deliveries = std::make_unique<DeliveryCache>(4096, s.clock, s.paths.deploy_data / "webhook-deliveries.json");
  // Carries no access scope, unlike the mapping routes: the sender proves itself with the
  // signature or token that receive_webhook checks. The lambda keeps references to the services
  // and the cache.
  r.post("/webhook", [&s, &cache = *state.deliveries](http::Request& req) { return receive_webhook(s, cache, req); })
      .max_body(kWebhookMaxBody)
      .describe("GitHub or GitLab push: deploys the mapped target when the signature or token matches")
      .tag("deploy");
  r.get("/webhook-mappings", with(s, list_webhook_mappings))
      .describe("Webhook mappings, secrets hidden")
      .tag("deploy")
      .guarded(http::Scope::SelfHostMember);
  r.post("/webhook-mappings", with(s, create_webhook_mapping))
      .body(webhook_mapping_schema())
      .describe("Create a webhook mapping; the answer is the only place its secret is shown")
      .tag("deploy")
      .guarded(http::Scope::SelfHostMember);
  r.del("/webhook-mappings/{mapping_id}", with(s, delete_webhook_mapping))
      .describe("Delete a webhook mapping")
      .tag("deploy")
      .guarded(http::Scope::SelfHostMember);
  // The three poll routes share the LocalOnly scope and its message; on a self-host server they
  // answer 403 before their handlers run.
  r.get("/github-poll-mappings", with(s, list_poll_mappings))
      .describe("GitHub poll mappings, tokens hidden (local mode)")
      .tag("deploy")
      .guarded(http::Scope::LocalOnly, kLocalOnly);
  r.post("/github-poll-mappings", with(s, create_poll_mapping))
      .body(poll_mapping_schema())
      .describe("Poll a GitHub branch and deploy its new commits (local mode)")
      .tag("deploy")
      .guarded(http::Scope::LocalOnly, kLocalOnly)
      .sensitive();
  r.del("/github-poll-mappings/{mapping_id}", with(s, delete_poll_mapping))
      .describe("Stop polling a GitHub branch (local mode)")
      .tag("deploy")
      .guarded(http::Scope::LocalOnly, kLocalOnly);
}

}  // namespace zom::deploy
