#include "features/activity_api/listeners.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "base/strings.h"
#include "platform/app_paths.h"
#include "services/projects/allowed_roots.h"

namespace zom::activity_api {

namespace fs = std::filesystem;

namespace {

constexpr const char* kListenState = "0A";

// The inodes of listening sockets on `port` in one of /proc/net/tcp, /proc/net/tcp6.
void listening_inodes(const char* table, int port, std::set<std::string>& out) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::vector<std::string> f{std::istream_iterator<std::string>(fields), std::istream_iterator<std::string>()};
    if (f.size() < 10 || f[3] != kListenState) continue;
    auto colon = f[1].rfind(':');
    if (colon == std::string::npos) continue;
    char* end = nullptr;
    long local_port = std::strtol(f[1].c_str() + colon + 1, &end, 16);
    if (local_port != port || f[9] == "0") continue;
    out.insert(f[9]);
  }
}

// True when one of the process's open files is one of the sockets.
bool holds_socket(int proc_fd, const char* pid, const std::set<std::string>& inodes) {
  std::string fd_dir = std::string(pid) + "/fd";
  int dir_fd = ::openat(proc_fd, fd_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return false;
  DIR* dir = ::fdopendir(dir_fd);
  if (!dir) {
    ::close(dir_fd);
    return false;
  }
  bool found = false;
  char target[64];
  while (!found) {
    dirent* e = ::readdir(dir);
    if (!e) break;
    if (e->d_name[0] == '.') continue;
    ssize_t n = ::readlinkat(dir_fd, e->d_name, target, sizeof(target) - 1);
    if (n <= 8) continue;
    target[n] = '\0';
    std::string_view link(target, static_cast<std::size_t>(n));
    if (link.substr(0, 8) != "socket:[" || link.back() != ']') continue;
    found = inodes.count(std::string(link.substr(8, link.size() - 9))) > 0;
  }
  ::closedir(dir);
  return found;
}

ProcessFacts facts_of(int pid) {
  ProcessFacts p;
  p.pid = pid;
  std::string base = "/proc/" + std::to_string(pid);
  std::ifstream cmdline(base + "/cmdline", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  std::size_t start = 0;
  while (start < raw.size()) {
    std::size_t nul = raw.find('\0', start);
    if (nul == std::string::npos) nul = raw.size();
    p.args.push_back(raw.substr(start, nul - start));
    start = nul + 1;
  }
  std::error_code ec;
  fs::path cwd = fs::read_symlink(base + "/cwd", ec);
  if (!ec) p.cwd = cwd.string();
  return p;
}

// A path without "." and ".." and without a trailing separator.
fs::path tidy(const fs::path& p) {
  fs::path n = p.lexically_normal();
  if (!n.has_filename() && n.has_relative_path()) n = n.parent_path();
  return n;
}

// The written form of an absolute path and, when it differs, the one with links resolved.
std::vector<fs::path> forms_of(const fs::path& p) {
  std::vector<fs::path> out{tidy(p)};
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(out.front(), ec);
  if (!ec && tidy(resolved) != out.front()) out.push_back(tidy(resolved));
  return out;
}

// A registry text as an absolute path: trimmed, "~" expanded; empty when blank or relative.
fs::path registry_path(const std::string& text) {
  std::string t = str::trim(text);
  if (t.empty()) return {};
  fs::path p = app_paths::expand_user(t);
  return p.is_absolute() ? p : fs::path();
}

// An argument as an absolute path: relative ones count from the working folder.
fs::path argument_path(const std::string& arg, const std::string& cwd) {
  if (arg.empty()) return {};
  fs::path p = arg;
  if (p.is_absolute()) return p;
  if (cwd.empty() || !fs::path(cwd).is_absolute()) return {};
  return fs::path(cwd) / p;
}

bool within_any(const std::vector<fs::path>& candidates, const std::vector<fs::path>& roots) {
  for (const auto& c : candidates)
    for (const auto& r : roots)
      if (projects::lies_within(c, r)) return true;
  return false;
}

bool same_any(const std::vector<fs::path>& a, const std::vector<fs::path>& b) {
  for (const auto& x : a)
    for (const auto& y : b)
      if (x == y) return true;
  return false;
}

}  // namespace

bool port_answers(int port, std::chrono::milliseconds limit) {
  if (port < 1 || port > 65535) return false;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  if (!ok && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof(err);
    ok = ::poll(&p, 1, static_cast<int>(limit.count())) == 1 &&
         ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
  }
  ::close(fd);
  return ok;
}

std::vector<ProcessFacts> listening_processes(int port) {
  std::set<std::string> inodes;
  listening_inodes("/proc/net/tcp", port, inodes);
  listening_inodes("/proc/net/tcp6", port, inodes);
  std::vector<ProcessFacts> out;
  if (inodes.empty()) return out;
  int proc_fd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc_fd < 0) return out;
  DIR* proc = ::fdopendir(proc_fd);
  if (!proc) {
    ::close(proc_fd);
    return out;
  }
  while (dirent* e = ::readdir(proc)) {
    const char* name = e->d_name;
    if (*name < '1' || *name > '9' || std::string_view(name).find_first_not_of("0123456789") != std::string::npos)
      continue;
    if (holds_socket(proc_fd, name, inodes)) out.push_back(facts_of(std::atoi(name)));
  }
  ::closedir(proc);
  return out;
}

bool belongs_to(const ProcessFacts& process, const ProjectPlace& place) {
  fs::path folder = registry_path(place.folder);
  if (!folder.empty() && tidy(folder) != folder.root_path()) {
    std::vector<fs::path> roots = forms_of(folder);
    if (!process.cwd.empty() && fs::path(process.cwd).is_absolute() && within_any({tidy(process.cwd)}, roots))
      return true;
    for (const auto& arg : process.args) {
      fs::path p = argument_path(arg, process.cwd);
      if (!p.empty() && within_any(forms_of(p), roots)) return true;
    }
  }
  fs::path launcher = registry_path(place.launcher);
  std::string launcher_text = str::trim(place.launcher);
  if (!launcher_text.empty()) {
    std::vector<fs::path> launcher_forms = launcher.empty() ? std::vector<fs::path>{} : forms_of(launcher);
    for (const auto& arg : process.args) {
      if (arg == launcher_text) return true;
      fs::path p = argument_path(arg, process.cwd);
      if (!p.empty() && !launcher_forms.empty() && same_any(forms_of(p), launcher_forms)) return true;
    }
  }
  return false;
}

}  // namespace zom::activity_api
