// URL-safe Base64 with padding, as Fernet keys and tokens use it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lockwyn::internal {

std::string base64url_encode(const std::uint8_t* data, std::size_t size);
inline std::string base64url_encode(std::string_view bytes) {
  return base64url_encode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

// Strict decoding: only the URL-safe alphabet, length a multiple of 4, padding only at
// the end and canonical (unused bits zero). Anything else gives nullopt.
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace lockwyn::internal
