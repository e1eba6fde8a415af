// The project registry: mcp_projects.json in the deploy-data folder, the one list of the user's app
// projects that the whole backend shares.
//
// The file holds a JSON array of project records (camelCase keys, kept as the web UI sent them),
// written with an indent of 2 and mode 0600 from the start. Its secrets are sealed with lockwyn:
// every value of deployConfig.envVars, deployConfig.teamServerToken, the `pass` of each adminLogins
// item and the `key` of each apis item. A plain value met in the file is accepted and sealed at the
// next save. A missing, unreadable or non-array file reads as an empty list; an unreadable file is
// kept aside when a save replaces it.
//
// Each context has its registry (Services::projects: its file in the context's deploy-data folder).
// Every load-change-save holds that registry's lock, a plain mutex that each function here takes once
// (update_projects is the load-change-save of a caller's own). Every read reads the file;
// the last list read or written here is kept with the file's bytes, and the file is parsed again only
// when its bytes differ (a registry with thumbnails is megabytes of JSON). The deploy settings a
// deploy takes from its project (environment variables, timezone, security headers) are resolved
// here too.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/tenant.h"
#include "lockwyn/lockwyn.h"
#include "services/remote/connections.h"

namespace zom::projects {

using json = nlohmann::ordered_json;

// One context's registry (Services::projects): <deploy-data>/mcp_projects.json, the lock held from a
// load to the save that follows it, and the last list read or written there. Two contexts never share
// them.
class Registry {
 public:
  // `keyring`: the context's key source, which seals and opens the records' secrets; `home`: the home
  // folder "~" in a record's folder stands for (the context's Paths::home).
  Registry(const std::filesystem::path& deploy_data, lockwyn::Keyring keyring, const std::filesystem::path& home);
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // <deploy-data>/mcp_projects.json
  const std::filesystem::path& file() const { return file_; }
  // <deploy-data>/team_working_copies.json
  const std::filesystem::path& team_working_copies_file() const { return team_file_; }
  // The key source the records' secrets are sealed and opened with.
  const lockwyn::Keyring& keyring() const { return keyring_; }
  // The saved connections in the same deploy-data folder under the same keyring, which tell whose a
  // record without an owner is (its saved server's organisation).
  const remote::SavedConnections& connections() const { return connections_; }
  // The home folder "~" in a record's folder stands for.
  const std::filesystem::path& home() const { return home_; }

  // What the functions below keep between calls (defined with them).
  struct State;
  State& state() { return *state_; }

