/*
 * Encodes bytes as padded URL-safe Base64 through OpenSSL, swapping the two characters that
 * differ.
 */
#include "test_support.h"

#include <openssl/evp.h>

#include <algorithm>

namespace lockwyn_test {

std::string ToBase64Url(const std::string& bytes) {
  // EVP_EncodeBlock also writes a terminating NUL: 4 bytes need 8 + 1.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  std::replace(out.begin(), out.end(), '+', '-');
  std::replace(out.begin(), out.end(), '/', '_');
  return out;
}

}  // namespace lockwyn_test
