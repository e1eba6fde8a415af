// The installation's code in the one archive form of the system update
// (`app/…`, `install/…`, `VERSION`, as the source-tree view maps them onto a
// checkout or an installed server edition): the snapshot of it, an archive
// placed over it, and the kept code archives of `.tessaryn-rollback`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/temp_folder.h"
#include "services/server_edition/source_tree.h"

namespace zom::system_update {

namespace fs = std::filesystem;

// The archive cannot be placed (refused, unreadable, a member outside the
// form); what() is fit for an answer and names the member. Nothing of the tree
// was changed.
class ArchiveProblem : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A private folder of the context's temporary folder (s.paths.temp), removed with the object unless
// release() handed it on.
using WorkFolder = app_paths::TempFolder;

inline constexpr const char* kRollbackFolder = ".tessaryn-rollback";
inline constexpr size_t kKeptArchives = 5;

// Whether an archive path ("app/…", "install/…", "VERSION") stays out of a
// snapshot: the view's exclusions (the checkout's build output) and what never
// leaves this machine (`archive::stays_here`: settings, keys, databases, data,
// logs, deploy data, dependencies, version control) - the remote install's rule.
bool snapshot_leaves_out(const std::string& archive_path, bool is_folder);

// Packs the tree's snapshot into a new 0600 file `into` (which must not exist).
void pack_snapshot(const server_edition::SourceTree& tree, const Paths& own, const fs::path& into);

// Places the archive's files over the tree. The whole archive is checked first
// (`archive::safe_extract` into a private folder, then every member against the
// form and the snapshot rules); only then are files written, each through a
// temporary file renamed into place (0644, 0755 when executable), folders 0755.
// Throws ArchiveProblem before anything is written, std::runtime_error when
// writing fails.
void place_archive(const server_edition::SourceTree& tree, const fs::path& archive, const fs::path& temp);

struct KeptArchive {
  std::string filename;
  std::uint64_t size = 0;
  std::string date;  // modification time, UTC ISO 8601 with 6 fractional digits
                     // and "+00:00"
};

// Packs the tree into a new kept archive "tessaryn-code-<UTC
// YYYYmmddTHHMMSSZ>.tar.gz" (0600, in the 0700 folder, made when missing) and
// removes all but the newest kKeptArchives; answers its path. Throws
// std::runtime_error.
fs::path keep_current_code(const server_edition::SourceTree& tree, const Paths& own);

// The kept archives, newest first by modification time; empty without the
// folder.
std::vector<KeptArchive> kept_archives(const server_edition::SourceTree& tree);

// The kept archive of that plain file name ("tessaryn-code-*.tar.gz", a regular
// file, no link, inside the folder); nullopt for any other name.
std::optional<fs::path> find_kept_archive(const server_edition::SourceTree& tree, const std::string& filename);

}  // namespace zom::system_update
