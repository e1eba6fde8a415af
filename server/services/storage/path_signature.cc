/*
 * Signs stored paths with an HMAC under a key derived from the secret, and checks a signature by
 * computing it again. PathSigner asks its source for the secret, then hands over to the free
 * functions. Paths must be normalised beforehand, since both directions use the bytes as given.
 */
#include "services/storage/path_signature.h"

#include <stdexcept>

#include "base/digests.h"
#include "base/encoding.h"

namespace zom::storage {

namespace {

// Derived at each call so that it always follows the current secret.
std::string file_signing_key(const std::string& secret) {
  // The secret is the HMAC key and the label with its suffix the message, so a change to either
  // gives a different signing key.
  return hmac_sha256(secret, std::string(kFileSigningLabel) + ROTATE_SUFFIX);
}

}  // namespace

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
  // The encoded texts are compared, not decoded bytes, so a padded spelling of the right signature
  // fails too.
  return auth::constant_time_equals(sign_path_with_secret(secret, normalised_path), *signature);
}

std::string PathSigner::current_secret() const {
  std::string secret = source_ ? source_() : std::string();
  if (secret.empty()) throw std::runtime_error("No sign-in secret is available for file signatures");
  return secret;
}

std::string PathSigner::sign(const std::string& normalised_path) const {
  return sign_path_with_secret(current_secret(), normalised_path);
}

bool PathSigner::verify(const std::string& normalised_path, const std::optional<std::string>& signature) const {
  if (!signature || signature->empty()) return false;
  std::string secret;
  try {
    secret = current_secret();
  } catch (const std::exception&) {
    // An empty secret or a throwing source counts as a failed check here, whereas sign lets the
    // exception through.
    return false;
  }
  return verify_path_with_secret(secret, normalised_path, signature);
}

}  // namespace zom::storage
