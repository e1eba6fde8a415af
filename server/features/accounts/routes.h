// The /auth router: sign-up, sign-in and out, e-mail verification, password, profile, linked accounts.
#pragma once

#include "services/feature_module.h"

namespace zom::accounts {

// The module: builds the authority and reads the mail settings when its routes are added (start-up
// stops when either fails); routes relative to /auth.
FeatureModule module();

// The tessaryn_session cookie carrying a token for `max_age` seconds (Secure when APP_PUBLIC_URL is https).
std::string session_cookie(const Services& s, const std::string& token, long long max_age);
// The Set-Cookie value that deletes the session cookie.
std::string expired_session_cookie(const Services& s);

}  // namespace zom::accounts
