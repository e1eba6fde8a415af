// Zip archives (libarchive, deflate), written in memory (a download made of a few stored files) or
// into a file (archives of many files on disk: nothing but the piece being compressed is held).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>

struct archive;  // libarchive's handle

namespace zom::archive {

class ZipWriter {
 public:
  // In memory: finish() gives the archive's bytes.
  ZipWriter();
  // Into `file` (created or emptied, mode 0600): finish() closes it and gives an empty text. A
  // writer dropped before finish() leaves a partial file for the caller to remove.
  explicit ZipWriter(const std::filesystem::path& file);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Adds one regular file member (mode 0644, the current time). `name` is used as given: pass a
  // plain file name (see unique_member_name). Throws std::runtime_error when libarchive refuses.
  void add(const std::string& name, std::string_view data);
  // Adds the regular file at `path` as member `name`, with the file's permission bits and time,
  // read a piece at a time; `each_piece` sees its bytes in order (a digest of them, say). A link is
  // not followed: the path must be a regular file itself. Answers the number of bytes added. Throws
  // std::runtime_error when the file cannot be read (or changed size while read) or libarchive refuses.
  std::uint64_t add_file(const std::string& name, const std::filesystem::path& path,
                         const std::function<void(std::string_view)>& each_piece = {});
  // Members added so far.
  size_t count() const { return count_; }
  // Closes the archive and gives its bytes (in memory; empty for a file); no more members afterwards.
  std::string finish();

 private:
  void open(int fd);
  void write_all(const char* data, size_t size);

  ::archive* a_ = nullptr;
  std::string out_;
  int fd_ = -1;
  size_t count_ = 0;
  bool finished_ = false;
};

// A member name not yet in `used`: the name itself, else "<stem>_1<ext>", "<stem>_2<ext>", ...
// ("x.pdf", "x_1.pdf"). The result is added to `used`.
std::string unique_member_name(const std::string& name, std::set<std::string>& used);

}  // namespace zom::archive
