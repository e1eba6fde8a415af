// Compact JWTs signed with HMAC (HS256, HS384, HS512) on OpenSSL.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <stdexcept>
#include <string>

namespace zom::auth::jwt {

using json = nlohmann::ordered_json;

// Why a token was refused (never carries the token itself).
class JwtError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

bool is_supported_algorithm(const std::string& alg);

// Signs the claims under `alg` with the key bytes. Throws JwtError for an unsupported algorithm.
std::string encode(const json& claims, const std::string& key, const std::string& alg);

// Checks the form, that the header names exactly `alg`, the signature, `exp` (required, Unix
// seconds) and `nbf` (when present) against `now_unix`; returns the claims object.
json decode(const std::string& token, const std::string& key, const std::string& alg, double now_unix);

// Whether the text has the form of a compact JWT: three non-empty parts separated by dots.
bool has_token_shape(const std::string& token);

// The current time as Unix seconds.
double now_unix();

}  // namespace zom::auth::jwt
