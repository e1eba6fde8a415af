// Digests of stored files and path signatures (OpenSSL).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace zom::storage {

// MD5 of `data` as 32 lower-case hexadecimal characters (a content checksum, not a security measure).
std::string md5_hex(std::string_view data);

// The same of a file's content, read a piece at a time; throws std::runtime_error when it cannot be read.
std::string md5_hex_of_file(const std::filesystem::path& path);

// Raw 32-byte HMAC-SHA256 of `data` under `key`.
std::string hmac_sha256(std::string_view key, std::string_view data);

}  // namespace zom::storage
