// The administration console's own project registry (tables admin_projects, admin_servers,
// admin_project_targets, admin_deployments): the rules every reader and writer applies to a project
// row — its database scope, its default storage root under the storage base — and the start-up step
// that saves stored projects in that normal form. Separate from the desktop project registry
// (services/projects).
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>

#include "base/environment.h"
#include "base/tenant.h"
#include "db/adapter.h"
#include "db/main_database.h"

namespace zom::admin_projects {

using json = nlohmann::ordered_json;

// The main adapter for the administration routes; HttpError 503 "Admin services not ready" until
// start-up has opened the main database.
std::shared_ptr<db::Adapter> require_ready(const db::MainDatabase& database);

// A stored date-time column as ISO 8601 text without zone ("T" between date and time); null stays null.
json iso_time(const json& stored);

// "zom-managed", "internal" or "external": "dedicated"/"internal" give "internal", "external" gives
// "external" (trimmed, any case); everything else, null and non-text values included, "zom-managed".
std::string normalize_scope(const json& value);

// Where managed projects keep their data: ZOM_DEFAULT_STORAGE_BASE ("~" expanded to `home`), else the folder
// "storage" of the host project root; absolute.
std::filesystem::path storage_base(const Environment& env, const std::filesystem::path& home);

// The default storage folder of a stored slug (stored_slug): <storage base>/<slug> for the whole
// instance's record, <storage base>/<org id>/<slug> for an organisation's (two organisations' projects
// of one slug keep their files apart). nullopt when a part is not one plain path segment: such a slug
// names no folder.
std::optional<std::filesystem::path> default_storage_folder(const std::filesystem::path& storage_base,
                                                            const std::string& stored_slug);
// The same, created with its parents when missing (a failure is ignored).
std::optional<std::string> default_storage_root(const std::filesystem::path& storage_base,
                                                const std::string& stored_slug);

// Nullopt when `slug` is one path segment without control characters (not "." or "..", no "/" or
// "\"); else why not.
std::optional<std::string> slug_problem(const std::string& slug);

// The normal form of a project row, applied whenever one is written or answered: the scope
// normalised, a managed project without storage root given its default one, the external provider
// trimmed (empty: null) and cleared unless the scope is external. True when a value changed.
// `storage_base`: storage_base() of the settings.
bool post_process(json& project, const std::filesystem::path& storage_base);

// The registry as a tenant sees it. Projects and servers are organisation records: each row carries
// its owner in org_id (none: the whole instance's, as local mode stores them), and a tenant reaches
// the rows of its own organisation only (local and system: every row; nobody: none). Slugs are unique
// per organisation: the slug columns (slug, primary_server_slug, the targets' project_slug and
// server_slug, the deployments' project_slug) hold the stored slug, "<org id>/<slug>" for an
// organisation's record and the slug itself for the whole instance's, so the one unique slug column
// of every database never makes one organisation's slug collide with another's. A caller's slug is
// one path segment (slug_problem): no slug of one organisation is ever read as a stored slug of another.
//
// The stored slug of the caller's `slug`; nobody: 401 "Could not resolve organization membership".
std::string stored_slug(const tenant::Tenant& t, const std::string& slug);
// The caller's slug of a stored one (the organisation's prefix taken off; the whole instance's as stored).
std::string shown_slug(const tenant::Tenant& t, const std::string& stored);
// The owner to stamp on a new row (org_id): the organisation, null for the whole instance; nobody:
// 401 "Could not resolve organization membership".
json owner_of_new_row(const tenant::Tenant& t);
// The stored row of the tenant's project or server of that slug; nullopt when none (another
// organisation's included).
std::optional<json> find_project(db::Session& s, db::Dialect d, const tenant::Tenant& t, const std::string& slug);
std::optional<json> find_server(db::Session& s, db::Dialect d, const tenant::Tenant& t, const std::string& slug);
// The tenant's stored rows, by name (projects) or display name (servers).
json list_projects(db::Session& s, db::Dialect d, const tenant::Tenant& t);
json list_servers(db::Session& s, db::Dialect d, const tenant::Tenant& t);

// Saves every stored project in its normal form (one commit, only when a row changed). Errors reach
// the caller: start-up stops on them.
void synchronize_project_configurations(db::Session& s, db::Dialect d, const std::filesystem::path& storage_base);

}  // namespace zom::admin_projects
