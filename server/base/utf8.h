// UTF-8 repair: text from files, programs and servers taken as UTF-8 with invalid bytes replaced.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zom::utf8 {

// Length of the well-formed UTF-8 sequence that starts at text[i] (1 to 4); 0 when there is none.
size_t sequence_length(std::string_view text, size_t i);

// Incremental repair: invalid sequences become U+FFFD; a sequence cut at the end of one piece is
// completed by the next.
class Repair {
 public:
  std::string feed(std::string_view bytes);
  std::string finish();

 private:
  std::string carry_;
};

// The whole text repaired at once.
std::string repaired(std::string_view bytes);

// Number of characters (code points) of well-formed UTF-8 text.
size_t length(std::string_view text);

// The first `count` characters of well-formed UTF-8 text (all of it when it is shorter).
std::string_view prefix(std::string_view text, size_t count);

// Appends the UTF-8 encoding of the code point `cp` (1 to 4 bytes) to `out`.
void append(std::string& out, char32_t cp);

// Code points as UTF-8 text.
std::string encode(std::u32string_view code_points);

}  // namespace zom::utf8
