// Compact JWS tokens signed with a public key (RS256, ES256, EdDSA), for documents published by
// someone else (the update manifest). Separate from the sign-in tokens of jwt.h: HS* is never taken.
//
//   auto claims = signed_token::verify(token, public_key_pem, {.now_unix = jwt::now_unix()});
//
// The algorithm follows from the key, never from the token: an RSA key of at least 2048 bits takes
// RS256 only, a P-256 key ES256 only (the signature is the 64-byte r‖s of JWS), an Ed25519 key EdDSA
// only. A header naming any other `alg`, or carrying `crit`, is refused.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <stdexcept>
#include <string>

namespace zom::auth::signed_token {

using json = nlohmann::ordered_json;

// Why a token or key was refused (never carries the token itself).
class SignedTokenError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct VerifyOptions {
  double now_unix = 0;
  // Allowed clock difference for `exp` and `nbf`, in seconds; clamped to 0..60.
  double leeway_seconds = 0;
};

// The algorithm a PEM SubjectPublicKeyInfo key verifies: "RS256", "ES256" or "EdDSA". Throws
// SignedTokenError for text that is no such key, an RSA key under 2048 bits, another curve or type.
std::string algorithm_of_key(const std::string& public_key_pem);

// Checks the form (three strict base64url parts, JSON objects), the header (`alg` bound to the key,
// no `crit`), the signature, and `exp`/`nbf` when present (numbers, Unix seconds); returns the claims.
json verify(const std::string& token, const std::string& public_key_pem, const VerifyOptions& options);

}  // namespace zom::auth::signed_token
