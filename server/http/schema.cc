/*
 * Checks and normalises JSON bodies and single text values against declared fields, and renders
 * the same declarations as OpenAPI schemas and examples. A body goes from validate to
 * validate_into, which passes present fields to check_value (null and type) and then
 * check_constraints (bounds, custom check); these recurse for list items and nested objects.
 * coerce_text parses a query or path text itself and joins that path at check_constraints.
 * Problems collect in one shared errors object keyed by field path, and validate throws after the
 * walk. Values are changed in place, so the returned body can differ from the input.
 */
#include "http/schema.h"

#include <cmath>
#include <regex>

#include "base/strings.h"
#include "http/http_error.h"

namespace zom::http {

namespace {
// Everything but name and type keeps the Field defaults: a new field is optional, not nullable and
// unbounded until the caller chains required(), min() and the like.
Field typed_field(std::string name, FieldType type) {
  Field f;
  f.name = std::move(name);
  f.type = type;
  return f;
}
}  // namespace

Field str_field(std::string name) { return typed_field(std::move(name), FieldType::String); }
Field int_field(std::string name) { return typed_field(std::move(name), FieldType::Integer); }
Field num_field(std::string name) { return typed_field(std::move(name), FieldType::Number); }
Field bool_field(std::string name) { return typed_field(std::move(name), FieldType::Boolean); }
Field obj_field(std::string name) { return typed_field(std::move(name), FieldType::Object); }
Field arr_field(std::string name) { return typed_field(std::move(name), FieldType::Array); }
Field any_field(std::string name) { return typed_field(std::move(name), FieldType::Any); }

FormPart file_part(std::string name) {
  FormPart p;
  p.name = std::move(name);
  p.file = true;
  return p;
}
FormPart text_part(std::string name) {
  FormPart p;
  p.name = std::move(name);
  return p;
}

// Parts become properties of one object schema, in the order given, because json is the
// insertion-ordered variant.
json form_parts_openapi(const std::vector<FormPart>& parts) {
  json s = {{"type", "object"}, {"properties", json::object()}};
  json req = json::array();
  for (const auto& p : parts) {
    json prop = {{"type", "string"}};
    if (p.file) prop["format"] = "binary";
    // The wrapping comes after format and before description: "binary" then describes one file
    // inside items, while the description belongs to the whole list. A repeated text part stays a
    // plain string.
    if (p.file && p.repeated_) prop = {{"type", "array"}, {"items", prop}};
    if (!p.description_.empty()) prop["description"] = p.description_;
    s["properties"][p.name] = prop;
    if (p.required_) req.push_back(p.name);
  }
  // OpenAPI 3.0 does not allow an empty required list, so the key is left out when no part is
  // required.
  if (!req.empty()) s["required"] = req;
  return s;
}

std::optional<std::string> check_email(json& value) {
  if (!value.is_string()) return "value is not a valid email address";
  std::string s = value.get<std::string>();
  // Static, so the pattern is compiled once. It demands a non-empty local part, a single @ and at
  // least two domain labels of up to 63 characters; the front(), back() and rfind('.') calls below
  // rely on that.
  static const std::regex re(
      R"(^[A-Za-z0-9.!#$%&'*+/=?^_`{|}~-]+@([A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?(?:\.[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?)+)$)");
  std::smatch m;
  // The length is tested first so that the regex never runs on text longer than 254 bytes.
  if (s.size() > 254 || !std::regex_match(s, m, re))
    return "value is not a valid email address: The email address is not valid.";
  auto at = s.find('@');
  std::string local = s.substr(0, at);
  // The pattern lets dots stand anywhere in the local part, so ".ann", "ann." and "a..b" have to
  // be refused here.
  if (local.front() == '.' || local.back() == '.' || local.find("..") != std::string::npos)
    return "value is not a valid email address: The email address is not valid.";
  std::string domain = s.substr(at + 1);
  for (auto& c : domain) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto dot = domain.rfind('.');
  std::string tld = domain.substr(dot + 1);
  bool alpha = !tld.empty();
  for (char c : tld) alpha = alpha && std::isalpha(static_cast<unsigned char>(c));
  if (!alpha) return "value is not a valid email address: The part after the @-sign is not valid.";
  value = local + "@" + domain;
  return std::nullopt;
}

namespace {

const char* type_message(FieldType t) {
  switch (t) {
    case FieldType::String: return "Input should be a valid string";
    case FieldType::Integer: return "Input should be a valid integer";
    case FieldType::Number: return "Input should be a valid number";
    case FieldType::Boolean: return "Input should be a valid boolean";
    case FieldType::Object: return "Input should be a valid dictionary";
    case FieldType::Array: return "Input should be a valid list";
    case FieldType::Any: return "Invalid value";
  }
  return "Invalid value";
}

// Formats a bound for an error message: 10.0 gives "10", and 2.5 goes through "2.500000" to "2.5".
// The magnitude test keeps the cast within the range of long long.
std::string fmt_num(double v) {
  if (std::floor(v) == v && std::fabs(v) < 1e15) return std::to_string(static_cast<long long>(v));
  std::string s = std::to_string(v);
  while (!s.empty() && s.back() == '0') s.pop_back();
  return s;
}

// An empty loc means the top-level value and is filed under "body". Messages for the same location
// gather in one array, so errors.size() counts locations, not messages.
void add_error(json& errors, const std::string& loc, const std::string& msg) {
  std::string key = loc.empty() ? "body" : loc;
  if (!errors.contains(key)) errors[key] = json::array();
  errors[key].push_back(msg);
}

// Integer also takes a float with no fraction: 5.0 passes and 5.5 does not. check_constraints
// later turns the 5.0 into 5.
bool type_ok(FieldType t, const json& v) {
  switch (t) {
    case FieldType::String: return v.is_string();
    case FieldType::Integer:
      return v.is_number_integer() || (v.is_number_float() && std::floor(v.get<double>()) == v.get<double>());
    case FieldType::Number: return v.is_number();
    case FieldType::Boolean: return v.is_boolean();
    case FieldType::Object: return v.is_object();
    case FieldType::Array: return v.is_array();
    case FieldType::Any: return true;
  }
  return true;
}

// Declared ahead because check_constraints calls it for list items while it calls
// check_constraints itself.
void check_value(const Field& f, json& v, const std::string& loc, json& errors);

// Expects a value whose type was already accepted. Limits are chosen by the kind of value found,
// not by f.type, so they also work on Any fields. The first limit broken is reported and ends the
// call, which means check_ does not run after it.
void check_constraints(const Field& f, json& v, const std::string& loc, json& errors) {
  if (f.type == FieldType::Integer && v.is_number_float()) v = static_cast<long long>(v.get<double>());
  if (v.is_number()) {
    double d = v.get<double>();
    if (f.min_ && d < *f.min_)
      return add_error(errors, loc, "Input should be greater than or equal to " + fmt_num(*f.min_));
    if (f.max_ && d > *f.max_)
      return add_error(errors, loc, "Input should be less than or equal to " + fmt_num(*f.max_));
  }
  if (v.is_string()) {
    size_t n = 0;  // count code points, not bytes
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped: "é" is the two bytes C3 A9
    // and counts as 1.
    for (unsigned char c : v.get_ref<const std::string&>()) n += (c & 0xC0) != 0x80;
    if (f.min_len_ && n < *f.min_len_)
      return add_error(errors, loc,
                       "String should have at least " + std::to_string(*f.min_len_) +
                           (*f.min_len_ == 1 ? " character" : " characters"));
    if (f.max_len_ && n > *f.max_len_)
      return add_error(errors, loc,
                       "String should have at most " + std::to_string(*f.max_len_) +
                           (*f.max_len_ == 1 ? " character" : " characters"));
    if (!f.enum_values.empty()) {
      bool found = false;
      for (const auto& e : f.enum_values) found = found || e == v.get<std::string>();
      if (!found) {
        std::string opts;
        // Joins the choices as the message shows them: three values read 'a', 'b' or 'c', two read
        // 'a' or 'b'.
        for (size_t i = 0; i < f.enum_values.size(); ++i)
          opts += (i ? (i + 1 == f.enum_values.size() ? " or " : ", ") : "") + ("'" + f.enum_values[i] + "'");
        return add_error(errors, loc, "Input should be " + opts);
      }
    }
  }
  // For a list the same min_len_ and max_len_ count elements instead of characters.
  if (v.is_array()) {
    if (f.min_len_ && v.size() < *f.min_len_)
      return add_error(errors, loc, "List should have at least " + std::to_string(*f.min_len_) + " items");
    if (f.max_len_ && v.size() > *f.max_len_)
      return add_error(errors, loc, "List should have at most " + std::to_string(*f.max_len_) + " items");
    if (f.item_type != FieldType::Any || f.object_schema) {
      Field item;
      item.type = f.item_type;
      item.object_schema = f.object_schema;
      for (size_t i = 0; i < v.size(); ++i) check_value(item, v[i], loc + "." + std::to_string(i), errors);
    }
  }
  if (v.is_object() && f.object_schema && f.type == FieldType::Object) f.object_schema->validate_into(v, loc, errors);
  // Elements or nested members may have failed above without ending the call, so a check_ on a
  // list or object must not assume that they are valid.
  if (f.check_) {
    if (auto msg = f.check_(v)) add_error(errors, loc, *msg);
  }
}

void check_value(const Field& f, json& v, const std::string& loc, json& errors) {
  // Null is settled here, before the type test, and never reaches check_constraints or check_. A
  // nullable field or an Any field accepts it; otherwise the message is the one for a wrong type.
  if (v.is_null()) {
    if (!f.nullable_ && f.type != FieldType::Any) add_error(errors, loc, type_message(f.type));
    return;
  }
  if (!type_ok(f.type, v)) return add_error(errors, loc, type_message(f.type));
  if (f.type == FieldType::Array || f.type == FieldType::Object || f.type == FieldType::Any || f.object_schema ||
      f.item_type != FieldType::Any) {
    // With a schema attached, an Any field holds an object to that schema and returns, so
    // check_constraints is not called for it. Other kinds of value go on to the limits below.
    if (f.type == FieldType::Any && f.object_schema && v.is_object())
      return f.object_schema->validate_into(v, loc, errors);
  }
  check_constraints(f, v, loc, errors);
}

}  // namespace

void Schema::validate_into(json& value, const std::string& prefix, json& errors) const {
  if (!value.is_object()) {
    add_error(errors, prefix, "Input should be a valid dictionary or object to extract fields from");
    return;
  }
  // errors may already hold problems from elsewhere in the body, so the count is compared with
  // this starting point: a sibling's failure does not keep this object's own checks from running.
  const size_t errors_before = errors.size();
  for (const auto& f : fields) {
    std::string loc = prefix.empty() ? f.name : prefix + "." + f.name;
    auto it = value.find(f.name);
    if (it == value.end()) {
      // An absent optional field is added with its default, or null if it has none, so
      // object_checks and handlers find the key present. The default itself is not checked. The
      // insertion can invalidate iterators into the ordered object, which is why `it` is looked up
      // afresh for each field.
      if (f.required_) add_error(errors, loc, "Field required");
      else value[f.name] = f.default_value;
      continue;
    }
    check_value(f, *it, loc, errors);
  }
  // Runs only if no field of this object added a location, and stops at the first message, so
  // later checks may rely on what earlier ones established.
  if (!object_checks.empty() && errors.size() == errors_before) {
    for (const auto& check : object_checks)
      if (auto msg = check(value)) {
        add_error(errors, prefix, *msg);
        break;
      }
  }
  if (!member_schema) return;
  // Declared fields were handled above and are skipped. Validating a member changes its contents
  // but adds no key to value, so the iterator stays usable.
  for (auto it = value.begin(); it != value.end(); ++it) {
    bool declared = false;
    for (const auto& f : fields) declared = declared || f.name == it.key();
    if (declared) continue;
    std::string loc = prefix.empty() ? it.key() : prefix + "." + it.key();
    if (!it->is_object()) add_error(errors, loc, "Input should be a valid dictionary");
    else member_schema->validate_into(*it, loc, errors);
  }
}

// The explicit copy selects the rvalue overload; passing body as it is would call this same
// function without end.
json Schema::validate(const json& body) const { return validate(json(body)); }

json Schema::validate(json&& body) const {
  json value = std::move(body);
  json errors = json::object();
  validate_into(value, "", errors);
  // All problems found are thrown together, and a partly normalised value is never returned.
  if (!errors.empty()) throw ValidationError(errors);
  return value;
}

namespace {

// The whole of `s` read by `read` (std::stoll, std::stod), or nothing: no digits, a number out of
// range or anything after it.
template <class Read>
std::optional<json> whole_number(const std::string& s, Read read) {
  try {
    size_t pos = 0;
    // n is a long long or a double depending on read, and the JSON number keeps that kind: "-3"
    // read by std::stod stays the float -3.0.
    auto n = read(s, &pos);
    if (pos == s.size()) return json(n);
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// A yes/no word in any case (true, 1, yes, on, t, y; false, 0, no, off, f, n), or nothing.
std::optional<json> yes_or_no(const std::string& s) {
  const std::string l = str::lower(s);
  if (l == "true" || l == "1" || l == "yes" || l == "on" || l == "t" || l == "y") return json(true);
  if (l == "false" || l == "0" || l == "no" || l == "off" || l == "f" || l == "n") return json(false);
  return std::nullopt;
}

}  // namespace

// Returns default_value after any problem as well as for absent text, so callers have to look at
// errors to tell the cases apart.
json coerce_text(const Field& f, const std::optional<std::string>& raw, const std::string& loc, json& errors) {
  if (!raw) {
    if (f.required_) add_error(errors, loc, "Field required");
    return f.default_value;
  }
  const std::string& s = *raw;
  std::optional<json> v;
  const char* refusal = nullptr;  // when `s` is no value of the field's type
  switch (f.type) {
    case FieldType::Integer:
      v = whole_number(s, [](const std::string& t, size_t* pos) { return std::stoll(t, pos); });
      refusal = "Input should be a valid integer, unable to parse string as an integer";
      break;
    case FieldType::Number:
      v = whole_number(s, [](const std::string& t, size_t* pos) { return std::stod(t, pos); });
      refusal = "Input should be a valid number, unable to parse string as a number";
      break;
    case FieldType::Boolean:
      v = yes_or_no(s);
      refusal = "Input should be a valid boolean, unable to interpret input";
      break;
    // The remaining types keep the text as a JSON string. v is then always set, so the null
    // refusal is never passed to add_error.
    default: v = s;
  }
  if (!v) {
    add_error(errors, loc, refusal);
    return f.default_value;
  }
  json before = errors;
  check_constraints(f, *v, loc, errors);
  // A grown location count means the constraints failed. This requires that loc has no entry
  // before the call, because a second message under an existing key leaves the size as it was. On
  // success *v includes changes made by check_.
  return errors.size() == before.size() ? *v : f.default_value;
}

json field_openapi(const Field& f) {
  json s = json::object();
  switch (f.type) {
    case FieldType::String: s["type"] = "string"; break;
    case FieldType::Integer: s["type"] = "integer"; break;
    case FieldType::Number: s["type"] = "number"; break;
    case FieldType::Boolean: s["type"] = "boolean"; break;
    case FieldType::Object: s["type"] = "object"; break;
    case FieldType::Array: s["type"] = "array"; break;
    case FieldType::Any: break;
  }
  if (!f.format_.empty()) s["format"] = f.format_;
  if (f.min_) s["minimum"] = *f.min_;
  if (f.max_) s["maximum"] = *f.max_;
  // min_len_ and max_len_ have different keywords for lists and strings, matching the two ways
  // check_constraints reads them.
  if (f.min_len_) s[f.type == FieldType::Array ? "minItems" : "minLength"] = *f.min_len_;
  if (f.max_len_) s[f.type == FieldType::Array ? "maxItems" : "maxLength"] = *f.max_len_;
  if (!f.enum_values.empty()) s["enum"] = f.enum_values;
  if (!f.default_value.is_null()) s["default"] = f.default_value;
  if (!f.description_.empty()) s["description"] = f.description_;
  if (!f.example_.is_null()) s["example"] = f.example_;
  if (f.nullable_) s["nullable"] = true;
  if (f.type == FieldType::Array) {
    Field item;
    item.type = f.item_type;
    s["items"] = f.object_schema ? f.object_schema->openapi() : field_openapi(item);
  } else if (f.object_schema) {
    // The nested schema's keys are merged straight into this one and replace those already set, so
    // an Any field with a schema is shown with type "object".
    json nested = f.object_schema->openapi();
    for (auto it = nested.begin(); it != nested.end(); ++it) s[it.key()] = it.value();
  }
  return s;
}

namespace {

// Explicit sources come first: the given example, then the first allowed value, then the default.
// Only without these is a value made up from the type and bounds.
json field_example(const Field& f) {
  if (!f.example_.is_null()) return f.example_;
  if (!f.enum_values.empty()) return f.enum_values.front();
  if (!f.default_value.is_null()) return f.default_value;
  switch (f.type) {
    case FieldType::String: {
      if (f.format_ == "email") return "ada@example.com";
      if (f.format_ == "date-time") return "2026-01-31T09:00:00Z";
      if (f.format_ == "date") return "2026-01-31";
      std::string text = "string";
      // "string" has 6 characters: a minimum of 8 gives eight x's, and a maximum of 4 cuts the
      // text to "stri".
      if (f.min_len_ && *f.min_len_ > text.size()) text = std::string(*f.min_len_, 'x');
      if (f.max_len_ && *f.max_len_ < text.size()) text.resize(*f.max_len_);
      return text;
    }
    case FieldType::Integer:
    case FieldType::Number: {
      double v = f.min_ ? *f.min_ : 0;
      // Rounds up so that a fractional minimum still holds: 1.5 gives 2, where truncation would
      // give 1.
      if (f.type == FieldType::Integer) return static_cast<long long>(std::ceil(v));
      return v;
    }
    case FieldType::Boolean: return false;
    case FieldType::Object: return f.object_schema ? f.object_schema->example() : json::object();
    case FieldType::Array: {
      json list = json::array();
      // Builds just enough elements to meet the minimum; without one, an empty list will do.
      if (f.min_len_ && *f.min_len_ > 0) {
        Field item;
        item.type = f.item_type;
        item.object_schema = f.object_schema;
        for (size_t i = 0; i < *f.min_len_; ++i) list.push_back(field_example(item));
      }
      return list;
    }
    case FieldType::Any: return "string";
  }
  return nullptr;
}

}  // namespace

json Schema::example() const {
  json out = json::object();
  for (const auto& f : fields)
    if (f.required_ || !f.example_.is_null()) out[f.name] = field_example(f);
  return out;
}

json Schema::openapi() const {
  json s = {{"title", name}, {"type", "object"}, {"properties", json::object()}};
  json req = json::array();
  for (const auto& f : fields) {
    s["properties"][f.name] = field_openapi(f);
    if (f.required_) req.push_back(f.name);
  }
  if (!req.empty()) s["required"] = req;
  // A map schema gets no example, since its member keys are chosen by the client and example()
  // knows only the declared fields. The members are described under additionalProperties instead.
  if (!member_schema) s["example"] = example();
  if (member_schema) {
    json members = member_schema->openapi();
    if (member_schema->allow_extra) members["additionalProperties"] = true;
    s["additionalProperties"] = members;
  }
  return s;
}

}  // namespace zom::http
