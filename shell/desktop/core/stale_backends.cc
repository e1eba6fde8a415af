/*
 * Reads process facts from a /proc tree and sends SIGTERM only where three separate tests agree:
 * listening port, program name and working folder. own_processes supplies the candidates for both
 * searches. A port is traced in two steps, from the socket tables to inodes and from inodes to the
 * descriptors of a process. Processes can vanish during a scan, so one whose details cannot be
 * read is passed over.
 */
#include "core/stale_backends.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <utility>

#include "core/identity.h"

namespace tessaryn::shell {

namespace fs = std::filesystem;

bool is_backend_command_line(const std::string& cmdline) {
  // The program word is everything up to the first NUL.
  const std::string program = cmdline.substr(0, cmdline.find('\0'));
  // Only the last path component counts, so "/opt/x/tessaryn-backend" matches wherever it is
  // installed. An empty command line, as kernel threads have, never does.
  return !program.empty() && fs::path(program).filename() == kBackendProgramName;
}

bool working_dir_matches(const fs::path& cwd, const fs::path& working_dir) {
  fs::path a = cwd.lexically_normal(), b = working_dir.lexically_normal();
  // Otherwise "/srv/app/" would end in an empty component that the cwd "/srv/app" lacks, and the
  // two would not match.
  if (!b.empty() && b.filename().empty()) b = b.parent_path();  // drop a trailing "/"
  auto ai = a.begin();
  for (auto bi = b.begin(); bi != b.end(); ++bi, ++ai) {
    // Whole components are compared, so "/srv/app2" is not inside "/srv/app".
    if (ai == a.end() || *ai != *bi) return false;
  }
  // An empty working folder has no components to disagree with and would match every process, so
  // it is refused here.
  return !b.empty();
}

namespace {

// This user's processes under `proc_root` (other than this one): their ids and /proc folders.
std::vector<std::pair<pid_t, fs::path>> own_processes(const fs::path& proc_root) {
  std::vector<std::pair<pid_t, fs::path>> out;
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
    // The owner of the /proc folder stands for the owner of the process; a failed stat usually
    // means that it has just exited.
    if (::stat(entry.path().c_str(), &st) != 0 || st.st_uid != me) continue;
    out.emplace_back(pid, entry.path());
  }
  return out;
}

}  // namespace

std::vector<pid_t> find_backend_processes(const fs::path& proc_root) {
  std::vector<pid_t> found;
  for (const auto& [pid, dir] : own_processes(proc_root)) {
    std::ifstream in(dir / "cmdline", std::ios::binary);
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

namespace {

// Socket inodes of listening TCP sockets on `port` in a /proc/net/tcp or tcp6 table.
void listening_inodes(const fs::path& table, std::uint16_t port, std::vector<std::string>* inodes) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(f >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) continue;
    const auto colon = local.rfind(':');
    if (state != "0A" || colon == std::string::npos) continue;  // 0A: LISTEN
    // The port is in hexadecimal: "0100007F:1F90" gives 0x1F90, which is 8080. Inode 0 names no
    // socket that a descriptor could point to.
    if (std::stoul(local.substr(colon + 1), nullptr, 16) == port && inode != "0") inodes->push_back(inode);
  }
}

}  // namespace

std::vector<pid_t> find_port_holders(std::uint16_t port, const fs::path& proc_root) {
  std::vector<std::string> inodes;
  listening_inodes(proc_root / "net/tcp", port, &inodes);
  // IPv6 sockets are listed only in this second table, including those that also accept IPv4.
  listening_inodes(proc_root / "net/tcp6", port, &inodes);
  std::vector<pid_t> found;
  if (inodes.empty()) return found;
  for (const auto& [pid, dir] : own_processes(proc_root)) {
    std::error_code fd_ec;
    for (const auto& fd : fs::directory_iterator(dir / "fd", fd_ec)) {
      std::error_code link_ec;
      const std::string target = fs::read_symlink(fd.path(), link_ec).string();
      if (link_ec || target.rfind("socket:[", 0) != 0) continue;
      // Cuts the number out of the link text: "socket:[12345]" has 14 characters, so 5 are taken
      // from position 8.
      const std::string inode = target.substr(8, target.size() - 9);
      if (std::find(inodes.begin(), inodes.end(), inode) != inodes.end()) {
        found.push_back(pid);
        // One match is enough, and stopping here keeps a process with several such descriptors
        // from being listed twice.
        break;
      }
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

std::vector<pid_t> stop_backend_on_port(std::uint16_t port, const fs::path& working_dir) {
  std::vector<pid_t> stopped;
  std::error_code ec;
  // Compare against the real folder, as /proc shows it.
  fs::path wanted = fs::weakly_canonical(working_dir, ec);
  if (ec) wanted = working_dir;
  const std::vector<pid_t> backends = find_backend_processes();
  for (pid_t pid : find_port_holders(port)) {
    if (std::find(backends.begin(), backends.end(), pid) == backends.end()) continue;
    auto cwd = process_working_dir(pid);
    if (!cwd || !working_dir_matches(*cwd, wanted)) continue;
    // A process that has exited since the scan makes kill fail and is left out of the result.
    if (::kill(pid, SIGTERM) == 0) stopped.push_back(pid);
  }
  return stopped;
}

}  // namespace tessaryn::shell
