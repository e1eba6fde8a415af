// Compact JWTs signed with HMAC (HS256, HS384, HS512) on OpenSSL.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zom::storage {
class KeyedHmac;
}

namespace zom::auth::jwt {

using json = nlohmann::ordered_json;

// Why a token was refused (never carries the token itself).
class JwtError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

bool is_supported_algorithm(const std::string& alg);

// The key bytes and algorithm of many tokens, keyed into the MAC once (storage::KeyedHmac). Safe to
// share between threads.
class SigningKey {
 public:
  // Throws JwtError for an unsupported algorithm.
  SigningKey(std::string_view key, const std::string& alg);
  ~SigningKey();
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;

  const std::string& algorithm() const { return alg_; }
  // The MAC of `data` under this key.
  std::string mac(std::string_view data) const;

 private:
  std::string alg_;
  const char* digest_;
  std::string key_;
  // Keyed on first use: a backend that signs no token loads none of OpenSSL's MAC machinery.
  mutable std::once_flag keyed_;
  mutable std::unique_ptr<storage::KeyedHmac> mac_;
};

// Signs the claims with `key`.
std::string encode(const json& claims, const SigningKey& key);
// Signs the claims under `alg` with the key bytes. Throws JwtError for an unsupported algorithm.
std::string encode(const json& claims, const std::string& key, const std::string& alg);

// Checks the form, that the header names exactly the key's algorithm, the signature, `exp`
// (required, Unix seconds) and `nbf` (when present) against `now_unix`; returns the claims object.
json decode(const std::string& token, const SigningKey& key, double now_unix);
json decode(const std::string& token, const std::string& key, const std::string& alg, double now_unix);

// Whether the text has the form of a compact JWT: three non-empty parts separated by dots.
bool has_token_shape(const std::string& token);

// The current time as Unix seconds.
double now_unix();

}  // namespace zom::auth::jwt
