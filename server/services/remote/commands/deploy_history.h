// Commands for the deploy records kept on a target: the shared history file of an application
// and the code archives a server installation keeps for rollbacks.
#pragma once

#include <string>

#include "services/remote/command.h"

namespace zom::remote::commands {

// The shared history file in an application root (the root without trailing "/").
inline constexpr const char* kDeployHistoryFileName = ".tessaryn-deploy-history.jsonl";
// Printed by print_file_or_marker when there is no regular file to print.
inline constexpr const char* kNoHistoryFileMarker = "__TESSARYN_NO_HISTORY_FILE__";

// <app_root>/.tessaryn-deploy-history.jsonl, "/" at the end of the root removed.
std::string deploy_history_path(const std::string& app_root);

// Creates the application root when missing and appends `line` to its history file. The line
// travels Base64-encoded, so no character of it (quotes, line breaks, $(...)) reaches the shell.
Command append_history_line(const std::string& app_root, const std::string& line);

// Prints the file when it is a regular file, else the marker line; a file that cannot be read
// ends with cat's non-zero status.
Command print_file_or_marker(const std::string& path, const std::string& marker = kNoHistoryFileMarker);

// One line "<size in bytes> <modification time, epoch seconds> <file name>" for every
// <folder>/tessaryn-code-*.tar.gz; errors are discarded and it always succeeds (no folder, no
// archives: no lines), so a failure of the call is a failure of the connection or of sudo.
Command list_code_archives(const std::string& folder);

// list_code_archives of <install_dir>/.tessaryn-rollback (a server installation's own archives).
Command list_rollback_archives(const std::string& install_dir);

}  // namespace zom::remote::commands
