#include "core/stale_backends.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "core/identity.h"

namespace tessaryn::shell {

namespace fs = std::filesystem;

bool is_backend_command_line(const std::string& cmdline) {
  // The program word is everything up to the first NUL.
  const std::string program = cmdline.substr(0, cmdline.find('\0'));
  return !program.empty() && fs::path(program).filename() == kBackendProgramName;
}

bool working_dir_matches(const fs::path& cwd, const fs::path& working_dir) {
  fs::path a = cwd.lexically_normal(), b = working_dir.lexically_normal();
  if (!b.empty() && b.filename().empty()) b = b.parent_path();  // drop a trailing "/"
  auto ai = a.begin();
  for (auto bi = b.begin(); bi != b.end(); ++bi, ++ai) {
    if (ai == a.end() || *ai != *bi) return false;
  }
  return !b.empty();
}

std::vector<pid_t> find_backend_processes(const fs::path& proc_root) {
  std::vector<pid_t> found;
  const uid_t me = ::getuid();
  const pid_t self = ::getpid();
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(proc_root, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid == self) continue;
    struct stat st {};
    if (::stat(entry.path().c_str(), &st) != 0 || st.st_uid != me) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (is_backend_command_line(text.str())) found.push_back(pid);
  }
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

std::optional<fs::path> process_working_dir(pid_t pid, const fs::path& proc_root) {
  std::error_code ec;
  fs::path cwd = fs::read_symlink(proc_root / std::to_string(pid) / "cwd", ec);
  if (ec) return std::nullopt;
  return cwd;
}

std::vector<pid_t> stop_stale_backends(const fs::path& working_dir) {
  std::vector<pid_t> stopped;
  std::error_code ec;
  // Compare against the real folder, as /proc shows it.
  fs::path wanted = fs::weakly_canonical(working_dir, ec);
  if (ec) wanted = working_dir;
  for (pid_t pid : find_backend_processes()) {
    auto cwd = process_working_dir(pid);
    if (!cwd || !working_dir_matches(*cwd, wanted)) continue;
    if (::kill(pid, SIGTERM) == 0) stopped.push_back(pid);
  }
  return stopped;
}

}  // namespace tessaryn::shell
