// Settings that hold a positive whole number (byte caps, time limits).
#pragma once

#include <charconv>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace zom::str {

// `fallback` when `text` is empty; throws std::invalid_argument "Invalid <name> '<text>': a positive
// whole number is expected" for anything but a positive whole number.
inline std::uint64_t positive_number(const std::string& text, const char* name, std::uint64_t fallback) {
  if (text.empty()) return fallback;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v == 0)
    throw std::invalid_argument(std::string("Invalid ") + name + " '" + text +
                                "': a positive whole number is expected");
  return v;
}

}  // namespace zom::str