 private:
  std::filesystem::path file_, team_file_, home_;
  lockwyn::Keyring keyring_;
  remote::SavedConnections connections_;
  std::unique_ptr<State> state_;
};

// The records as stored, neither sealed nor opened: for reads that need no secret (project folders).
// An unreadable file reads as an empty list.
json read_projects(Registry& registry);

// A sealed copy of the list under the keyring: envVars through encrypt_projects_deploy_secrets (blank names
// dropped, names trimmed), teamServerToken, adminLogins[].pass and apis[].key one value at a time.
// Envelopes stay as they are; items that are not objects pass unchanged.
json seal_projects(const lockwyn::Keyring& keyring, const json& projects);

// The records, sealed. When sealing changed anything (a plain secret was in the file), the sealed
// list is saved before it is returned. Throws what lockwyn or the file write throws.
json load_projects(Registry& registry);

// Seals a copy of the list and writes it whole (indent 2, 0600). The caller's list is not changed.
void save_projects(Registry& registry, const json& projects);

// A load-change-save of the caller's own, under the registry lock: `change` gets the records as
// load_projects gives them and answers whether to save them; they are then sealed and written as
// save_projects does. `change` must not call back into the registry (the lock is not re-entrant).
void update_projects(Registry& registry, const std::function<bool(json& projects)>& change);

// The registry for the deploy code: the list passed through the registry keyring's encrypt_projects_deploy_secrets,
// rewritten (as save_projects does) when that found plain deploy secrets. Never throws: any failure
// logs "Could not load Tessaryn project secrets: <error>" and gives an empty list.
json load_projects_for_secrets(Registry& registry);

// The first record whose `id`, as text, equals the given id; none for an empty id.
std::optional<json> find_project(const json& projects, const std::string& project_id);

// A record's `id` as text (a number in decimal notation), trimmed; empty when absent or of another type.
std::string project_id_of(const json& record);

// The first record whose `id`, as text, equals `key`, or whose `slug` in lower case equals `key` in
// lower case; none for an empty key.
std::optional<json> find_project_by_id_or_slug(const json& projects, const std::string& key);

// The record's local folder: `projectFolder`, else `project_folder`, as stored; none when neither is
// non-blank text.
std::optional<std::string> project_folder(const json& record);

// ---- The registry as one tenant sees it ------------------------------------------------------------
// A project belongs to an organisation when its record's `org_id` names it, or (records saved before
// projects were stamped) when it has no `org_id` and its saved server (`serverId`) is a connection of
// that organisation. The whole instance (local mode, system work) sees every record; nobody sees none.
// Every lookup a request makes goes through these; a foreign project answers exactly like a missing one.
// `connections`: the context's saved connections (a read seals what is still plain).
bool tenant_owns(const remote::SavedConnections& connections, const tenant::Tenant& tenant, const json& record);
// Start-up of a self-hosted instance: records saved before projects were stamped (no `org_id`) get
// an owner, so that no project becomes unreachable: the organisation of their saved server when it has
// one, else `org_id` (the instance's first administrator's). `everyone` must see the whole instance
// (it reads the saved servers). Answers how many records it stamped; nothing is written for none.
std::size_t adopt_ownerless_projects(Registry& registry, const tenant::Tenant& everyone, const std::string& org_id);
// The records the tenant sees, as stored (neither sealed nor opened).
json read_projects(Registry& registry, const tenant::Tenant& tenant);
// find_project / find_project_by_id_or_slug over the records the tenant sees (the registry read here).
std::optional<json> find_project(Registry& registry, const tenant::Tenant& tenant, const std::string& project_id);
std::optional<json> find_project_by_id_or_slug(Registry& registry, const tenant::Tenant& tenant,
                                               const std::string& key);
// The records the tenant sees, sealed (load_projects, then filtered).
json load_projects(Registry& registry, const tenant::Tenant& tenant);
// Whether a record belongs to an organisation other than the tenant's: the tenant does not own it and it
// has an owner (an `org_id`, or a saved server). Records of no organisation are nobody's; the whole
// instance owns every record, so nothing is foreign to it.
bool foreign_to(const remote::SavedConnections& connections, const tenant::Tenant& tenant, const json& record);

// The local folders of the registry split by owner, each resolved ("~" expanded, links resolved): the
// tenant's own projects' folders and those of other organisations' projects (foreign_to). Records
// without a folder, or whose folder does not resolve, are passed over.
struct TenantFolders {
  std::vector<std::filesystem::path> own;
  std::vector<std::filesystem::path> foreign;
};
TenantFolders project_folders(Registry& registry, const tenant::Tenant& tenant);

// The working copies a team set-up made for an organisation (<deploy-data>/team_working_copies.json, a
// list of {projectFolder, org_id}, 0600): each is a project folder of that organisation from its set-up
// on, before any record of the registry names it (project_folders).
void record_team_working_copy(Registry& registry, const tenant::Tenant& tenant, const std::filesystem::path& folder);

// update_projects over the tenant's records only: `change` gets the records the tenant sees (in file
// order); the records of others stay as they are. When `change` keeps the number of records, each goes
// back to its place in the file; otherwise the others come first and the tenant's list follows.
void update_projects(Registry& registry, const tenant::Tenant& tenant,
                     const std::function<bool(json& projects)>& change);

// ---- The sync from the web UI -----------------------------------------------------------------------
// The UI owns the registry and sends it whole after every change. A sync replaces the file with the
// incoming list, but the UI does not know every key the backend keeps in a record, so each incoming
// record is merged with its stored counterpart first:
//   - top-level keys outside kUiManagedTopLevelKeys that the record leaves out are carried forward
//     (vekProjectId, versionNotes, iac, agentBriefing, ...); a key it sends, even null or "", wins;
//   - likewise the deployConfig keys outside kUiManagedDeployConfigKeys (cspExtra*Src, teamServerUrl, ...);
//   - stored env vars are never removed by a sync: missing or null envVars take the stored map, a map
//     gains the stored names it lacks (its own values win); removal goes through the deploy-env save;
//   - GET answers a secret that no longer opens (sealed under another key) as "", and the UI posts that
//     "" back: the stored envelope is kept rather than replaced by an empty value (teamServerToken; the
//     `pass`/`key` of the adminLogins/apis item at the same position when both items agree on every
//     other key).
// Managed keys the record leaves out are dropped; stored records missing from the list are gone.

// The keys the web UI always sends when it has them; a record that leaves one out drops it.
inline constexpr std::array<const char*, 23> kUiManagedTopLevelKeys = {
    "id",           "apis",         "icon",          "name",           "port",          "slug",
    "tasks",        "assets",       "status",        "prompts",        "commands",      "serverId",
    "thumbnail",    "gitEnabled",   "sourceMode",    "adminLogins",    "codeChanges",   "description",
    "colorPalette", "deployConfig", "projectFolder", "cloudResources", "serverLocation"};
inline constexpr std::array<const char*, 14> kUiManagedDeployConfigKeys = {
    "envVars",       "webRoot",        "namespace",       "routePrefix",     "serviceName",
    "autoRollback",  "autoLocalSync",  "deployBackend",   "deployPreview",   "remoteAppRoot",
    "runMigrations", "deployFrontend", "rebuildFrontend", "requireCleanTree"};

// The match keys of a record: its id as text, trimmed, and its slug, trimmed and in lower case (each
// only when not empty).
struct ProjectKeys {
  std::optional<std::string> id;
  std::optional<std::string> slug;
};
ProjectKeys project_keys(const json& record);

// The incoming list merged with the stored one, as described above.
// An incoming record is merged with the stored record of the same id, else of the same slug (when
// several stored records share a key, the later one counts); the id wins when the two point to
// different records. Throws std::invalid_argument unless `incoming` is an array of objects.
json merge_synced_projects(const lockwyn::Keyring& keyring, const json& stored, json incoming);

// The longest project name the registry keeps, in characters (UTF-8 code points).
inline constexpr std::size_t kMaxProjectNameLength = 255;

// The refusals of an incoming list's names: {"projects.<i>.name": [<rule>]} for every record whose
// `name` is longer than kMaxProjectNameLength; empty when all fit.
json project_name_problems(const json& incoming);

// The sync, under the registry lock: load, merge, save. Answers the list as saved (sealed), shared
// rather than copied: with thumbnails it is megabytes.
std::shared_ptr<const json> sync_projects(Registry& registry, json incoming);

// A sync refused because a record would reach into another organisation's: `field` names it
// ("projects.<i>.id", "projects.<i>.projectFolder"); what() is the message.
struct SyncConflict : std::runtime_error {
  SyncConflict(std::string field_name, const std::string& message)
      : std::runtime_error(message), field(std::move(field_name)) {}
  std::string field;
};

// The sync of one tenant's list. The whole instance: sync_projects(incoming), the whole list. An
// organisation: the incoming list replaces that organisation's records only (merged with them as
// above; the records of others stay untouched), and every saved record is stamped with its `org_id`.
// Refused with SyncConflict, nothing written, when an incoming record's id is the id of a record the
// tenant does not own (ids name one project in the whole instance; slugs are per organisation), or its
// folder lies in, or holds, the folder of another organisation's project. Nobody: the 401 of
// Tenant::owner(). Answers the tenant's records as saved (sealed).
std::shared_ptr<const json> sync_projects(Registry& registry, const tenant::Tenant& tenant, json incoming);

// ---- Revisions of the registry --------------------------------------------------------------------
// A writer that edits a list it read sends the revision of that list with its write; a write based on
// a list that has changed since is refused rather than merged over the change.
//
// The revision of a list of records: a digest of what the web UI manages in them, in list order (the
// keys of kUiManagedTopLevelKeys, and in deployConfig those of kUiManagedDeployConfigKeys but
// envVars). The keys the backend keeps for itself (vekProjectId, agent files, ...) and the deploy-env
// save, which have writers of their own, leave it as it is.
std::string projects_revision(const json& records);
// The revision of each record by its id (projects_revision of that record alone): a writer tells from it
// whether one project changed since it read the list. Records without an id are left out.
json record_revisions(const json& records);

// The records the tenant sees, sealed (load_projects(tenant)), with their revision, read under one lock.
struct RegistryView {
  json projects;
  std::string revision;
};
RegistryView load_projects_view(Registry& registry, const tenant::Tenant& tenant);

// A sync refused because the list it was based on is not the tenant's current one: `current` holds the
// tenant's records (sealed) and `revision` their revision.
struct StaleRevision : std::runtime_error {
  StaleRevision(json records, std::string now)
      : std::runtime_error("The project list has changed since it was loaded; it has been read again."),
        current(std::move(records)),
        revision(std::move(now)) {}
  json current;
  std::string revision;
};

// sync_projects(tenant, incoming) when `base_revision` is none (a caller that sends the whole list on
// purpose); otherwise only when it is the revision of the tenant's records, checked under the same lock
// as the write, else StaleRevision and nothing is written. Answers the tenant's records as saved and
// their revision.
struct Synced {
  std::shared_ptr<const json> projects;
  std::string revision;
};
Synced sync_projects(Registry& registry, const tenant::Tenant& tenant, json incoming,
                     const std::optional<std::string>& base_revision);

// The deploy-env save, under the registry lock: the first of the tenant's records found by
// find_project_by_id_or_slug gets a new deployConfig.envVars holding the stored (sealed) values of `preserve_keys`
// (names trimmed, only those stored) and then the plain values of `env_vars` (names trimmed, blank ones dropped; a name
// in both takes the new value); every other name is removed. Saved sealed. Answers the names, sorted,
// or none when no record matches (nothing is written then).
std::optional<std::vector<std::string>> save_deploy_env(Registry& registry, const tenant::Tenant& tenant,
                                                        const std::string& project_key, const json& env_vars,
                                                        const std::vector<std::string>& preserve_keys);

// Sets `vekProjectId` on the records whose id has an entry in `ids` and that have none yet (absent,
// null or blank), under the registry lock, and saves once when anything changed. Answers how many
// records were set.
int store_vek_project_ids(Registry& registry, const std::map<std::string, std::string>& ids);

// The plaintext deploy variables stored in a project record (deployConfig.envVars opened). A value that
// does not open is an http::HttpError 400 with lockwyn's message (the reason goes to the log).
json project_env_vars(const lockwyn::Keyring& keyring, const json& record);

// `stored` overlaid by a request's variables: names trimmed, blank names dropped, null values as "",
// other values that are not text as their JSON text.
json overlay_env_vars(json stored, const json& request_env_vars);

// The plaintext environment variables of a deploy: the project's stored ones (opened) overlaid by
// the request's (names trimmed, blank names dropped, null values as ""). A stored value that does not
// open is an http::HttpError 400 with lockwyn's message.
json resolve_project_env_vars(Registry& registry, const std::optional<std::string>& app_project_id,
                              const json& request_env_vars);

// The timezone a project gives its deploys: the first non-blank of the record's deployConfig zomTimezone,
// timezone, platformTimezone; else platform.timezone of <project_folder>/server/zom/config.yaml ("~"
// expanded to `home`; a file that cannot be read or parsed is passed over); none.
std::optional<std::string> project_timezone(const std::optional<json>& record,
                                            const std::optional<std::string>& project_folder,
                                            const std::filesystem::path& home);

// The timezone of a deploy, first that applies: the request's (trimmed, when not blank); the first
// project with the id: the first non-blank of deployConfig zomTimezone, timezone, platformTimezone;
// platform.timezone of <project_folder>/server/zom/config.yaml ("~" expanded; a file that cannot be
// read or parsed is passed over); none.
std::optional<std::string> resolve_project_timezone(Registry& registry,
                                                    const std::optional<std::string>& app_project_id,
                                                    const std::optional<std::string>& project_folder,
                                                    const std::optional<std::string>& request_timezone);

// The security settings of a deploy, as deploy-request fields.
struct SecurityFields {
  std::optional<bool> security_headers_enabled;
  std::optional<std::vector<std::string>> csp_extra_script_src;
  std::optional<std::vector<std::string>> csp_extra_connect_src;
  std::optional<std::vector<std::string>> csp_extra_frame_src;
  std::optional<std::vector<std::string>> csp_extra_media_src;
  bool operator==(const SecurityFields&) const = default;
};

// The settings stored in a project's deployConfig (a value that is not an object counts as empty):
// securityHeadersEnabled (true when absent) and the four cspExtra*Src lists (none when absent or
// not a list; items that are not text are left out).
SecurityFields security_fields_from_deploy_config(const json& deploy_config);

// For each setting the request's value when it has one, else the stored one.
SecurityFields security_over(const SecurityFields& request, const SecurityFields& stored);

// For each setting the request's value when it has one, else the value stored in the first project
// with the id (none when there is no such project).
SecurityFields resolve_project_security(Registry& registry, const std::optional<std::string>& app_project_id,
                                        const SecurityFields& request);

}  // namespace zom::projects
