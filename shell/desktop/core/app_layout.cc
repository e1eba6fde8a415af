/*
 * Tells a source tree from a bundle by looking for the marker file, first in the folder named by
 * TESSARYN_APP_DIR, then from the program's path upward.
 */
#include "core/app_layout.h"

#include <cstdlib>

namespace tessaryn::shell {

namespace fs = std::filesystem;

namespace {
bool holds_marker(const fs::path& dir) {
  std::error_code ec;
  return fs::is_regular_file(dir / kSourceMarker, ec);
}
}  // namespace

std::optional<fs::path> find_app_dir(const fs::path& program) {
  if (const char* named = std::getenv("TESSARYN_APP_DIR"); named && *named && holds_marker(named)) {
    return fs::path(named);
  }
  if (program.empty()) return std::nullopt;
  for (fs::path p = program;; p = p.parent_path()) {
    if (holds_marker(p)) return p;
    // The root is its own parent, and a relative path shrinks to an empty one; either ends the
    // climb.
    if (p == p.parent_path() || p.empty()) return std::nullopt;
  }
}

fs::path current_program() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe;
}

fs::path resources_dir(const fs::path& program) { return program.parent_path(); }

}  // namespace tessaryn::shell
