// Fernet tokens (version 0x80) on OpenSSL: AES-128-CBC with PKCS#7 and HMAC-SHA256.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace lockwyn::internal {

// The two halves of a 32-byte Fernet key; wiped when destroyed.
class FernetKey {
 public:
  // Parses 44 characters of URL-safe Base64; fails with Error::Kind::kInvalidKey.
  static FernetKey Parse(std::string_view key_text);
  ~FernetKey();
  FernetKey(const FernetKey&) = delete;
  FernetKey& operator=(const FernetKey&) = delete;
  FernetKey(FernetKey&&) noexcept;
  FernetKey& operator=(FernetKey&&) = delete;

  const std::uint8_t* signing() const { return bytes_.data(); }
  const std::uint8_t* encryption() const { return bytes_.data() + 16; }

 private:
  FernetKey() = default;
  std::array<std::uint8_t, 32> bytes_{};
};

using Iv = std::array<std::uint8_t, 16>;

// A new key text: 32 random bytes from the operating system, URL-safe Base64.
std::string GenerateKeyText();

// 16 fresh random bytes.
Iv RandomIv();

std::string Seal(const FernetKey& key, std::string_view plaintext, std::uint64_t timestamp, const Iv& iv);

// Checks the version byte, the length and the HMAC (in constant time) before it
// decrypts. Fails with Error::Kind::kDecrypt whose cause says what was wrong.
std::string Open(const FernetKey& key, std::string_view token);

}  // namespace lockwyn::internal
