// The JSON getters: each member of the family against every shape a stored or posted member can have
// (missing, null, the wrong type, empty and blank text, whole and fractional floats), and documents
// that are no object at all.
#include "base/json_access.h"

#include <gtest/gtest.h>

namespace zom::json_access {
namespace {

using Text = std::optional<std::string>;
using Int = std::optional<long long>;
using Bool = std::optional<bool>;
constexpr std::nullopt_t none = std::nullopt;

const json& document() {
  static const json doc = json::parse(R"({
    "null": null, "empty": "", "blank": "  \t", "padded": "  a b ", "digits": "12",
    "int": 42, "negative": -7, "whole_float": 3.0, "negative_whole_float": -8.0, "fraction": 2.5,
    "huge_float": 1e300, "zero": 0, "true": true, "false": false,
    "list": ["a", 1, "b", null], "empty_list": [], "object": {"k": "v"}
  })");
  return doc;
}

TEST(JsonAccessTest, EveryGetterAgainstEveryShapeOfMember) {
  struct Case {
    const char* key;
    Text text, nonempty, filled, trimmed, scalar;
    std::string written;
    Text trimmed_written;
    Int integer;
    Bool boolean;
  } cases[] = {
      {"missing", none, none, none, none, none, "", none, none, none},
      {"null", none, none, none, none, none, "", none, none, none},
      {"empty", "", none, none, none, "", "", none, none, none},
      {"blank", "  \t", "  \t", none, none, "  \t", "  \t", none, none, none},
      {"padded", "  a b ", "  a b ", "  a b ", "a b", "  a b ", "  a b ", "a b", none, none},
      {"digits", "12", "12", "12", "12", "12", "12", "12", none, none},  // text is never read as a number
      {"int", none, none, none, none, "42", "42", "42", 42, none},
      {"negative", none, none, none, none, "-7", "-7", "-7", -7, none},
      {"whole_float", none, none, none, none, "3.0", "3.0", "3.0", 3, none},
      {"negative_whole_float", none, none, none, none, "-8.0", "-8.0", "-8.0", -8, none},
      {"fraction", none, none, none, none, "2.5", "2.5", "2.5", none, none},
      {"huge_float", none, none, none, none, "1e+300", "1e+300", "1e+300", none, none},  // whole, but no long long
      {"zero", none, none, none, none, "0", "0", "0", 0, none},
      {"true", none, none, none, none, none, "true", "true", none, true},
      {"false", none, none, none, none, none, "false", "false", none, false},
      {"list", none, none, none, none, none, R"(["a",1,"b",null])", R"(["a",1,"b",null])", none, none},
      {"object", none, none, none, none, none, R"({"k":"v"})", R"({"k":"v"})", none, none},
  };
  const json& doc = document();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(text(doc, c.key), c.text);
    EXPECT_EQ(nonempty_text(doc, c.key), c.nonempty);
    EXPECT_EQ(filled_text(doc, c.key), c.filled);
    EXPECT_EQ(trimmed_text(doc, c.key), c.trimmed);
    EXPECT_EQ(scalar_text(doc, c.key), c.scalar);
    EXPECT_EQ(written_text(doc, c.key), c.written);
    EXPECT_EQ(trimmed_written_text(doc, c.key), c.trimmed_written);
    // The value itself as text: written_text but for null, which is "null" (a missing member reads as null).
    bool nothing = std::string_view(c.key) == "missing" || std::string_view(c.key) == "null";
    EXPECT_EQ(as_text(member(doc, c.key)), nothing ? "null" : c.written);
    EXPECT_EQ(integer(doc, c.key), c.integer);
    EXPECT_EQ(boolean(doc, c.key), c.boolean);
  }
}

