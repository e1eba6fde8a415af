// The one JSON state-file reader/writer: ordered JSON, indent 2, whole-file atomic rewrite.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>

namespace zom::state_file {

using json = nlohmann::ordered_json;

struct WriteOptions {
  bool secret = false;         // created 0600 from the start; folder created 0700
  bool compact_ascii = false;  // one line in the form of dump_compact_ascii instead of indent 2
};

// One line with one blank after every "," and ":" between items, every character outside ASCII
// written as a \u escape (surrogate pairs beyond the first plane): the form per-user settings and
// workspace metadata are stored in.
std::string dump_compact_ascii(const json& value);

// Reads a JSON file; a missing, unreadable or invalid file reads as `fallback`.
json read(const std::filesystem::path& path, const json& fallback = json::object());

// Writes the whole file: temporary file in the same folder, fsync, rename. Serialised per path.
// Throws std::runtime_error when the write fails (the old file is then untouched).
void write(const std::filesystem::path& path, const json& value, WriteOptions opts = {});

// Read-modify-write under the file's lock; `mutate` changes the value in place.
json update(const std::filesystem::path& path, const std::function<void(json&)>& mutate, WriteOptions opts = {},
            const json& fallback = json::object());

// Writes raw bytes atomically the same way (key files, text state files).
void write_text(const std::filesystem::path& path, const std::string& text, WriteOptions opts = {});

}  // namespace zom::state_file
