// Obtaining the secrets key that the backend seals stored secrets with: from the keychain, else
// from a backend key file moved into the keychain, else a new random key kept in the keychain.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/report.h"

namespace tessaryn::shell {

// 44 characters: URL-safe Base64 of 32 random bytes with one "=" pad (a Fernet key).
std::string encode_key_text(const unsigned char (&bytes)[32]);

// Reads 32 bytes from /dev/urandom; none with `error` set when that fails.
std::optional<std::string> new_random_key(std::string* error);

// The key for the backend's TESSARYN_SECRETS_KEY, or none when the backend should fall back to
// its own key file. `data_root` is the application data folder.
std::optional<std::string> obtain_secrets_key(const std::filesystem::path& data_root, const Reporter& report);

}  // namespace tessaryn::shell
