// Zip archives written in memory (libarchive, deflate): a download made of a few stored files.
#pragma once

#include <set>
#include <string>
#include <string_view>

struct archive;  // libarchive's handle

namespace zom::archive {

class ZipWriter {
 public:
  ZipWriter();
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Adds one regular file member (mode 0644, the current time). `name` is used as given: pass a
  // plain file name (see unique_member_name). Throws std::runtime_error when libarchive refuses.
  void add(const std::string& name, std::string_view data);
  // Members added so far.
  size_t count() const { return count_; }
  // Closes the archive and gives its bytes; the writer takes no more members afterwards.
  std::string finish();

 private:
  ::archive* a_ = nullptr;
  std::string out_;
  size_t count_ = 0;
  bool finished_ = false;
};

// A member name not yet in `used`: the name itself, else "<stem>_1<ext>", "<stem>_2<ext>", ...
// ("x.pdf", "x_1.pdf"). The result is added to `used`.
std::string unique_member_name(const std::string& name, std::set<std::string>& used);

}  // namespace zom::archive
