#include "services/storage/path_signature.h"

#include <mutex>
#include <stdexcept>

#include "base/digests.h"
#include "base/encoding.h"

namespace zom::storage {

namespace {

std::mutex g_mu;
SecretSource g_source;

std::string current_secret() {
  SecretSource source;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    source = g_source;
  }
  std::string secret = source ? source() : std::string();
  if (secret.empty()) throw std::runtime_error("No sign-in secret is available for file signatures");
  return secret;
}

// Derived at each call so that it always follows the current secret.
std::string file_signing_key(const std::string& secret) {
  return hmac_sha256(secret, std::string(kFileSigningLabel) + ROTATE_SUFFIX);
}

}  // namespace

void set_signing_secret_source(SecretSource source) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_source = std::move(source);
}

std::string normalise_path(const std::string& stored_path) {
  std::string out = stored_path;
  for (char& c : out)
    if (c == '\\') c = '/';
  return out;
}

std::string sign_path_with_secret(const std::string& secret, const std::string& normalised_path) {
  if (secret.empty()) throw std::runtime_error("No sign-in secret is available for file signatures");
  return auth::base64url_encode(hmac_sha256(file_signing_key(secret), normalised_path));
}

bool verify_path_with_secret(const std::string& secret, const std::string& normalised_path,
                             const std::optional<std::string>& signature) {
  if (!signature || signature->empty() || secret.empty()) return false;
  return auth::constant_time_equals(sign_path_with_secret(secret, normalised_path), *signature);
}

std::string sign_path(const std::string& normalised_path) {
  return sign_path_with_secret(current_secret(), normalised_path);
}

bool verify_path(const std::string& normalised_path, const std::optional<std::string>& signature) {
  if (!signature || signature->empty()) return false;
  std::string secret;
  try {
    secret = current_secret();
  } catch (const std::exception&) {
    return false;
  }
  return verify_path_with_secret(secret, normalised_path, signature);
}

}  // namespace zom::storage
