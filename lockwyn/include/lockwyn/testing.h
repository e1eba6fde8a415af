// Test-only entry points of lockwyn: raw Fernet tokens with a chosen clock and IV,
// and switching the deploy-data folder between test cases. Not for product code.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "lockwyn/lockwyn.h"

namespace lockwyn::testing {

// Seals raw bytes into a Fernet token under the given key text (44 characters of
// URL-safe Base64), with the given timestamp and IV.
LOCKWYN_API std::string fernet_seal(std::string_view key_text, std::string_view plaintext, std::uint64_t timestamp,
                                    const std::array<std::uint8_t, 16>& iv);

// Opens a Fernet token under the given key text and returns the raw plaintext bytes.
// Fails with Error::Kind::kDecrypt (or kInvalidKey for a bad key).
LOCKWYN_API std::string fernet_open(std::string_view key_text, std::string_view token);

// Forgets the folder set by init(), as if the library had just been loaded.
LOCKWYN_API void reset();

}  // namespace lockwyn::testing
