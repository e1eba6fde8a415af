// Password hashing: SHA-256-crypt for new hashes, bcrypt accepted on verification.
#pragma once

#include <optional>
#include <string>

namespace zom::auth {

// Cuts a password to its first 72 UTF-8 bytes (dropping a character split by the cut) and logs a
// warning when it did; a missing password becomes empty.
std::string normalize_password(const std::optional<std::string>& password);

// "$5$rounds=30000$<salt>$<hash>" of the normalised password.
std::string hash_password(const std::optional<std::string>& password);

// True when the normalised password matches a "$5$" or bcrypt ("$2a$", "$2b$", "$2y$") hash.
// Any other or malformed hash gives false.
bool verify_password(const std::optional<std::string>& password, const std::string& hashed);

}  // namespace zom::auth
