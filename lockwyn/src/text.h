// Text checks shared by the key lookup and the envelope operations.
#pragma once

#include <string>
#include <string_view>

namespace lockwyn::internal {

// Drops leading and trailing space, tab, line feed, carriage return, vertical tab and form feed.
std::string_view TrimAsciiSpace(std::string_view text);

bool IsAscii(std::string_view text);

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool IsUtf8(std::string_view text);

}  // namespace lockwyn::internal
