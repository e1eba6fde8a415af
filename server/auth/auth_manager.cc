/*
 * Settles one signing secret, then signs and checks tokens with it, matches configuration keys and
 * answers permission questions from the configured role table. AuthManager fixes its secret,
 * algorithm and signing key in the constructor, and its const methods only read them, looking up
 * other settings in the configuration on each call. LazyAuthManager puts that construction off
 * until the first get(), so a bad configuration surfaces there. Refused tokens and refused keys
 * both leave as HttpError 401.
 */
#include "auth/auth_manager.h"

#include <cmath>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include "auth/jwt.h"
#include "base/config.h"
#include "base/encoding.h"
#include "base/json_access.h"
#include "base/log.h"
#include "base/strings.h"
#include "http/http_error.h"
#include "platform/state_file.h"

namespace zom::auth {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNotConfigured =
    "Auth secret key is not configured. Set ZOM_AUTH_SECRET_KEY or update config.yaml.";

auto& logger() { return log::named<"zom.auth">(); }

// Role table entry as (permission, granted) pairs in configuration order. A role is either a
// mapping of permission names to booleans, or carries a `permissions` list of granted names.
std::vector<std::pair<std::string, bool>> role_entries(const json& roles, const std::string& role) {
  // An unknown role or a malformed table gives an empty list, which means no permissions. Both
  // forms may be mixed: {"permissions": ["read"], "write": false} gives (read, true), (write,
  // false).
  std::vector<std::pair<std::string, bool>> out;
  if (!roles.is_object()) return out;
  auto it = roles.find(role);
  if (it == roles.end() || !it->is_object()) return out;
  for (auto& [name, value] : it->items()) {
    if (name == "permissions" && value.is_array()) {
      for (const auto& p : value)
        if (p.is_string()) out.emplace_back(p.get<std::string>(), true);
    } else if (value.is_boolean()) {
      out.emplace_back(name, value.get<bool>());
    }
  }
  return out;
}

std::string text_of(const json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

}  // namespace

bool is_placeholder_secret(const std::string& value) {
  std::string v = str::trim(value);
  // The second text is the placeholder that the shipped config.yaml carries.
  return v.empty() || v == "swap-your-jwt-signer-before-go-lives" || v == "change-me-in-production";
}

std::string resolve_secret_key(const json& config, const fs::path& key_file,
                               const std::optional<std::string>& from_environment) {
  // The environment's value is used as it stands, neither trimmed nor compared with the
  // placeholders.
  if (from_environment && !from_environment->empty()) return *from_environment;
  std::string configured = text_of(config::at_path(config, "auth.secret_key"));
  if (!is_placeholder_secret(configured)) return configured;

  std::error_code ec;
  // The error code keeps a failure here from throwing; the steps below then deal with the file
  // itself.
  fs::create_directories(key_file.parent_path(), ec);
  std::string secret;
  if (fs::exists(key_file, ec)) {
    std::ifstream in(key_file, std::ios::binary);
    if (!in) throw std::runtime_error("Could not read " + key_file.string());
    secret.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // Trimming keeps a trailing newline from becoming part of the key. A file holding only
    // whitespace ends up empty and reaches the throw below; it is not overwritten.
    secret = str::trim(secret);
  } else {
    secret = hex_encode(random_bytes(32));
    // The secret is stored before it is used. Without the file, the next start would generate
    // another one and tokens signed before it would no longer verify.
    state_file::write_text(key_file, secret, {.secret = true});
    logger()->info(
        "Generated a new auth secret key and saved to data/auth_secret.key. Set ZOM_AUTH_SECRET_KEY in your "
        "environment to use a custom key instead.");
  }
  if (secret.empty()) throw std::runtime_error(kNotConfigured);
  return secret;
}

AuthManager::AuthManager(json config, const fs::path& key_file,
                         const std::optional<std::string>& secret_from_environment)
    : config_(std::move(config)) {
  // Missing keys take safe defaults (the key file, HS256, no roles, no configuration keys) so that
  // a short configuration still starts; a named algorithm other than HMAC never does.
  const json& alg = config::at_path(config_, "auth.algorithm");
  // A null means the setting is absent and selects HS256; a number or list is refused instead of
  // being replaced by the default.
  if (!alg.is_null() && !alg.is_string()) throw std::runtime_error("auth.algorithm must be a text");
  algorithm_ = alg.is_string() ? str::trim(alg.get<std::string>()) : "HS256";
  // Checked before the secret is resolved, so an unsupported algorithm stops construction without
  // creating a key file.
  if (!jwt::is_supported_algorithm(algorithm_))
    throw std::runtime_error("Unsupported auth.algorithm '" + algorithm_ + "': use HS256, HS384 or HS512");
  for (const char* key : {"auth.secret_key", "auth.algorithm", "roles"})
    if (config::at_path(config_, key).is_null()) logger()->warn("Configuration has no {}; using its default", key);
  secret_key_ = resolve_secret_key(config_, key_file, secret_from_environment);
  // Needs both the secret and the algorithm, so it comes last; later calls share this one key
  // object.
  signing_ = std::make_shared<const jwt::SigningKey>(secret_key_, algorithm_);
}

long long AuthManager::access_token_expire_minutes() const {
  // The default of 30 also applies when the value cannot be read as an integer.
  return json_access::loose_integer(config::at_path(config_, "auth.access_token_expire_minutes")).value_or(30);
}

std::string AuthManager::create_access_token(json claims, std::optional<long long> lifetime_seconds) const {
  long long lifetime = lifetime_seconds.value_or(30 * 60);
  // Replaces any exp the caller put in the claims. The clock is rounded down to whole seconds: at
  // 1000.9 with a lifetime of 60, exp is 1060.
  claims["exp"] = static_cast<long long>(std::floor(jwt::now_unix())) + lifetime;
  return jwt::encode(claims, *signing_);
}

json AuthManager::verify_token(const std::string& token) const {
  try {
    return jwt::decode(token, *signing_, jwt::now_unix());
  } catch (const jwt::JwtError& e) {
    // The precise reason goes to the log only; the client gets the same message for each kind of
    // JwtError.
    logger()->error("JWT token validation failed: {}", e.what());
    throw http::HttpError(401, "Could not validate credentials");
  }
}

CurrentUser AuthManager::verify_api_key(const std::string& key) const {
  const json& keys = config::at_path(config_, "auth.api_keys");
  // Digests are compared instead of the keys, so both sides have equal length whatever the length
  // of the key presented.
  std::string digest = sha256_hex(key);
  if (keys.is_object()) {
    for (auto& [name, entry] : keys.items()) {
      if (!entry.is_object()) continue;
      std::string configured = text_of(entry.value("key", json()));
      // An entry with a missing, empty or non-text key is skipped, so an empty key presented by a
      // caller cannot match it.
      if (configured.empty() || !constant_time_equals(sha256_hex(configured), digest)) continue;
      CurrentUser u;
      // The entry's name in the configuration serves as the user name, and the first matching
      // entry ends the search.
      u.username = name;
      u.role = text_of(entry.value("role", json()));
      const json& perms = entry.value("permissions", json());
      if (perms.is_array())
        for (const auto& p : perms)
          if (p.is_string()) u.permissions.push_back(p.get<std::string>());
      // A key of the administrator role is an administrator, as a sign-in token of that role is
      // (the event stream's view included).
      u.is_admin = u.role == "admin";
      return u;
    }
  }
  throw http::HttpError(401, "Invalid API key");
}

bool AuthManager::check_permission(const std::optional<std::string>& role, const std::string& permission) const {
  if (!role) return false;
  // The first entry with this name decides: for {"permissions": ["edit"], "edit": false} the
  // answer is true. A permission the role does not mention is refused.
  for (const auto& [name, granted] : role_entries(config::at_path(config_, "roles"), *role))
    if (name == permission) return granted;
  return false;
}

std::vector<std::string> AuthManager::get_user_permissions(const std::string& role) const {
  std::vector<std::string> out;
  // Entries set to false are left out, so the list holds grants only.
  for (const auto& [name, granted] : role_entries(config::at_path(config_, "roles"), role))
    if (granted) out.push_back(name);
  return out;
}

LazyAuthManager::LazyAuthManager(json config, fs::path config_file, fs::path key_file,
                                 std::optional<std::string> secret_from_environment)
    : config_(std::move(config)),
      config_file_(std::move(config_file)),
      key_file_(std::move(key_file)),
      secret_from_environment_(std::move(secret_from_environment)) {}

AuthManager& LazyAuthManager::get() {
  // Held during construction too, so simultaneous first calls build one manager and do not race to
  // create the key file.
  std::lock_guard<std::mutex> lock(mu_);
  if (!manager_) {
    // A context made without a configuration (in-process tests) signs with config.yaml's settings.
    json cfg = config_.is_object() && !config_.empty() ? config_ : config::load_config(config_file_);
    // cfg is a copy, so config_ stays intact. If the constructor throws, manager_ remains null and
    // the next get() tries again.
    manager_ = std::make_unique<AuthManager>(std::move(cfg), key_file_, secret_from_environment_);
  }
  // The reference outlives the lock and stays valid only until set() replaces the manager.
  return *manager_;
}

void LazyAuthManager::set(std::unique_ptr<AuthManager> manager) {
  std::lock_guard<std::mutex> lock(mu_);
  // Destroys the previous manager, so references obtained earlier from get() must no longer be in
  // use.
  manager_ = std::move(manager);
}

}  // namespace zom::auth
