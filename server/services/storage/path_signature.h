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

// Where the sign-in signing secret comes from; start-up points it at the auth module.
using SecretSource = std::function<std::string()>;
void set_signing_secret_source(SecretSource source);

// A stored file path with every backslash replaced by "/".
std::string normalise_path(const std::string& stored_path);

// 43-character signature of `normalised_path` under a key derived from `secret`.
std::string sign_path_with_secret(const std::string& secret, const std::string& normalised_path);
bool verify_path_with_secret(const std::string& secret, const std::string& normalised_path,
                             const std::optional<std::string>& signature);

// The same under the current sign-in secret. sign_path throws std::runtime_error when no secret
// is available; verify_path then answers false.
std::string sign_path(const std::string& normalised_path);
bool verify_path(const std::string& normalised_path, const std::optional<std::string>& signature);

}  // namespace zom::storage
