// The agent role store: named profiles under which agent-tool actions run (which tools, how much
// confirmation, in which runtime), kept in <data>/agent_roles.json. The seven built-in roles are derived
// from the tool registry and refreshed from it on every load; custom roles belong to the organisation of
// their creator. The VEK node gets a best-effort copy of each role (an assistant profile) after every
// change, never under the store's lock.
//
//   RoleStore store(s);
//   json role = store.create_role(s.auth.tenant(req), {{"role_id", "release_bot"}, {"label", "Release bot"}});
//   // refuses (invalid) "A role with this role_id already exists." and the like
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/environment.h"
#include "base/errors.h"
#include "base/tenant.h"
#include "services/vek/status.h"

namespace zom {
class Services;
}

namespace zom::agent_tools {

using json = nlohmann::ordered_json;

// The store refuses with an errors::StatusError, its text the message the routes answer: not found
// (an unknown role to change or delete), forbidden (a built-in one), else invalid.

inline constexpr const char* kRoleIdRule =
    "role_id must start with a letter and contain only lowercase letters, digits, and underscores.";
inline constexpr const char* kScopeRule = "scope must be one of: both, local_control_plane, server_runtime";

// Whether the id is one of the seven built-in roles: the registry allows each tool to some of them
// and to no other role, so the gate refuses every tool to a custom role (kCustomRoleRefusal says why).
bool is_builtin_id(const std::string& id);
inline constexpr const char* kCustomRoleRefusal =
    "Custom roles cannot run tools yet: the tool registry allows each tool only to the built-in roles, so this "
    "role's tool list is kept but not used. Run the tool under a built-in role (such as admin_agent or "
    "coder_agent).";

// Whether a trimmed id is a lower-case letter followed by 0 to 63 lower-case letters, digits or "_".
bool is_valid_role_id(const std::string& id);

// The record in its file form (llm_config; `model_config` is read too), fields in order and defaults
// filled in; none with `error` set when a field breaks its rule. `now` fills empty timestamps.
std::optional<json> normalize_role(const json& raw, std::string& error, const std::string& now);
// The file form with `model_config` in place of `llm_config`.
json api_form(const json& record);
// The assistant-profile document the VEK node keeps for a role (API form in).
json profile_document(const json& role);

// (valid ids, unknown ids): entries trimmed, empty ones skipped, ascending without repeats.
std::pair<std::vector<std::string>, std::vector<std::string>> validate_allowed_tools(const json& tool_ids);
bool scope_allows_runtime(const std::string& scope, const std::string& runtime_mode);
// UTC, whole seconds, "Z".
std::string utc_now_seconds();

// What one context keeps of its role file (Services::agent_roles): the lock over every
// read-check-change-write, and the bytes of the file as last read with what they gave when that
// needed no rewrite (a load that finds the same bytes again answers the same roles without parsing
// and checking them again; guarded by the lock).
struct RoleFile {
  std::mutex mu;
  std::filesystem::path cached_file;
  std::string cached_bytes;
  json cached_roles, cached_invalid;
};

class RoleStore {
 public:
  // The roles in <data_dir>/agent_roles.json, guarded by `state`, mirrored to `node`.
  RoleStore(RoleFile& state, std::filesystem::path data_dir, vek::Node& node);
  // The context's: its data folder, role file state and node.
  explicit RoleStore(Services& s);

  const std::filesystem::path& file() const { return file_; }

  // role id -> record (file form): the stored valid roles with the built-ins merged in; writes the file
  // when that changed anything or there was no file.
  json load_roles();
  // The roles as one tenant sees them (base/tenant.h): the built-ins for everyone; a custom role for
  // the whole instance and for its own organisation; another organisation's role is an unknown role.

  // API form under the trimmed id; none when empty, unknown or not the tenant's.
  std::optional<json> get_role(const tenant::Tenant& tenant, const std::string& role_id);
  // API form, ascending by id: the roles the tenant sees.
  json list_roles_for_api(const tenant::Tenant& tenant);
  json list_templates();

  // A new role is stamped with the tenant's organisation (tenant.owner(): nobody is refused with 401).
  json create_role(const tenant::Tenant& tenant, const json& record);
  json clone_role(const tenant::Tenant& tenant, const std::string& source_id, const std::string& new_role_id);
  json update_role(const tenant::Tenant& tenant, const std::string& role_id, const json& updates);
  void delete_role(const tenant::Tenant& tenant, const std::string& role_id);

  // (profile in API form, error): the key is role_id, else the fallback (both trimmed), among the
  // roles the tenant sees.
  std::pair<std::optional<json>, std::optional<std::string>> get_role_for_execution(const tenant::Tenant& tenant,
                                                                                    const std::string& role_id,
                                                                                    const std::string& role_fallback);

  // Mirrors every built-in role to the VEK node once; never throws.
  void sync_builtin_roles_to_vek();

 private:
  struct Loaded {
    json roles = json::object();    // valid records by key (file form)
    json invalid = json::object();  // entries that failed validation, kept as stored
    bool changed = false;
  };
  Loaded load_locked();
  void write_locked(const Loaded& state);
  void mirror(const json& api_role);
  void unmirror(const std::string& role_id, const std::optional<std::string>& org_id);

  RoleFile& state_;
  std::filesystem::path file_;
  vek::Node& node_;
};

}  // namespace zom::agent_tools
