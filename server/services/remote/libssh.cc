#include "services/remote/libssh.h"

namespace zom::remote {

// Keeps one libssh table for the whole process in a function-local static.
const LibSsh& libssh() {
  static shared_library::Lazy<LibSsh> lib(ZOM_LIBSSH_FILE);
  return lib.require("SSH connections cannot be made");
}

}  // namespace zom::remote
