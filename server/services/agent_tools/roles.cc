/*
 * Defines the built-in agent roles, checks and normalises custom ones, and keeps both in one JSON
 * file with a best-effort copy of each in VEK. A change takes the lock in the shared RoleFile,
 * loads the file with the built-ins merged in, normalises the role, writes the file, releases the
 * lock and then sends the copy. Lookups go by role id among the roles the tenant sees, since the
 * storage key may differ from the id. Stored records call the model settings llm_config, while
 * callers get them as model_config. load_locked and write_locked rely on their caller holding the
 * lock.
 */
#include "services/agent_tools/roles.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <mutex>
#include <set>

#include "base/encoding.h"
#include "base/json_access.h"
#include "base/local_time.h"
#include "base/log.h"
#include "base/redact.h"
#include "base/strings.h"
#include "platform/state_file.h"
#include "services/agent_tools/registry.h"
#include "services/services.h"
#include "services/vek/client.h"

namespace zom::agent_tools {

namespace {

auto& logger() { return log::named<"zom.agent_roles">(); }

// The part of a built-in role that differs from one to the next; builtin_record fills in the rest.
struct Builtin {
  const char* id;
  const char* label;
  const char* description;
  const char* scope;
  // Becomes force_confirmation_for_all_operational in the role's policy, the one flag in which
  // built-ins depart from default_policy.
  bool confirm_all_operational;
};

const std::vector<Builtin>& builtins() {
  static const std::vector<Builtin> b = {
      {kRoleObserver, "Observer Agent", "Read-only inspection and status across projects and tools.", "both", true},
      {kRolePlanner, "Planner Agent",
       "Planning and research: read projects, history, docs, knowledge base, and deploy readiness.", "both", true},
      {kRoleCoder, "Coder Agent",
       "Code and server read ops: inspect, diagnose, read/write docs and knowledge, run plugins.", "both", true},
      {kRoleDeploy, "Deploy Agent", "Application deploy, validation, and deploy-adjacent workflows.", "both", false},
      {kRoleDebug, "Debug Agent", "Diagnostics, drift checks, and inspection before operational changes.", "both",
       true},
      {kRoleServerOps, "Server Ops Agent", "Remote server lifecycle: install, update, repair, reconcile.",
       "local_control_plane", false},
      {kRoleAdmin, "Admin Agent", "Full tool access for administrators (control plane and integrations).", "both",
       false},
  };
  return b;
}

}  // namespace

// An exact, case-sensitive comparison, so callers trim the id first.
bool is_builtin_id(const std::string& id) {
  for (const auto& b : builtins())
    if (id == b.id) return true;
  return false;
}

namespace {

// Also the list of flags a policy may have: normalize_policy walks these keys, so a flag added
// here is accepted, checked and given its default there.
json default_policy() {
  return {{"respect_tool_defaults", true},
          {"allow_read_only_without_confirmation", true},
          {"force_confirmation_for_high_risk", true},
          {"force_confirmation_for_all_operational", false}};
}

json default_model_config() {
  return {{"provider", "openai"}, {"model", "gpt-4.1"}, {"api_profile", "default"}, {"enabled_for_mcp", true}};
}

// A complete stored record, stamped `now`. It is used whole just when the file has no role under
// that id; for an existing built-in, load_locked copies four of its fields.
json builtin_record(const Builtin& b, const std::string& now) {
  json policy = default_policy();
  policy["force_confirmation_for_all_operational"] = b.confirm_all_operational;
  return {{"role_id", b.id},
          {"label", b.label},
          {"description", b.description},
          {"enabled", true},
          {"built_in", true},
          {"scope", b.scope},
          {"allowed_tools", tools_for_builtin_role(b.id)},
          {"confirmation_policy", std::move(policy)},
          {"llm_config", default_model_config()},
          {"system_instructions", ""},
          {"notes", "Built-in template. Clone to customize."},
          {"created_at", now},
          {"updated_at", now}};
}

// ---- Field rules ----------------------------------------------------------------------------------

// Copies raw[key] into out[key] when it has the kind `is_kind` accepts, the fallback when it is absent
// or null; false (with the error text) when it has another kind.
template <class Fallback>
bool member(const json& raw, const char* key, json& out, std::string& error, const Fallback& fallback,
            bool (json::*is_kind)() const noexcept, const char* kind) {
  auto it = raw.find(key);
  if (it == raw.end() || it->is_null()) {
    // Writing the fallback gives the normalised record the key even when the input lacked it.
    out[key] = fallback;
    return true;
  }
  if (!((*it).*is_kind)()) {
    error = std::string(key) + " must be a " + kind + ".";
    return false;
  }
  out[key] = *it;
  return true;
}

bool text(const json& raw, const char* key, json& out, std::string& error, const std::string& fallback = "") {
  return member(raw, key, out, error, fallback, &json::is_string, "string");
}

bool flag(const json& raw, const char* key, json& out, std::string& error, bool fallback) {
  return member(raw, key, out, error, fallback, &json::is_boolean, "boolean");
}

// Starts from the defaults and overrides the flags given, so {"force_confirmation_for_high_risk":
// false} changes one flag and leaves three at their defaults. Unknown keys are dropped, and one
// flag of the wrong kind refuses the whole policy.
std::optional<json> normalize_policy(const json& raw, std::string& error) {
  json out = default_policy();
  if (raw.is_null()) return out;
  if (!raw.is_object()) {
    error = "confirmation_policy must be an object.";
    return std::nullopt;
  }
  // A second copy to iterate over, as the loop writes into `out`.
  const json defaults = default_policy();
  for (const auto& [key, value] : defaults.items())
    if (!flag(raw, key.c_str(), out, error, value.get<bool>())) return std::nullopt;
  return out;
}

// Null means the default settings, and a partial object has its gaps filled. temperature is the
// exception: it has no default and stays absent when not given.
std::optional<json> normalize_model_config(const json& raw, std::string& error) {
  if (raw.is_null()) return default_model_config();
  if (!raw.is_object()) {
    error = "model_config must be an object.";
    return std::nullopt;
  }
  json out = json::object();
  if (!text(raw, "provider", out, error, "openai") || !text(raw, "model", out, error, "gpt-4.1") ||
      !text(raw, "api_profile", out, error, "default"))
    return std::nullopt;
  if (auto t = raw.find("temperature"); t != raw.end() && !t->is_null()) {
    if (!t->is_number() || t->is_boolean()) {
      error = "temperature must be a number.";
      return std::nullopt;
    }
    double v = t->get<double>();
    // Both ends are allowed: 0 and 2 pass, 2.1 does not.
    if (v < 0 || v > 2) {
      error = "temperature must be between 0 and 2.";
      return std::nullopt;
    }
    // Keeps the number as it was sent, so an integer 1 is not turned into 1.0.
    out["temperature"] = *t;
  }
  if (!flag(raw, "enabled_for_mcp", out, error, true)) return std::nullopt;
  return out;
}

// ordered_json keeps insertion order and takes it into account when comparing objects, so
// load_locked sorts both sides before comparing them. Just the top-level keys are sorted; the
// records inside keep their own order.
json sorted_object(const json& m) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : m.items()) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  json out = json::object();
  for (const auto& k : keys) out[k] = m[k];
  return out;
}

