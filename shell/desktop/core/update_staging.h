// The two update commands of the page: `stage_update` downloads a verified build into the update
// queue and records it in `pending.json`; `apply_staged_update` starts the updater script on that
// archive and ends the program so that the script can replace the installation.
//
// On Linux both layouts stage a `tar.gz` (the product ships no zip build here). The update queue
// is `.tessaryn-updates` in the source root (source tree) or in the application data folder
// (bundle). The source tree's updater is `scripts/tessaryn-updater.sh` of the checkout; the
// bundle's is `updater/tessaryn_bundle_updater.sh` in the resources folder, and the "installed
// application" it replaces is the install folder that holds the shell program.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/shell_commands.h"

namespace tessaryn::shell {

inline constexpr const char* kUpdateQueueName = ".tessaryn-updates";
inline constexpr const char* kPendingUpdateName = "pending.json";
inline constexpr const char* kArchiveExtension = "tar.gz";
inline constexpr const char* kSourceTreeUpdater = "scripts/tessaryn-updater.sh";
inline constexpr const char* kBundleUpdater = "updater/tessaryn_bundle_updater.sh";

// What the update commands depend on, so that tests can point them at their own folders.
struct UpdateContext {
  std::filesystem::path program;                  // the running shell program
  std::optional<std::filesystem::path> data_dir;  // the application data folder; none when unresolvable
  pid_t pid = 0;                                  // the shell's own process id, handed to the updater
  // Asks the main loop to end the program with status 0 once the current command has answered.
  std::function<void()> request_exit;
};

// The context of the real program.
UpdateContext default_update_context(std::function<void()> request_exit);

CommandReply stage_update(const UpdateContext& context, const std::string& url, const std::string& sha256,
                          const std::string& version);

// The staged archive recorded in `<queue>/pending.json`, resolved; or the failure text.
struct PendingArchive {
  std::optional<std::filesystem::path> archive;
  std::string error;
};
PendingArchive read_pending_archive(const std::filesystem::path& queue);

CommandReply apply_staged_update(const UpdateContext& context);

// Registers `stage_update` (arguments `url`, `sha256`, `version`, all text) and `apply_staged_update`.
void add_update_commands(CommandRouter& router, UpdateContext context);

}  // namespace tessaryn::shell
