/*
 * Makes and parses Fernet keys, and seals and opens tokens with them. A token is a version byte,
 * an 8-byte timestamp, a 16-byte IV, the ciphertext and a 32-byte HMAC, all in URL-safe Base64.
 * Seal writes these parts in order and signs everything before the HMAC. Open goes the other way,
 * but decrypts only after version, length and signature have passed. The first half of the key
 * signs and the second half encrypts.
 */
#include "fernet.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <memory>

#include "base64url.h"
#include "lockwyn/lockwyn.h"

namespace lockwyn::internal {

namespace {

constexpr std::uint8_t kVersion = 0x80;
constexpr std::size_t kHeaderSize = 1 + 8 + 16;  // version, timestamp, IV
constexpr std::size_t kMacSize = 32;
constexpr std::size_t kBlockSize = 16;

// Rejected tokens share one kind and message; what went wrong is told only in the cause.
[[noreturn]] void Fail(const char* cause) {
  throw Error(Error::Kind::kDecrypt, std::string(kDecryptFailedMessage), cause);
}

// Frees the context on every way out of Seal and Open, including their throws.
struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

void RandomBytes(std::uint8_t* out, std::size_t size) {
  // Any result but 1 must throw: the callers' buffers start as zeros and would otherwise be used
  // as a key or IV.
  if (RAND_bytes(out, static_cast<int>(size)) != 1) {
    throw Error(Error::Kind::kInternal, "The system's random source failed.");
  }
}

std::array<std::uint8_t, kMacSize> Mac(const FernetKey& key, const std::uint8_t* data, std::size_t size) {
  std::array<std::uint8_t, kMacSize> mac{};
  unsigned int mac_size = 0;
  if (HMAC(EVP_sha256(), key.signing(), 16, data, size, mac.data(), &mac_size) == nullptr || mac_size != kMacSize) {
    throw Error(Error::Kind::kInternal, "HMAC-SHA256 failed.");
  }
  return mac;
}

}  // namespace

FernetKey FernetKey::Parse(std::string_view key_text) {
  auto decoded = base64url_decode(key_text);
  // 32 bytes take 43 characters and one '='. Well-formed Base64 of another length is refused too,
  // and its decoded bytes are wiped first.
  if (!decoded || decoded->size() != 32) {
    if (decoded) OPENSSL_cleanse(decoded->data(), decoded->size());
    throw Error(Error::Kind::kInvalidKey, "The secret key is not valid: it must be 32 bytes in URL-safe Base64.");
  }
  FernetKey key;
  std::copy(decoded->begin(), decoded->end(), key.bytes_.begin());
  OPENSSL_cleanse(decoded->data(), decoded->size());
  return key;
}

// Moving a std::array copies it, so the source is wiped here or the key would stay in two places.
FernetKey::FernetKey(FernetKey&& other) noexcept : bytes_(other.bytes_) {
  OPENSSL_cleanse(other.bytes_.data(), other.bytes_.size());
}

FernetKey::~FernetKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

// The raw bytes are wiped here; wiping the returned text is up to the caller.
std::string GenerateKeyText() {
  std::array<std::uint8_t, 32> bytes{};
  RandomBytes(bytes.data(), bytes.size());
  std::string text = base64url_encode(bytes.data(), bytes.size());
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return text;
}

Iv RandomIv() {
  Iv iv{};
  RandomBytes(iv.data(), iv.size());
  return iv;
}

// The caller supplies the IV, and it must be fresh for each token under the same key, since CBC
// with a repeated IV reveals equal beginnings of plaintexts.
std::string Seal(const FernetKey& key, std::string_view plaintext, std::uint64_t timestamp, const Iv& iv) {
  std::string data;
  data.reserve(kHeaderSize + plaintext.size() + kBlockSize + kMacSize);
  data.push_back(static_cast<char>(kVersion));
  // Writes the timestamp big-endian: 1 becomes seven zero bytes followed by 0x01.
  for (int shift = 56; shift >= 0; shift -= 8) {
    data.push_back(static_cast<char>((timestamp >> shift) & 0xff));
  }
  data.append(reinterpret_cast<const char*>(iv.data()), iv.size());

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  const std::size_t offset = data.size();
  // PKCS#7 adds 1 to 16 bytes, so one spare block is enough: 5 bytes of text grow to 16, and 16
  // grow to 32. The pointer is taken after the resize, which may move the buffer.
  data.resize(offset + plaintext.size() + kBlockSize);
  auto* out = reinterpret_cast<unsigned char*>(data.data()) + offset;
  int written = 0;
  int final_written = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key.encryption(), iv.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out, &written, reinterpret_cast<const unsigned char*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out + written, &final_written) != 1) {
    OPENSSL_cleanse(data.data(), data.size());
    throw Error(Error::Kind::kInternal, "AES-128-CBC encryption failed.");
  }
  // Cuts the spare room before signing; for 5 bytes of text, 21 bytes were set aside and 16 are
  // kept.
  data.resize(offset + static_cast<std::size_t>(written + final_written));

  auto mac = Mac(key, reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
  data.append(reinterpret_cast<const char*>(mac.data()), mac.size());
  return base64url_encode(data);
}

// The timestamp is covered by the signature but not otherwise looked at, so age does not make a
// token fail.
std::string Open(const FernetKey& key, std::string_view token) {
  auto decoded = base64url_decode(token);
  if (!decoded) Fail("the token is not valid URL-safe Base64");
  const std::string& data = *decoded;
  if (data.empty() || static_cast<std::uint8_t>(data[0]) != kVersion) {
    Fail("the token has an unknown version");
  }
  // The minimum is 25 + 16 + 32 = 73 bytes, as even empty text is padded to one block. Testing it
  // first keeps the unsigned subtraction from wrapping.
  if (data.size() < kHeaderSize + kBlockSize + kMacSize || (data.size() - kHeaderSize - kMacSize) % kBlockSize != 0) {
    Fail("the token has a wrong length");
  }

  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
  const std::size_t signed_size = data.size() - kMacSize;
  // Must precede decryption: altered ciphertext is then refused here and never reaches the padding
  // check, whose outcome could reveal something about the plaintext.
  auto expected = Mac(key, bytes, signed_size);
  if (CRYPTO_memcmp(expected.data(), bytes + signed_size, kMacSize) != 0) {
    Fail("the token's signature does not match");
  }

  // Skips the version byte and the eight timestamp bytes.
  const std::uint8_t* iv = bytes + 9;
  const std::uint8_t* ciphertext = bytes + kHeaderSize;
  const std::size_t ciphertext_size = signed_size - kHeaderSize;
  std::string plaintext(ciphertext_size, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plaintext.data());
  int written = 0;
  int final_written = 0;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key.encryption(), iv) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out, &written, ciphertext, static_cast<int>(ciphertext_size)) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out + written, &final_written) != 1) {
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    Fail("the token's padding is not valid");
  }
  // Drops the padding: 20 bytes of text travel as 32 and shrink back to 20 here.
  plaintext.resize(static_cast<std::size_t>(written + final_written));
  return plaintext;
}

}  // namespace lockwyn::internal
