// Generated keys and their stored digests (agent keys, team pairing tokens, configuration keys).
#pragma once

#include <string>

namespace zom::auth {

// 43 characters: 32 random bytes in URL-safe Base64 without padding.
std::string generate_api_key();
// SHA-256 of the key's bytes as 64 lower-case hexadecimal characters: the stored form of a key.
std::string hash_api_key(const std::string& key);
// Current UTC time as stored in the api_keys time columns: "YYYY-MM-DD HH:MM:SS.ffffff".
std::string utc_now_db();

}  // namespace zom::auth