TEST(JsonAccessTest, ListsKeepTheirTextsAndTellAMissingListFromAnEmptyOne) {
  const json& doc = document();
  using List = std::vector<std::string>;
  EXPECT_EQ(texts(doc, "list"), (List{"a", "b"}));
  EXPECT_EQ(text_list(doc, "list"), (List{"a", "b"}));
  EXPECT_EQ(texts(doc, "empty_list"), List{});
  EXPECT_EQ(text_list(doc, "empty_list"), List{});
  EXPECT_EQ(list(doc, "list"), doc["list"]) << "every element kept, not only the texts";
  EXPECT_EQ(list(doc, "empty_list"), json::array());
  for (const char* key : {"missing", "null", "padded", "object"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(texts(doc, key), List{});
    EXPECT_EQ(text_list(doc, key), std::nullopt);
    EXPECT_EQ(list(doc, key), json::array());
  }
}

TEST(JsonAccessTest, ValueOrFallsBackOnlyForMissingNullAndEmptyText) {
  const json& doc = document();
  for (const char* key : {"missing", "null", "empty"}) EXPECT_EQ(value_or(doc, key, "fallback"), "fallback") << key;
  for (const char* key : {"blank", "zero", "false", "empty_list", "object"})
    EXPECT_EQ(value_or(doc, key, "fallback"), doc[key]) << key;
  EXPECT_EQ(member(doc, "int"), 42);
  EXPECT_TRUE(member(doc, "missing").is_null());
}

// A stored file or a body may be an array, a text or null where an object was expected.
TEST(JsonAccessTest, ADocumentThatIsNoObjectHasNoMembers) {
  for (const json& doc : {json::array({"k"}), json("k"), json(), json(5)}) {
    SCOPED_TRACE(doc.dump());
    EXPECT_TRUE(member(doc, "k").is_null());
    EXPECT_EQ(text(doc, "k"), std::nullopt);
    EXPECT_EQ(scalar_text(doc, "k"), std::nullopt);
    EXPECT_EQ(written_text(doc, "k"), "");
    EXPECT_EQ(trimmed_written_text(doc, "k"), std::nullopt);
    EXPECT_EQ(list(doc, "k"), json::array());
    EXPECT_EQ(integer(doc, "k"), std::nullopt);
    EXPECT_EQ(text_list(doc, "k"), std::nullopt);
    EXPECT_EQ(value_or(doc, "k", 1), 1);
    json kept = doc;
    EXPECT_TRUE(take(kept, "k").is_null());
    EXPECT_EQ(kept, doc);
  }
}

// A record read once and dropped gives its members up: the value comes out whole, the member stays in
// its place as a null, and a missing one leaves the record as it was.
TEST(JsonAccessTest, TakeMovesAMemberOutAndLeavesANullInItsPlace) {
  json record = {{"tags", {"a", "b"}}, {"title", "T"}, {"n", 1}};
  EXPECT_EQ(take(record, "tags"), json({"a", "b"}));
  EXPECT_EQ(record.dump(), R"({"tags":null,"title":"T","n":1})");
  EXPECT_TRUE(take(record, "missing").is_null());
  EXPECT_EQ(record.dump(), R"({"tags":null,"title":"T","n":1})");
  EXPECT_EQ(take(record, "title"), "T");
}

// Stored columns and settings hold numbers written any way: as integers, floats or their digits.
TEST(JsonAccessTest, LooseIntegerReadsNumbersAndLeadingDigitsAndNothingElse) {
  const std::optional<long long> none;
  const struct {
    json value;
    std::optional<long long> expected;
  } cases[] = {
      {json(42), 42},
      {json(-7), -7},
      {json(9007199254740993LL), 9007199254740993LL},  // an integer past a double's precision, as it is
      {json(2.9), 2},
      {json(-2.9), -2},
      {json(1e300), none},
      {json("15"), 15},
      {json(" -3"), -3},
      {json("7 days"), 7},
      {json("days"), none},
      {json(""), none},
      {json("99999999999999999999"), none},
      {json(true), none},
      {json(), none},
      {json::array({1}), none},
      {json::object(), none},
  };
  for (const auto& c : cases) EXPECT_EQ(loose_integer(c.value), c.expected) << c.value.dump();
}

}  // namespace
}  // namespace zom::json_access
