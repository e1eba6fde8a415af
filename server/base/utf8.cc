/*
 * Checks, repairs, counts, cuts and encodes UTF-8 text. Repair::feed works through a stream piece
 * by piece and keeps an unfinished trailing sequence in carry_, which the next feed() puts in
 * front of its bytes and finish() turns into one replacement character. Hence finish() has to
 * follow the last feed(). length() and prefix() only tell continuation bytes from others, so they
 * rely on well-formed input.
 */
#include "base/utf8.h"

namespace zom::utf8 {

// Reads s[i] before any bounds check, so i must be below s.size().
size_t sequence_length(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  size_t n;
  unsigned cp;
  if ((c & 0xE0) == 0xC0) {
    n = 1;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 2;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 3;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // Here n counts the continuation bytes alone, so i + n is the index of the last byte needed.
  if (i + n >= s.size()) return 0;
  for (size_t k = 1; k <= n; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Rejects values written in more bytes than they need, surrogates, and values past the Unicode
  // range. For example C0 80 decodes to 0 with n == 1, which is below 0x80.
  if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n + 1;
}

namespace {

const char* const kReplacement = "\xEF\xBF\xBD";

// Length of the UTF-8 sequence that starts with `c`, or 0 for a byte that cannot start one.
size_t sequence_length(unsigned char c) {
  if (c < 0x80) return 1;
  // C0 and C1 are left out because they could only start overlong forms of values below 0x80.
  if (c >= 0xC2 && c <= 0xDF) return 2;
  if (c >= 0xE0 && c <= 0xEF) return 3;
  if (c >= 0xF0 && c <= 0xF4) return 4;
  return 0;
}

// Only the second byte has lead-dependent bounds: they exclude overlong forms after E0 and F0,
// surrogates after ED, and values above 0x10FFFF after F4.
bool valid_continuation(unsigned char lead, size_t index, unsigned char c) {
  if ((c & 0xC0) != 0x80) return false;
  if (index != 1) return true;
  if (lead == 0xE0) return c >= 0xA0;
  if (lead == 0xED) return c <= 0x9F;
  if (lead == 0xF0) return c >= 0x90;
  if (lead == 0xF4) return c <= 0x8F;
  return true;
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string Repair::feed(std::string_view bytes) {
  std::string data = carry_;
  data.append(bytes);
  carry_.clear();
  std::string out;
  out.reserve(data.size());
  size_t i = 0;
  while (i < data.size()) {
    auto lead = static_cast<unsigned char>(data[i]);
    size_t len = sequence_length(lead);
    if (len == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    size_t j = 1;
    while (j < len && i + j < data.size() && valid_continuation(lead, j, static_cast<unsigned char>(data[i + j]))) ++j;
    if (j == len) {
      out.append(data, i, len);
      i += len;
    } else if (i + j == data.size()) {
      // All bytes so far are valid, so the next piece may still complete the sequence.
      carry_ = data.substr(i);  // cut at the end of this piece
      break;
    } else {
      out += kReplacement;
      // Skips only the bytes that matched, and the one that broke the sequence is examined afresh.
      // ED A0 80 stops at j == 1, then A0 and 80 each fail as a lead, giving three replacements.
      i += j;
    }
  }
  return out;
}

std::string Repair::finish() {
  std::string out = carry_.empty() ? "" : kReplacement;
  carry_.clear();
  return out;
}

std::string repaired(std::string_view bytes) {
  Repair r;
  std::string out = r.feed(bytes);
  out += r.finish();
  return out;
}

size_t length(std::string_view text) {
  size_t n = 0;
  for (char c : text)
    if (!is_continuation(c)) ++n;
  return n;
}

std::string_view prefix(std::string_view text, size_t count) {
  size_t seen = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (is_continuation(text[i])) continue;
    // Cuts at the lead byte of the first character beyond count, so no character is split.
    if (seen == count) return text.substr(0, i);
    ++seen;
  }
  return text;
}

void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    // For U+00FC, 0xFC >> 6 is 3, giving C3, and the low six bits 0x3C give BC.
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string encode(std::u32string_view code_points) {
  std::string out;
  for (char32_t cp : code_points) append(out, cp);
  return out;
}

}  // namespace zom::utf8
