#include "base/json_limits.h"

#include <gtest/gtest.h>

#include <string>

namespace zom::json_limits {
namespace {

std::string nest(size_t levels, const std::string& inner = "") {
  return std::string(levels, '[') + inner + std::string(levels, ']');
}

TEST(JsonLimitsTest, CountsNestingOutsideStringsOnly) {
  struct Case {
    std::string text;
    bool too_deep;
  } cases[] = {
      {nest(64), false},
      {nest(65), true},
      {"{\"a\":" + nest(63) + "}", false},
      {"{\"a\":" + nest(64) + "}", true},
      // Siblings do not add up: depth is the deepest path, not the number of brackets.
      {nest(40) + "," + nest(40), false},
      {"[" + nest(40) + "," + nest(40) + "]", false},
      // Brackets inside strings, escaped quotes included, are text.
      {"[\"" + std::string(100, '[') + "\"]", false},
      {"[\"a\\\"" + std::string(100, '{') + "\"]", false},
      {"[\"\\\\\"," + nest(64) + "]", true},  // an escaped backslash ends the escape
      // Unbalanced or malformed text is the parser's business, not a crash here.
      {std::string(100, ']'), false},
      {std::string(200000, '['), true},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(too_deep(c.text), c.too_deep) << c.text.substr(0, 80);
  EXPECT_TRUE(too_deep(nest(3), 2));
  EXPECT_FALSE(too_deep(nest(2), 2));
}

}  // namespace
}  // namespace zom::json_limits
