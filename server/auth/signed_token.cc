/*
 * Verifies compact JWS tokens against a PEM public key using OpenSSL. The key is read first and
 * fixes the one algorithm that the token header may name; then the signature is checked over the
 * encoded header and payload, and only after that is the payload parsed and its time claims
 * compared with the caller's clock. Each refusal reaches the caller as a SignedTokenError, and no
 * state is kept between calls.
 */
#include "auth/signed_token.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>

#include "base/encoding.h"
#include "base/json_reader.h"

namespace zom::auth::signed_token {

namespace {

// Lets unique_ptr release the key on every path, including the many that leave by an exception.
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

Key read_public_key(const std::string& pem) {
  // Only "-----BEGIN PUBLIC KEY-----" (SubjectPublicKeyInfo) is read: no certificates, no private keys,
  // no bare RSA public keys.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) throw SignedTokenError("Public key could not be read");
  Key key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  if (!key) throw SignedTokenError("Public key is not a PEM SubjectPublicKeyInfo key");
  return key;
}

// Maps a key to the single algorithm it may verify and throws for the rest, so callers never have
// to handle an unknown name.
std::string algorithm_for(EVP_PKEY* key) {
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
      if (EVP_PKEY_get_bits(key) < 2048) throw SignedTokenError("RSA public key is shorter than 2048 bits");
      return "RS256";
    case EVP_PKEY_EC: {
      char group[64] = {0};
      size_t len = 0;
      // OpenSSL calls the P-256 curve prime256v1. ES256 is defined for that curve alone, so a
      // P-384 key stops here.
      if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) != 1 ||
          std::string(group, len) != "prime256v1")
        throw SignedTokenError("EC public key is not on P-256");
      return "ES256";
    }
    case EVP_PKEY_ED25519: return "EdDSA";
    default: throw SignedTokenError("Public key type is not supported");
  }
}

json decode_object(const std::string& part, const char* what) {
  auto raw = base64url_decode(part);
  if (!raw) throw SignedTokenError(std::string("Token ") + what + " is not base64url");
  json v = json_reader::parse_or_discarded<json>(*raw);
  // A valid JSON array or number is refused as well, because verify looks up members by name in
  // the result.
  if (v.is_discarded() || !v.is_object())
    throw SignedTokenError(std::string("Token ") + what + " is not a JSON object");
  return v;
}

// JWS carries an ECDSA signature as r and s, 32 bytes each; OpenSSL verifies the DER form.
std::string es256_to_der(const std::string& raw) {
  if (raw.size() != 64) throw SignedTokenError("ES256 signature is not 64 bytes");
  const auto* bytes = reinterpret_cast<const unsigned char*>(raw.data());
  ECDSA_SIG* sig = ECDSA_SIG_new();
  BIGNUM* r = BN_bin2bn(bytes, 32, nullptr);
  BIGNUM* s = BN_bin2bn(bytes + 32, 32, nullptr);
  // ECDSA_SIG_set0 takes ownership of r and s only when it succeeds. On failure they are still
  // ours to free, and the free functions accept null for whichever allocation failed.
  if (!sig || !r || !s || ECDSA_SIG_set0(sig, r, s) != 1) {
    BN_free(r);
    BN_free(s);
    ECDSA_SIG_free(sig);
    throw SignedTokenError("ES256 signature could not be read");
  }
  unsigned char* der = nullptr;
  // With der null, OpenSSL allocates the output buffer itself, which is why it is released with
  // OPENSSL_free after the copy. Freeing sig also frees r and s.
  int len = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  if (len <= 0) throw SignedTokenError("ES256 signature could not be read");
  std::string out(reinterpret_cast<const char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

bool signature_verifies(EVP_PKEY* key, const std::string& alg, const std::string& input, const std::string& sig) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx) return false;
  // Ed25519 hashes internally, and OpenSSL requires a null digest for it.
  const EVP_MD* md = alg == "EdDSA" ? nullptr : EVP_sha256();
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key) != 1) return false;
  // RS256 means PKCS#1 v1.5 padding; PSS padding would belong to PS256.
  if (alg == "RS256") {
    EVP_PKEY_CTX* pctx = EVP_MD_CTX_get_pkey_ctx(ctx.get());
    if (!pctx || EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) return false;
  }
  std::string checked = alg == "ES256" ? es256_to_der(sig) : sig;
  // EVP_DigestVerify returns 1 for a match and 0 or a negative value otherwise, so comparing with
  // 1 keeps errors from counting as success.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(checked.data()), checked.size(),
                          reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
}

double number_claim(const json& claims, const char* name) {
  // at() throws a JSON exception for a missing name, so callers test contains() first. A claim
  // that is present but null or a string is refused, not skipped.
  const auto& v = claims.at(name);
  if (!v.is_number()) throw SignedTokenError(std::string("Claim ") + name + " is not a number");
  return v.get<double>();
}

}  // namespace

std::string algorithm_of_key(const std::string& public_key_pem) {
  Key key = read_public_key(public_key_pem);
  return algorithm_for(key.get());
}

json verify(const std::string& token, const std::string& public_key_pem, const VerifyOptions& options) {
  auto first = token.find('.');
  // If there is no first dot, npos + 1 would wrap to 0 and restart the search, hence the explicit
  // npos. For "a.b.c" first is 1 and second is 3.
  auto second = first == std::string::npos ? std::string::npos : token.find('.', first + 1);
  if (second == std::string::npos || token.find('.', second + 1) != std::string::npos)
    throw SignedTokenError("Token is not a compact JWS");
  if (first == 0 || second == first + 1 || second + 1 == token.size())
    throw SignedTokenError("Token has an empty part");

  Key key = read_public_key(public_key_pem);
  const std::string alg = algorithm_for(key.get());

  json header = decode_object(token.substr(0, first), "header");
  auto named = header.find("alg");
  if (named == header.end() || !named->is_string() || named->get<std::string>() != alg)
    throw SignedTokenError("Token algorithm does not match the key (" + alg + " expected)");
  // crit lists extensions a verifier must understand or else reject the token. None are
  // implemented here, so its mere presence is enough to refuse.
  if (header.contains("crit")) throw SignedTokenError("Token header carries crit");

  auto signature = base64url_decode(std::string_view(token).substr(second + 1));
  if (!signature) throw SignedTokenError("Token signature is not base64url");
  // The signature covers the encoded text up to the second dot, so the original characters are
  // passed on, not re-encoded JSON.
  if (!signature_verifies(key.get(), alg, token.substr(0, second), *signature))
    throw SignedTokenError("Token signature does not verify");

  json claims = decode_object(token.substr(first + 1, second - first - 1), "payload");
  const double leeway = std::clamp(options.leeway_seconds, 0.0, 60.0);
  // With now 1000 and leeway 60, an exp of 940 is refused and 941 passes; an nbf of 1060 passes
  // and 1061 is refused. A token without these claims has no time limit.
  if (claims.contains("exp") && number_claim(claims, "exp") + leeway <= options.now_unix)
    throw SignedTokenError("Token has expired");
  if (claims.contains("nbf") && number_claim(claims, "nbf") - leeway > options.now_unix)
    throw SignedTokenError("Token is not valid yet");
  return claims;
}

}  // namespace zom::auth::signed_token
