// The desktop program's fixed identity: version, keychain item, window geometry.
#pragma once

#include "platform/app_paths.h"

namespace tessaryn::shell {

// The version this shell hands to its backend and expects from a backend it reuses.
inline constexpr const char* kAppVersion = "3.2.19";
inline constexpr const char* kAppIdentifier = zom::app_paths::kAppIdentifier;
inline constexpr const char* kProductName = "Tessaryn";

// Name of the backend program, in the bundle and in a development build alike.
inline constexpr const char* kBackendProgramName = "tessaryn-backend";

// Keychain item of the secrets key.
inline constexpr const char* kKeychainAccount = "deploy-secrets-fernet-key";

}  // namespace tessaryn::shell
