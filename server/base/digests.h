// Digests of stored files and path signatures (OpenSSL).
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace zom::storage {

// MD5 of `data` as 32 lower-case hexadecimal characters (a content checksum, not a security measure).
std::string md5_hex(std::string_view data);

// The same of a file's content, read a piece at a time; throws std::runtime_error when it cannot be read.
std::string md5_hex_of_file(const std::filesystem::path& path);

// SHA-256 of a file's content as 64 lower-case hexadecimal characters, read a piece at a time; throws
// std::runtime_error when it cannot be read.
std::string sha256_hex_of_file(const std::filesystem::path& path);

// A digest of bytes that come a piece at a time (a file being archived).
class StreamDigest {
 public:
  enum class Kind { kMd5, kSha256 };
  explicit StreamDigest(Kind kind);
  ~StreamDigest();
  StreamDigest(const StreamDigest&) = delete;
  StreamDigest& operator=(const StreamDigest&) = delete;
  void update(std::string_view piece);
  // Lower-case hexadecimal; the digest takes no more pieces afterwards.
  std::string hex();

 private:
  struct State;
  State* state_;
};

// HMAC under one key, keyed once: each MAC starts from a copy of the keyed state, without looking the
// digest up or keying again (what a server that signs and checks tokens on every request wants).
// Safe to share between threads.
class KeyedHmac {
 public:
  // `digest`: "SHA256", "SHA384" or "SHA512". Throws std::runtime_error when OpenSSL cannot key it.
  KeyedHmac(std::string_view key, const char* digest);
  ~KeyedHmac();
  KeyedHmac(const KeyedHmac&) = delete;
  KeyedHmac& operator=(const KeyedHmac&) = delete;
  // The raw MAC of `data`.
  std::string of(std::string_view data) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Raw 32-byte HMAC-SHA256 of `data` under `key`.
std::string hmac_sha256(std::string_view key, std::string_view data);

}  // namespace zom::storage