bool visible_to(const json& record, const tenant::Tenant& tenant) {
  // The record's own flag decides, not its id, and a built-in is seen by every tenant. Any other
  // role is put to the tenant with its org_id, or with an empty string when it has none.
  if (record.value("built_in", false)) return true;
  auto it = record.find("org_id");
  return tenant.sees(it != record.end() && it->is_string() ? it->get<std::string>() : std::string());
}

// Where a role is kept in the file: a role of no organisation under its role_id (as the file has always
// kept roles), an organisation's role under "<role_id>@<org_id>" ('@' is in no role id), so that two
// organisations may each have a role of one id. Roles an organisation made before its roles were keyed
// so stay under their role_id and are found as well: lookups go by the record's role_id among the roles
// the tenant sees (found_key), never by the key alone.
std::string storage_key(const std::string& role_id, const std::optional<std::string>& org_id) {
  // Role "qa" of organisation "acme" gets the key "qa@acme"; without an organisation it gets "qa".
  return org_id ? role_id + "@" + *org_id : role_id;
}

// The key of the role of that id the tenant sees (a built-in first); none when it sees none.
std::optional<std::string> found_key(const json& roles, const tenant::Tenant& tenant, const std::string& role_id) {
  if (role_id.empty()) return std::nullopt;
  // Tries the plain key first, where built-ins are kept. The record's role_id is compared as well,
  // because a record in the file may name another id than its key.
  if (auto it = roles.find(role_id);
      it != roles.end() && it->value("role_id", "") == role_id && visible_to(*it, tenant))
    return role_id;
  // load_locked leaves the roles sorted by key, so if two visible roles share an id the lower key
  // wins.
  for (const auto& [key, record] : roles.items())
    if (record.value("role_id", "") == role_id && visible_to(record, tenant)) return key;
  return std::nullopt;
}

