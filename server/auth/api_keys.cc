/*
 * Produces random URL-safe keys, their SHA-256 digests for storage, and UTC timestamps with a
 * space in place of the ISO "T".
 */
#include "auth/api_keys.h"

#include <chrono>

#include "base/encoding.h"
#include "base/local_time.h"

namespace zom::auth {

std::string generate_api_key() { return token_urlsafe(32); }

std::string hash_api_key(const std::string& key) { return sha256_hex(key); }

std::string utc_now_db() {
  std::string s = local_time::iso(local_time::now_utc());
  auto t = s.find('T');
  if (t != std::string::npos) s[t] = ' ';
  return s;
}

}  // namespace zom::auth
