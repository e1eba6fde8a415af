// The /api/mcp routes: the web UI reads and replaces the project registry here and saves a project's
// deploy environment, and the Settings screen sets up the user-global Cursor MCP configuration.
#include <lockwyn/lockwyn.h>

#include <fstream>
#include <sstream>

#include "auth/current_user.h"
#include "auth/instance_mode.h"
#include "base/json_reader.h"
#include "base/log.h"
#include "base/redact.h"
#include "features/mcp_api/client_config.h"
#include "features/mcp_api/followups.h"
#include "http/http_error.h"
#include "platform/app_paths.h"
#include "services/agent_config/agent_config.h"
#include "services/feature_module.h"
#include "services/projects/registry.h"
#include "services/user_files/user_files.h"

namespace zom::mcp_api {

namespace {

namespace fs = std::filesystem;

auto& logger() { return log::named<"zom.mcp_api">(); }

// ---- Who may call ------------------------------------------------------------------------------------
// Local mode: everyone, on the whole registry. Self-host: each organisation has its own part of the
// registry; reading it needs a signed-in caller (401, Scope::SelfHostSignedIn), replacing it or writing
// files on the server needs an administrator (403, Scope::SelfHostAdmin), and only administrators see
// their organisation's secrets opened. Another organisation's records are neither listed, replaced nor
// changed: its project id answers as an unknown one.

// Whether the caller the route admitted sees the secrets of the registry opened.
bool may_open_secrets(Services& s, http::Request& req) {
  // Self-host uses require_admin as a question: its HttpError becomes false instead of a refusal,
  // so a signed-in member still gets the list, with the secrets blanked. Other exceptions pass
  // through.
  if (!s.instance_mode.self_host()) return true;
  try {
    s.auth.require_admin(req);
    return true;
  } catch (const http::HttpError&) {
    return false;
  }
}

// ---- Request bodies ----------------------------------------------------------------------------------

std::optional<std::string> only_text_values(json& v) {
  if (!v.is_object()) return std::nullopt;
  // Reports the first value that is not a string and stops: {"A": "x", "B": 1} gives "Input should
  // be a valid string: B".
  for (const auto& [name, value] : v.items())
    if (!value.is_string()) return "Input should be a valid string: " + name;
  return std::nullopt;
}

http::SchemaPtr projects_sync_schema() {
  // Built on the first call and shared afterwards; initialising a function-local static is
  // thread-safe in C++.
  static const http::SchemaPtr schema = http::make_schema(
      "McpProjectsSync", {http::arr_field("projects")
                              .required()
                              .items(http::FieldType::Object)
                              .describe("The whole project list; records left out are removed from the registry"),
                          http::str_field("baseRevision")
                              .nullable()
                              .max_len(128)
                              .describe("The revision of the list this one was made from (GET answers it); a list "
                                        "that has changed since is refused with 409, the current list and its "
                                        "revision. Without it the list is merged over the stored one")});
  return schema;
}

http::SchemaPtr deploy_env_schema() {
  // Both fields have defaults, and save_deploy_env relies on them: it reads env_vars and
  // preserve_keys without checking that they are present.
  static const http::SchemaPtr schema = http::make_schema(
      "DeployEnvSync", {http::obj_field("env_vars")
                            .def(json::object())
                            .check(only_text_values)
                            .describe("Variable name -> plain value to store (sealed in the registry)"),
                        http::arr_field("preserve_keys")
                            .def(json::array())
                            .items(http::FieldType::String)
                            .describe("Stored variables whose sealed values are kept as they are")});
  return schema;
}

// ---- The registry ------------------------------------------------------------------------------------

// The stored text of a single secret for the answer: opened, "" when it does not open (the envelope
// stays as it is in the file) or when the caller may not see it.
void open_member(const lockwyn::Keyring& keyring, json& holder, const char* member, bool reveal) {
  // A holder that is no object, or that lacks the member, is left as it is, so the answer gains no
  // empty secret where the record had none.
  if (!holder.is_object()) return;
  auto it = holder.find(member);
  if (it == holder.end()) return;
  // Blanks the value before any decryption, so neither the opened text nor the sealed envelope
  // reaches this caller.
  if (!reveal) {
    *it = "";
    return;
  }
  // One secret that does not open becomes "" and the rest of the list is still answered.
  try {
    *it = keyring.decrypt_secret(*it);
  } catch (const lockwyn::Error&) {
    *it = "";
  }
}

void open_list_members(const lockwyn::Keyring& keyring, json& record, const char* list, const char* member,
                       bool reveal) {
  // A missing or non-array list is skipped, and open_member passes over items that are no objects.
  auto it = record.find(list);
  if (it == record.end() || !it->is_array()) return;
  for (auto& item : *it) open_member(keyring, item, member, reveal);
}

// The records for an answer: the deploy secrets stay sealed, the others are opened for callers that
// may see them.
json opened_for_answer(Services& s, http::Request& req, json list) {
  // Asked once for the whole list, so all records of one answer are treated alike. `list` is taken
  // by value: the opened secrets go into this copy and not into the caller's records.
  bool reveal = may_open_secrets(s, req);
  for (auto& record : list) {
    if (!record.is_object()) continue;
    if (auto dc = record.find("deployConfig"); dc != record.end())
      open_member(s.keyring, *dc, "teamServerToken", reveal);
    open_list_members(s.keyring, record, "adminLogins", "pass", reveal);
    open_list_members(s.keyring, record, "apis", "key", reveal);
  }
  return list;
}

http::Response list_projects(Services& s, http::Request& req) {
  // The tenant limits the view to the caller's part of the registry.
  projects::RegistryView view = projects::load_projects_view(s.projects, s.auth.tenant(req));
  // Must come before the answer is built: view.projects is moved away there, and the revisions
  // have to describe the records as stored, not the copy with its secrets opened or blanked.
  json revisions = projects::record_revisions(view.projects);
  return http::Response::json_body(json{{"status", "ok"},
                                        {"projects", opened_for_answer(s, req, std::move(view.projects))},
                                        {"revision", view.revision},
                                        {"revisions", std::move(revisions)}});
}

http::Response sync_projects(Services& s, const std::shared_ptr<FollowupLocks>& locks, http::Request& req) {
  json body = req.valid_body();
  // Name problems are reported before the registry is touched, so a list with a bad name saves
  // nothing.
  if (json problems = projects::project_name_problems(body["projects"]); !problems.empty())
    throw http::ValidationError(problems);
  std::optional<std::string> base;
  // An absent or null baseRevision leaves `base` empty, which selects the merge over the stored
  // list instead of the stale check.
  if (body.contains("baseRevision") && body["baseRevision"].is_string()) base = body["baseRevision"].get<std::string>();
  projects::Synced saved;
  // Both refusals answer 409, but only a stale revision carries the current list, its revision and
  // the record revisions, so the UI can rebase its edits without a second request. Neither path
  // reaches the follow-ups.
  try {
    saved = projects::sync_projects(s.projects, s.auth.tenant(req), std::move(body["projects"]), base);
  } catch (const projects::SyncConflict& e) {
    throw http::HttpError(409, e.what());
  } catch (const projects::StaleRevision& e) {
    // e.current is copied into opened_for_answer, so the revisions two lines on are still computed
    // from the unopened records.
    return http::status_error(409, e.what(),
                              json{{"projects", opened_for_answer(s, req, e.current)},
                                   {"revision", e.revision},
                                   {"revisions", projects::record_revisions(e.current)},
                                   {"stale", true}});
  }
  // The count and the revisions are read first because the follow-ups take over saved.projects,
  // and the pointer is null after the move.
  const size_t count = saved.projects->size();
  json revisions = projects::record_revisions(*saved.projects);
  // Started only after the save succeeded. The address is worked out here, while the request still
  // exists, and passed on as a string. The answer says "queued" because it does not wait for the
  // job or learn its outcome.
  start_sync_followups(s, locks, std::move(saved.projects), mcp_url_of(req, s.listen_port));
  return http::Response::json_body(json{{"status", "ok"},
                                        {"message", "Synced " + std::to_string(count) + " projects"},
                                        {"count", count},
                                        {"revision", saved.revision},
                                        {"revisions", std::move(revisions)},
                                        {"agent_config_backfill", "queued"}});
}

http::Response save_deploy_env(Services& s, http::Request& req) {
  json body = req.valid_body();
  const std::string& project_id = req.param("project_id");
  // An empty result means that no project of this tenant matches, which becomes the 404 below.
  // Otherwise it holds the keys to report; the values are not sent back.
  auto keys = projects::save_deploy_env(s.projects, s.auth.tenant(req), project_id, body["env_vars"],
                                        body["preserve_keys"].get<std::vector<std::string>>());
  if (!keys) throw http::HttpError(404, "Project not found: " + project_id);
  return http::Response::json_body(json{{"status", "ok"}, {"project_id", project_id}, {"keys", *keys}});
}

// ---- Cursor and Claude Code --------------------------------------------------------------------------

http::Response client_config(Services& s, http::Request& req) {
  // The entry is built anew for each request, since the address in it depends on how the caller
  // reached this server.
  json entry = agent_config::server_entry(s.mcp_proxy, s.env, s.paths, mcp_url_of(req, s.listen_port));
  json command = claude_code_command(entry);
  // The entry goes out both bare and wrapped under mcpServers, ready to paste into a client's
  // file. claudeCodeCommand is null for an entry without a command.
  return http::Response::json_body(json{{"status", "ok"},
                                        {"entry", entry},
                                        {"config", {{"mcpServers", {{agent_config::kServerKey, entry}}}}},
                                        {"claudeCodeCommand", command}});
}

// Serves the same entry as client_config, but as a program that the user runs where Cursor is
// installed; setup_config writes on the server's machine instead.
http::Response setup_script_route(Services& s, http::Request& req) {
  return http::Response::text(
      setup_script(agent_config::server_entry(s.mcp_proxy, s.env, s.paths, mcp_url_of(req, s.listen_port))),
      "application/javascript");
}

// A refusal of the existing file's content, with the fixed reason the answer gives.
struct ConfigRefused : std::runtime_error {
  using std::runtime_error::runtime_error;
};

http::Response setup_config(Services& s, http::Request& req) {
  // Built before the file is opened, so the callback below has just the merge to do.
  json entry = agent_config::server_entry(s.mcp_proxy, s.env, s.paths, mcp_url_of(req, s.listen_port));
  const fs::path dir = user_files::cursor_home(s.paths.home);
  const fs::path file = dir / "mcp.json";
  // The order of the handlers matters: ConfigRefused is a std::runtime_error, so the
  // std::exception handler placed first would report refused content as a write failure.
  try {
    std::error_code ec;
    app_paths::create_private_dirs(dir, ec);
    // create_private_dirs reports through `ec` instead of throwing, so a failure is raised here,
    // before the update is tried.
    if (ec) throw user_files::UserFileWriteError(dir.string() + ": " + ec.message());
    // The callback gets the current text, or nothing when there is no file, and returns the text
    // to store. When it throws, it hands back no new text.
    user_files::update_user_text(dir, "mcp.json", [&](const std::optional<std::string>& current) {
      json config = json::object();
      if (current) {
        // Parse failure comes back as a discarded value, not an exception, so it has to be tested
        // before the value is used.
        config = json_reader::parse_or_discarded<json>(*current);
        if (config.is_discarded()) throw ConfigRefused("the file is not valid JSON");
        if (!config.is_object()) throw ConfigRefused("the file does not hold a JSON object");
      }
      // operator[] adds a null member when the key is missing, so a missing and a null mcpServers
      // both become an empty object. Another type is refused rather than overwritten, because it
      // is the user's own data.
      json& servers = config["mcpServers"];
      if (servers.is_null()) servers = json::object();
      if (!servers.is_object()) throw ConfigRefused("mcpServers is not an object");
      // Replaces this server's entry alone; other servers and top-level keys stay, and repeating
      // the call does not add a second entry.
      servers[agent_config::kServerKey] = entry;
      return std::optional<std::string>(user_files::json_file_text(config));
    });
  } catch (const ConfigRefused& e) {
    // The reason is one of the fixed texts thrown above, so it can go into the answer without
    // quoting the file.
    return http::status_error(500, std::string("Could not read existing config: ") + e.what());
  } catch (const user_files::UserFileReadError& e) {
    // The detail goes to the log with sensitive parts masked, while the caller gets a fixed
    // sentence.
    logger()->warn("Could not read {}: {}", file.string(), redact::mask_sensitive_str(e.what()));
    return http::status_error(500, "Could not read existing config: the file could not be read");
  } catch (const std::exception& e) {
    logger()->warn("Could not write {}: {}", file.string(), redact::mask_sensitive_str(e.what()));
    return http::status_error(500, "Could not write config: the file could not be written");
  }
  return http::Response::json_body(
      json{{"status", "ok"}, {"message", "Cursor MCP configured. Restart Cursor to use it."}, {"path", file.string()}});
}

http::Response check_config(Services& s, http::Request& req) {
  // Stays false for each way the check can fall short: no readable file, invalid JSON, no
  // mcpServers object, no entry under the key, or an entry that differs.
  bool configured = false;
  std::ifstream in(user_files::cursor_home(s.paths.home) / "mcp.json", std::ios::binary);
  if (in) {
    std::stringstream text;
    text << in.rdbuf();
    json config = json_reader::parse_or_discarded<json>(text.str());
    // A discarded parse result is no object, so this one condition also covers a file that is not
    // valid JSON.
    if (config.is_object() && config.contains("mcpServers") && config["mcpServers"].is_object()) {
      const json& servers = config["mcpServers"];
      // The presence of the key is not enough: the stored entry has to match the one setup_config
      // would write for this request. An entry left from a different set-up therefore shows as not
      // configured.
      if (auto it = servers.find(agent_config::kServerKey); it != servers.end())
        configured = agent_config::same_entry(
            *it, agent_config::server_entry(s.mcp_proxy, s.env, s.paths, mcp_url_of(req, s.listen_port)));
    }
  }
  return http::Response::json_body(json{{"status", "ok"}, {"isConfigured", configured}});
}

// Handlers that need just the services and the request are bound through with(). sync_projects
// also needs the locks, so its lambda keeps a shared pointer to them. It holds the services by
// reference, so they must outlive the router.
void add_routes(http::Router& r, Services& s, const std::shared_ptr<FollowupLocks>& locks) {
  r.get("/projects", with(s, list_projects))
      .describe("The project registry; deploy variables sealed, the other secrets opened for administrators")
      .tag("mcp")
      .guarded(http::Scope::SelfHostSignedIn);
  r.post("/projects", [&s, locks](http::Request& req) { return sync_projects(s, locks, req); })
      .body(projects_sync_schema())
      .describe(
          "Replace the project registry (self-host: the caller's organisation's projects) with the UI's list, then "
          "refresh agent files and VEK registrations")
      .tag("mcp")
      .guarded(http::Scope::SelfHostAdmin)
      .sensitive();
  r.post("/projects/{project_id}/deploy-env", with(s, save_deploy_env))
      .body(deploy_env_schema())
      .describe("Replace a project's deploy environment variables (by id or slug)")
      .tag("mcp")
      .guarded(http::Scope::SelfHostAdmin)
      .sensitive();
  r.get("/client-config", with(s, client_config))
      .describe("The MCP server entry for clients and the Claude Code command that adds it")
      .tag("mcp")
      .guarded(http::Scope::SelfHostSignedIn);
  r.get("/setup-script", with(s, setup_script_route))
      .describe("A Node.js script that adds the MCP server entry to ~/.cursor/mcp.json")
      .tag("mcp")
      .guarded(http::Scope::SelfHostSignedIn);
  // Needs an administrator although check-config does not, because it writes a file in the home
  // directory on the server.
  r.post("/setup-config", with(s, setup_config))
      .describe("Add the MCP server entry to ~/.cursor/mcp.json of the user the backend runs as")
      .tag("mcp")
      .guarded(http::Scope::SelfHostAdmin);
  r.get("/check-config", with(s, check_config))
      .describe("Whether ~/.cursor/mcp.json holds this backend's MCP server entry")
      .tag("mcp")
      .guarded(http::Scope::SelfHostSignedIn);
}

}  // namespace

FeatureModule module() {
  // Created once per module and passed by shared pointer through the route to each job. Separate
  // locks per request would let two syncs run the same task at once, and a job still running keeps
  // them alive after the router is gone.
  auto locks = std::make_shared<FollowupLocks>();
  return {.name = "mcp_api",
          .prefix = "/api/mcp",
          .order = router_order::project_registry,
          .add_routes = [locks](http::Router& r, Services& s) { add_routes(r, s, locks); }};
}
}  // namespace zom::mcp_api
