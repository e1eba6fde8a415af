// Agent configuration files in project folders: how coding agents (Claude Code, Cursor, VS Code,
// Windsurf) find the product's MCP server and its deploy guidance.
//
// For a project folder, inject_agent_configs writes or refreshes the "tessaryn" MCP server entry of
// each platform's project-level file, Claude Code's machine-local approval of it, the Cursor rules
// (deploy guidance, agent briefing), the managed blocks in CLAUDE.md and AGENTS.md, and creates the
// skeleton documents APP_BOOTSTRAP.md and APP_FEATURES.md once. Everything else in those files stays
// as the user left it; a file whose content would not change is not rewritten, and a configuration
// file that is not valid JSON is never overwritten. All writes go through the user-file writer
// (user_files.h).
//
// Callers: the deploy engine after a successful deploy (one folder, lookup_project_meta, no
// briefing), the project registry sync and the global briefing save (backfill_all_projects), and
// the MCP tool that injects on request.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/environment.h"
#include "base/paths.h"
#include "http/request.h"
#include "services/mcp_proxy/install.h"

namespace zom::agent_config {

using json = nlohmann::ordered_json;

// The key every file holds the product's entry under.
inline constexpr const char* kServerKey = "tessaryn";

// The Cursor-form MCP server entry: {command, args} launching the installed MCP proxy with the
// interpreter that runs it, or {url: mcp_url} when this machine cannot run the proxy (a warning is
// logged). The user-global ~/.cursor/mcp.json takes this same entry.
json server_entry(mcp_proxy::LaunchCommand& launch, const Environment& env, const Paths& folders,
                  const std::string& mcp_url);

// Two entries hold the same keys with the same values, whatever the order of their members.
bool same_entry(const json& a, const json& b);

// The MCP address the deploy engine writes: http://127.0.0.1:<the backend's own port>/mcp (the port
// the Services context holds: s.listen_port).
std::string local_mcp_url(int backend_port);

// The MCP address a request's caller reaches this backend at: its Host value (a plain name or address
// with an optional port, else 127.0.0.1:<backend_port>) and, from a loopback proxy, X-Forwarded-Proto.
std::string mcp_url_of(const http::Request& req, int backend_port);

// <data>/global_agent_briefing.md, in the data folder `data` (s.paths.data).
std::filesystem::path global_briefing_file(const std::filesystem::path& data);
// Its text; none when the file is missing or cannot be read.
std::optional<std::string> read_global_briefing(const std::filesystem::path& data);

struct InjectOptions {
  std::optional<std::string> agent_briefing;   // the project's own briefing
  std::optional<std::string> global_briefing;  // read_global_briefing() of the caller
  std::optional<std::string> project_slug;
  std::optional<std::string> project_name;
  std::optional<std::string> project_domain;
  // The registry's records, in which the three above are looked up (lookup_project_meta) when none of
  // them is given; none: no lookup.
  const nlohmann::ordered_json* projects = nullptr;
};

// Writes the files of one project folder ("~" expanded, links resolved) and answers
// {written: [labels], skipped: [labels], errors: {key: text}}, plus `briefing` ("written" or
// "skipped") and, when CLAUDE.md failed, `briefing_error`, both only when a combined briefing
// exists. Never throws for one file: its failure lands in `errors` and the next file is tried. A
// folder that is not absolute, does not exist, or (self-host) lies outside the allowed project
// roots answers the single error "_all" and writes nothing. Without slug, name and domain they come
// from lookup_project_meta over opts.projects. `launch`: the context's MCP proxy command (s.mcp_proxy);
// `env`: the settings read at start-up (the MCP proxy's interpreter and script, the deploy templates);
// `folders`: the backend's (the MCP proxy's app-support folder, the shipped templates, the Library the
// deploy guidance names).
json inject_agent_configs(mcp_proxy::LaunchCommand& launch, const Environment& env, const Paths& folders,
                          const std::string& project_folder, const std::string& mcp_url,
                          const InjectOptions& opts = {});

// inject_agent_configs for every record of the registry list that has a folder (projectFolder, else
// project_folder), with the global briefing read once and the record's agentBriefing, slug (else
// id), name and domain. Answers a map from project name (else id, else folder) to {status: "ok" or
// "partial", ...the result} or {status: "skipped", reason: "no projectFolder"}.
json backfill_all_projects(mcp_proxy::LaunchCommand& launch, const Environment& env, const Paths& folders,
                           const json& projects, const std::string& mcp_url);

// slug (else id), name and domain of the first record of `projects` (the registry's records) whose
// folder resolves to the same path; each trimmed, an empty value as none. No match or a list that is
// not one: all none. Never throws.
struct ProjectMeta {
  std::optional<std::string> slug;
  std::optional<std::string> name;
  std::optional<std::string> domain;
  bool empty() const { return !slug && !name && !domain; }
};
ProjectMeta lookup_project_meta(const nlohmann::ordered_json& projects, const std::string& project_folder,
                                const std::filesystem::path& home);

// The files inject_agent_configs may write into a project folder, relative to it ("/" separated).
const std::vector<std::string>& written_paths();

}  // namespace zom::agent_config
