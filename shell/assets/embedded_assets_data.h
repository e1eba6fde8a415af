// Layout of the generated table of embedded web UI files.
#pragma once

#include <cstddef>

namespace tessaryn::ui_assets::detail {

struct Blob {
  const unsigned char* data;
  std::size_t size;  // compressed size in bytes
};

struct Entry {
  const char* path;  // from the page root, with a leading "/"
  const char* mime;
  std::size_t blob;  // index into kBlobs; identical files share one blob
  std::size_t original_size;
};

extern const Blob kBlobs[];
extern const std::size_t kBlobCount;
extern const Entry kEntries[];  // sorted by path
extern const std::size_t kEntryCount;

}  // namespace tessaryn::ui_assets::detail
