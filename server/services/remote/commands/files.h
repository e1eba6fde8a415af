// Commands that place and remove files on a target.
#pragma once

#include <optional>
#include <string>

#include "services/remote/command.h"

namespace zom::remote::commands {

// Installs an uploaded temporary file at `dest` with `mode` (e.g. 0644) and an optional owner
// ("user" or "user:group"), through a staging file `dest + staging_suffix` renamed into place, so
// the destination never holds the content under a looser mode; the temporary file is removed
// whatever happens, and the exit status is the install's. Run it as root when an owner is given.
// Throws std::invalid_argument for an owner outside [A-Za-z0-9_.-:] (or starting with '-' or ':').
Command install_uploaded_file(const std::string& tmp, const std::string& dest, unsigned mode,
                              const std::optional<std::string>& owner, const std::string& staging_suffix);

// Prints a file: cat -- '<path>'.
Command print_file(const std::string& path);

// Replaces a file's content in place with the command's standard input, as the user who runs it
// (mode and owner of an existing file kept; a new file gets the user's umask): cat > '<path>'.
Command write_input_to(const std::string& path);

// Removes a file (best-effort clean-up).
Command remove_file(const std::string& path);

// Removes everything inside a folder, hidden entries too; the folder itself stays:
// find '<folder>' -mindepth 1 -maxdepth 1 -exec rm -rf -- {} +
Command empty_folder(const std::string& folder);

}  // namespace zom::remote::commands
