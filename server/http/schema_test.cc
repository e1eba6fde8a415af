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

}  // namespace
}  // namespace zom::http
