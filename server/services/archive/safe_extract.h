// The one extractor of archives that come from outside (uploads, imports): a .tgz or .zip is read
// twice, first to judge every member, then, only when all of them pass, to write them.
//
//   auto format = archive::format_of_name(upload.filename);   // nullopt: not .tgz, .tar.gz or .zip
//   archive::safe_extract(upload.path, *format, work / "extracted");
//
// Refused as a whole, before anything is written: a member with an absolute name or a ".." component,
// a symbolic (outside snapshot mode) or hard link, a device, FIFO or other special member, a name that comes twice (a
// file named like a folder counts), more members than the cap, more declared bytes than the cap. Files are written 0600
// and folders 0700, never over anything; a name part longer than the file system allows (255 bytes) is refused by name;
// a member's time is kept. When the bytes actually written pass the cap, the extraction stops and the destination is
// removed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "services/archive/folder_archive.h"

namespace zom::archive {

struct ExtractLimits {
  std::uint64_t max_members = 50000;
  std::uint64_t max_bytes = std::uint64_t{4} << 30;  // of file content written
  std::string max_bytes_reason;  // what max_bytes stands for, named in the refusal ("the user's storage cap")
  // File content may be at most this many times the archive file's size (0: no such bound): a small
  // archive that inflates to gigabytes is refused once it passes it.
  std::uint64_t max_ratio = 0;
  // Members keep their modes, up to 0755 (owner read and write always): scripts stay runnable.
  bool keep_modes = false;
  // Snapshot mode (source snapshots moved between instances): symbolic links are kept when their
  // target is relative and resolves inside the tree; they are made after every file and folder, and any
  // other link is skipped (listed in ExtractStats::skipped_links). Implies keep_modes.
  bool snapshot = false;
  // Files whose member has an execute bit are written 0700 instead of 0600 (source trees: scripts).
  bool keep_executable = false;
};

// The archive is refused; what() is fit for an answer and names the member ("Archive member
// \"../x\" refused: it leads out of the archive's folder").
class ArchiveRefused : public std::runtime_error {
 public:
  ArchiveRefused(const std::string& message, std::string member)
      : std::runtime_error(message), member_(std::move(member)) {}
  const std::string& member() const { return member_; }  // empty for refusals of the whole (caps)

 private:
  std::string member_;
};

// Refused for its size: the content passes max_bytes or the expansion ratio (what() names which).
class ArchiveTooLarge : public ArchiveRefused {
 public:
  explicit ArchiveTooLarge(const std::string& message) : ArchiveRefused(message, "") {}
};

// Refused for its number of members (past max_members).
class ArchiveTooManyMembers : public ArchiveRefused {
 public:
  explicit ArchiveTooManyMembers(const std::string& message) : ArchiveRefused(message, "") {}
};

// The file is no archive of the format, or a damaged one; what() is fit for an answer.
class ArchiveUnreadable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ExtractStats {
  std::uint64_t members = 0;               // files and folders written
  std::uint64_t bytes = 0;                 // file content written
  std::vector<std::string> skipped_links;  // snapshot mode: links left out, by member name
};

// The format an upload's name says, letters in any case: ".tgz" and ".tar.gz" gzip-compressed tar,
// ".zip" zip; nullopt for any other name.
std::optional<ArchiveFormat> format_of_name(const std::string& filename);

// Extracts `archive_file` into `dest`, which must not exist yet (its parent must). Throws
// ArchiveRefused, ArchiveUnreadable, or std::runtime_error when writing fails (`dest` is then removed).
ExtractStats safe_extract(const std::filesystem::path& archive_file, ArchiveFormat format,
                          const std::filesystem::path& dest, const ExtractLimits& limits = {});

}  // namespace zom::archive
