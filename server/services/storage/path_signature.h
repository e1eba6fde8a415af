// Signatures that make unguessable links to private stored files (HMAC-SHA256, URL-safe Base64).
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace zom::storage {

// Domain-separation label of the file-signing key; changing its rotation version invalidates
// every signature issued before.
inline constexpr const char* kFileSigningLabel = "tessaryn.file-path-signature";
inline constexpr const char* ROTATE_SUFFIX = ".v1";

// Where the sign-in signing secret comes from: the context's sign-in authority.
using SecretSource = std::function<std::string()>;

// A stored file path with every backslash replaced by "/".
std::string normalise_path(const std::string& stored_path);

// 43-character signature of `normalised_path` under a key derived from `secret`.
std::string sign_path_with_secret(const std::string& secret, const std::string& normalised_path);
bool verify_path_with_secret(const std::string& secret, const std::string& normalised_path,
                             const std::optional<std::string>& signature);

// The same under the current secret of one context (its storage holds one: s.storage.signer()).
// The secret is asked at every call, so that a signature always follows the current one.
class PathSigner {
 public:
  // Without a source nothing can be signed and nothing verifies.
  explicit PathSigner(SecretSource source = {}) : source_(std::move(source)) {}

  // Throws std::runtime_error when no secret is available.
  std::string sign(const std::string& normalised_path) const;
  // False when no secret is available.
  bool verify(const std::string& normalised_path, const std::optional<std::string>& signature) const;

 private:
  std::string current_secret() const;

  const SecretSource source_;
};

}  // namespace zom::storage
