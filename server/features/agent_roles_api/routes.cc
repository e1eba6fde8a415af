// The /api/agent-roles routes: administrators list, read, create, change, clone and delete agent roles,
// and edit the global agent briefing that goes into every registered project's agent files and the VEK
// node. Start-up mirrors the built-in roles to the VEK node on a job thread of its own.
#include "auth/instance_mode.h"
#include "base/log.h"
#include "base/redact.h"
#include "base/strings.h"
#include "http/http_error.h"
#include "platform/state_file.h"
#include "services/agent_config/agent_config.h"
#include "services/agent_tools/roles.h"
#include "services/feature_module.h"
#include "services/projects/registry.h"
#include "services/server_edition/access.h"
#include "services/vek/client.h"
#include "services/vek/status.h"

namespace zom::agent_roles_api {

namespace {

using agent_tools::RoleStore;
using json = nlohmann::ordered_json;

auto& logger() { return log::named<"zom.agent_roles">(); }

// A fixed id makes each save address the same knowledge entry, so a new briefing replaces the old
// one instead of adding another.
inline constexpr const char* kBriefingId = "tessaryn-global-agent-briefing";
inline constexpr size_t kMaxBriefingChars = 4 * http::kMaxFreeTextChars;

// The administrator rule of every route.
const server_edition::AdminRule& roles_rule() {
  // The route guards and roles_tenant share this one object, so a refusal reads the same whichever
  // of them makes it.
  static const server_edition::AdminRule rule{"Sign in required to manage agent roles.",
                                              "Administrator access required to manage agent roles."};
  return rule;
}

// Whose roles: the caller's tenant (its organisation in self-host mode, where an administrator is
// required and one without an organisation is answered 401 "Could not resolve organization
// membership"; the whole instance locally).
tenant::Tenant roles_tenant(Services& s, http::Request& req) {
  // The administrator check comes first: a signed-in caller who is no administrator gets the 403
  // before the membership is looked at. Handlers call this before they read or write anything,
  // even those that ignore the tenant.
  server_edition::require_admin_if_self_host(s, req, roles_rule());
  tenant::Tenant t = s.auth.tenant(req);
  t.require_org();
  return t;
}

// The organisation of the VEK copies: none for the whole instance.
std::optional<std::string> vek_scope(const tenant::Tenant& t) {
  if (t.whole_instance()) return std::nullopt;
  return t.org_id();
}

// ---- Bodies ------------------------------------------------------------------------------------------

std::optional<std::string> role_id_rule(json& v) {
  // The type test must stay in front, since get<std::string>() throws on a value that is not a
  // string.
  if (!v.is_string() || !agent_tools::is_valid_role_id(str::trim(v.get<std::string>())))
    return agent_tools::kRoleIdRule;
  // Writes the trimmed id back through the reference, so later code sees " mine " as "mine" and
  // need not trim again.
  v = str::trim(v.get<std::string>());
  return std::nullopt;
}

std::optional<std::string> scope_rule(json& v) {
  if (v.is_null()) return std::nullopt;
  // Comparing JSON with a string literal is false for any other type, so a number or an object
  // falls through to the refusal without a type test.
  if (v == "both" || v == "server_runtime" || v == "local_control_plane") return std::nullopt;
  return agent_tools::kScopeRule;
}

http::SchemaPtr policy_schema() {
  // Built once, then handed out as a copy of the pointer. No member is required, so a policy may
  // name just the switches it sets.
  static const http::SchemaPtr s =
      http::make_schema("ConfirmationPolicy", {http::bool_field("respect_tool_defaults"),
                                               http::bool_field("allow_read_only_without_confirmation"),
                                               http::bool_field("force_confirmation_for_high_risk"),
                                               http::bool_field("force_confirmation_for_all_operational")});
  return s;
}

http::SchemaPtr model_schema() {
  static const http::SchemaPtr s = http::make_schema(
      "RoleModelConfig",
      {http::str_field("provider").max_len(http::kMaxNameChars), http::str_field("model").max_len(http::kMaxNameChars),
       http::str_field("api_profile").max_len(http::kMaxNameChars),
       http::num_field("temperature").min(0).max(2).nullable(), http::bool_field("enabled_for_mcp")});
  return s;
}

// The changeable fields of a role, shared by the create and update bodies.
std::vector<http::Field> role_fields(bool create) {
  http::Field label = http::str_field("label").max_len(http::kMaxNameChars);
  if (create) label.required();
  http::Field scope = http::str_field("scope").max_len(32);
  // Only a create checks the scope in the schema and answers 422. An update lets any text of up to
  // 32 characters through to RoleStore, which refuses an unknown scope with 400; the route tests
  // hold both statuses.
  if (create) scope.check(scope_rule);
  return {label,
          http::str_field("description").max_len(http::kMaxFreeTextChars),
          http::bool_field("enabled"),
          scope,
          http::arr_field("allowed_tools").items(http::FieldType::String),
          http::obj_field("confirmation_policy").object(policy_schema()),
          http::obj_field("model_config").object(model_schema()),
          http::str_field("system_instructions").max_len(http::kMaxFreeTextChars),
          http::str_field("notes").max_len(http::kMaxFreeTextChars)};
}

http::SchemaPtr create_schema() {
  // The lambda lets a schema that takes several steps be built inside the one-time static
  // initialiser.
  static const http::SchemaPtr s = [] {
    std::vector<http::Field> f = {http::str_field("role_id").required().max_len(64).check(role_id_rule)};
    for (auto& x : role_fields(true)) f.push_back(x);
    // These members are accepted in the body, but the tenant that create_role works for is
    // resolved from the request and passed separately.
    for (const char* k : {"org_id", "created_at", "updated_at"}) f.push_back(http::str_field(k).max_len(64).nullable());
    f.push_back(http::bool_field("built_in"));
    return http::make_schema("AgentRoleCreate", f);
  }();
  return s;
}

http::SchemaPtr update_schema() {
  static const http::SchemaPtr s = http::make_schema("AgentRoleUpdate", role_fields(false));
  return s;
}

http::SchemaPtr clone_schema() {
  // Only the length is checked here. An empty id is answered 422, while a badly formed one such as
  // "Ship-It" gets its 400 from RoleStore.
  static const http::SchemaPtr s =
      http::make_schema("AgentRoleClone", {http::str_field("new_role_id").required().min_len(1).max_len(64)});
  return s;
}

http::SchemaPtr briefing_schema() {
  // The default lets save_briefing read "content" without looking for it first. It also means that
  // an empty object saves an empty briefing.
  static const http::SchemaPtr s =
      http::make_schema("GlobalBriefing", {http::str_field("content").def("").max_len(kMaxBriefingChars)});
  return s;
}

// The members the client sent (validation fills nothing it did not send, but drop nulls all the same).
json sent_members(const json& checked, const http::Request& req) {
  // The raw body decides which names count and the checked one supplies the values, so a trimmed
  // role_id stays trimmed. If a default slipped through, an update would overwrite a stored
  // setting the client never mentioned. A raw body that is not an object yields an empty result.
  json raw = req.json_body();
  json out = json::object();
  for (const auto& [k, v] : checked.items())
    if (raw.is_object() && raw.contains(k)) out[k] = v;
  return out;
}

http::Response roles_answer(const json& roles) {
  return http::Response::json_body({{"status", "ok"}, {"roles", roles}, {"total", roles.size()}});
}

http::Response role_answer(const json& role) { return http::Response::json_body({{"status", "ok"}, {"role", role}}); }

// ---- Routes ------------------------------------------------------------------------------------------

http::Response list_roles(Services& s, http::Request& req) {
  return roles_answer(RoleStore(s).list_roles_for_api(roles_tenant(s, req)));
}

http::Response templates(Services& s, http::Request& req) {
  // Called for its refusals only; the built-in templates do not depend on the tenant.
  roles_tenant(s, req);
  return roles_answer(RoleStore(s).list_templates());
}

http::Response validate_tools(Services& s, http::Request& req) {
  roles_tenant(s, req);
  json pieces = json::array();
  // Blank pieces are dropped: "deploy_project, deploy_project ,,nope" gives three pieces, of which
  // the answer lists deploy_project once as valid and nope as unknown.
  for (const auto& piece : str::split(req.valid_query()["tools"].get<std::string>(), ','))
    if (!str::trim(piece).empty()) pieces.push_back(str::trim(piece));
  auto [valid, unknown] = agent_tools::validate_allowed_tools(pieces);
  return http::Response::json_body({{"status", "ok"}, {"valid", valid}, {"unknown", unknown}});
}

http::Response get_briefing(Services& s, http::Request& req) {
  roles_tenant(s, req);
  // A briefing that cannot be read as a value is answered as empty text, so the client gets a
  // string either way.
  return http::Response::json_body(
      {{"status", "ok"}, {"content", agent_config::read_global_briefing(s.paths.data).value_or("")}});
}

// The VEK copy of the briefing: update, or create it when the node has none yet. Best effort.
void copy_briefing_to_vek(Services& s, const std::string& content, const tenant::Tenant& tenant) {
  json fields = {{"title", "Tessaryn Global Agent Briefing"},
                 {"category", "instructions"},
                 {"tags", {"tessaryn", "global-briefing"}},
                 {"content", content}};
  namespace client = vek::client;
  try {
    client::request(s.vek, "PUT", client::with_scope(std::string("/v1/knowledge/") + kBriefingId, tenant), fields);
    return;
  } catch (const http::HttpError& e) {
    // Only a 404 goes on to the create below, because it says the entry does not exist. After any
    // other failure the entry may well be there, so the attempt is logged and ends.
    if (e.status() != 404) {
      logger()->info("global briefing: VEK copy not updated: {}", redact::mask_sensitive_str(e.what()));
      return;
    }
  } catch (const std::exception& e) {
    logger()->info("global briefing: VEK copy not updated: {}", redact::mask_sensitive_str(e.what()));
    return;
  }
  // The update names the entry in its path; the create has to carry the id in its body, followed
  // by the same fields.
  json entry = {{"id", kBriefingId}};
  for (const auto& [k, v] : fields.items()) entry[k] = v;
  try {
    client::request(s.vek, "POST", client::with_scope("/v1/knowledge", tenant), entry);
  } catch (const std::exception& e) {
    logger()->info("global briefing: VEK copy not created: {}", redact::mask_sensitive_str(e.what()));
  }
}

http::Response save_briefing(Services& s, http::Request& req) {
  // Resolving the tenant first means a refused caller changes neither the file nor the VEK copy.
  std::optional<std::string> org = vek_scope(roles_tenant(s, req));
  std::string content = req.valid_body()["content"].get<std::string>();
  // The file is what get_briefing reads back, so it is written first and outside any try block: an
  // exception here ends the request before copies of an unsaved text go out.
  state_file::write_text(agent_config::global_briefing_file(s.paths.data), content);
  copy_briefing_to_vek(s, content, s.auth.tenant(req));
  // The briefing is already saved at this point, so a failed project refresh is logged and the
  // answer stays "ok".
  try {
    agent_config::backfill_all_projects(s.mcp_proxy, s.env, s.paths, projects::read_projects(s.projects),
                                        agent_config::mcp_url_of(req, s.listen_port));
  } catch (const std::exception& e) {
    logger()->info("global briefing: project refresh failed: {}", redact::mask_sensitive_str(e.what()));
  }
  return http::Response::json_body({{"status", "ok"}});
}

http::Response get_role(Services& s, http::Request& req) {
  std::optional<json> role = RoleStore(s).get_role(roles_tenant(s, req), req.param("role_id"));
  // This text has no full stop, unlike the "Role not found." that updates and deletes answer from
  // RoleStore. The tests compare both exactly.
  if (!role) throw http::HttpError(404, "Role not found");
  return role_answer(*role);
}

http::Response create_role(Services& s, http::Request& req) {
  tenant::Tenant t = roles_tenant(s, req);
  json body = sent_members(req.valid_body(), req);
  return role_answer(RoleStore(s).create_role(t, body));
}

http::Response update_role(Services& s, http::Request& req) {
  tenant::Tenant t = roles_tenant(s, req);
  // Only the members sent reach the store, so a body with just a label leaves the role's
  // model_config as it was.
  json body = sent_members(req.valid_body(), req);
  return role_answer(RoleStore(s).update_role(t, req.param("role_id"), body));
}

http::Response delete_role(Services& s, http::Request& req) {
  tenant::Tenant t = roles_tenant(s, req);
  // The result is not looked at: a refusal, such as the 403 for a built-in role, has to leave the
  // store as an exception.
  RoleStore(s).delete_role(t, req.param("role_id"));
  return http::Response::json_body({{"status", "ok"}, {"deleted", req.param("role_id")}});
}

http::Response clone_role(Services& s, http::Request& req) {
  tenant::Tenant t = roles_tenant(s, req);
  json body = req.valid_body();
  return role_answer(RoleStore(s).clone_role(t, req.param("role_id"), body["new_role_id"].get<std::string>()));
}

void add_routes(http::Router& r, Services& s) {
  // Each route is registered through this helper, which is what attaches the administrator guard;
  // a route added without it would rest on its handler's check alone. Returning the reference lets
  // the query and body schemas be chained on.
  auto tagged = [](http::Route& route, const char* what) -> http::Route& {
    return server_edition::guard(route, roles_rule()).describe(what).tag("agent-roles");
  };
  tagged(r.get("", with(s, list_roles)), "Agent roles");
  tagged(r.get("/templates", with(s, templates)), "Built-in agent roles");
  tagged(r.get("/validate-tools", with(s, validate_tools)), "Sort tool ids into known and unknown")
      .query({http::str_field("tools").required().max_len(http::kMaxFreeTextChars)});
  tagged(r.get("/global-briefing", with(s, get_briefing)), "The global agent briefing");
  tagged(r.post("/global-briefing", with(s, save_briefing)), "Save the global agent briefing").body(briefing_schema());
  // The pattern would also match "/templates", "/validate-tools" and "/global-briefing", so those
  // literal paths are registered ahead of it.
  tagged(r.get("/{role_id}", with(s, get_role)), "One agent role");
  tagged(r.post("", with(s, create_role)), "Create an agent role").body(create_schema());
  tagged(r.put("/{role_id}", with(s, update_role)), "Change a custom agent role").body(update_schema());
  tagged(r.del("/{role_id}", with(s, delete_role)), "Delete a custom agent role");
  tagged(r.post("/{role_id}/clone", with(s, clone_role)), "Clone an agent role").body(clone_schema());
}

}  // namespace

FeatureModule module() {
  // The list and create routes use an empty path under this prefix, so their address has no
  // trailing slash.
  return {.name = "agent_roles_api",
          .prefix = "/api/agent-roles",
          .order = router_order::agent_roles,
          .add_routes = add_routes};
}

}  // namespace zom::agent_roles_api
