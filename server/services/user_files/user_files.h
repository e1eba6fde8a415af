// The one writer of files that belong to the user rather than to the backend: the agent
// configuration files and guidance in project folders, and the user-global Cursor configuration
// ~/.cursor/mcp.json, and what the project tools write into a project folder (launchers, scaffolds).
//
// A file is named by a root folder (a project folder, or ~/.cursor) and a path relative to it. The
// path is resolved with every symbolic link on it followed (a dangling one too), and the resolved
// target must lie inside the resolved root, compared by path components; otherwise nothing is
// written. The target itself is replaced atomically (temporary file beside it, fsync, rename) and
// keeps its permission bits, so a link inside the folder stays a link and a 0600 file stays 0600. New
// files are made 0644 and new folders 0755 whatever the backend's umask (077): they are the user's.
// Reads and writes of one target are serialised by the state-file lock of that path.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace zom::user_files {

using json = nlohmann::ordered_json;

// The file exists but could not be read or parsed, or holds what the caller refuses to edit;
// nothing was written. what() is the reason.
struct UserFileReadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The target lies outside its root, or writing it failed; nothing was changed. what() is the reason.
struct UserFileWriteError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The target lies outside its root (links followed): the refusal of a path, not a failed write.
struct UserFileOutsideRoot : UserFileWriteError {
  using UserFileWriteError::UserFileWriteError;
};

// The folder .cursor in the home folder `home` (s.paths.home); nothing created.
std::filesystem::path cursor_home(const std::filesystem::path& home);

// Where `relative` inside `root` is written: links followed, the root resolved too. Throws
// UserFileWriteError when the root does not exist or the target lies outside it.
std::filesystem::path resolve_user_file(const std::filesystem::path& root, const std::filesystem::path& relative);

// The same, where the root itself is an answer too (a folder named by a request: "docs", ".").
std::filesystem::path resolve_user_path(const std::filesystem::path& root, const std::filesystem::path& relative);

// Creates the folder `relative` inside `root` with its missing parents (0755), links followed and
// kept inside the root. Answers false when something is already there; throws UserFileWriteError.
bool create_user_folder(const std::filesystem::path& root, const std::filesystem::path& relative);

// Text read-modify-write. `mutate` gets the current text (none when there is no file) and answers
// the new text, or none to leave the file alone; the file is written only when the text changes.
// Missing folders inside the root are created. Answers whether the file was written.
// Throws UserFileReadError (an existing file cannot be read) or UserFileWriteError; what `mutate`
// throws passes through. Nothing is written when anything throws.
bool update_user_text(const std::filesystem::path& root, const std::filesystem::path& relative,
                      const std::function<std::optional<std::string>(const std::optional<std::string>&)>& mutate);

// Read-modify-write of a file holding one JSON object: a missing file starts as {}; one that does
// not parse or is not an object throws UserFileReadError and stays untouched. `mutate` answers
// false to leave the file alone, or throws UserFileReadError to refuse its content. Written with
// an indent of 2 and a final line feed, member order kept. Answers whether the file was written.
bool update_user_json(const std::filesystem::path& root, const std::filesystem::path& relative,
                      const std::function<bool(json&)>& mutate);

// Creates a file that must not exist yet (O_EXCL | O_NOFOLLOW: a dangling link counts as
// existing and is not followed). The folder holding it is resolved and checked like the others.
// Answers false when something is already there; throws UserFileWriteError when writing fails.
bool create_user_file(const std::filesystem::path& root, const std::filesystem::path& relative,
                      const std::string& text);

// Replaces `relative` inside `root` whole (temporary file beside it with a name of its own, fsync,
// rename) with `text`, giving it exactly the permission bits `mode`, new file or old (a launcher
// 0644, a configuration holding a secret 0600, never readable by others on the way). Missing folders
// inside the root are created 0755. Throws UserFileWriteError; nothing is changed then.
void write_user_file(const std::filesystem::path& root, const std::filesystem::path& relative, const std::string& text,
                     unsigned mode);

// Creates the folder `dir` and its missing parents, each new one 0755 whatever the backend's umask (a
// project folder and the folders of a scaffold: the user's to read). Existing folders are left as they
// are. Throws std::filesystem::filesystem_error ("Could not create folder") when one cannot be made or
// something else stands in the way.
void create_public_folders(const std::filesystem::path& dir);

// The JSON text these files are written as: indent 2, final line feed, UTF-8.
std::string json_file_text(const json& value);

}  // namespace zom::user_files
