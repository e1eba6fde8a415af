// The Knowledge Base operations behind /api/knowledge, as plain functions that the routes, the MCP
// knowledge tools and the my-data transfer call alike. `tenant` says whose entries they are
// (vek::client::with_scope: the organisation's scope of the node, or the unscoped store in local mode).
//
// User entries live in the VEK node (services/vek/client.h); the local factory seed (library.h) answers
// list, search, read and export while the node cannot. Factory entries are never changed here.
// Failures throw http::HttpError with the status and text the caller answers.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/tenant.h"
#include "services/knowledge/library.h"
#include "services/knowledge/names.h"
#include "services/vek/client.h"

namespace zom::knowledge {

inline constexpr const char* kListOffline =
    "VEK is offline. Tessaryn's local factory seed is available; user entries will return when VEK is running. "
    "Start it with the VEK button in the header (\"Start or restart VEK\").";
inline constexpr const char* kSearchOffline =
    "VEK is offline. Search is limited to Tessaryn's local factory seed. Start it with the VEK button in the header "
    "(\"Start or restart VEK\").";
inline constexpr const char* kLocationOffline =
    "VEK is offline. User Knowledge will be available when the local VEK node is running.";

// The node entry view: id, title, category, tags, created_at, updated_at, version, source, status.
json node_entry_view(const json& entry);
// The first 180 characters of the entry's content.
std::string snippet(const json& entry);

// {status, entries, vek_available[, warning]}
json list_knowledge(Services& s, const tenant::Tenant& tenant);
// {status, query, results (each with snippet), vek_available[, warning]}; `limit` as asked (the local
// search holds it between 1 and 100).
json search_knowledge(Services& s, const tenant::Tenant& tenant, const std::string& q,
                      const std::optional<std::string>& category, long long limit);
// {status, entry}: the node's entry as it is; on 404 or 503 the factory file of that id, with content.
json get_knowledge(Services& s, const tenant::Tenant& tenant, const std::string& id);

struct EntryFields {
  std::optional<std::string> title, category, content, status;
  std::optional<std::vector<std::string>> tags;
};
// {status, entry (node entry view)}: fail-fast first; every field is sent (defaults: "Untitled",
// "Uncategorized", [], "", null).
json create_knowledge(Services& s, const tenant::Tenant& tenant, const EntryFields& fields);
// Creates many entries as create_knowledge creates each (every field sent, the same defaults), in the
// node's batches (vek::client::batch_write): one outcome per entry, in order; never throws.
std::vector<vek::client::BatchOutcome> create_knowledge_many(Services& s, const tenant::Tenant& tenant,
                                                             const std::vector<EntryFields>& entries);
// The tenant's own entries (no factory ones) as the node keeps them, content included, from one read
// of the list: what a backup of the user's data takes. 503 "VEK service unavailable" while the node
// cannot answer.
std::vector<json> own_knowledge_with_content(Services& s, const tenant::Tenant& tenant);
// {status, entry}: 403 "Tessaryn KB entries cannot be edited." for a factory id; only the given fields.
json update_knowledge(Services& s, const tenant::Tenant& tenant, const std::string& id, const EntryFields& fields);
// The node's answer: 403 "Tessaryn KB entries cannot be deleted." for a factory id.
json delete_knowledge(Services& s, const tenant::Tenant& tenant, const std::string& id);

// "~/" and the rest for a path under the home folder `home` (s.paths.home), else the path as it is.
std::string display_path(const std::filesystem::path& p, const std::filesystem::path& home);

// {status, user {path, display_path}, factory {path, display_path}, vek_available, warning}
json data_location(Services& s, const tenant::Tenant& tenant);

// The folder that reveal opens: the factory folder (created) for "factory", else the node's knowledge
// root, which must be an existing absolute folder (else 502 "VEK returned an invalid knowledge folder").
std::string reveal_path(Services& s, const tenant::Tenant& tenant, const std::string& source);

// The path rule of an export into a project folder for `tenant` (projects::path_refusal on the folder,
// written into, in both modes).
ExportFolderRule export_folder_rule(Services& s, const tenant::Tenant& tenant);

// {status, exported, missing, dest, project}: each entry as get_knowledge reads it, as a marked block
// in `dest_file` of the project's folder. 404 "Project not found", 400 "Project has no projectFolder
// set", 403 with the text of `folder_rule` for a folder it refuses (before anything is read or
// written), 400 "Invalid path".
json export_to_project(Services& s, const tenant::Tenant& tenant, const std::vector<std::string>& entry_ids,
                       const std::string& project_id, const std::string& dest_file = ".tessaryn/chunks.md",
                       const ExportFolderRule& folder_rule = {});

}  // namespace zom::knowledge
