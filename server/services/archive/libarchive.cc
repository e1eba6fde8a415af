#include "services/archive/libarchive.h"

#include <stdexcept>

namespace zom::archive {

const LibArchive& libarchive() {
  static shared_library::Lazy<LibArchive> lib(ZOM_LIBARCHIVE_FILE);
  if (const LibArchive* loaded = lib.get()) return *loaded;
  throw std::runtime_error("Archives cannot be read or written: " + lib.failure());
}

}  // namespace zom::archive
