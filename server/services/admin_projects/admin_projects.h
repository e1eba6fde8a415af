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

// Where managed projects keep their data: ZOM_DEFAULT_STORAGE_BASE ("~" expanded), else the folder
// "storage" of the host project root; absolute.
std::filesystem::path storage_base(const Environment& env);

// <storage base>/<slug>, created with its parents when missing (a failure is ignored). nullopt for a
// slug that is not one plain path segment: such a slug names no folder.
std::optional<std::string> default_storage_root(const std::filesystem::path& storage_base, const std::string& slug);

// Nullopt when `slug` is one path segment without control characters (not "." or "..", no "/" or
// "\"); else why not.
std::optional<std::string> slug_problem(const std::string& slug);

// The normal form of a project row, applied whenever one is written or answered: the scope
// normalised, a managed project without storage root given its default one, the external provider
// trimmed (empty: null) and cleared unless the scope is external. True when a value changed.
// `storage_base`: storage_base() of the settings.
bool post_process(json& project, const std::filesystem::path& storage_base);

// Rows by slug; nullopt when none.
std::optional<json> find_project(db::Session& s, db::Dialect d, const std::string& slug);
std::optional<json> find_server(db::Session& s, db::Dialect d, const std::string& slug);

// Saves every stored project in its normal form (one commit, only when a row changed). Errors reach
// the caller: start-up stops on them.
void synchronize_project_configurations(db::Session& s, db::Dialect d, const std::filesystem::path& storage_base);

}  // namespace zom::admin_projects
