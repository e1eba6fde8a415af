// Bulk operations: environment-variable maps and the project records that hold them.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <vector>

#include "key_source.h"
#include "lockwyn/lockwyn.h"
#include "text.h"

namespace lockwyn {

namespace {

constexpr const char* kDeployConfig = "deployConfig";
constexpr const char* kEnvVars = "envVars";

// The trimmed name is the identity of a variable, so " A " and "A" meet in the same member.
std::string TrimmedName(const std::string& name) { return std::string(internal::TrimAsciiSpace(name)); }

}  // namespace

// Seals each value under its trimmed name and drops names that are blank. A value that is already
// an envelope is copied as it is; sealing it again would wrap its JSON text in a second layer.
// Input that is not an object comes back unchanged, whereas decrypt_env_vars answers it with an
// empty object.
Json Keyring::encrypt_env_vars(const Json& env_vars) const {
  if (!env_vars.is_object()) return env_vars;
  Json sealed = Json::object();
  for (const auto& [name, value] : env_vars.items()) {
    std::string trimmed = TrimmedName(name);
    if (trimmed.empty()) continue;
    // Assigning to an existing member keeps its place: a later duplicate wins in place.
    sealed[trimmed] = is_secret_envelope(value) ? value : encrypt_secret(text_form(value));
  }
  return sealed;
}

// Values that are not envelopes come out in their text form, so 8080 becomes "8080". If one value
// fails to open, the exception discards the whole map.
Json Keyring::decrypt_env_vars(const Json& env_vars) const {
  Json opened = Json::object();
  if (!env_vars.is_object()) return opened;
  for (const auto& [name, value] : env_vars.items()) {
    std::string trimmed = TrimmedName(name);
    if (trimmed.empty()) continue;
    opened[trimmed] = decrypt_secret(value);
  }
  return opened;
}

Json Keyring::encrypt_project_deploy_secrets(const Json& project) const {
  if (!project.is_object()) {
    throw Error(Error::Kind::kInvalidArgument, "A project record must be a JSON object.");
  }
  // Only the map inside this copy is replaced, and in place, so the other members keep their
  // values and order. A missing or differently shaped config is left alone.
  Json copy = project;
  auto config = copy.find(kDeployConfig);
  if (config != copy.end() && config->is_object()) {
    auto env = config->find(kEnvVars);
    if (env != config->end() && env->is_object()) *env = encrypt_env_vars(*env);
  }
  return copy;
}

Json Keyring::encrypt_projects_deploy_secrets(const Json& projects) const {
  if (!projects.is_array()) {
    throw Error(Error::Kind::kInvalidArgument, "The project records must be a JSON array.");
  }
  Json sealed = Json::array();
  // A record that is not an object throws here, and the records sealed before it are lost with the
  // local array.
  for (const auto& project : projects) sealed.push_back(encrypt_project_deploy_secrets(project));
  return sealed;
}

Json Keyring::decrypt_project_env_vars(const Json& project) const {
  // Opening is lenient where sealing is strict: a record of the wrong shape yields an empty
  // object, not an error.
  if (!project.is_object()) return Json::object();
  auto config = project.find(kDeployConfig);
  if (config == project.end() || !config->is_object()) return Json::object();
  auto env = config->find(kEnvVars);
  if (env == config->end()) return Json::object();
  return decrypt_env_vars(*env);
}

// One keyring serves the whole map, so the environment variable is read once per call, while a key
// file is read again for each value sealed.
Json encrypt_env_vars(const Json& env_vars) { return internal::CurrentKeyring().encrypt_env_vars(env_vars); }

Json decrypt_env_vars(const Json& env_vars) { return internal::CurrentKeyring().decrypt_env_vars(env_vars); }

Json encrypt_project_deploy_secrets(const Json& project) {
  return internal::CurrentKeyring().encrypt_project_deploy_secrets(project);
}

Json encrypt_projects_deploy_secrets(const Json& projects) {
  return internal::CurrentKeyring().encrypt_projects_deploy_secrets(projects);
}

Json decrypt_project_env_vars(const Json& project) {
  return internal::CurrentKeyring().decrypt_project_env_vars(project);
}

// Needs no key. Names are returned untrimmed, so "a" and " a " are both listed although sealing
// would merge them.
Json secret_keys(const Json& env_vars) {
  Json names = Json::array();
  if (!env_vars.is_object()) return names;
  std::vector<std::string> kept;
  for (const auto& [name, value] : env_vars.items()) {
    if (!internal::TrimAsciiSpace(name).empty()) kept.push_back(name);
  }
  // std::string compares as unsigned bytes, which for UTF-8 is code-point order.
  std::sort(kept.begin(), kept.end());
  for (auto& name : kept) names.push_back(std::move(name));
  return names;
}

}  // namespace lockwyn
