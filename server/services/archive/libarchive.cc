/*
 * Keeps the process's one loader in a function-local static, so concurrent first calls construct
 * it once.
 */
#include "services/archive/libarchive.h"

namespace zom::archive {

const LibArchive& libarchive() {
  static shared_library::Lazy<LibArchive> lib(ZOM_LIBARCHIVE_FILE);
  return lib.require("Archives cannot be read or written");
}

}  // namespace zom::archive
