// The sign-in authority: signing secret, sign-in tokens, configuration keys, role table.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "auth/current_user.h"
#include "auth/jwt.h"

namespace zom::auth {

using json = nlohmann::ordered_json;

// Configuration texts that stand for "no secret configured here".
bool is_placeholder_secret(const std::string& value);

// The signing secret: `from_environment` (ZOM_AUTH_SECRET_KEY), else auth.secret_key unless a
// placeholder, else the key file (created 0600 with 64 hexadecimal characters when missing). Throws
// std::runtime_error "Auth secret key is not configured. ..." when the result is empty.
std::string resolve_secret_key(const json& config, const std::filesystem::path& key_file,
                               const std::optional<std::string>& from_environment = std::nullopt);

class AuthManager {
 public:
  // Takes the parsed configuration; throws std::runtime_error when a required key is missing,
  // the algorithm is not HS256/HS384/HS512 or no signing secret can be found.
  AuthManager(json config, const std::filesystem::path& key_file,
              const std::optional<std::string>& secret_from_environment = std::nullopt);

  const json& config() const { return config_; }
  const std::string& secret_key() const { return secret_key_; }
  const std::string& algorithm() const { return algorithm_; }
  // auth.access_token_expire_minutes, 30 when absent.
  long long access_token_expire_minutes() const;

  // The claims with `exp` = now + lifetime (30 minutes when none is given), signed.
  std::string create_access_token(json claims, std::optional<long long> lifetime_seconds = std::nullopt) const;
  // Signature, algorithm and expiry checked; a refusal is logged (never the token) and thrown as
  // HttpError 401 "Could not validate credentials".
  json verify_token(const std::string& token) const;
  // The configuration key whose digest matches; HttpError 401 "Invalid API key" otherwise.
  CurrentUser verify_api_key(const std::string& key) const;

  bool check_permission(const std::optional<std::string>& role, const std::string& permission) const;
  // Permission names granted to the role, in configuration order.
  std::vector<std::string> get_user_permissions(const std::string& role) const;

 private:
  json config_;
  std::string secret_key_;
  std::string algorithm_;
  std::shared_ptr<const jwt::SigningKey> signing_;  // the secret and algorithm above, keyed once
};

// The backend's AuthManager, built on first use from the settled configuration (the configuration
// file `config_file` when the one given is empty), the key file and the secret from the environment; get() rethrows a
// construction failure on every call until one succeeds. Held by the Services context (s.auth_manager).
class LazyAuthManager {
 public:
  LazyAuthManager(json config, std::filesystem::path config_file, std::filesystem::path key_file,
                  std::optional<std::string> secret_from_environment);

  AuthManager& get();
  // Puts a ready manager in place (tests with their own role table or secret).
  void set(std::unique_ptr<AuthManager> manager);

 private:
  json config_;
  std::filesystem::path config_file_;
  std::filesystem::path key_file_;
  std::optional<std::string> secret_from_environment_;
  std::mutex mu_;
  std::unique_ptr<AuthManager> manager_;
};

}  // namespace zom::auth
