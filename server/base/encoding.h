// Byte encodings, digests and random values used by sign-in tokens, keys and passwords.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zom::auth {

// URL-safe Base64 without padding (RFC 4648 section 5).
std::string base64url_encode(std::string_view bytes);
// Standard Base64 with padding.
std::string base64_encode(std::string_view bytes);
// Accepts unpadded URL-safe Base64; nullopt for any other character or an impossible length.
std::optional<std::string> base64url_decode(std::string_view text);
// Strict standard Base64: only the standard alphabet, length a multiple of 4, correct padding.
std::optional<std::string> base64_decode_strict(std::string_view text);

std::string hex_encode(std::string_view bytes);
// Cryptographically random bytes from the kernel's source (getrandom); throws std::runtime_error when
// the source fails. The kernel's source rather than OpenSSL's, so that a backend that only starts
// never brings in OpenSSL's random generator and its providers.
void random_fill(void* out, size_t n);
std::string random_bytes(size_t n);
// n random bytes as URL-safe Base64 without padding (32 bytes give 43 characters).
std::string token_urlsafe(size_t n = 32);

// SHA-256 of the bytes as 64 lower-case hexadecimal characters.
std::string sha256_hex(std::string_view bytes);
// Comparison whose time does not depend on where the texts differ.
bool constant_time_equals(std::string_view a, std::string_view b);

// True when the text is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// Percent-encoding for a URL path segment or query value: every byte but ASCII letters, digits and
// "_", ".", "-", "~" as %XX (upper-case hex), "/" and blanks included ("feature/x" -> "feature%2Fx").
std::string percent_encode(std::string_view text);
// Its reverse: each %XX (hex of either case) as its byte, "+" as a blank when `plus_is_space` (query and
// form values), anything else as it is (a "%" without two hex digits too).
std::string percent_decode(std::string_view text, bool plus_is_space);

}  // namespace zom::auth
