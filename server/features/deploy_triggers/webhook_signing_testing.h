// GitHub's webhook signature as the tests send it: "sha256=" and the hex HMAC-SHA256 of the raw body,
// computed with OpenSSL directly so the check under test is not its own witness.
#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>

namespace zom::deploy::webhook_testing {

inline std::string github_signature(const std::string& secret, const std::string& body) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(body.data()), body.size(), mac, &len);
  static const char* hex = "0123456789abcdef";
  std::string out = "sha256=";
  for (unsigned i = 0; i < len; ++i) {
    out += hex[mac[i] >> 4];
    out += hex[mac[i] & 15];
  }
  return out;
}

}  // namespace zom::deploy::webhook_testing
