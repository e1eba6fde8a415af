// Test-only entry points (see lockwyn/testing.h).
#include "lockwyn/testing.h"

#include "fernet.h"

namespace lockwyn::testing {

// Timestamp and IV come from the caller, so a token can be reproduced byte for byte, unlike one
// from encrypt_secret.
std::string fernet_seal(std::string_view key_text, std::string_view plaintext, std::uint64_t timestamp,
                        const std::array<std::uint8_t, 16>& iv) {
  return internal::Seal(internal::FernetKey::Parse(key_text), plaintext, timestamp, iv);
}

// Returns the decrypted bytes without decrypt_secret's UTF-8 check.
std::string fernet_open(std::string_view key_text, std::string_view token) {
  return internal::Open(internal::FernetKey::Parse(key_text), token);
}

}  // namespace lockwyn::testing
