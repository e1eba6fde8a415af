// Reading config.yaml into ordered JSON, and typed lookups with defaults.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <filesystem>
#include <string>

namespace zom::config {

using json = nlohmann::ordered_json;

// Reads the configuration file (config.yaml: Paths::config_file) as YAML. Logs "Failed to load
// config: {e}" and throws on any failure (missing or unreadable file, invalid YAML, a document that is
// not a mapping).
json load_config(const std::filesystem::path& file);

// Converts a YAML text into JSON (scalars keep their YAML type: ints, floats, bools, null, text).
json yaml_to_json(const std::string& text);

// Writes JSON as YAML (block style, keys in their order, non-ASCII text as written). A text that
// would read back as another type (a number, a flag, null) is double-quoted; numbers as JSON writes
// them. yaml_to_json of the result gives the value back.
std::string json_to_yaml(const json& value);

// Looks up a dotted path ("database.sqlite.busy_timeout"); returns nullptr-json when absent.
const json& at_path(const json& cfg, const std::string& dotted);

// A positive whole number at a dotted path (a count or a size); `fallback` when the key is absent.
// Anything else throws std::invalid_argument "Invalid <path> '<value>': a positive whole number is expected".
size_t positive_count(const json& cfg, const std::string& dotted, size_t fallback);

}  // namespace zom::config
