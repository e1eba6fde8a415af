// The desktop program's fixed identity: version, keychain item, window colours.
#pragma once

#include "platform/app_paths.h"
#include "tessaryn_version.h"

namespace tessaryn::shell {

// The version this shell hands to its backend and expects from a backend it reuses: the version of
// the build (the VERSION file), the one the backend of the same build and the page report.
inline constexpr const char* kAppVersion = TESSARYN_VERSION;
inline constexpr const char* kAppIdentifier = zom::app_paths::kAppIdentifier;
inline constexpr const char* kProductName = "Tessaryn";

// Name of the backend program, in the bundle and in a development build alike.
inline constexpr const char* kBackendProgramName = "tessaryn-backend";

// What the window and its web view show before the page paints: the page background of the dark
// theme (--pallox-bg of `:root.dark` in shell/ui/src/styles.css), the colour of the start screen.
inline constexpr const char* kWindowBackground = "#0f1011";

// Keychain item of the secrets key.
inline constexpr const char* kKeychainAccount = "deploy-secrets-fernet-key";

}  // namespace tessaryn::shell
