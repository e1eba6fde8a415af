// The app scheme `tessaryn://localhost`: serves the embedded web UI files to the web views.
#pragma once

#include <webkit2/webkit2.h>

namespace tessaryn::shell {

inline constexpr const char* kAppScheme = "tessaryn";
inline constexpr const char* kAppOrigin = "tessaryn://localhost";

// Registers the scheme on `context` as secure and CORS-enabled and answers its requests from the
// embedded file table (any path without an entry gets /index.html).
void register_app_scheme(WebKitWebContext* context);

// True when `uri` is a page of the app scheme.
bool is_app_page(const char* uri);

}  // namespace tessaryn::shell
