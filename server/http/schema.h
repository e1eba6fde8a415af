// Declarative field checks for request bodies and query values; also feeds the OpenAPI document.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zom::http {

using json = nlohmann::ordered_json;

enum class FieldType { String, Integer, Number, Boolean, Object, Array, Any };

// Length caps (in characters) that every request schema applies to its text fields: names of any
// kind (user names, e-mail addresses, display names, identifiers) and free text (notes, descriptions,
// avatars given inline). SQL text and vector payloads have their own limits.
inline constexpr size_t kMaxNameChars = 255;
inline constexpr size_t kMaxFreeTextChars = 64 * 1024;

struct Schema;

// One declared field. Built with the helpers below and refined by chaining.
struct Field {
  std::string name;
  FieldType type = FieldType::Any;
  bool required_ = false;
  bool nullable_ = false;
  json default_value;  // null = no default
  std::optional<double> min_, max_;
  std::optional<size_t> min_len_, max_len_;
  std::vector<std::string> enum_values;
  std::string description_;
  std::string format_;  // OpenAPI format hint ("email", ...)
  json example_;        // a value that passes this field's checks, for the API document; null: none given
  FieldType item_type = FieldType::Any;
  std::shared_ptr<const Schema> object_schema;  // nested object
  // Extra check: returns an error message, or nullopt when the value passes. May normalise the value.
  std::function<std::optional<std::string>(json&)> check_;

  Field& required(bool r = true) {
    required_ = r;
    return *this;
  }
  Field& nullable(bool n = true) {
    nullable_ = n;
    return *this;
  }
  Field& def(json v) {
    default_value = std::move(v);
    return *this;
  }
  Field& min(double v) {
    min_ = v;
    return *this;
  }
  Field& max(double v) {
    max_ = v;
    return *this;
  }
  Field& min_len(size_t v) {
    min_len_ = v;
    return *this;
  }
  Field& max_len(size_t v) {
    max_len_ = v;
    return *this;
  }
  Field& one_of(std::vector<std::string> v) {
    enum_values = std::move(v);
    return *this;
  }
  Field& describe(std::string d) {
    description_ = std::move(d);
    return *this;
  }
  Field& format(std::string f) {
    format_ = std::move(f);
    return *this;
  }
  Field& example(json v) {
    example_ = std::move(v);
    return *this;
  }
  Field& items(FieldType t) {
    item_type = t;
    return *this;
  }
  Field& object(std::shared_ptr<const Schema> s) {
    object_schema = std::move(s);
    return *this;
  }
  Field& check(std::function<std::optional<std::string>(json&)> c) {
    check_ = std::move(c);
    return *this;
  }
};

Field str_field(std::string name);
Field int_field(std::string name);
Field num_field(std::string name);
Field bool_field(std::string name);
Field obj_field(std::string name);
Field arr_field(std::string name);
Field any_field(std::string name);

// Checks an e-mail address (local@domain.tld) and lower-cases its domain.
std::optional<std::string> check_email(json& value);

struct Schema {
  std::string name;
  std::vector<Field> fields;
  bool allow_extra = true;
  // A map body: every member not named in `fields` must be an object that passes this schema
  // (checked under its own key). Unset: other members are taken as they are.
  std::shared_ptr<const Schema> member_schema;
  // Checks of the object as a whole (one field against another), run in order once every field has
  // passed, on the value with defaults filled in. Each returns an error message, reported under the
  // object's own location ("body" for a request body), or nullopt; it may normalise the value.
  std::vector<std::function<std::optional<std::string>(json&)>> object_checks;

  Schema() = default;
  Schema(std::string n, std::vector<Field> f) : name(std::move(n)), fields(std::move(f)) {}

  // Validates a parsed body; returns it with defaults filled in and values normalised.
  // Throws ValidationError with field_errors keyed by field path (nested "a.b", list "items.0").
  json validate(const json& body) const;
  // Same, on the value itself (no copy of a large body).
  json validate(json&& body) const;
  // Same, collecting problems under `prefix` (used for nesting).
  void validate_into(json& value, const std::string& prefix, json& errors) const;

  json openapi() const;
  // A body that passes this schema, shown as the request example of the API document: the required
  // fields (and optional ones given an example), each with its given example, else its first allowed
  // value, else a value of its type within its bounds.
  json example() const;
};

using SchemaPtr = std::shared_ptr<const Schema>;
inline SchemaPtr make_schema(std::string name, std::vector<Field> fields) {
  return std::make_shared<const Schema>(std::move(name), std::move(fields));
}
// A JSON object whose every member (key chosen by the client) is an object of `members`.
inline SchemaPtr make_map_schema(std::string name, SchemaPtr members) {
  auto s = std::make_shared<Schema>(std::move(name), std::vector<Field>{});
  s->member_schema = std::move(members);
  return s;
}

// One part of a multipart/form-data body that a route takes: a file (stored in a temporary file for
// the request's lifetime) or a text value (kept in memory). Built with file_part / text_part.
struct FormPart {
  std::string name;
  bool file = false;
  bool required_ = false;
  bool repeated_ = false;  // a file part the body may hold several times (Request::files_named)
  std::string description_;

  FormPart& required(bool r = true) {
    required_ = r;
    return *this;
  }
  FormPart& describe(std::string d) {
    description_ = std::move(d);
    return *this;
  }
  // A file part that may come any number of times; the files keep the order of the body.
  FormPart& repeated(bool r = true) {
    repeated_ = r;
    return *this;
  }
};

FormPart file_part(std::string name);
FormPart text_part(std::string name);

// The OpenAPI schema of a multipart/form-data body with these parts (files as binary strings).
json form_parts_openapi(const std::vector<FormPart>& parts);

// Validates one text value (query string, path parameter) against a field; returns the typed value.
// Problems are added under `loc` ("query.limit").
json coerce_text(const Field& f, const std::optional<std::string>& raw, const std::string& loc, json& errors);

json field_openapi(const Field& f);

}  // namespace zom::http