// The roles the tenant sees, ascending by role id (then by key).
std::vector<const json*> visible_roles(const json& roles, const tenant::Tenant& tenant) {
  // The pointers refer into `roles`, so the caller has to keep that object alive and unchanged
  // while using the result.
  std::vector<std::pair<std::pair<std::string, std::string>, const json*>> found;
  for (const auto& [key, record] : roles.items())
    if (visible_to(record, tenant)) found.push_back({{record.value("role_id", key), key}, &record});
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<const json*> out;
  for (const auto& f : found) out.push_back(f.second);
  return out;
}

// The VEK copy of a role: an organisation's role in the node's scope of that organisation (as the
// client's with_scope names it), so that two organisations' roles of one id are two copies.
std::string role_doc_path(const std::string& role_id, const std::optional<std::string>& org_id = std::nullopt) {
  std::string path = "/v1/library/records/assistant_profiles/tessaryn-role-" + role_id;
  // The organisation is encoded because it goes into a query string. Role "qa" of "acme" ends in
  // "tessaryn-role-qa?scope=acme"; without an organisation, or with an empty one, there is no
  // query.
  if (org_id && !org_id->empty()) path += "?scope=" + auth::percent_encode(*org_id);
  return path;
}

// Works on a stored record and on its API form alike, since api_form renames just the model
// settings.
std::optional<std::string> org_of(const json& record) {
  auto it = record.find("org_id");
  if (it == record.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

// One to 64 characters, a lowercase letter first, then lowercase letters, digits or underscores:
// "qa_2" passes, "2qa", "QA" and "qa-2" do not. storage_key depends on '@' being refused here.
bool is_valid_role_id(const std::string& id) {
  if (id.empty() || id.size() > 64 || id[0] < 'a' || id[0] > 'z') return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

std::string utc_now_seconds() { return local_time::utc_iso_seconds(local_time::now_utc()); }

// Builds a fresh object from the fields it knows, so anything else in `raw` is dropped, and stops
// at the first broken rule with its text in `error`. It serves both requests and records read from
// the file. Whether the tool ids exist is not checked here but in refuse_unknown_tools, so a
// stored role naming a tool the registry lacks still loads.
std::optional<json> normalize_role(const json& raw, std::string& error, const std::string& now) {
  if (!raw.is_object()) {
    error = "role must be an object.";
    return std::nullopt;
  }
  json out = json::object();
  auto id = raw.find("role_id");
  if (id == raw.end() || !id->is_string() || !is_valid_role_id(str::trim(id->get<std::string>()))) {
    error = kRoleIdRule;
    return std::nullopt;
  }
  // The trimmed id is what gets stored, so " qa " becomes "qa".
  out["role_id"] = str::trim(id->get<std::string>());
  // Unlike the text fields below, label has no fallback: absent or null is an error, though an
  // empty string passes.
  auto label = raw.find("label");
  if (label == raw.end() || !label->is_string()) {
    error = "label must be a string.";
    return std::nullopt;
  }
  out["label"] = *label;
  if (!text(raw, "description", out, error) || !flag(raw, "enabled", out, error, true) ||
      !flag(raw, "built_in", out, error, false))
    return std::nullopt;
  // Left out entirely when absent or null; a record without the key belongs to no organisation,
  // which is how visible_to and org_of read it.
  if (auto org = raw.find("org_id"); org != raw.end() && !org->is_null()) {
    if (!org->is_string()) {
      error = "org_id must be a string.";
      return std::nullopt;
    }
    out["org_id"] = *org;
  }
  std::string scope = "both";
  if (auto s = raw.find("scope"); s != raw.end() && !s->is_null()) {
    if (!s->is_string()) {
      error = kScopeRule;
      return std::nullopt;
    }
    scope = s->get<std::string>();
  }
  // Absent or null has become "both" by now, but an empty string is refused like any other unknown
  // scope.
  if (scope != "both" && scope != "server_runtime" && scope != "local_control_plane") {
    error = kScopeRule;
    return std::nullopt;
  }
  out["scope"] = scope;
  json tools = json::array();
  if (auto t = raw.find("allowed_tools"); t != raw.end() && !t->is_null()) {
    if (!t->is_array()) {
      error = "allowed_tools must be a list of tool ids.";
      return std::nullopt;
    }
    for (const auto& item : *t) {
      if (!item.is_string()) {
        error = "allowed_tools must be a list of tool ids.";
        return std::nullopt;
      }
      tools.push_back(item);
    }
  }
  out["allowed_tools"] = std::move(tools);
  std::optional<json> policy = normalize_policy(raw.value("confirmation_policy", json()), error);
  if (!policy) return std::nullopt;
  out["confirmation_policy"] = *policy;
  // llm_config wins whenever the key is there, even if null, which then gives the defaults.
  // model_config counts just when llm_config is missing, as in a request using the API name.
  json model = raw.contains("llm_config") ? raw["llm_config"] : raw.value("model_config", json());
  std::optional<json> config = normalize_model_config(model, error);
  if (!config) return std::nullopt;
  out["llm_config"] = *config;
  if (!text(raw, "system_instructions", out, error) || !text(raw, "notes", out, error) ||
      !text(raw, "created_at", out, error) || !text(raw, "updated_at", out, error))
    return std::nullopt;
  // These run after text() has turned missing times into empty strings. created_at comes first
  // because updated_at falls back to it: with neither given, both become `now`.
  if (out["created_at"].get_ref<const std::string&>().empty()) out["created_at"] = now;
  if (out["updated_at"].get_ref<const std::string&>().empty()) out["updated_at"] = out["created_at"];
  return out;
}

// Renames one key and keeps the order of the rest; normalize_role accepts either name on the way
// back.
json api_form(const json& record) {
  json out = json::object();
  for (const auto& [k, v] : record.items()) out[k == "llm_config" ? "model_config" : k] = v;
  return out;
}

// Expects the API form: it reads model_config, so a stored record passed directly would be
// described with the default model settings. The complete role also travels along under
// content.tessarynRole.
json profile_document(const json& role) {
  bool built_in = role.value("built_in", false);
  std::string id = "tessaryn-role-" + role.value("role_id", "");
  std::string org = role.contains("org_id") && role["org_id"].is_string() ? role["org_id"].get<std::string>() : "local";
  json model = role.value("model_config", default_model_config());
  // temperature is sent as null when the role has none, so this object has the same five keys for
  // each role.
  json llm = {{"provider", model.value("provider", "openai")},
              {"model", model.value("model", "gpt-4.1")},
              {"api_profile", model.value("api_profile", "default")},
              {"temperature", model.value("temperature", json())},
              {"enabled_for_mcp", model.value("enabled_for_mcp", true)}};
  return {{"schemaVersion", "2026-08-01"},
          {"kind", "assistant_profile"},
          {"id", id},
          {"title", role.value("label", "")},
          {"scope", built_in ? "product" : "user"},
          {"tags", {"tessaryn", built_in ? "factory" : "user", role.value("scope", "both"), org}},
          {"sourceApplication", "tessaryn"},
          {"identity", {{"name", role.value("label", "")}, {"position", role.value("description", "")}}},
          {"specialties", role.value("allowed_tools", json::array())},
          {"runtimeDefaults", {{"llmConfig", llm}, {"scope", role.value("scope", "both")}}},
          {"content",
           {{"description", role.value("description", "")},
            {"systemInstructions", role.value("system_instructions", "")},
            {"allowedTools", role.value("allowed_tools", json::array())},
            {"confirmationPolicy", role.value("confirmation_policy", default_policy())},
            {"tessarynRole", role}}},
          {"authority",
           {{"ownerApplication", "tessaryn"},
            {"authority", "owner"},
            {"editableBy", {"tessaryn"}},
            {"visibleTo", {"tessaryn", "pallox", "kestrom", "vek"}},
            {"requiredProducts", {"tessaryn"}},
            {"license", built_in ? "factory" : "user_owned"}}},
          {"product", {{"id", "tessaryn"}, {"name", "Tessaryn"}}},
          {"createdAt", role.value("created_at", "")},
          {"updatedAt", role.value("updated_at", "")},
          {"version", 1}};
}

// Returns the known ids, then the unknown ones, each distinct and ascending because they pass
// through sets. ["nope", "list_projects", "nope"] gives {list_projects} and {nope}. Blank entries
// are ignored, and anything but an array gives two empty lists.
std::pair<std::vector<std::string>, std::vector<std::string>> validate_allowed_tools(const json& tool_ids) {
  std::set<std::string> valid, unknown;
  if (tool_ids.is_array()) {
    for (const auto& item : tool_ids) {
      std::string id = str::trim(json_access::as_text(item));
      if (id.empty()) continue;
      (resolve_tool_definition(id) ? valid : unknown).insert(id);
    }
  }
  return {{valid.begin(), valid.end()}, {unknown.begin(), unknown.end()}};
}

bool scope_allows_runtime(const std::string& scope, const std::string& runtime_mode) {
  if (scope == "local_control_plane") return runtime_mode == "local";
  if (scope == "server_runtime") return runtime_mode == "self_host";
  // "both" ends up here, and so does any scope not named above.
  return true;
}

RoleStore::RoleStore(RoleFile& state, std::filesystem::path data_dir, vek::Node& node)
    : state_(state), file_(std::move(data_dir) / "agent_roles.json"), node_(node) {}

// Stores made from one Services work on the same RoleFile, and so share its lock and its cache.
RoleStore::RoleStore(Services& s) : RoleStore(s.agent_roles, s.paths.data, s.vek) {}

namespace {

std::optional<std::string> file_bytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Reaching the end of the file is normal; bad() picks out a real read error. An empty file gives
  // an empty string, not none.
  if (in.bad()) return std::nullopt;
  return bytes;
}

// `raw` in its stored form, or 400 naming the rule it breaks.
json normalized_or_invalid(const json& raw, const std::string& now) {
  std::string error;
  std::optional<json> normalized = normalize_role(raw, error, now);
  if (!normalized) throw errors::StatusError::invalid(error);
  return std::move(*normalized);
}

// `raw` as a custom role of `org_id` made `now`, in its stored form (400 as normalized_or_invalid).
json new_custom_role(json raw, const std::optional<std::string>& org_id, const std::string& now) {
  // Overwrites whatever the input says about these fields, so neither a request nor a cloned
  // record can decide whether the role is built in, when it was made or whose it is.
  raw["built_in"] = false;
  raw["created_at"] = now;
  raw["updated_at"] = now;
  // Erased first, so that a role made without an organisation does not keep the one named in
  // `raw`.
  raw.erase("org_id");
  if (org_id) raw["org_id"] = *org_id;
  return normalized_or_invalid(raw, now);
}

// 400 naming the ids of the role's allowed_tools that no tool has.
void refuse_unknown_tools(const json& role) {
  auto [valid, unknown] = validate_allowed_tools(role["allowed_tools"]);
  if (!unknown.empty())
    throw errors::StatusError::invalid("Unknown tool_id(s) in allowed_tools: " + str::join(unknown, ", "));
}

}  // namespace

// Needs state_.mu held. Returns the valid roles with the built-ins merged in, the entries that
// failed normalisation, and `changed`, which tells the caller that the file should be written.
RoleStore::Loaded RoleStore::load_locked() {
  Loaded state;
  std::optional<std::string> bytes = file_bytes(file_);
  // The whole content is compared, so an edit to the file from elsewhere is noticed at the next
  // load, while an unchanged file skips parsing and normalising.
  if (bytes && state_.cached_file == file_ && state_.cached_bytes == *bytes) {
    state.roles = state_.cached_roles;
    state.invalid = state_.cached_invalid;
    return state;
  }
  state_file::ReadResult read = state_file::read_checked(file_);
  if (read.status == state_file::ReadStatus::kUnreadable) {
    logger()->warn("agent roles: cannot read {}: {}", file_.string(), redact::mask_sensitive_str(read.error));
  } else if (read.ok() && !read.value.is_object()) {
    logger()->warn("agent roles: {} is not a JSON object", file_.string());
  }
  const std::string now = utc_now_seconds();
  if (read.ok() && read.value.is_object() && read.value.contains("roles") && read.value["roles"].is_object()) {
    for (const auto& [key, raw] : read.value["roles"].items()) {
      std::string error;
      json candidate = raw;
      // A record without a role_id takes its key as the id; one that has its own keeps it, even if
      // it differs from the key.
      if (candidate.is_object() && !candidate.contains("role_id")) candidate["role_id"] = key;
      std::optional<json> record = normalize_role(candidate, error, now);
      if (!record) {
        logger()->warn("agent roles: skipping stored role '{}': {}", key, error);
        // Kept as it was read, so that write_locked can put it back and a later save does not lose
        // it.
        state.invalid[key] = raw;
        continue;
      }
      state.roles[key] = *record;
    }
  }
  // Taken after normalising and before the built-ins are merged, so the comparison below sees just
  // what the merge changed. A file that merely lacks some default values is not rewritten for
  // that.
  json stored = state.roles;
  for (const auto& b : builtins()) {
    json def = builtin_record(b, now);
    auto it = state.roles.find(b.id);
    if (it == state.roles.end()) {
      state.roles[b.id] = def;
      continue;
    }
    json& rec = *it;
    // A custom role sitting under a built-in id is left as it is.
    if (!rec.value("built_in", false)) continue;
    bool differs = false;
    // These four follow the table in the code at each load that parses the file. The remaining
    // fields, such as enabled, the policy and the model settings, keep the file's values.
    for (const char* key : {"label", "description", "scope", "allowed_tools"}) {
      if (rec[key] != def[key]) {
        rec[key] = def[key];
        differs = true;
      }
    }
    if (differs) rec["updated_at"] = now;
  }
  state.roles = sorted_object(state.roles);
  // Anything but a successful read counts as changed, so the built-ins get written out even if
  // there was no usable file.
  state.changed = !read.ok() || state.roles != sorted_object(stored);
  // A changed state is not cached, because the bytes just read do not describe it.
  if (!state.changed && bytes) {
    state_.cached_file = file_;
    state_.cached_bytes = std::move(*bytes);
    state_.cached_roles = state.roles;
    state_.cached_invalid = state.invalid;
  }
  return state;
}

// Needs state_.mu held. The cache is left alone: the next load finds different bytes and parses
// the file again.
void RoleStore::write_locked(const Loaded& state) {
  json roles = state.roles;
  // Puts back the entries that could not be normalised, unless a valid role now has the key, as
  // when a broken built-in record was rebuilt from the table.
  for (const auto& [key, raw] : state.invalid.items())
    if (!roles.contains(key)) roles[key] = raw;
  json doc = {{"version", 1}, {"saved_at", utc_now_seconds()}, {"roles", sorted_object(roles)}};
  state_file::write(file_, doc, {.ascii = true, .keep_unreadable = true});
}

// Takes the lock itself, so methods that already hold it call load_locked instead. Reading may
// write: when the merge changed something, the file is brought up to date here.
json RoleStore::load_roles() {
  std::lock_guard lock(state_.mu);
  Loaded state = load_locked();
  if (state.changed) write_locked(state);
  return state.roles;
}

// A role the tenant may not see gives none, just like one that does not exist.
std::optional<json> RoleStore::get_role(const tenant::Tenant& tenant, const std::string& role_id) {
  std::string id = str::trim(role_id);
  if (id.empty()) return std::nullopt;
  json roles = load_roles();
  std::optional<std::string> key = found_key(roles, tenant, id);
  if (!key) return std::nullopt;
  return api_form(roles[*key]);
}

json RoleStore::list_roles_for_api(const tenant::Tenant& tenant) {
  json out = json::array();
  const json roles = load_roles();
  for (const json* record : visible_roles(roles, tenant)) out.push_back(api_form(*record));
  return out;
}

json RoleStore::list_templates() {
  json out = json::array();
  // A named local, because visible_roles' counterpart here iterates over references into it; the
  // result is ascending by key, not in the order of the built-in table.
  const json roles = load_roles();
  for (const auto& [id, record] : roles.items())
    if (record.value("built_in", false)) out.push_back(api_form(record));
  return out;
}

json RoleStore::create_role(const tenant::Tenant& tenant, const json& record) {
  std::optional<std::string> org_id = tenant.owner();  // nobody: 401
  json stored;
  {
    // Held from the check for an existing role through the write, so two requests for one id
    // cannot both find it free.
    std::lock_guard lock(state_.mu);
    json role = new_custom_role(record.is_object() ? record : json::object(), org_id, utc_now_seconds());
    refuse_unknown_tools(role);
    std::string id = role["role_id"].get<std::string>();
    if (is_builtin_id(id)) throw errors::StatusError::invalid("This role_id is reserved for built-in roles.");
    Loaded state = load_locked();
    const std::string key = storage_key(id, org_id);
    // found_key catches a visible role of that id under whatever key it is kept; contains()
    // catches a key already taken by a record that found_key passes over, for instance because its
    // role_id differs.
    if (found_key(state.roles, tenant, id) || state.roles.contains(key))
      throw errors::StatusError::invalid("A role with this role_id already exists.");
    state.roles[key] = role;
    write_locked(state);
    stored = api_form(role);
  }
  // Sent after the lock is released, so a slow VEK node does not hold up other role operations.
  mirror(stored);
  return stored;
}

// The source may be any role the tenant sees, built-ins included; cloning one is how it becomes
// editable.
json RoleStore::clone_role(const tenant::Tenant& tenant, const std::string& source_id, const std::string& new_role_id) {
  std::optional<std::string> org_id = tenant.owner();  // nobody: 401
  json stored;
  {
    std::lock_guard lock(state_.mu);
    Loaded state = load_locked();
    std::optional<std::string> source_key = found_key(state.roles, tenant, str::trim(source_id));
    if (!source_key) throw errors::StatusError::invalid("Source role not found.");
    const json* src = &state.roles[*source_key];
    std::string id = str::trim(new_role_id);
    if (!is_valid_role_id(id)) throw errors::StatusError::invalid("Invalid new_role_id.");
    const std::string key = storage_key(id, org_id);
    if (found_key(state.roles, tenant, id) || state.roles.contains(key) || is_builtin_id(id))
      throw errors::StatusError::invalid("A role with this role_id already exists.");
    // Copied before the new role is inserted: ordered_json keeps its members in a vector, so
    // adding one may move them and leave `src` dangling.
    json copy = *src;
    copy["role_id"] = id;
    copy["label"] = (*src)["label"].get<std::string>() + " (copy)";
    // Clears built_in and replaces the organisation and times taken from the source, so a clone of
    // a built-in is an ordinary custom role.
    json role = new_custom_role(std::move(copy), org_id, utc_now_seconds());
    state.roles[key] = role;
    write_locked(state);
    stored = api_form(role);
  }
  mirror(stored);
  return stored;
}

json RoleStore::update_role(const tenant::Tenant& tenant, const std::string& role_id, const json& updates) {
  json stored;
  {
    std::lock_guard lock(state_.mu);
    Loaded state = load_locked();
    std::optional<std::string> key = found_key(state.roles, tenant, str::trim(role_id));
    if (!key) throw errors::StatusError::not_found("Role not found.");
    const json& found = state.roles[*key];
    if (found.value("built_in", false))
      throw errors::StatusError::forbidden("Built-in roles are read-only. Clone this role to customize.");
    // Works on a copy and normalises the merged result as a whole, so a refused update leaves the
    // stored role as it was.
    json next = found;
    if (updates.is_object()) {
      // Other keys in `updates`, such as role_id, org_id or built_in, are ignored. A null resets a
      // field to its fallback, so a null description becomes "", but a null label is refused. The
      // loop's `key` hides the storage key, which is used again below.
      for (const char* key : {"label", "description", "enabled", "scope", "allowed_tools", "confirmation_policy",
                              "system_instructions", "notes"})
        if (updates.contains(key)) next[key] = updates[key];
      // Has to replace llm_config, since normalize_role prefers that name and would ignore a
      // model_config placed beside it.
      if (updates.contains("model_config")) next["llm_config"] = updates["model_config"];
    }
    next["updated_at"] = utc_now_seconds();
    json role = normalized_or_invalid(next, utc_now_seconds());
    refuse_unknown_tools(role);
    // Written back under the key it was found at, so an organisation's role kept under its plain
    // role_id stays there.
    state.roles[*key] = role;
    write_locked(state);
    stored = api_form(role);
  }
  mirror(stored);
  return stored;
}

void RoleStore::delete_role(const tenant::Tenant& tenant, const std::string& role_id) {
  std::string id = str::trim(role_id);
  std::optional<std::string> org;
  {
    std::lock_guard lock(state_.mu);
    Loaded state = load_locked();
    std::optional<std::string> key = found_key(state.roles, tenant, id);
    if (!key) throw errors::StatusError::not_found("Role not found.");
    if (state.roles[*key].value("built_in", false))
      throw errors::StatusError::forbidden("Cannot delete built-in roles.");
    // Read before the record is erased, because unmirror needs the organisation to address the
    // right copy.
    org = org_of(state.roles[*key]);
    state.roles.erase(*key);
    state.invalid.erase(*key);
    write_locked(state);
  }
  unmirror(id, org);
}

// Has three outcomes: the role, an error text, or neither. A non-empty role_id is used alone, and
// the fallback is not tried if it is unknown. An unknown role_id "qa" gives "Unknown role_id: qa",
// while "qa" given just as the fallback gives two empty values, leaving the decision to the
// caller.
std::pair<std::optional<json>, std::optional<std::string>> RoleStore::get_role_for_execution(
    const tenant::Tenant& tenant, const std::string& role_id, const std::string& role_fallback) {
  std::string id = str::trim(role_id), fallback = str::trim(role_fallback);
  std::string key = id.empty() ? fallback : id;
  if (key.empty()) return {std::nullopt, "Execution context must include role_id or role."};
  json roles = load_roles();
  if (auto found = found_key(roles, tenant, key)) return {api_form(roles[*found]), std::nullopt};
  if (!id.empty()) return {std::nullopt, "Unknown role_id: " + id};
  return {std::nullopt, std::nullopt};
}

// Takes the API form, as profile_document needs it. A failure is logged and swallowed: the file
// has been written by then, so the caller's change stands without the copy.
void RoleStore::mirror(const json& api_role) {
  std::string id = api_role.value("role_id", "");
  try {
    vek::client::request(node_, "PUT", role_doc_path(id, org_of(api_role)), profile_document(api_role));
  } catch (const std::exception& e) {
    logger()->info("agent roles: VEK copy of role '{}' not written: {}", id, redact::mask_sensitive_str(e.what()));
  }
}

// The organisation must be the one the copy was written with, or the path would name a different
// copy. Failure is logged just as in mirror.
void RoleStore::unmirror(const std::string& role_id, const std::optional<std::string>& org_id) {
  try {
    vek::client::request(node_, "DELETE", role_doc_path(role_id, org_id));
  } catch (const std::exception& e) {
    logger()->info("agent roles: VEK copy of role '{}' not removed: {}", role_id, redact::mask_sensitive_str(e.what()));
  }
}

void RoleStore::sync_builtin_roles_to_vek() {
  try {
    json roles = load_roles();
    // mirror handles its own failures, so one copy that cannot be written does not stop the
    // others; the outer catch is for errors from loading the roles.
    for (const auto& b : builtins())
      if (auto it = roles.find(b.id); it != roles.end() && it->value("built_in", false)) mirror(api_form(*it));
  } catch (const std::exception& e) {
    logger()->info("agent roles: built-in roles not mirrored to VEK: {}", redact::mask_sensitive_str(e.what()));
  }
}

}  // namespace zom::agent_tools
