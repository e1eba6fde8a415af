// The product's own source tree as the remote installer and the system update see it: `app/` (the
// product), `install/` (the server edition bundle) and a top-level `VERSION`, found in one of two forms,
// and the gzip tar archive packed from it for a target.
//
//   auto tree = server_edition::locate_source_tree(s.env, s.paths.backend_root, s.paths.home);          // throws
//   SourceTreeError auto packed = server_edition::pack_source_tree(tree, bundle_version_line(tree, s.env.app_version),
//   s.paths);
//   ... upload packed.archive ...                                     // packed.folder goes when `packed` does
//
// Forms:
//   repository  a checkout (it holds `server/app/main.cc`, the desktop program's marker): archive
//               `app/<p>` is `<root>/<p>`; `install/…` and `VERSION` are the checkout's own.
//   install     an installed server edition: `<root>/app/server/app/main.cc` beside `<root>/install/`;
//               every archive path is the same path below the root.
// An installed desktop bundle holds no tree; it answers "Tessaryn repo root missing app/ directory: …".
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/paths.h"

namespace zom {
struct Environment;
}

namespace zom::server_edition {

// A missing tree or a file that cannot be read; the text is the one the jobs show.
class SourceTreeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class TreeForm { kRepository, kInstall };

struct SourceTree {
  std::filesystem::path root;
  TreeForm form = TreeForm::kRepository;

  // The folder that the archive calls `app/`.
  std::filesystem::path app_folder() const;
  // The folder of a top-level archive path ("app", "install") or file ("VERSION", "notes/version.md").
  std::filesystem::path top(const std::string& archive_path) const;
  // The archive path of a path below the root ("server/app/main.cc" in a checkout is
  // "app/server/app/main.cc"); nullopt for what belongs to no archive path (the root's `.env`,
  // `data/` of an install).
  std::optional<std::string> archive_path_of(const std::string& relative) const;
};

// The folder the tree is looked for in: TESSARYN_REPO_ROOT ("~" expanded to `home`, made absolute) when
// set, else the `source/` an installed desktop bundle carries beside its `backend/`, else the checkout
// two levels above the backend's `build/bin`, or its parent when that folder is an `app/` beside
// `install/`. `backend_root`: the backend's folder (s.paths.backend_root).
std::filesystem::path repo_root(const Environment& env, const std::filesystem::path& backend_root,
                                const std::filesystem::path& home);
// The tree that holds the running program, whatever TESSARYN_REPO_ROOT says: the checkout two levels
// above the backend's `build/bin`, or its parent when that folder is an `app/` beside `install/` (the
// installation the system update replaces).
std::filesystem::path program_tree_root(const std::filesystem::path& backend_root);

// The tree at `root`: its form, or SourceTreeError "Tessaryn repo root missing app/ directory: <root>"
// (neither form) or "Tessaryn repo root missing install/ directory: <root>".
SourceTree source_tree_at(const std::filesystem::path& root);
SourceTree locate_source_tree(const Environment& env, const std::filesystem::path& backend_root,
                              const std::filesystem::path& home);

// The archive exclusion rule on an archive path ("app/…", "install/…"); a folder path leaves out all
// below it: what never leaves this machine (`archive::stays_here`, services/archive/stays_here.h:
// settings, keys, databases, the backend's data and logs, dependencies, version control) and the
// checkout's build output (`app/dist`, `app/build`, `app/.deps`). pack_source_tree also leaves out
// the configured data, deploy-data and log folders inside the tree.
bool bundle_excludes(const std::string& archive_path);

// The first non-blank line of a version file after its leading "---" block, trimmed; empty when the
// file is missing or unreadable.
std::string read_version_file(const std::filesystem::path& file);

// The line written as the archive's VERSION: the tree's notes/version.md, its VERSION, then
// `app_version` (TESSARYN_APP_VERSION), then "0.0.0".
std::string bundle_version_line(const SourceTree& tree, const std::string& app_version);
// The version a safe update must reach: `app_version`, the tree's notes/version.md, its VERSION,
// VERSION beside the backend (in `backend_root`), then "1.2.0".
std::string local_product_version(const std::optional<SourceTree>& tree, const std::string& app_version,
                                  const std::filesystem::path& backend_root);

// The built-in install script: TESSARYN_INSTALL_SH_PATH ("~" expanded to `home`) when set (that file, or none when it
// is no file; the tree is then not tried), else the tree's install/install.sh when it is a file.
std::optional<std::filesystem::path> bundled_install_script(const Environment& env,
                                                            const std::filesystem::path& backend_root,
                                                            const std::filesystem::path& home);

// A packed archive in a private temporary folder (`tessaryn-remote-src-…`), removed with the object.
class PackedSource {
 public:
  PackedSource() = default;
  PackedSource(PackedSource&& other) noexcept;
  PackedSource& operator=(PackedSource&& other) noexcept;
  PackedSource(const PackedSource&) = delete;
  PackedSource& operator=(const PackedSource&) = delete;
  ~PackedSource();

  std::filesystem::path folder;
  std::filesystem::path archive;   // <folder>/tessaryn-source.tar.gz
  std::uint64_t files_packed = 0;  // VERSION included
  std::uint64_t skipped = 0;       // entries left out by the exclusion rule (a folder counts once)
                                   // (the job log says how many; never which)
  std::uint64_t bytes = 0;
};

// Packs `app/`, `install/` (in that order) and a VERSION holding `version_line` and a line feed, and
// beside each Dockerfile of install/ its build context's ignore file (`<Dockerfile>.dockerignore`,
// archive::dockerignore_text()), so the image build never sends what stays here to the engine.
// Links and special files are left out (the install script refuses them). Throws SourceTreeError.
// `also_leave_out` (archive path, whether a folder) leaves out more than the bundle rule: the system
// update's snapshots. The backend's own data, deploy-data and log folders (`own`: s.paths) are left
// out wherever they lie inside the tree.
PackedSource pack_source_tree(const SourceTree& tree, const std::string& version_line, const Paths& own,
                              const std::function<bool(const std::string&, bool)>& also_leave_out = {});

}  // namespace zom::server_edition
