#include "services/remote/libssh.h"

#include <stdexcept>
#include <string>

namespace zom::remote {

const LibSsh& libssh() {
  static shared_library::Lazy<LibSsh> lib(ZOM_LIBSSH_FILE);
  if (const LibSsh* loaded = lib.get()) return *loaded;
  throw std::runtime_error("SSH connections cannot be made: " + lib.failure());
}

}  // namespace zom::remote
