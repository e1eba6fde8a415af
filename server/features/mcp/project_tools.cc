// The project, deploy and server-operation tools: the registry and the agent roles read in process, the
// three gated tools through the execution gate, the deploy job table read directly (so a lookup
// answers while a deploy runs), and the deploy routes called in process with the caller's credentials.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>

#include "base/encoding.h"
#include "base/json_access.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/version.h"
#include "features/mcp/caller_scope.h"
#include "features/mcp/tool.h"
#include "http/error_bodies.h"
#include "http/message_error.h"
#include "services/agent_config/agent_config.h"
#include "services/agent_tools/gate.h"
#include "services/agent_tools/handlers.h"
#include "services/agent_tools/registry.h"
#include "services/agent_tools/roles.h"
#include "services/deploy/project_settings.h"
#include "services/knowledge/operations.h"
#include "services/projects/registry.h"
#include "services/remote/connections.h"

namespace zom::mcp {

namespace {

namespace fs = std::filesystem;
namespace ja = json_access;

auto& logger() { return log::named<"zom.mcp">(); }

json error(const std::string& text) { return http::status_error_body(text); }

// Gives the empty string for an argument that is missing, null or not a string, so handlers treat
// an omitted optional argument and an empty one alike.
std::string text_arg(const Call& c, const char* name) {
  // The contains test has to come first, because indexing a const json object by a missing key is
  // undefined. The conditional yields a temporary, which the reference keeps alive to the end of
  // the function.
  const json& v = c.args.contains(name) ? c.args[name] : json();
  return v.is_string() ? v.get<std::string>() : "";
}

Arg text(const char* name, const char* description) {
  return {.name = name, .type = ArgType::kString, .required = true, .description = description};
}
// The fallback is null unless given, and text_arg later reads that null as an empty string.
Arg optional_text(const char* name, const char* description, json fallback = nullptr) {
  return {.name = name, .type = ArgType::kString, .default_value = std::move(fallback), .description = description};
}
Arg flag(const char* name, bool fallback, const char* description) {
  return {.name = name, .type = ArgType::kBoolean, .default_value = fallback, .description = description};
}
// The fallback is json rather than int so that null can stand for "no number given", as
// frontend_port uses it.
Arg integer(const char* name, json fallback, const char* description) {
  return {.name = name, .type = ArgType::kInteger, .default_value = std::move(fallback), .description = description};
}
// Left out, it arrives as null, becomes an empty string in text_arg, and makes execution_context
// keep its default role.
Arg role_arg() {
  return optional_text("role_id", "Agent role the execution gate judges the call as (default admin_agent).");
}

// The address this backend gives for itself: TESSARYN_BACKEND_URL without trailing "/", else loopback
// at the port it listens on.
std::string base_url(const Services& s) {
  std::string url = s.env.backend_url;
  while (!url.empty() && url.back() == '/') url.pop_back();
  // The port is read at the time of the call. A configured URL made up of slashes alone has been
  // stripped to nothing by now and ends up at loopback too.
  return url.empty() ? "http://127.0.0.1:" + std::to_string(s.listen_port.load()) : url;
}

// The address of one of the UI's pages: on a self-hosted server its public address, else the desktop
// program's own page origin (the backend serves no UI pages).
std::string ui_page_url(const Services& s, const std::string& path) {
  std::string url = s.env.public_url;
  while (!url.empty() && url.back() == '/') url.pop_back();
  // The base has lost its trailing slashes, so path must begin with one.
  return (url.empty() ? std::string("tessaryn://localhost") : url) + path;
}

// The registry as stored, of the projects the caller's tenant sees: sealed values stay sealed, and
// nothing is written. Another organisation's project is an unknown project.
json registry(const Call& c) {
  json list = projects::read_projects(c.s.projects, c.tenant());
  // Anything but an array counts as no projects, so callers can loop over the result without
  // testing its type.
  return list.is_array() ? list : json::array();
}

// Searches the tenant's own list, which is why a project of another tenant gives the same "not
// found" as one that does not exist.
std::optional<json> find_project(const Call& c, const std::string& key) {
  return projects::find_project_by_id_or_slug(registry(c), key);
}

json not_found(const std::string& key) { return error("Project not found: " + key + "."); }

// Prefers the stored slug and otherwise derives one from the name: "My Shop App" gives
// "my-shop-app". Spaces are the one character replaced. The result becomes part of server paths
// and service names, so changing this rule moves where a project without a stored slug is looked
// for.
std::string slug_of(const json& record) {
  if (auto slug = ja::text(record, "slug"); slug && !slug->empty()) return *slug;
  std::string name = str::lower(ja::written_text(record, "name"));
  for (char& ch : name)
    if (ch == ' ') ch = '-';
  return name;
}

// An empty result means that no server is linked; callers test for that or hand it to
// connection(), which answers none for it.
std::string server_id_of(const json& record) { return ja::scalar_text(record, "serverId").value_or(""); }

// Returns a reference, so the record passed in has to outlive the use of the result.
const json& deploy_config(const json& record) { return ja::member(record, "deployConfig"); }

// A saved connection the caller's tenant sees (a caller without an organisation sees none).
std::optional<json> connection(const Call& c, const std::string& id) {
  // Lets callers pass the server id of an unlinked project without testing it first, as
  // rollback_plan does.
  if (id.empty()) return std::nullopt;
  return c.s.connections.record(id, c.tenant());
}

// Tenant and administrator flag come from the call itself, not from its arguments, so naming
// another role_id does not change whom the gate sees.
agent_tools::Caller gate_caller(const Call& c) { return {c.tenant(), c.is_admin}; }

// A role the caller may act as: a built-in role or one of the caller's tenant.
std::optional<json> visible_role(const Call& c, const std::string& role_id) {
  return agent_tools::RoleStore(c.s).get_role(c.tenant(), role_id);
}

// The context the gated tools run under: the MCP default (admin_agent, every hint, source "mcp") with
// the caller's administrator flag, and the named role when one is given. A role id that names no role
// the caller may use is refused here, before anything runs.
std::optional<json> execution_context(const Call& c, const std::string& role_arg, json& refusal) {
  // Starts from the defaults and overrides single keys, so whatever else the default context holds
  // stays in force for a named role as well.
  json ctx = agent_tools::mcp_default_execution_context(c.s.instance_mode);
  ctx["is_admin"] = c.is_admin;
  std::string role_id = str::trim(role_arg);
  // A role id of blanks alone counts as not given, since it was trimmed above.
  if (role_id.empty()) return ctx;
  if (!visible_role(c, role_id)) {
    // refusal is written on this path alone. Callers must look at the returned optional first and
    // read refusal when it is empty.
    refusal = http::status_error_body("Unknown role_id: " + role_id,
                                      {{"error_code", "unknown_role"},
                                       {"details", json::object()},
                                       {"execution_meta", {{"role_id", role_id}, {"source", "mcp"}}}});
    return std::nullopt;
  }
  // The role id is stored under both keys, so the two must be changed together.
  ctx["role_id"] = role_id;
  ctx["role"] = role_id;
  return ctx;
}

// A gate refusal or handler failure as a tool answer.
json gate_failure(const json& result, const std::string& fallback) {
  // A message that is missing, not a string or empty gives way to the caller's fallback, so the
  // answer has some text in it.
  std::string message =
      result.contains("message") && result["message"].is_string() ? result["message"].get<std::string>() : "";
  // The three extra fields are present in the answer even when the gate gave none; they are null
  // then, which lets a client read them without testing for the key.
  return http::status_error_body(message.empty() ? fallback : message,
                                 {{"error_code", ja::value_or(result, "error_code", nullptr)},
                                  {"details", ja::value_or(result, "details", nullptr)},
                                  {"execution_meta", ja::value_or(result, "execution_meta", nullptr)}});
}

// Unwraps a successful gate result. Data that is not an object is replaced by an empty one,
// because execution_meta is added as a key beside the tool's own fields.
json gate_data(const json& result) {
  json data = result.contains("data") && result["data"].is_object() ? result["data"] : json::object();
  if (result.contains("execution_meta")) data["execution_meta"] = result["execution_meta"];
  return data;
}

// The common path of the tools that need no checks on the result: resolve the role, run the tool
// through the gate, then unwrap the data or turn the refusal into an error. deploy_start walks the
// same steps itself because it logs the timing and reshapes a started job.
json gated(const Call& c, const char* tool_id, const json& payload, const std::string& fallback) {
  json refusal;
  std::optional<json> ctx = execution_context(c, text_arg(c, "role_id"), refusal);
  if (!ctx) return refusal;
  json result = agent_tools::execute_tool(c.s, tool_id, *ctx, payload, gate_caller(c));
  // A result without a success field counts as a failure.
  if (result.value("success", false)) return gate_data(result);
  return gate_failure(result, fallback);
}

// ---- Roles and capabilities --------------------------------------------------------------------------

// The tools the agent guidance names with underscores, each listed under that name too.
constexpr std::pair<const char*, const char*> kUnderscoreAliases[] = {{"projects.get", "projects_get"},
                                                                      {"deploy.start", "deploy_start"},
                                                                      {"deploy.status", "deploy_status"},
                                                                      {"deploy.logs", "deploy_logs"},
                                                                      {"deploy.validate", "deploy_validate"}};

json list_roles(const Call& c) { return agent_tools::RoleStore(c.s).list_roles_for_api(c.tenant()); }

json get_capabilities(const Call& c) {
  json aliases = json::object();
  // Spelled json::array because a braced list with one element can be taken for the element
  // itself, which would turn the alias list into a plain string.
  for (const auto& [dotted, underscored] : kUnderscoreAliases) aliases[dotted] = json::array({underscored});
  // A set, so a name that comes from both the registry and the alias table is listed once, and the
  // names come out sorted.
  std::set<std::string> names;
  for (const std::string& n : agent_tools::get_mcp_tool_names()) names.insert(n);
  for (const auto& [dotted, underscored] : kUnderscoreAliases) names.insert(underscored);
  json roles = json::array();
  for (const json& r : list_roles(c)) {
    // A summary of the role: the allowed tools are counted, not listed, and
    // tessaryn.listAgentRoles gives them in full. A role without an enabled field counts as
    // enabled, one without built_in as not built in, and one whose allowed_tools is no array as
    // having 0 tools.
    roles.push_back({{"role_id", ja::value_or(r, "role_id", nullptr)},
                     {"label", ja::value_or(r, "label", nullptr)},
                     {"enabled", r.value("enabled", true)},
                     {"scope", ja::value_or(r, "scope", nullptr)},
                     {"built_in", r.value("built_in", false)},
                     {"allowed_tools_count",
                      r.contains("allowed_tools") && r["allowed_tools"].is_array() ? r["allowed_tools"].size() : 0}});
  }
  // Apart from version, registry version, tool names, aliases, roles and the two library paths,
  // the answer is fixed text. It has to be edited by hand when a namespace, a knowledge or chunks
  // tool, or an alias is added or renamed.
  return {
      {"status", "ok"},
      {"version", c.s.product.version()},
      {"agent_tool_registry_version", agent_tools::kRegistryVersion},
      {"supported_namespaces",
       {"projects", "deploy", "health", "server", "tessaryn", "knowledge", "notes", "docs", "chunks", "pdf"}},
      {"tools", names},
      {"tool_aliases", aliases},
      {"tool_naming_note",
       "Canonical Tessaryn MCP tool names use dotted namespaces. Some clients expose dotted names as underscores; "
       "projects_get, deploy_start, deploy_status, deploy_logs and deploy_validate are explicit compatibility "
       "aliases."},
      {"storage",
       {{"knowledge",
         {{"authority", "vek"},
          {"mcp_tools",
           {"knowledge.search", "knowledge.read", "knowledge.create", "knowledge.update", "knowledge.dataLocation"}},
          {"user_destination", knowledge::display_path(c.s.paths.library / "knowledge", c.s.paths.home)},
          {"agent_flow",
           {"Use knowledge.search before solving or documenting operational issues.",
            "Use knowledge.read and knowledge.update when an existing entry should be corrected, expanded, or kept "
            "current.",
            "Use knowledge.create to save durable runbooks, fixes, gotchas, and setup procedures.",
            "Use knowledge.dataLocation only to inspect the authoritative VEK Library path."}},
          {"note",
           "Knowledge is VEK-owned. Agents must create/read/search/update through knowledge.* MCP tools and must not "
           "write legacy Tessaryn data/knowledge markdown files directly."}}},
        {"chunks",
         {{"authority", "tessaryn"},
          {"mcp_tools",
           {"chunks.list", "chunks.read", "chunks.create", "chunks.update", "chunks.fork", "chunks.dataLocation"}},
          {"user_destination", knowledge::display_path(c.s.paths.library / "chunks", c.s.paths.home)},
          {"factory_destination", "Tessaryn application data"},
          {"agent_flow",
           {"Use chunks.list before creating implementation patterns.",
            "Use chunks.read and chunks.update to improve existing user chunks.",
            "Use chunks.fork before editing factory chunks; factory chunks are read-only.",
            "Use chunks.create for new reusable implementation patterns.",
            "To add a Chunk extension, call chunks.create with extends set to the parent short ref; use chunks.update "
            "with extends to attach or reassign an existing user Chunk extension."}},
          {"note",
           "User Chunks are Tessaryn-managed reusable implementation patterns stored in the Olvanor Library. Use the "
           "short ref in agent prompts: root Chunks use refs like chk-0012; extensions use refs like chk-0012a. "
           "UUIDs remain internal canonical ids and are accepted as fallbacks. Factory Chunks must be forked before "
           "editing."}}},
        {"pdf_tools",
         {{"authority", "tessaryn"},
          {"mcp_tools", json::array({"pdf.convertToText"})},
          {"note",
           "Converts text-based PDF files into .txt files for Knowledge/Sources ingestion. Scanned PDFs require OCR "
           "and may produce little or no text."}}}}},
      {"agent_roles", roles},
      {"note",
       "Tool names follow the agent tool registry's related MCP tool names; tessaryn.listAgentRoles gives the full "
       "role definitions."}};
}

// ---- Projects ----------------------------------------------------------------------------------------

json list_projects(const Call& c) {
  json list = registry(c);
  // Covers both an empty registry and one that holds no project this caller may see.
  if (list.empty())
    return {{"status", "ok"},
            {"message", "No projects yet. Add projects in Tessaryn\u2014they sync automatically."},
            {"projects", json::array()}};
  json out = json::array();
  for (const json& p : list) {
    // Entries that are not objects are passed over, since the field lookups below expect one.
    if (!p.is_object()) continue;
    // Missing fields are answered as null, so the rows have the same keys. The status is a
    // constant and says nothing about deploys or health.
    out.push_back({{"id", ja::value_or(p, "id", nullptr)},
                   {"name", ja::value_or(p, "name", nullptr)},
                   {"slug", ja::value_or(p, "slug", nullptr)},
                   {"domain", ja::value_or(p, "domain", nullptr)},
                   {"serverId", ja::value_or(p, "serverId", nullptr)},
                   {"status", "active"}});
  }
  return {{"status", "ok"}, {"projects", out}};
}

json get_project(const Call& c) {
  std::string key = text_arg(c, "project_id");
  std::optional<json> p = find_project(c, key);
  if (!p) return not_found(key);
  // Builds a filtered copy rather than erasing from the record, so a field is carried over only
  // after its name has passed the test below.
  json kept = json::object();
  for (const auto& [k, v] : p->items()) {
    std::string lower = str::lower(k);
    // Tested on the lowered name, so "sshKey", "API_KEY" and a plain "key" are left out, while
    // "keyName" stays. The length test keeps the subtraction from wrapping for names of one or two
    // letters.
    bool ends_with_key = lower.size() >= 3 && lower.compare(lower.size() - 3, 3, "key") == 0;
    // "secret" counts at any position, so "clientSecretId" is left out as well.
    if (ends_with_key || lower.find("secret") != std::string::npos) continue;
    kept[k] = v;
  }
  return {{"status", "ok"}, {"project", kept}};
}

// ---- Deploys -----------------------------------------------------------------------------------------

json deploy_start(const Call& c) {
  using clock = std::chrono::steady_clock;
  std::string id = text_arg(c, "project_id");
  // The timings logged below are all measured from here, so each one is the total so far and not
  // the length of its own step.
  auto t0 = clock::now();
  auto elapsed = [&] { return std::chrono::duration<double>(clock::now() - t0).count(); };
  // These arguments are indexed without a contains test, here and in the payload, so they must be
  // present by the time the handler runs; the defaults declared in start_args give each of them a
  // value.
  logger()->info("[MCP deploy.start] entry project_id={} frontend={} backend={}", id, c.args["frontend"].dump(),
                 c.args["backend"].dump());
  json list = registry(c);
  std::error_code ec;
  // The error_code form does not throw, so a registry file that cannot be measured is logged as 0
  // MB and the deploy goes on. A file of 524288 bytes is logged as 0.500 MB.
  auto bytes = fs::file_size(c.s.projects.file(), ec);
  logger()->info("[MCP deploy.start] registry loaded in {:.3f}s: {} projects, {:.3f} MB", elapsed(), list.size(),
                 ec ? 0.0 : static_cast<double>(bytes) / 1048576.0);
  // Searches the list read above instead of calling find_project, which would read the registry a
  // second time.
  std::optional<json> p = projects::find_project_by_id_or_slug(list, id);
  if (!p) return error("Project not found: " + id + ". Use projects.list to see available IDs.");
  std::string server = server_id_of(*p);
  if (server.empty()) return error("Project " + id + " has no server linked.");
  // The checks from here down to the folder and domain match the blocking issues of validate().
  // They run ahead of the gate so that the caller gets a plain reason, and so that no job is
  // started for a project that cannot be deployed.
  if (!connection(c, server)) return error("Connection " + server + " not found.");
  if (!projects::project_folder(*p) || !ja::nonempty_text(*p, "domain"))
    return error("Project " + id + " missing folder or domain.");
  logger()->info("[MCP deploy.start] checks passed in {:.3f}s; calling the execution gate", elapsed());

  // project_id is passed as the caller wrote it, which may be a slug. confirmed is set to true
  // here, since the tool has no confirmation argument of its own.
  json payload = {{"project_id", id},
                  {"frontend", c.args["frontend"]},
                  {"backend", c.args["backend"]},
                  {"migrations", c.args["migrations"]},
                  {"rebuild_frontend", c.args["rebuild_frontend"]},
                  {"version_bump", c.args["version_bump"]},
                  {"confirmed", true}};
  json refusal;
  // The role is resolved after the project checks, so a call with both a bad project and a bad
  // role reports the project.
  std::optional<json> ctx = execution_context(c, text_arg(c, "role_id"), refusal);
  if (!ctx) return refusal;
  json result = agent_tools::execute_tool(c.s, "deploy_project", *ctx, payload, gate_caller(c));
  logger()->info("[MCP deploy.start] gate answered in {:.3f}s: success={}", elapsed(), result.value("success", false));
  if (!result.value("success", false)) return gate_failure(result, "Execution gate rejected deploy.");
  // May refer into result, which therefore has to stay in scope until the answer is built.
  const json& data = ja::member(result, "data");
  // The gate can succeed without a job having started. That data is handed on as it stands,
  // because the answer below promises a job to monitor.
  if (data.value("status", "") != "started") return gate_data(result);
  // The text form serves the message, while the answer's job_id keeps the JSON value it came with.
  std::string job_id = ja::written_text(data, "job_id");
  return {{"status", "started"},
          {"job_id", data["job_id"]},
          {"deploy_url", ui_page_url(c.s, "/projects/" + slug_of(*p) + "/deploy")},
          {"message",
           "Deploy started. Use deploy.status (or deploy_status if your MCP client exposes underscore aliases) with "
           "job_id '" +
               job_id + "' to monitor."},
          {"execution_meta", ja::value_or(result, "execution_meta", nullptr)}};
}

json deploy_status(const Call& c) {
  std::string id = text_arg(c, "deploy_id");
  // The caller's tenant and administrator flag go into the lookup, so whether this caller may see
  // the job is decided there and not here.
  std::optional<jobs::Entry> entry = agent_tools::find_deploy_job(c.s, id, gate_caller(c));
  // Built with message_error_body, unlike the status_error_body answers of error(); deploy_logs
  // does the same, so the two job lookups fail alike.
  if (!entry) return http::message_error_body("No deployment found for id '" + id + "'.");
  return {{"status", "ok"}, {"deployment", agent_tools::deploy_status_view(*entry)}};
}

json deploy_logs(const Call& c) {
  std::string id = text_arg(c, "deploy_id");
  std::optional<jobs::Entry> entry = agent_tools::find_deploy_job(c.s, id, gate_caller(c));
  if (!entry) return http::message_error_body("No deployment found for id '" + id + "'.");
  // job_id is taken from the entry found, not from the argument, so a caller who asked for
  // 'latest' learns which job the lines belong to.
  return {{"status", "ok"}, {"job_id", entry->id}, {"logs", agent_tools::deploy_log_text(*entry)}};
}

// Asks the health route for up to limit samples of the last hours. It expects the project's real
// id, so callers resolve a slug through the registry first.
json health_samples(const Call& c, const std::string& project_id, int limit, int hours) {
  return c.route("GET", "/api/deploy/health-history?key=" + auth::percent_encode(project_id) +
                            "&limit=" + std::to_string(limit) + "&hours=" + std::to_string(hours));
}

// An answer that is not an object is not an error by this test, so callers still check the shape
// of the field they need before reading it.
bool is_error(const json& answer) { return answer.is_object() && answer.value("status", "") == "error"; }

json health_history(const Call& c) {
  std::string key = text_arg(c, "project_id");
  std::optional<json> p = find_project(c, key);
  if (!p) return not_found(key);
  // 168 hours are 7 days. The stored id is used because the caller's key may be a slug, while the
  // answer below echoes the key as given.
  json answer = health_samples(c, projects::project_id_of(*p), 100, 168);
  if (is_error(answer)) return answer;
  json timeline = answer.contains("history") && answer["history"].is_array() ? answer["history"] : json::array();
  // Counts samples, not outages: healthy, down, down, healthy gives 2. A sample that is no object
  // or has no status counts as a drop too.
  int drops = 0;
  for (const json& e : timeline)
    if (!e.is_object() || e.value("status", "") != "healthy") ++drops;
  // Takes the last sample as the current one, so it relies on the route listing the oldest first.
  // An empty timeline or a last sample without a status leaves "unknown".
  json current = "unknown";
  if (!timeline.empty() && timeline.back().is_object() && timeline.back().contains("status"))
    current = timeline.back()["status"];
  return {{"status", "ok"},
          {"project_id", key},
          {"current_health", current},
          {"history_drops", drops},
          {"timeline", timeline}};
}

// Collects every issue it finds instead of stopping at the first, so the user can mend them in one
// go. It starts nothing, and the checks mirror those deploy_start makes before it calls the gate.
json validate(const Call& c) {
  std::string key = text_arg(c, "project_id");
  std::optional<json> p = find_project(c, key);
  if (!p) return not_found(key);
  json blocking = json::array(), warnings = json::array();
  std::string server = server_id_of(*p);
  if (server.empty()) blocking.push_back("No server linked. Link a server in Tessaryn before deploying.");
  else if (!connection(c, server))
    blocking.push_back("Server connection '" + server + "' not found. It may have been deleted.");
  if (!ja::nonempty_text(*p, "domain")) blocking.push_back("No domain configured for this project.");
  if (!projects::project_folder(*p)) blocking.push_back("No project folder set.");
  // A small recent window: at most 5 samples are asked for, so the number in the warning speaks of
  // those and not of each check made in the 24 hours.
  json health = health_samples(c, projects::project_id_of(*p), 5, 24);
  // A failed or odd health answer adds neither a warning nor a blocking issue; health is advice
  // here.
  if (!is_error(health) && health.contains("history") && health["history"].is_array()) {
    int unhealthy = 0;
    for (const json& e : health["history"])
      if (!e.is_object() || e.value("status", "") != "healthy") ++unhealthy;
    if (unhealthy > 0) warnings.push_back(std::to_string(unhealthy) + " unhealthy health checks in the last 24h.");
  }
  // Warnings do not count: a project with 3 unhealthy checks and no blocking issue is still ready.
  bool ready = blocking.empty();
  return {{"status", "ok"},
          {"project_id", key},
          {"ready", ready},
          {"blocking_issues", blocking},
          {"warnings", warnings},
          {"message", ready ? "Ready to deploy." : std::to_string(blocking.size()) + " blocking issue(s) found."}};
}

// Reads the deploy history for both deploy_history and checkpoints. failed is set on each call,
// and the raw answer is returned either way. The limit is clamped, so 5000 asks for 1000 and -3
// asks for 0.
json history_entries(const Call& c, long long limit, bool& failed) {
  // The route answers at most 1000 entries.
  json answer = c.route("GET", "/api/deploy/history?limit=" + std::to_string(std::clamp(limit, 0LL, 1000LL)));
  failed = is_error(answer);
  return answer;
}

json deploy_history(const Call& c) {
  long long limit = c.args["limit"].get<long long>();
  bool failed = false;
  json answer = history_entries(c, limit, failed);
  // A history that cannot be read is shown as an empty one here; rollback_plan, which must not
  // mistake the one for the other, answers an error instead.
  if (failed) return {{"status", "ok"}, {"total", 0}, {"history", json::array()}};
  json rows = json::array();
  json entries = answer.contains("history") && answer["history"].is_array() ? answer["history"] : json::array();
  for (const json& e : entries) {
    if (!e.is_object()) continue;
    // The route's finished_at is answered under the name completed_at; the other fields keep their
    // names, and missing ones are null.
    rows.push_back({{"job_id", ja::value_or(e, "job_id", nullptr)},
                    {"app_project_id", ja::value_or(e, "app_project_id", nullptr)},
                    {"status", ja::value_or(e, "status", nullptr)},
                    {"started_at", ja::value_or(e, "started_at", nullptr)},
                    {"completed_at", ja::value_or(e, "finished_at", nullptr)},
                    {"version", ja::value_or(e, "version", nullptr)},
                    {"error", ja::value_or(e, "error", nullptr)}});
  }
  // Prefers the route's own total, which need not equal the number of rows answered, and counts
  // the rows when the route gives no number.
  json total = answer.contains("total") && answer["total"].is_number() ? answer["total"] : json(rows.size());
  return {{"status", "ok"}, {"total", total}, {"history", rows}};
}

// ---- Framework core drift ----------------------------------------------------------------------------

json drift_check(const Call& c) {
  std::string key = text_arg(c, "project_id");
  std::optional<json> p = find_project(c, key);
  if (!p) return not_found(key);
  std::optional<std::string> folder = projects::project_folder(*p);
  if (!folder) return error("Project has no folder configured.");
  json answer = c.route("POST", "/api/deploy/zom-sync-preview", {{"project_folder", *folder}});
  // An error that carries an exit_code means the preview ran and failed, so it goes on to the code
  // below, which can quote the output. An error without one is returned as it came.
  if (is_error(answer) && !answer.contains("exit_code")) return answer;
  std::string output = ja::written_text(answer, "output");
  // A missing exit code becomes -1 and is treated as a failure, so an incomplete answer is not
  // reported as "in sync".
  long long code = ja::integer(answer, "exit_code").value_or(-1);
  if (code != 0) {
    std::string why = str::trim(output);
    return error(why.empty() ? "The ZOM Core sync preview failed with exit code " + std::to_string(code) + "." : why);
  }
  // The dry run names each change as "add <path>", "replace <path>" or "delete <path>".
  std::vector<std::string> changed;
  // Other lines of the output are ignored. Each verb ends in a space, so "replace core/app.cc"
  // yields "core/app.cc", while a line such as "added 3 files" does not count as a change.
  for (const std::string& raw : str::split(output, '\n')) {
    std::string line = str::trim(raw);
    for (const char* verb : {"add ", "replace ", "delete "}) {
      if (line.rfind(verb, 0) == 0) {
        changed.push_back(str::trim(line.substr(std::string(verb).size())));
        break;
      }
    }
  }
  // Names at most 20 files to keep the answer short, while changed_file_count has the full number:
  // 35 changes give a count of 35 and 20 names.
  json first = json::array();
  for (size_t i = 0; i < changed.size() && i < 20; ++i) first.push_back(changed[i]);
  // In sync means that no line of the output named a change, so this rests on the wording the loop
  // above looks for.
  bool in_sync = changed.empty();
  return {{"status", "ok"},
          {"project_id", key},
          {"in_sync", in_sync},
          {"changed_file_count", changed.size()},
          {"changed_files", first},
          {"message",
           in_sync ? "ZOM Core is up to date." : std::to_string(changed.size()) + " file(s) differ from Zavaza Vove."}};
}

json drift_sync(const Call& c) {
  std::string key = text_arg(c, "project_id");
  // Compared with the argument as typed and before the lookup: a caller who passes the slug as
  // project_id must repeat the slug, not the id.
  if (text_arg(c, "confirm_token") != key)
    return error("confirm_token mismatch. Pass project_id as confirm_token to confirm this destructive action.");
  std::optional<json> p = find_project(c, key);
  if (!p) return not_found(key);
  std::optional<std::string> folder = projects::project_folder(*p);
  if (!folder) return error("Project has no folder configured.");
  // The route's answer is returned unchanged, errors included.
  return c.route("POST", "/api/deploy/zom-sync-execute", {{"project_folder", *folder}});
}

// ---- Rollback ----------------------------------------------------------------------------------------

// "YYYY-mm-ddTHH:MM:SS" of an ISO time in UTC, for ordering (history times carry no zone and are UTC).
std::string second_of(const std::string& iso) {
  // The first 19 characters are the date and the time to the second, so "YYYY-mm-dd 10:20:30.75"
  // ends up as "YYYY-mm-ddT10:20:30". The fixed width is what lets callers order times by
  // comparing strings. A shorter text is kept as it is, and an empty one stays empty.
  std::string t = iso.substr(0, 19);
  // Some times have a blank between date and time. It sorts before 'T', so without this two equal
  // times in the two spellings would compare as different.
  if (t.size() > 10 && t[10] == ' ') t[10] = 'T';
  return t;
}

// One completed deploy that may be rolled back to, made by checkpoints() and matched to a snapshot
// by snapshot_of().
struct Checkpoint {
  // The whole history entry, kept because the rollback needs its job_id and, if there is one, its
  // version.
  json record;
  std::string finished_at;  // finished_at, else started_at
};

// The completed deploys of the project, newest first, as the deploy history lists them.
std::vector<Checkpoint> checkpoints(const Call& c, const json& project, bool& failed) {
  // The 50 entries are counted before the filter by project, so they are shared with the deploys
  // of other projects in the history.
  json answer = history_entries(c, 50, failed);
  std::vector<Checkpoint> out;
  // failed tells an unreadable history from one without entries; the list is empty in both cases.
  if (failed || !answer.contains("history") || !answer["history"].is_array()) return out;
  std::string id = projects::project_id_of(project);
  for (const json& e : answer["history"]) {
    // Entries are matched by the project's real id, since the caller may have named it by slug.
    if (!e.is_object() || ja::scalar_text(e, "app_project_id").value_or("") != id) continue;
    if (e.value("status", "") != "completed") continue;
    std::string at = ja::nonempty_text(e, "finished_at").value_or(ja::nonempty_text(e, "started_at").value_or(""));
    // The route's order is kept, not sorted again. Callers take the element before a checkpoint as
    // the next newer one, so the list has to run from newest to oldest.
    out.push_back({e, at});
  }
  return out;
}

// Where the project's code lives on its server: deployConfig.remoteAppRoot, else /opt/<slug>.
std::string remote_app_root(const json& project) {
  return ja::nonempty_text(deploy_config(project), "remoteAppRoot").value_or("/opt/" + slug_of(project));
}

// The code snapshots on the project's server, newest first (each {filename, size, date}); none when
// they cannot be listed.
std::optional<json> snapshots(const Call& c, const json& project, const std::string& server) {
  // Each part is encoded on its own, because the root holds slashes: "/opt/shop" must reach the
  // route as one query value.
  json answer = c.route("GET", "/api/deploy/connections/" + auth::percent_encode(server) + "/projects/" +
                                   auth::percent_encode(projects::project_id_of(project)) +
                                   "/rollbacks?remote_app_root=" + auth::percent_encode(remote_app_root(project)));
  if (is_error(answer) || !answer.contains("rollbacks") || !answer["rollbacks"].is_array()) return std::nullopt;
  return answer["rollbacks"];
}

// The snapshot holding a checkpoint's code. A later deploy archives the code it replaces before it
// finishes, so a snapshot belongs to the newest checkpoint that finished before it was made: made after
// this checkpoint, and not after the next newer one (`newer_finished_at`, none for the newest)
// finished. Snapshot times have whole seconds: one made in the second a checkpoint finished is taken
// as that deploy's own archive of the code before it. The oldest such snapshot; none when there is
// none.
std::optional<std::string> snapshot_of(const Checkpoint& point, const std::string& newer_finished_at,
                                       const json& listing) {
  // Without a time the checkpoint cannot be placed among the snapshots, so none is offered rather
  // than a guess.
  if (point.finished_at.empty()) return std::nullopt;
  // Say A finished at 10:00:00 and B at 11:00:00, with snapshots of 09:58:00, 10:58:00 and
  // 11:30:00. For A the window runs from after 10:00:00 to 11:00:00 and holds 10:58:00, which B's
  // deploy made of A's code. B is the newest, has no upper end, and gets 11:30:00.
  std::string after = second_of(point.finished_at);
  std::string until = newer_finished_at.empty() ? std::string() : second_of(newer_finished_at);
  std::optional<std::string> found;
  std::string found_at;
  for (const json& s : listing) {
    std::string name = ja::written_text(s, "filename"), date = second_of(ja::written_text(s, "date"));
    // Files without the code archive prefix are passed over, as are undated ones. The comparison
    // is <= so that a snapshot of the very second the checkpoint finished is left out.
    if (name.rfind("tessaryn-code-", 0) != 0 || date.empty() || date <= after) continue;
    // The upper end is included, in contrast to the lower one: a snapshot made in the second the
    // newer deploy finished still holds the code before it.
    if (!until.empty() && date > until) continue;
    // The listing's order does not matter, as the earliest date in the window wins. On equal dates
    // the first one listed stays.
    if (!found || date < found_at) {
      found = name;
      found_at = date;
    }
  }
  return found;
}

json rollback_plan(const Call& c) {
  std::string key = text_arg(c, "project_id");
  std::optional<json> p = find_project(c, key);
  if (!p) return not_found(key);
  bool failed = false;
  std::vector<Checkpoint> points = checkpoints(c, *p, failed);
  // Told apart from an empty history, so a read that failed is not reported as "no previous
  // deployments".
  if (failed) return error("Could not read the deploy history.");
  // Keeps the five newest, as the list runs from newest to oldest. rollback_perform has no such
  // cut and also accepts an older checkpoint that still has its snapshot.
  if (points.size() > 5) points.resize(5);
  std::optional<json> listing;
  std::string server = server_id_of(*p);
  // The server is asked once for all points, and not at all when there are no points or the caller
  // sees no such connection.
  if (!points.empty() && connection(c, server)) listing = snapshots(c, *p, server);
  json out = json::array();
  for (size_t i = 0; i < points.size(); ++i) {
    const Checkpoint& point = points[i];
    // The newest checkpoint has no newer one, and the empty string tells snapshot_of to leave the
    // window open.
    std::string newer = i == 0 ? std::string() : points[i - 1].finished_at;
    std::optional<std::string> snap = listing ? snapshot_of(point, newer, *listing) : std::nullopt;
    // A deploy whose code is no longer archived on the server is left out, so each point answered
    // had a snapshot when it was listed.
    if (!snap) continue;
    out.push_back({{"job_id", point.record["job_id"]},
                   {"deployed_at", point.finished_at},
                   {"confirm_token", point.record["job_id"]},
                   {"snapshot", *snap}});
  }
  // Also reached when there is no visible connection or the snapshots could not be listed, so this
  // message does not prove that nothing was deployed.
  if (out.empty())
    return {{"status", "ok"},
            {"message", "No successful previous deployments found to roll back to."},
            {"rollback_points", json::array()}};
  return {{"status", "ok"},
          {"project_id", key},
          {"rollback_points", out},
          {"instruction",
           "Call rollback.perform(project_id, job_id, confirm_token) to roll back. confirm_token must equal job_id."}};
}

// Accepts 1 to 65535 and otherwise gives the fallback, so a missing port, 0, -1 and 70000 are
// treated alike. The range is tested on the wide type, before the cast could cut the value.
int port_or(std::optional<long long> given, int fallback) {
  long long v = given.value_or(fallback);
  return v > 0 && v < 65536 ? static_cast<int>(v) : fallback;
}

json rollback_perform(const Call& c) {
  std::string key = text_arg(c, "project_id"), job_id = text_arg(c, "job_id");
  // Checked before anything is read. The token equals the job id, so it proves no more than that
  // the caller named the deploy twice.
  if (text_arg(c, "confirm_token") != job_id)
    return error("confirm_token must equal job_id. Call rollback.plan first to get the token.");
  std::optional<json> p = find_project(c, key);
  if (!p) return not_found(key);
  std::string server = server_id_of(*p);
  std::optional<json> conn = connection(c, server);
  if (!conn) return error("No server connection found for this project.");

  std::optional<std::string> snap;
  std::optional<Checkpoint> chosen;
  std::string newer;
  bool failed = false;
  // If the history cannot be read the list is empty, no checkpoint is chosen, and the call ends in
  // the missing-snapshot error below.
  std::vector<Checkpoint> points = checkpoints(c, *p, failed);
  // Searches the full list, since the newer neighbour is needed as well: it sets the upper end of
  // the snapshot window just as in rollback_plan, so both tools pick the same file for a job.
  for (size_t i = 0; i < points.size(); ++i)
    if (ja::written_text(points[i].record, "job_id") == job_id) {
      chosen = points[i];
      newer = i == 0 ? std::string() : points[i - 1].finished_at;
      break;
    }
  if (chosen)
    if (std::optional<json> listing = snapshots(c, *p, server)) snap = snapshot_of(*chosen, newer, *listing);
  // One error serves both an unknown job id and a job whose snapshot is gone, and nothing has been
  // changed on the server up to here.
  if (!snap)
    return error("Deploy " + job_id +
                 " has no rollback snapshot on the server; call rollback.plan for the points that can be restored.");

  std::string slug = slug_of(*p);
  std::string folder = projects::project_folder(*p).value_or("");
  // Placement defaults come from the slug: "shop" gives /opt/shop, /var/www/shop, zom-shop and
  // /shop. Ports that are missing or out of range become 22 and 8020. Frontend and backend are
  // both deployed, while migrations are off, so the database is not touched by them. The role is
  // fixed to the admin role, because this tool takes no role_id and calls the route without
  // passing through the execution gate.
  json body = {{"host", ja::value_or(*conn, "host", "")},
               {"port", port_or(ja::integer(*conn, "port"), 22)},
               {"username", ja::value_or(*conn, "username", "")},
               {"connection_id", server},
               {"project_folder", folder},
               {"remote_app_root", "/opt/" + slug},
               {"web_root", "/var/www/" + slug},
               {"service_name", "zom-" + slug},
               {"domain", ja::value_or(*p, "domain", "")},
               {"route_prefix", "/" + slug},
               {"namespace", ja::value_or(*p, "name", "MyApp")},
               {"zom_port", port_or(ja::integer(*p, "port"), 8020)},
               {"deploy_frontend", true},
               {"rebuild_frontend", true},
               {"deploy_backend", true},
               {"run_migrations", false},
               {"app_project_id", projects::project_id_of(*p)},
               {"initiated_by_role_id", agent_tools::kRoleAdmin},
               {"initiated_by_source", "mcp"}};
  // The project's own placement (deployConfig) wins over the slug's defaults, as for its deploys.
  deploy::apply_project_target(body, deploy::project_settings_of(c.s.keyring, *p, folder, c.s.paths.home).target);
  // The snapshot name comes from the server's listing and not from the caller, who can choose a
  // job id but not a file.
  std::string target = "/api/deploy/connections/" + auth::percent_encode(server) + "/projects/" +
                       auth::percent_encode(projects::project_id_of(*p)) +
                       "/rollback?snapshotFilename=" + auth::percent_encode(*snap);
  // The checkpoint's version is passed along when its history entry has one, and left out
  // otherwise.
  if (auto v = ja::nonempty_text(chosen->record, "version")) target += "&version=" + auth::percent_encode(*v);
  json answer = c.route("POST", target, body);
  // Without a job_id there is nothing to monitor, so the route's answer is returned as it is
  // instead of claiming a start.
  if (is_error(answer) || !answer.contains("job_id")) return answer;
  std::string new_job = ja::written_text(answer, "job_id");
  return {{"status", "started"},
          {"job_id", answer["job_id"]},
          {"rollback_from", job_id},
          {"snapshot", *snap},
          {"message",
           "Rollback deploy started. Use deploy.status (or deploy_status if your MCP client exposes underscore "
           "aliases) with job_id '" +
               new_job + "' to monitor."}};
}

// ---- Server operations -------------------------------------------------------------------------------

json reconcile(const Call& c) {
  std::string id = text_arg(c, "connection_id");
  // Checked ahead of the gate, so an id that is mistyped or belongs to another tenant gets this
  // hint before a role is even resolved.
  if (!connection(c, id))
    return error("Connection not found: " + id + ". Check deploy-connections / Servers in Tessaryn.");
  std::string dir = str::trim(text_arg(c, "install_dir"));
  // An install_dir that is null, empty or blank falls to /opt/tessaryn. The port and version go
  // through as given and may be null, which is their declared default.
  json payload = {{"connection_id", id},
                  {"install_dir", dir.empty() ? "/opt/tessaryn" : dir},
                  {"frontend_port", c.args["frontend_port"]},
                  {"control_plane_version", c.args["control_plane_version"]}};
  return gated(c, "reconcile_server", payload, "Execution gate rejected reconcile.");
}

// The project is not looked up here, unlike in the other project tools; the id or slug goes to the
// gated tool as given, and an unknown one is answered from there.
json diagnostics(const Call& c) {
  json payload = {{"project_id", text_arg(c, "project_id")}, {"log_lines", c.args["log_lines"]}};
  return gated(c, "collect_diagnostics", payload, "Execution gate rejected diagnostics collection.");
}

// ---- Agent configuration files -----------------------------------------------------------------------

json inject_configs(const Call& c) {
  // The address written into the agents' configuration files, so it has to be one the agents can
  // reach and not merely this request's own.
  std::string mcp_url = base_url(c.s) + "/mcp";
  std::string key = text_arg(c, "project_id");
  json list = registry(c);
  // No project_id means every project in the caller's list, which is already limited to the
  // tenant.
  if (key.empty()) {
    json summary = agent_config::backfill_all_projects(c.s.mcp_proxy, c.s.env, c.s.paths, list, mcp_url);
    size_t written = 0, skipped = 0;
    // The totals add up the lists of each project: two projects with 3 and 1 files written give 4.
    // The full lists stay in details.
    for (const auto& [name, entry] : summary.items()) {
      written += ja::texts(entry, "written").size();
      skipped += ja::texts(entry, "skipped").size();
    }
    return {{"status", "ok"},
            {"mcp_url", mcp_url},
            {"projects_processed", summary.size()},
            {"platform_configs_written", written},
            {"platform_configs_skipped_already_current", skipped},
            {"details", summary}};
  }
  std::optional<json> p;
  // Matches the id or the stored slug exactly, first entry first. A slug that slug_of would derive
  // from the name does not match here.
  for (const json& r : list)
    if (r.is_object() && (projects::project_id_of(r) == key || ja::scalar_text(r, "slug").value_or("") == key)) {
      p = r;
      break;
    }
  if (!p) return error("Project not found: " + key);
  std::optional<std::string> folder = projects::project_folder(*p);
  if (!folder) return error("Project has no projectFolder set.");
  agent_config::InjectOptions opts;
  // The briefing may be stored under either spelling; agentBriefing wins, and agent_briefing is
  // read when the first is missing or empty.
  opts.agent_briefing = ja::nonempty_text(*p, "agentBriefing");
  if (!opts.agent_briefing) opts.agent_briefing = ja::nonempty_text(*p, "agent_briefing");
  opts.global_briefing = agent_config::read_global_briefing(c.s.paths.data);
  opts.project_slug = ja::nonempty_text(*p, "slug");
  // The options carry a slug in any case: the project's id stands in when none is stored.
  if (!opts.project_slug) opts.project_slug = projects::project_id_of(*p);
  opts.project_name = ja::nonempty_text(*p, "name");
  opts.project_domain = ja::nonempty_text(*p, "domain");
  json written = agent_config::inject_agent_configs(c.s.mcp_proxy, c.s.env, c.s.paths, *folder, mcp_url, opts);
  json out = {{"status", "ok"}, {"project", ja::nonempty_text(*p, "name").value_or(key)}, {"folder", *folder}};
  // A list missing from the result is answered as an empty array, so clients find the three keys
  // in place.
  for (const char* k : {"written", "skipped", "errors"}) out[k] = ja::value_or(written, k, json::array());
  // Replaces the empty array the loop has just put there: with no errors key in the result, errors
  // is answered as an empty object, unlike written and skipped. It must stay after the loop.
  if (!written.contains("errors")) out["errors"] = json::object();
  return out;
}

}  // namespace

// Builds the tool table. The five underscore names are entries of their own that share text,
// arguments and handler with their dotted twin, so a change to one must be made to both, and
// kUnderscoreAliases has to list the same pairs.
std::vector<Tool> project_tools() {
  // Fills in the fields these tools share. It does not set destructive, so the two tools that
  // overwrite files on disk or on a server get that flag by hand before they are added.
  auto tool = [](const char* name, const char* description, std::vector<Arg> args, bool read_only,
                 std::function<json(const Call&)> run) {
    return Tool{.name = name,
                .description = description,
                .args = std::move(args),
                .read_only = read_only,
                .run = std::move(run)};
  };
  const char* status_text =
      "Status of a deploy job from the deploy job table: status, completed, progress_percent, current_step, "
      "latest_log. Args: deploy_id (a job_id from deploy.start, or 'latest' for the running deploy, else the "
      "newest).";
  const char* logs_text = "The log lines of a deploy job. Args: deploy_id (a job_id, or 'latest').";
  // Shared descriptions: copied into each tool that takes the argument, so a change here shows in
  // all of them.
  Arg deploy_id = text("deploy_id", "A deploy job id, or 'latest'.");
  Arg project = text("project_id", "Project id or slug (see projects.list).");

  std::vector<Tool> t;
  t.push_back(tool("tessaryn.getCapabilities",
                   "What this Tessaryn offers agents: version, tool names (with the deploy_status/deploy_logs "
                   "aliases), storage rules for knowledge, chunks and PDF tools, and the agent roles.",
                   {}, true, get_capabilities));
  t.push_back(tool("tessaryn.listAgentRoles", "Every agent role with its allowed tools, sorted by role id.", {}, true,
                   [](const Call& c) {
                     return json{{"status", "ok"}, {"roles", list_roles(c)}};
                   }));
  t.push_back(tool("tessaryn.getAgentRole", "One agent role by id. Args: role_id.",
                   {text("role_id", "The role id, e.g. deploy_agent.")}, true, [](const Call& c) {
                     std::string id = text_arg(c, "role_id");
                     // Looked up by the trimmed id, as execution_context does, while the error
                     // below quotes the id as it was sent.
                     std::optional<json> role = visible_role(c, str::trim(id));
                     if (!role) return error("Role not found: " + id);
                     return json{{"status", "ok"}, {"role", *role}};
                   }));
  t.push_back(tool("projects.list", "The user's Tessaryn projects: id, name, slug, domain, serverId.", {}, true,
                   list_projects));
  const char* get_text =
      "One project's stored record (keys holding secrets left out; sealed values stay sealed). Args: project_id (id "
      "or slug).";
  t.push_back(tool("projects.get", get_text, {project}, true, get_project));
  t.push_back(tool("projects_get", get_text, {project}, true, get_project));
  const char* start_text =
      "Start a deploy of a project to its linked server through the execution gate. Only when the user asks for a "
      "deploy. Args: project_id; frontend (default true); backend (default true); migrations (default false); "
      "rebuild_frontend (default true); version_bump 'patch' (default), 'minor', 'major' or 'none': after a "
      "successful deploy it bumps the remote VERSION file and prepends a CHANGELOG.md entry; role_id runs the gate "
      "as that agent role (default admin_agent). Follow the job with deploy.status.";
  // These defaults are what deploy_start relies on when it indexes its arguments without a test;
  // an argument dropped here must be dropped from its payload and log line too.
  const std::vector<Arg> start_args = {project,
                                       flag("frontend", true, "Deploy the frontend."),
                                       flag("backend", true, "Deploy the backend."),
                                       flag("migrations", false, "Run database migrations."),
                                       flag("rebuild_frontend", true, "Build the frontend before uploading it."),
                                       optional_text("version_bump", "patch, minor, major or none.", "patch"),
                                       role_arg()};
  t.push_back(tool("deploy.start", start_text, start_args, false, deploy_start));
  t.push_back(tool("deploy_start", start_text, start_args, false, deploy_start));
  t.push_back(tool("deploy.status", status_text, {deploy_id}, true, deploy_status));
  t.push_back(tool("deploy_status", status_text, {deploy_id}, true, deploy_status));
  t.push_back(tool("deploy.logs", logs_text, {deploy_id}, true, deploy_logs));
  t.push_back(tool("deploy_logs", logs_text, {deploy_id}, true, deploy_logs));
  t.push_back(tool("health.getHistory",
                   "A project's health samples of the last 7 days: current_health, history_drops (samples not "
                   "healthy) and the timeline. Args: project_id.",
                   {project}, true, health_history));
  // Marked as not read-only, although its text speaks of comparing and reporting.
  t.push_back(tool("server.reconcile",
                   "Compare a self-hosted Tessaryn server with what it should run and report drift with repair "
                   "guidance, through the execution gate. Args: connection_id; install_dir (default /opt/tessaryn); "
                   "frontend_port; control_plane_version; role_id (default admin_agent).",
                   {text("connection_id", "Saved server connection id."),
                    optional_text("install_dir", "Install folder on the server.", "/opt/tessaryn"),
                    integer("frontend_port", nullptr, "The frontend port to expect."),
                    optional_text("control_plane_version", "The version to expect."), role_arg()},
                   false, reconcile));
  t.push_back(tool("server.collectDiagnostics",
                   "Use this first when an app will not load, misses data or its deployment health is unclear: "
                   "collects service status, logs and health of the project's server through the execution gate. "
                   "Args: project_id; log_lines (default 200); role_id (default admin_agent).",
                   {project, integer("log_lines", 200, "Log lines to collect."), role_arg()}, true, diagnostics));
  const char* validate_text =
      "Whether a project is ready to deploy: blocking issues (server, domain, folder) and health warnings. Args: "
      "project_id.";
  t.push_back(tool("deploy.validate", validate_text, {project}, true, validate));
  t.push_back(tool("deploy_validate", validate_text, {project}, true, validate));
  t.push_back(tool("deploy.history", "Recent deploys, newest first. Args: limit (default 10).",
                   {integer("limit", 10, "Most entries to answer.")}, true, deploy_history));
  t.push_back(tool("drift.zom.check",
                   "Compare a project's ZOM Core with the golden core (a dry run): in_sync and the changed files. "
                   "Args: project_id.",
                   {project}, true, drift_check));
  Tool sync = tool("drift.zom.sync",
                   "Bring a project's ZOM Core in line with the golden core; overwrites core files. Args: project_id; "
                   "confirm_token, which must equal project_id exactly.",
                   {project, text("confirm_token", "Must equal project_id.")}, false, drift_sync);
  // Set apart from the helper because the tool overwrites the project's core files.
  sync.destructive = true;
  t.push_back(std::move(sync));
  t.push_back(tool("rollback.plan",
                   "The checkpoints a project can be rolled back to (its completed deploys with a code snapshot on "
                   "the server); they feed rollback.perform. Args: project_id.",
                   {project}, true, rollback_plan));
  Tool perform =
      tool("rollback.perform",
           "Put a checkpoint's code back on the project's server. Only when the user asks for a rollback. "
           "Args: project_id; job_id (from rollback.plan); confirm_token, which must equal job_id.",
           {project, text("job_id", "The checkpoint's job id."), text("confirm_token", "Must equal job_id.")}, false,
           rollback_perform);
  // Replaces the code running on the server, hence the flag, in addition to the confirm_token that
  // the handler checks.
  perform.destructive = true;
  t.push_back(std::move(perform));
  // The null default is what selects all projects in inject_configs, so a default text here would
  // change what a call without arguments does.
  t.push_back(tool("tessaryn.injectAgentConfigs",
                   "Write or refresh the agent configuration files (MCP entry, briefing) of one project folder, or "
                   "of every registered project without project_id. Args: project_id (optional, id or slug).",
                   {optional_text("project_id", "Project id or slug; none: every project.")}, false, inject_configs));
  return t;
}

}  // namespace zom::mcp
