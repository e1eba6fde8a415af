/*
 * Converts bytes to and from base64, hexadecimal and percent-encoded text, and supplies random
 * bytes, SHA-256, a constant-time comparison and a UTF-8 check. Both base64 variants share one
 * encoder and one decoder and differ in alphabet and padding. The base64 decoders answer nullopt
 * for malformed text, while percent_decode keeps what it cannot decode. Failures of the random
 * source or of OpenSSL throw. The functions keep no state between calls.
 */
#include "base/encoding.h"
#include "base/utf8.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <sys/random.h>

#include <cerrno>
#include <stdexcept>

namespace zom::auth {

namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view in, const char* alphabet, bool pad) {
  std::string out;
  // Four characters for each started group of three bytes, so 4 bytes reserve 8; without padding
  // this is slightly too much.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  while (i + 3 <= in.size()) {
    // The casts to unsigned char keep bytes above 127 from being sign-extended over their
    // neighbours. "Man" is 0x4D616E, split into 19, 22, 5 and 46, which gives "TWFu".
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
    i += 3;
  }
  size_t rest = in.size() - i;
  // One byte left fills two characters, the second with four zero bits at its end: "M" becomes
  // "TQ", or "TQ==" with padding.
  if (rest == 1) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += "=";
  }
  return out;
}

// The value of every byte in an alphabet, -1 for a byte outside it: one look-up per character of
// a token, which every signed-in request decodes.
struct Reverse {
  signed char value[256];
};

constexpr Reverse reverse_of(const char* alphabet) {
  Reverse r{};
  // The table must start at -1, because 0 is the valid value of 'A'.
  for (int i = 0; i < 256; ++i) r.value[i] = -1;
  for (int i = 0; i < 64; ++i) r.value[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
  return r;
}

constexpr Reverse kStdReverse = reverse_of(kStd);
constexpr Reverse kUrlReverse = reverse_of(kUrl);

// Decodes unpadded text; the unused low bits of the last character must be zero (canonical form).
std::optional<std::string> decode_unpadded(std::string_view in, const Reverse& alphabet) {
  // A single character beyond full groups of four carries 6 bits, too few for a byte.
  if (in.size() % 4 == 1) return std::nullopt;
  std::string out(in.size() * 6 / 8, '\0');
  size_t n = 0;
  unsigned acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = alphabet.value[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    // Old bits run off the top of acc unnoticed; at most the lowest 12 are still waiting to be
    // written.
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[n++] = static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // "TQ" leaves four zero bits and decodes to "M". "TR" would give the same byte but leaves a one
  // bit, so it is refused and each byte string has just one accepted spelling.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  out.resize(n);
  return out;
}

}  // namespace

std::string base64url_encode(std::string_view bytes) { return encode(bytes, kUrl, false); }

std::string base64_encode(std::string_view bytes) { return encode(bytes, kStd, true); }

// '=' is not in the alphabet, so padded text is refused.
std::optional<std::string> base64url_decode(std::string_view text) { return decode_unpadded(text, kUrlReverse); }

std::optional<std::string> base64_decode_strict(std::string_view text) {
  // Padding is required here: "TQ==" passes and "TQ" does not. Empty text decodes to an empty
  // string.
  if (text.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  std::string_view body = text.substr(0, text.size() - pad);
  // At most two signs were cut off, so "A===" still holds one and is refused, as is a '=' in the
  // middle.
  if (body.find('=') != std::string_view::npos) return std::nullopt;
  return decode_unpadded(body, kStdReverse);
}

std::string hex_encode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

void random_fill(void* out, size_t n) {
  auto* at = static_cast<unsigned char*>(out);
  while (n > 0) {
    // getrandom may deliver fewer bytes than asked for or be interrupted by a signal, so the loop
    // goes on until the buffer is full.
    ssize_t got = ::getrandom(at, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("random source failed");
    }
    at += got;
    n -= static_cast<size_t>(got);
  }
}

std::string random_bytes(size_t n) {
  std::string out(n, '\0');
  random_fill(out.data(), n);
  return out;
}

// n counts random bytes, not characters: 32 bytes give a text of 43.
std::string token_urlsafe(size_t n) { return base64url_encode(random_bytes(n)); }

std::string sha256_hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("digest failed");
  return hex_encode(std::string_view(reinterpret_cast<const char*>(md), len));
}

bool constant_time_equals(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp compares one common length, so sizes must match first. Its running time does not
  // depend on where the bytes differ.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool is_valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8::sequence_length(s, i);
    // Zero marks a malformed sequence; returning here also keeps the loop from standing still.
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string percent_encode(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    // The ranges are spelled out so that the locale has no say. '/' is encoded too: "a/b" becomes
    // "a%2Fb", so a path has to be encoded segment by segment.
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
                 c == '-' || c == '~';
    if (plain) {
      out += ch;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string percent_decode(std::string_view text, bool plus_is_space) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Both digits must be present, otherwise the '%' is kept as written, as in "%4" or "%zz".
    // "%41" gives 4 * 16 + 1 = 65, an 'A'. Decoded characters are not looked at again, so "%2541"
    // ends as "%41".
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      // Only a literal '+' turns into a space; "%2B" takes the branch above and stays a plus.
      out += plus_is_space && text[i] == '+' ? ' ' : text[i];
    }
  }
  return out;
}

}  // namespace zom::auth
