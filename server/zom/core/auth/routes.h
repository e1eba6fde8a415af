// The /auth router: sign-up, sign-in and out, e-mail verification, password, profile, linked accounts.
#pragma once

#include "../api/router.h"

namespace zom::auth {

// Builds the authority and reads the mail settings (start-up stops when either fails), then adds
// the account routes (paths relative to the /auth prefix).
void add_auth_routes(http::Router& router);

// The tessaryn_session cookie carrying a token for `max_age` seconds (Secure when APP_PUBLIC_URL is https).
std::string session_cookie(const std::string& token, long long max_age);
// The Set-Cookie value that deletes the session cookie.
std::string expired_session_cookie();

}  // namespace zom::auth
