// Reading members of JSON objects whose shape is not guaranteed: one answer for a missing member, a null and
// a member of the wrong type (absent), so callers never throw on a stored or posted document.
//
// The one family of such getters; a reader needing another answer for a missing key adds a member here.
//   member        the member itself (null when missing)      take          … moved out (the object keeps a null)
//   text          a text as it is                            nonempty_text … not "", as it is
//   filled_text   … not blank, as it is                      trimmed_text  … not blank, trimmed
//   scalar_text   a text, or a number as JSON text
//   written_text  "" when missing or null, a text as it is, any other value as JSON text
//   as_text       a value (not a member): a text as it is, any other value (null too) as JSON text
//   trimmed_written_text  … trimmed, absent when that leaves nothing
//   integer       a whole number (integral floats too)       boolean       true/false only
//   loose_integer a value as a whole number: any number (truncated) or the leading digits of a text
//   texts         the texts of an array ([] when missing)    text_list     … absent when no array
//   list          an array member as it is ([] for anything else)
//   value_or      the member unless missing, null or ""
// Text members read with a default: `text(obj, key).value_or("")`.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace zom::json_access {

using json = nlohmann::ordered_json;

// The member, or null when `obj` is no object or has no such member.
const json& member(const json& obj, const std::string& key);
// The member's value moved out of `obj`, which keeps a null in its place; null when `obj` is no object
// or has no such member. For a record read once and then dropped.
json take(json& obj, const std::string& key);
// A text member; `nonempty_text` also takes "" as absent (a text of spaces is kept: values handed on
// as they came), `filled_text` also text of spaces only, and answers the text untrimmed;
// `trimmed_text` answers it trimmed.
std::optional<std::string> text(const json& obj, const std::string& key);
std::optional<std::string> nonempty_text(const json& obj, const std::string& key);
std::optional<std::string> filled_text(const json& obj, const std::string& key);
std::optional<std::string> trimmed_text(const json& obj, const std::string& key);
// A text as it is or a number in JSON notation (ids stored as either); absent for anything else.
std::optional<std::string> scalar_text(const json& obj, const std::string& key);
// The member as written text: "" when missing or null, a text as it is, any other value in JSON
// notation (database rows and token claims, whose columns may come back as numbers).
std::string written_text(const json& obj, const std::string& key);
// A value itself as text: a text as it is, anything else (null too: "null") as its JSON text.
std::string as_text(const json& v);
// written_text trimmed; absent when nothing is left (missing, null, blank text). Values read from
// settings and facts, where a number stands for its digits.
std::optional<std::string> trimmed_written_text(const json& obj, const std::string& key);
// A whole number (a JSON integer, or a float with no fractional part that fits), else absent.
std::optional<long long> integer(const json& obj, const std::string& key);
std::optional<bool> boolean(const json& obj, const std::string& key);
// A value (a stored column, a setting) as a whole number: an integer as it is, any other number that
// fits truncated towards zero, a text by its leading digits ("12", " -3", "7 days"); else absent.
std::optional<long long> loose_integer(const json& value);
// Texts of an array member; other elements are skipped. `text_list` is absent when the member is no
// array, for readers where a missing list means something other than an empty one.
std::vector<std::string> texts(const json& obj, const std::string& key);
std::optional<std::vector<std::string>> text_list(const json& obj, const std::string& key);
// An array member as it is (every element kept); [] when the member is missing or no array.
json list(const json& obj, const std::string& key);
// The member when it is present, not null and not "", else `fallback`.
json value_or(const json& obj, const std::string& key, json fallback);

}  // namespace zom::json_access
