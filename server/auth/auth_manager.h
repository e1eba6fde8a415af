// The process-wide sign-in authority: signing secret, sign-in tokens, configuration keys, role table.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "auth/current_user.h"

namespace zom::auth {

using json = nlohmann::ordered_json;

// Configuration texts that stand for "no secret configured here".
bool is_placeholder_secret(const std::string& value);

// The signing secret: ZOM_AUTH_SECRET_KEY, else auth.secret_key unless a placeholder, else the
// key file (created 0600 with 64 hexadecimal characters when missing). Throws std::runtime_error
// "Auth secret key is not configured. ..." when the result is empty.
std::string resolve_secret_key(const json& config, const std::filesystem::path& key_file);

class AuthManager {
 public:
  // Takes the parsed configuration; throws std::runtime_error when a required key is missing,
  // the algorithm is not HS256/HS384/HS512 or no signing secret can be found.
  AuthManager(json config, const std::filesystem::path& key_file);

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
};

// The one instance, built on first use from the settled configuration and data_dir(); rethrows a
// construction failure on every call until it succeeds.
AuthManager& auth_manager();
// Replaces the instance (tests).
void set_auth_manager_for_testing(std::unique_ptr<AuthManager> manager);

}  // namespace zom::auth
