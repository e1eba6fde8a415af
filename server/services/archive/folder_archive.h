// The one builder of archives from a folder on this machine (libarchive): a deploy's backend and
// frontend bundles, the golden-core overlay, user exports.
//
//   archive::FolderArchiveOptions o;
//   o.top_name = "zom";                                   // members "zom", "zom/main.py", ...
//   o.exclude = archive::Exclusions{.paths = {".venv", "storage"}, .names = {"__pycache__"}, .suffixes = {".db"}};
//   archive::write_folder_archive(project / "server/zom", tmp / "zom_bundle.tar.gz", o);
//
// Members are written in name order; folders come as entries of their own (tar; zip too), symbolic
// links stay links (their target is not followed or checked; `keep_links` false leaves them out), other special files
// (sockets, devices, pipes) are left out, and every member belongs to 0:0 (root) unless told otherwise. Exclusions
// match whole path components: an exclusion of "storage" leaves out `storage/` and `a/storage` but keeps
// `storage_helpers.py`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace zom::archive {

enum class ArchiveFormat { kTarGz, kZip };

// What to leave out. `relative` is a member's path below the archived folder, components joined by
// "/" (no top name, no leading or trailing "/"). A left-out folder is not descended into.
struct Exclusions {
  // A member at or below one of these relative paths ("storage", ".venv", "server/zom/data").
  std::vector<std::string> paths;
  // A member with any component equal to one of these names (".git", "__pycache__").
  std::vector<std::string> names;
  // A member whose last component ends with one of these (".db", ".pyc").
  std::vector<std::string> suffixes;
  // Anything else; true leaves the member out.
  std::function<bool(const std::string& relative, bool is_folder)> custom;

  bool excludes(const std::string& relative, bool is_folder) const;
};

// A further folder of the same archive, written after the first under its own top name.
struct ArchiveSource {
  std::filesystem::path folder;
  std::string top_name;
  Exclusions exclude;
};

struct FolderArchiveOptions {
  ArchiveFormat format = ArchiveFormat::kTarGz;
  // The entry that stands for the folder itself ("zom" gives "zom/", "zom/main.py"); empty puts
  // the folder's contents at the top of the archive.
  std::string top_name;
  Exclusions exclude;
  bool root_owner = true;  // uid/gid 0 and owner names "root"; false keeps the files' own ids (no names)
  // false: folders get no entries of their own (a zip of files only; an empty folder is left out).
  // The top entry is then left out too.
  bool folder_entries = true;
  // false: symbolic links are left out (neither the link nor what it points at is archived).
  bool keep_links = true;
  // Regular files of the folder whose member is read from another file instead (relative path ->
  // file): a consistent copy of a live database, say. Name, mode and time stay the folder's own.
  std::map<std::string, std::filesystem::path> replacements;
  // More folders after the first, in order (`app/` then `install/` of a source bundle), and then single
  // files as (member name, file): a generated VERSION, say.
  std::vector<ArchiveSource> more_folders;
  std::vector<std::pair<std::string, std::filesystem::path>> extra_files;
};

struct FolderArchiveStats {
  std::uint64_t members = 0;  // folders, files and links written
  std::uint64_t bytes = 0;    // size of the archive file
};

// Writes the archive of `folder` to `out` (created or replaced, mode 0600). Throws
// std::runtime_error when the folder is missing or unreadable or libarchive fails; a half-written
// `out` is removed.
FolderArchiveStats write_folder_archive(const std::filesystem::path& folder, const std::filesystem::path& out,
                                        const FolderArchiveOptions& options = {});

}  // namespace zom::archive
