// The Library's archive format (.olvlib): a zip of the category folders' files, every entry deflated,
// with manifest.json last (what is in it, with each file's SHA-256). Export writes it to a file;
// inspection checks an uploaded one and tells each file's state against the Library; import puts the
// new (and, when asked, the conflicting) files in place, each by a rename within its folder.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace zom::library_api {

using json = nlohmann::ordered_json;

inline constexpr std::uint64_t kMaxArchiveBytes = 104857600;                // 100 MiB, the upload
inline constexpr std::uint64_t kMaxUnpackedBytes = std::uint64_t{1} << 30;  // 1 GiB, what it unpacks to
inline constexpr size_t kMaxFileRecords = 5000;
inline constexpr int kArchiveSchemaVersion = 1;

// The archive is refused; what() is the answer's message, status() its status: 400, or 413 for an
// archive past the item caps (more files than an import takes).
class ArchiveProblem : public std::runtime_error {
 public:
  explicit ArchiveProblem(const std::string& message, int status = 400)
      : std::runtime_error(message), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

// Writes the archive of the Library at `root` (which exists) to `out`: every regular file below each
// category folder, categories in their fixed order and files sorted by path component by component;
// no symbolic link is followed or archived. Answers the manifest written last. Throws
// std::runtime_error when a file cannot be read or the archive cannot be written.
json write_library_archive(const std::filesystem::path& root, const std::filesystem::path& out);

// The archive's members, unpacked into a staging folder `olvlib-import-<random>` (0700) beside the
// Library root; the folder goes with this object, whatever happened.
class StagedArchive {
 public:
  explicit StagedArchive(const std::filesystem::path& library_root);
  ~StagedArchive();
  StagedArchive(const StagedArchive&) = delete;
  StagedArchive& operator=(const StagedArchive&) = delete;
  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path members() const { return folder_ / "members"; }

 private:
  std::filesystem::path folder_;
};

struct InspectedFile {
  std::string path;                // as the manifest gives it
  std::vector<std::string> parts;  // its components
  std::string sha256;
  std::string state;  // "new", "identical" or "conflict"
};

struct Inspection {
  std::vector<InspectedFile> files;  // in manifest order
  json conflicts = json::array();    // the paths whose state is "conflict"
  json categories = json::object();  // category -> number of files, in the order first seen
  json manifest;                     // as read
  json files_json() const;           // [{path, sha256, state}]
};

// Checks the uploaded archive (the checks and their messages in order: size, zip, manifest, version,
// file list, each record) and states each file against the Library at `root`; unpacks it into
// `staged` to do so. Writes nothing in the Library. Throws ArchiveProblem for a refused archive,
// std::runtime_error when staging fails.
Inspection inspect_archive(const std::filesystem::path& upload, const std::filesystem::path& root,
                           const StagedArchive& staged);

struct ImportOutcome {
  std::uint64_t imported = 0;
  std::uint64_t skipped = 0;
};

// Puts the inspected files in place (Library ensured first): "new" ones, and "conflict" ones with
// `overwrite`; each through `.<name>.olvlib-tmp` beside its target, renamed over it, with the member's
// time and permission bits (at most 0755). A failure part-way leaves the files replaced so far.
ImportOutcome import_inspected(const Inspection& inspection, const StagedArchive& staged,
                               const std::filesystem::path& root, bool overwrite);

}  // namespace zom::library_api
