/*
 * Turns loosely shaped JSON into typed answers. The getters that take a key look it up through
 * member(), which reads a missing key or a non-object as null, so each has only the value's type
 * left to test; take() does its own lookup because it changes the object. The text getters build
 * on text() or written_text() and narrow what counts as present.
 */
#include "base/json_access.h"

#include <cmath>

#include "base/strings.h"

namespace zom::json_access {

// The reference points into `obj` or at the shared static null, so it must not outlive `obj`; a
// temporary passed as `obj` leaves it dangling after the full expression.
const json& member(const json& obj, const std::string& key) {
  static const json null_value;
  if (!obj.is_object()) return null_value;
  auto it = obj.find(key);
  return it == obj.end() ? null_value : *it;
}

json take(json& obj, const std::string& key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  // Moving from the value leaves null but keeps the key, so the order of the other members stays.
  return it == obj.end() ? json() : std::move(*it);
}

std::optional<std::string> text(const json& obj, const std::string& key) {
  const json& v = member(obj, key);
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

std::optional<std::string> nonempty_text(const json& obj, const std::string& key) {
  auto v = text(obj, key);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

std::optional<std::string> filled_text(const json& obj, const std::string& key) {
  auto v = text(obj, key);
  // Trimming serves only the test: "  a b " comes back with its spaces.
  if (!v || str::trim(*v).empty()) return std::nullopt;
  return v;
}

std::optional<std::string> trimmed_text(const json& obj, const std::string& key) {
  auto v = text(obj, key);
  if (!v) return std::nullopt;
  std::string t = str::trim(*v);
  if (t.empty()) return std::nullopt;
  return t;
}

std::optional<std::string> scalar_text(const json& obj, const std::string& key) {
  const json& v = member(obj, key);
  if (v.is_string()) return v.get<std::string>();
  // dump() keeps the number's JSON form: 42 gives "42", 3.0 gives "3.0".
  if (v.is_number()) return v.dump();
  return std::nullopt;
}

std::string as_text(const json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

std::string written_text(const json& obj, const std::string& key) {
  const json& v = member(obj, key);
  if (v.is_null()) return "";
  return as_text(v);
}

std::optional<std::string> trimmed_written_text(const json& obj, const std::string& key) {
  std::string t = str::trim(written_text(obj, key));
  if (t.empty()) return std::nullopt;
  return t;
}

std::optional<long long> integer(const json& obj, const std::string& key) {
  const json& v = member(obj, key);
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    // The bound lies just under 2^53, below which a double holds every whole number exactly. 3.0
    // gives 3; 2.5 and 1e300 are absent.
    if (std::isfinite(d) && std::floor(d) == d && std::fabs(d) < 9.0e15) return static_cast<long long>(d);
  }
  return std::nullopt;
}

std::optional<long long> loose_integer(const json& value) {
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_number_float()) {
    double d = std::trunc(value.get<double>());
    // 9.0e18 is below 2^63 (about 9.22e18), so the cast cannot overflow; -2.9 was already cut to
    // -2.
    if (std::isfinite(d) && std::fabs(d) < 9.0e18) return static_cast<long long>(d);
    return std::nullopt;
  }
  if (value.is_string()) {
    try {
      // stoll skips leading whitespace and stops at the first non-digit, so "7 days" gives 7. It
      // throws for "days" and for a number out of range; both become absent.
      return std::stoll(value.get<std::string>());
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<bool> boolean(const json& obj, const std::string& key) {
  const json& v = member(obj, key);
  if (!v.is_boolean()) return std::nullopt;
  return v.get<bool>();
}

std::vector<std::string> texts(const json& obj, const std::string& key) {
  std::vector<std::string> out;
  const json& v = member(obj, key);
  if (!v.is_array()) return out;
  for (const auto& e : v)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

std::optional<std::vector<std::string>> text_list(const json& obj, const std::string& key) {
  // Tested first because texts() answers [] for a missing list as well as an empty one.
  if (!member(obj, key).is_array()) return std::nullopt;
  return texts(obj, key);
}

json list(const json& obj, const std::string& key) {
  const json& v = member(obj, key);
  return v.is_array() ? v : json::array();
}

json value_or(const json& obj, const std::string& key, json fallback) {
  const json& v = member(obj, key);
  // Only null and "" fall back; false, 0, blank text and [] are kept as values.
  if (v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty())) return fallback;
  return v;
}

}  // namespace zom::json_access
