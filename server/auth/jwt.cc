#include "auth/jwt.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <nlohmann/json.hpp>

#include <chrono>

#include "base/encoding.h"
#include "base/json_reader.h"

namespace zom::auth::jwt {

namespace {

const EVP_MD* digest_for(const std::string& alg) {
  if (alg == "HS256") return EVP_sha256();
  if (alg == "HS384") return EVP_sha384();
  if (alg == "HS512") return EVP_sha512();
  return nullptr;
}

std::string hmac(const EVP_MD* md, const std::string& key, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
            data.size(), out, &len))
    throw JwtError("Signature computation failed");
  return std::string(reinterpret_cast<const char*>(out), len);
}

json parse_object(const std::string& b64, const char* what) {
  auto raw = base64url_decode(b64);
  if (!raw) throw JwtError(std::string("Invalid ") + what + " padding");
  json v = json_reader::parse_or_discarded<json>(*raw);
  if (v.is_discarded()) throw JwtError(std::string("Invalid ") + what + " string");
  if (!v.is_object()) throw JwtError(std::string("Invalid ") + what + " string: must be a json object");
  return v;
}

}  // namespace

bool is_supported_algorithm(const std::string& alg) { return digest_for(alg) != nullptr; }

std::string encode(const json& claims, const std::string& key, const std::string& alg) {
  const EVP_MD* md = digest_for(alg);
  if (!md) throw JwtError("Algorithm not supported");
  json header = {{"alg", alg}, {"typ", "JWT"}};
  std::string signing_input = base64url_encode(header.dump()) + "." + base64url_encode(claims.dump());
  return signing_input + "." + base64url_encode(hmac(md, key, signing_input));
}

json decode(const std::string& token, const std::string& key, const std::string& alg, double now) {
  const EVP_MD* md = digest_for(alg);
  if (!md) throw JwtError("The specified alg value is not allowed");
  auto first = token.find('.');
  auto second = first == std::string::npos ? std::string::npos : token.find('.', first + 1);
  if (second == std::string::npos || token.find('.', second + 1) != std::string::npos)
    throw JwtError("Not enough segments");
  std::string signing_input = token.substr(0, second);
  json header = parse_object(token.substr(0, first), "header");
  if (!header.contains("alg") || !header["alg"].is_string() || header["alg"].get<std::string>() != alg)
    throw JwtError("The specified alg value is not allowed");
  auto signature = base64url_decode(token.substr(second + 1));
  if (!signature) throw JwtError("Invalid crypto padding");
  if (!constant_time_equals(*signature, hmac(md, key, signing_input))) throw JwtError("Signature verification failed");
  json claims = parse_object(token.substr(first + 1, second - first - 1), "payload");

  auto it = claims.find("exp");
  if (it == claims.end()) throw JwtError("Token is missing the \"exp\" claim");
  if (!it->is_number()) throw JwtError("Expiration Time claim (exp) must be a number.");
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

bool has_token_shape(const std::string& token) {
  auto first = token.find('.');
  if (first == std::string::npos || first == 0) return false;
  auto second = token.find('.', first + 1);
  if (second == std::string::npos || second == first + 1 || second + 1 >= token.size()) return false;
  return token.find('.', second + 1) == std::string::npos;
}

}  // namespace zom::auth::jwt
