#include "base/json_reader.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace zom::json_reader {
namespace {

std::string nest(size_t levels, const std::string& inner = "") {
  return std::string(levels, '[') + inner + std::string(levels, ']');
}

TEST(JsonReaderTest, CountsNestingOutsideStringsOnly) {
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

TEST(JsonReaderTest, RefusesDeepLargeAndBrokenTextWithoutThrowingFromRead) {
  struct Case {
    std::string text;
    Options options;
    Fault fault;
  } cases[] = {
      {R"({"a":[1,2,{"b":null}]})", {}, Fault::None},
      {nest(64), {}, Fault::None},
      {nest(65), {}, Fault::TooDeep},
      // 300,000 levels: the text that took the process down once a handler copied its value.
      {"{\"ref\":" + std::string(300000, '[') + "}", {}, Fault::TooDeep},
      {"{\"a\":", {}, Fault::Syntax},
      {"", {}, Fault::Syntax},
      {"[1e400]", {}, Fault::NumberOutOfRange},
      {"[1,2,3]", {.max_bytes = 6}, Fault::TooLarge},
      {"[1,2,3]", {.max_bytes = 7}, Fault::None},
      {nest(3), {.max_depth = 2}, Fault::TooDeep},
  };
  for (const auto& c : cases) {
    Result r = read(c.text, c.options);
    EXPECT_EQ(r.fault, c.fault) << c.text.substr(0, 40);
    EXPECT_EQ(r.value.is_discarded(), c.fault != Fault::None) << c.text.substr(0, 40);
    EXPECT_EQ(parse_or_discarded(c.text, c.options).is_discarded(), c.fault != Fault::None);
  }
  EXPECT_EQ(read(nest(65)).message(), "JSON nested deeper than 64 levels");
}

TEST(JsonReaderTest, ParseThrowsItsOwnErrorAndReadsStreamsWithinTheCap) {
  EXPECT_EQ(parse(R"({"x":1})")["x"], 1);
  try {
    parse(nest(100));
    FAIL() << "deep text parsed";
  } catch (const Error& e) {
    EXPECT_EQ(e.fault(), Fault::TooDeep);
    EXPECT_STREQ(e.what(), "JSON nested deeper than 64 levels");
  }
  std::istringstream deep(nest(1000));
  EXPECT_TRUE(parse_or_discarded(deep).is_discarded());
  std::istringstream big(std::string(100, ' ') + "[1]");
  EXPECT_EQ(read(big, {.max_bytes = 50}).fault, Fault::TooLarge);
  std::istringstream fine(" [1] ");
  EXPECT_EQ(parse(fine), nlohmann::json::array({1}));
  // An ordered value keeps its keys in the order of the text.
  EXPECT_EQ(parse<nlohmann::ordered_json>(R"({"b":1,"a":2})").dump(), R"({"b":1,"a":2})");
}

// The budget counts each array element, object member and container, and the bytes inside strings
// (keys too), before anything is parsed; a text at the budget reads, one value or byte past it does not.
TEST(JsonReaderTest, BudgetCountsValuesAndStringBytesBeforeParsing) {
  struct Case {
    std::string text;
    size_t values;  // what the text holds by that count
    size_t string_bytes;
  } cases[] = {
      {"[]", 1, 0},
      {"[1,2,3]", 4, 0},
      {"[ 1 , 2 ]", 3, 0},
      {"{}", 1, 0},
      {R"({"a":1,"b":[true,null]})", 6, 2},  // two containers, two members, two elements
      {"[[],[[]]]", 7, 0},
      // Commas and brackets inside strings are text; an escape counts as written.
      {R"(["a,b[c", "\",\""])", 3, 10},
      {"7", 0, 0},
  };
  for (const auto& c : cases) {
    Measure m;
    EXPECT_EQ(scan(c.text, {}, &m), Fault::None) << c.text;
    EXPECT_EQ(m.values, c.values) << c.text;
    EXPECT_EQ(m.string_bytes, c.string_bytes) << c.text;
    EXPECT_TRUE(read(c.text, {.max_values = c.values, .max_string_bytes = c.string_bytes + 1}).ok()) << c.text;
    if (c.values > 1) {  // (a budget of 0 is none)
      EXPECT_EQ(read(c.text, {.max_values = c.values - 1}).fault, Fault::TooManyValues) << c.text;
    }
    if (c.string_bytes > 1) {
      EXPECT_EQ(read(c.text, {.max_string_bytes = c.string_bytes - 1}).fault, Fault::StringsTooLong) << c.text;
    }
  }
  // Two bytes of text per value: the text that costs its reader many times its size.
  std::string ones = "[1";
  for (int i = 0; i < 100000; ++i) ones += ",1";
  ones += "]";
  Result r = read(ones, {.max_values = 1000});
  EXPECT_EQ(r.fault, Fault::TooManyValues);
  EXPECT_TRUE(r.value.is_discarded());
  EXPECT_EQ(r.message(), "JSON text holds more than 1000 values");
  EXPECT_TRUE(over_budget(r.fault));
  EXPECT_EQ(read("[\"" + std::string(50, 'x') + "\"]", {.max_string_bytes = 10}).message(),
            "JSON text holds more than 10 bytes of strings");
  EXPECT_FALSE(over_budget(Fault::TooDeep));
  try {
    parse(ones, {.max_values = 10});
    FAIL() << "text over its budget parsed";
  } catch (const Error& e) {
    EXPECT_EQ(e.fault(), Fault::TooManyValues);
    EXPECT_STREQ(e.what(), "JSON text holds more than 10 values");
  }
}

}  // namespace
}  // namespace zom::json_reader
