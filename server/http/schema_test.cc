// Whole-object checks of a schema: run once every field passed, in order, reported where the object is.
#include "http/schema.h"

#include <gtest/gtest.h>

#include "http/http_error.h"

namespace zom::http {
namespace {

json errors_of(const Schema& s, const json& body) {
  try {
    s.validate(body);
  } catch (const ValidationError& e) {
    return e.field_errors();
  }
  return json::object();
}

TEST(SchemaObjectChecksTest, RunAfterTheFieldsAndReportAtTheObject) {
  auto range = std::make_shared<Schema>("Range", std::vector<Field>{int_field("from").def(0), int_field("to").def(10)});
  range->object_checks.push_back([](json& v) -> std::optional<std::string> {
    if (v["from"].get<int>() > v["to"].get<int>()) return "from must not exceed to";
    return std::nullopt;
  });
  range->object_checks.push_back([](json&) -> std::optional<std::string> { return "second check"; });

  // Defaults are in place when the checks run; the first failing check is the one reported.
  EXPECT_EQ(errors_of(*range, {{"from", 11}}), json({{"body", {"from must not exceed to"}}}));
  EXPECT_EQ(errors_of(*range, {{"from", 1}}), json({{"body", {"second check"}}}));
  // A field that fails keeps the object checks from running on a half-valid value.
  EXPECT_EQ(errors_of(*range, {{"from", "x"}}), json({{"from", {"Input should be a valid integer"}}}));

  // Nested: under the field that holds the object; a sibling's problem does not stop it.
  auto outer = make_schema("Outer", {obj_field("range").object(range), str_field("name")});
  EXPECT_EQ(errors_of(*outer, {{"range", {{"from", 20}}}, {"name", 5}}),
            json({{"range", {"from must not exceed to"}}, {"name", {"Input should be a valid string"}}}));
}

// A query or path text is a number only when all of it is one; anything else is the field's 422 and
// its default.
TEST(SchemaTextCoercionTest, NumbersAreReadFromTheWholeText) {
  const json none;
  const struct {
    Field field;
    std::string text;
    json value;  // null: refused
  } cases[] = {
      {int_field("n"), "42", 42},
      {int_field("n"), "-7", -7},
      {int_field("n"), "9007199254740993", 9007199254740993LL},
      {int_field("n"), "12abc", none},
      {int_field("n"), "1.5", none},
      {int_field("n"), "", none},
      {int_field("n"), "99999999999999999999", none},
      {num_field("x"), "2.5", 2.5},
      {num_field("x"), "-3", -3.0},
      {num_field("x"), "1e3", 1000.0},
      {num_field("x"), "2.5kg", none},
      {num_field("x"), "abc", none},
      {num_field("x"), "1e999", none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field.name + "=" + c.text);
    json errors = json::object();
    json v = coerce_text(Field(c.field).def(-1), c.text, "query.v", errors);
    if (c.value.is_null()) {
      EXPECT_EQ(v, -1);
      const char* why = c.field.type == FieldType::Integer
                            ? "Input should be a valid integer, unable to parse string as an integer"
                            : "Input should be a valid number, unable to parse string as a number";
      EXPECT_EQ(errors, json({{"query.v", {why}}}));
    } else {
      EXPECT_EQ(v, c.value);
      EXPECT_EQ(v.is_number_integer(), c.field.type == FieldType::Integer);
      EXPECT_EQ(errors, json::object());
    }
  }
}

}  // namespace
}  // namespace zom::http
