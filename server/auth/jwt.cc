/*
 * Signs and verifies three-part tokens (header, payload and signature in base64url, joined by
 * dots) with HMAC algorithms only. Encoding computes the MAC over the first two parts as text;
 * decoding checks the header's algorithm, then the MAC, and only then parses the claims and tests
 * their times. Both work through a SigningKey, which sets up its keyed state once and can serve
 * many tokens, whereas the overloads taking a key string build one per call.
 */
#include "auth/jwt.h"

#include <nlohmann/json.hpp>

#include <chrono>

#include "base/digests.h"
#include "base/encoding.h"
#include "base/json_reader.h"

namespace zom::auth::jwt {

namespace {

// The digest of an HMAC algorithm's name, or nullptr.
const char* digest_for(const std::string& alg) {
  if (alg == "HS256") return "SHA256";
  if (alg == "HS384") return "SHA384";
  if (alg == "HS512") return "SHA512";
  // The match is exact: "hs256" and "none" both end here, and the SigningKey constructor turns the
  // null into a JwtError.
  return nullptr;
}

json parse_object(const std::string& b64, const char* what) {
  auto raw = base64url_decode(b64);
  if (!raw) throw JwtError(std::string("Invalid ") + what + " padding");
  // Bad JSON comes back as a discarded value rather than an exception, so the error can name the
  // segment that failed.
  json v = json_reader::parse_or_discarded<json>(*raw);
  if (v.is_discarded()) throw JwtError(std::string("Invalid ") + what + " string");
  if (!v.is_object()) throw JwtError(std::string("Invalid ") + what + " string: must be a json object");
  return v;
}

}  // namespace

bool is_supported_algorithm(const std::string& alg) { return digest_for(alg) != nullptr; }

SigningKey::SigningKey(std::string_view key, const std::string& alg) : alg_(alg), digest_(digest_for(alg)), key_(key) {
  if (!digest_) throw JwtError("Algorithm not supported");
}

SigningKey::~SigningKey() = default;

std::string SigningKey::mac(std::string_view data) const {
  try {
    // Threads sharing the key build the keyed state once, at the first use; if building throws,
    // the flag stays unset and the next call tries again.
    std::call_once(keyed_, [this] { mac_ = std::make_unique<storage::KeyedHmac>(key_, digest_); });
    return mac_->of(data);
  } catch (const std::runtime_error&) {
    throw JwtError("Signature computation failed");
  }
}

std::string encode(const json& claims, const SigningKey& key) {
  json header = {{"alg", key.algorithm()}, {"typ", "JWT"}};
  std::string signing_input = base64url_encode(header.dump()) + "." + base64url_encode(claims.dump());
  return signing_input + "." + base64url_encode(key.mac(signing_input));
}

std::string encode(const json& claims, const std::string& key, const std::string& alg) {
  return encode(claims, SigningKey(key, alg));
}

json decode(const std::string& token, const std::string& key, const std::string& alg, double now) {
  // Tested before the key is built so that the caller gets this message instead of the
  // constructor's.
  if (!is_supported_algorithm(alg)) throw JwtError("The specified alg value is not allowed");
  return decode(token, SigningKey(key, alg), now);
}

json decode(const std::string& token, const SigningKey& key, double now) {
  const std::string& alg = key.algorithm();
  auto first = token.find('.');
  auto second = first == std::string::npos ? std::string::npos : token.find('.', first + 1);
  // Exactly two dots are required: "a.b" and "a.b.c.d" are both refused.
  if (second == std::string::npos || token.find('.', second + 1) != std::string::npos)
    throw JwtError("Not enough segments");
  // The MAC must cover the text as received, since serialising the JSON again could change its
  // bytes. For "aaa.bbb.ccc" the second dot is at 7, giving "aaa.bbb".
  std::string signing_input = token.substr(0, second);
  json header = parse_object(token.substr(0, first), "header");
  // The key fixes the algorithm; the token may only agree with it, not choose another.
  if (!header.contains("alg") || !header["alg"].is_string() || header["alg"].get<std::string>() != alg)
    throw JwtError("The specified alg value is not allowed");
  auto signature = base64url_decode(token.substr(second + 1));
  if (!signature) throw JwtError("Invalid crypto padding");
  // Constant time keeps the duration from showing how many leading bytes matched.
  if (!constant_time_equals(*signature, key.mac(signing_input))) throw JwtError("Signature verification failed");
  json claims = parse_object(token.substr(first + 1, second - first - 1), "payload");

  auto it = claims.find("exp");
  if (it == claims.end()) throw JwtError("Token is missing the \"exp\" claim");
  if (!it->is_number()) throw JwtError("Expiration Time claim (exp) must be a number.");
  // A token is valid from nbf inclusive to exp exclusive: with exp 1000 it passes at 999.5 and is
  // refused at 1000.
  if (it->get<double>() <= now) throw JwtError("Signature has expired");
  auto nbf = claims.find("nbf");
  if (nbf != claims.end()) {
    if (!nbf->is_number()) throw JwtError("Not Before claim (nbf) must be a number.");
    if (nbf->get<double>() > now) throw JwtError("The token is not yet valid (nbf)");
  }
  return claims;
}

double now_unix() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Looks only at the dots, without decoding or checking a signature, so a true result says nothing
// about validity.
bool has_token_shape(const std::string& token) {
  auto first = token.find('.');
  if (first == std::string::npos || first == 0) return false;
  auto second = token.find('.', first + 1);
  // Refuses an empty middle or last part: "a..c" has its dots at 1 and 2, and "a.b." has its
  // second dot at 3 with size 4.
  if (second == std::string::npos || second == first + 1 || second + 1 >= token.size()) return false;
  return token.find('.', second + 1) == std::string::npos;
}

}  // namespace zom::auth::jwt
