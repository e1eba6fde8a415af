// Reading members of JSON objects whose shape is not guaranteed: one answer for a missing member, a null and
// a member of the wrong type (absent), so callers never throw on a stored or posted document.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace zom::json_access {

using json = nlohmann::ordered_json;

// The member, or null when `obj` is no object or has no such member.
const json& member(const json& obj, const std::string& key);
// A text member; `filled_text` also takes "" (and text of spaces only) as absent.
std::optional<std::string> text(const json& obj, const std::string& key);
std::optional<std::string> filled_text(const json& obj, const std::string& key);
// A whole number (a JSON integer, or a float with no fractional part that fits), else absent.
std::optional<long long> integer(const json& obj, const std::string& key);
std::optional<bool> boolean(const json& obj, const std::string& key);
// Texts of an array member; other elements are skipped.
std::vector<std::string> texts(const json& obj, const std::string& key);
// The member when it is present, not null and not "", else `fallback`.
json value_or(const json& obj, const std::string& key, json fallback);

}  // namespace zom::json_access
