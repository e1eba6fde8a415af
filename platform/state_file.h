// The one JSON state-file reader/writer: ordered JSON, indent 2, whole-file atomic rewrite.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zom::state_file {

using json = nlohmann::ordered_json;

struct WriteOptions {
  bool secret = false;         // created 0600 from the start; folder created 0700
  bool compact_ascii = false;  // one line, dump_compact_ascii without blanks, instead of indent 2
  bool ascii = false;          // indent 2 with every character outside ASCII written as a \u escape
  // Before the write replaces a file that cannot be read or parsed, the file is renamed to
  // `<name>.unreadable-<YYYYMMDDTHHMMSSZ>` beside it (a suffix "-2", "-3", ... when that name is
  // taken) with a warning, so a damaged state file is never lost to the next save.
  bool keep_unreadable = false;
  // When the file exists, the new one gets its permission bits (a user's 0600 config file stays
  // 0600); a new file gets the usual mode (0600 with `secret`, else 0644 less the umask).
  bool keep_mode = false;
  // A new file gets exactly these permission bits, whatever the process's umask (files written
  // into a user's folders for others to read: 0644). With keep_mode an existing file keeps its own.
  std::optional<unsigned> mode;
  // JSON files: a line feed after the value (files people and other programs read as text).
  bool final_newline = false;
};

// The file exists but could not be read; nothing was written.
struct ReadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

enum class ReadStatus {
  kOk,          // the file parsed; `value` holds it
  kMissing,     // no file at the path
  kUnreadable,  // the file exists but could not be read or is not valid JSON; `error` says why
};

struct ReadResult {
  ReadStatus status = ReadStatus::kMissing;
  json value;         // the parsed value when kOk, else null
  std::string error;  // kUnreadable only: the read or parse error
  bool ok() const { return status == ReadStatus::kOk; }
};

// Reads a JSON file and tells a missing file from one that cannot be read or parsed.
ReadResult read_checked(const std::filesystem::path& path);

// One line with every character outside ASCII written as a \u escape (surrogate pairs beyond the
// first plane) and, with `blanks`, one blank after every "," and ":" between items: workspace
// metadata is stored with blanks, per-user settings files without.
std::string dump_compact_ascii(const json& value, bool blanks = true);

// Reads a JSON file; a missing, unreadable or invalid file reads as `fallback`.
json read(const std::filesystem::path& path, const json& fallback = json::object());

// Writes the whole file: temporary file in the same folder, fsync, rename. Serialised per path.
// Throws std::runtime_error when the write fails (the old file is then untouched).
void write(const std::filesystem::path& path, const json& value, WriteOptions opts = {});

// Read-modify-write under the file's lock; `mutate` changes the value in place. A missing or
// unreadable file starts from `fallback`.
json update(const std::filesystem::path& path, const std::function<void(json&)>& mutate, WriteOptions opts = {},
            const json& fallback = json::object());

// Read-modify-write of a file that is there, under the file's lock: `mutate` gets the value read and
// answers whether to write it back. A missing file, or one that cannot be read or parsed, is left alone
// and `mutate` is not called. Answers whether the file was written; throws like write.
bool update_existing(const std::filesystem::path& path, const std::function<bool(json&)>& mutate,
                     WriteOptions opts = {});

// Writes raw bytes atomically the same way (key files, text state files); keep_unreadable does not apply.
void write_text(const std::filesystem::path& path, const std::string& text, WriteOptions opts = {});

// Read-modify-write of a text file under the file's lock. `mutate` gets the current bytes (none
// when there is no file) and answers the new bytes, or none to leave the file alone. The file is
// written (as write_text does) only when the new bytes differ; answers whether it was written.
// A file that exists but cannot be read throws ReadError; whatever `mutate` throws passes through,
// and in both cases nothing is written. keep_unreadable does not apply.
bool update_text(const std::filesystem::path& path,
                 const std::function<std::optional<std::string>(const std::optional<std::string>&)>& mutate,
                 WriteOptions opts = {});

// Whether `name` is one of the temporary names the writers above give a file before renaming it
// into place: ".<file name>.tmp-<decimal number>".
bool is_temporary_name(const std::string& name);

// Removes the temporary files a killed process left beside its state files: regular files with a
// temporary name (is_temporary_name) in `folder` and, down to `depth` levels, in its sub-folders
// (links are not followed; nothing else is touched). For start-up, before anything writes there.
// Answers the paths removed.
std::vector<std::filesystem::path> remove_stale_temporaries(const std::filesystem::path& folder, int depth = 0);

// Where warnings of this module go (the backend sends them to its log); standard error by default.
void set_warning_handler(std::function<void(const std::string&)> handler);

}  // namespace zom::state_file
