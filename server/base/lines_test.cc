// A text's lines: line endings of both kinds, empty lines inside kept, no empty line after a final break,
// and the trimmed form that drops blank lines.
#include "base/lines.h"

#include <gtest/gtest.h>

namespace zom::str {
namespace {

using Lines = std::vector<std::string>;

TEST(TextLines, SplitsAtLineBreaksAndTrims) {
  struct Case {
    std::string text;
    Lines lines, trimmed;
  } cases[] = {
      {"", {}, {}},
      {"\n", {""}, {}},
      {"one", {"one"}, {"one"}},
      {"one\ntwo\n", {"one", "two"}, {"one", "two"}},
      {"one\r\n\r\n  two \r\nthree", {"one", "", "  two ", "three"}, {"one", "two", "three"}},
      {"a\rb\n", {"a\rb"}, {"a\rb"}},  // a lone "\r" is no line break
      {" \t\n x\n\n", {" \t", " x", ""}, {"x"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lines(c.text), c.lines) << c.text;
    EXPECT_EQ(trimmed_lines(c.text), c.trimmed) << c.text;
  }
}

}  // namespace
}  // namespace zom::str
