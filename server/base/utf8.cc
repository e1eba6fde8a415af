#include "base/utf8.h"

namespace zom::utf8 {

namespace {

const char* const kReplacement = "\xEF\xBF\xBD";

// Length of the UTF-8 sequence that starts with `c`, or 0 for a byte that cannot start one.
size_t sequence_length(unsigned char c) {
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return 2;
  if (c >= 0xE0 && c <= 0xEF) return 3;
  if (c >= 0xF0 && c <= 0xF4) return 4;
  return 0;
}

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
      carry_ = data.substr(i);  // cut at the end of this piece
      break;
    } else {
      out += kReplacement;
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
    if (seen == count) return text.substr(0, i);
    ++seen;
  }
  return text;
}

}  // namespace zom::utf8
