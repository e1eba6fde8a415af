// Repairing text that should be UTF-8 (output of outside programs) before it goes into JSON.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zom::utf8 {

// Length of the well-formed UTF-8 sequence that starts at text[i] (1 to 4); 0 when there is none.
size_t sequence_length(std::string_view text, size_t i);

// The text with every byte that starts no well-formed UTF-8 sequence replaced by U+FFFD.
std::string repaired(std::string_view text);

}  // namespace zom::utf8
