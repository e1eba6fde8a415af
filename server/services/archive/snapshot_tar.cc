/*
 * Turns one set of exclusion rules into two forms: a test on relative paths for the tar builder,
 * and patterns for rsync. Both combine the project data names here with the rules of stays_here,
 * so a new data name added to the list reaches both. The builder reserves a private temporary file
 * first, then fills it by path, and removes it again if anything throws.
 */
#include "services/archive/snapshot_tar.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "base/paths.h"
#include "platform/app_paths.h"
#include "services/archive/stays_here.h"

namespace zom::archive {

namespace fs = std::filesystem;

namespace {

// A project's own stored data, on top of what never leaves this machine.
const std::vector<std::string>& project_data_names() {
  static const std::vector<std::string> names = {"project_plugins", "storage", "uploads"};
  return names;
}

}  // namespace

bool snapshot_leaves_out(const std::string& relative) { return snapshot_exclusions().excludes(relative, false); }

const Exclusions& snapshot_exclusions() {
  // Built once, on the first call, and kept until the program ends, so the returned reference
  // stays valid.
  static const Exclusions e = [] {
    Exclusions x;
    x.names = project_data_names();
    x.custom = [](const std::string& relative, bool is_folder) { return stays_here(relative, is_folder); };
    return x;
  }();
  return e;
}

std::vector<std::string> snapshot_rsync_excludes() {
  std::vector<std::string> out = project_data_names();
  for (auto& p : rsync_patterns()) out.push_back(std::move(p));
  return out;
}

fs::path build_snapshot_tar(const fs::path& folder, const Paths& own, const fs::path& temp_dir) {
  fs::path dir = temp_dir.empty() ? own.temp : temp_dir;
  std::error_code made;
  if (temp_dir.empty()) app_paths::create_private_dirs(dir, made);
  std::string pattern = (dir / "tessaryn-snapshot-XXXXXX.tgz").string();
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  // The 4 is the length of ".tgz", which mkstemps leaves in place while it replaces the X's before
  // it. It writes the name into the buffer, hence the mutable, null-terminated copy.
  int fd = ::mkstemps(buf.data(), 4);
  if (fd < 0)
    throw std::runtime_error("Cannot create a snapshot file in " + dir.string() + ": " + std::strerror(errno));
  ::close(fd);
  fs::path out(buf.data());
  try {
    FolderArchiveOptions o;
    o.top_name = ".";
    o.exclude = snapshot_exclusions();
    // The backend's own configured folders, should they lie inside the folder.
    StaysHere configured = StaysHere::below(folder, {own.data, own.deploy_data, own.logs});
    // Replaces the shared rule in this copy only. Nothing is lost, because leaves_out asks
    // stays_here first.
    o.exclude.custom = [configured](const std::string& relative, bool is_folder) {
      return configured.leaves_out(relative, is_folder);
    };
    write_folder_archive(folder, out, o);
  } catch (...) {
    // The error code keeps a failed removal from hiding the original exception.
    std::error_code ec;
    fs::remove(out, ec);
    throw;
  }
  return out;
}

}  // namespace zom::archive
