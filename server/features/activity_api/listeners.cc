/*
 * Finds the processes that listen on given TCP ports and decides whether such a process runs from
 * a project's folder or launcher. listening_processes asks the kernel for IPv4 and then IPv6
 * listening sockets, gathers them in one map from inode to port, and walks /proc once to find
 * which processes have those inodes open. Command line and working folder are read only for
 * processes that hold a wanted port. belongs_to works on such facts alone and turns folder,
 * launcher and arguments into absolute paths, compared both as written and with links resolved.
 * What cannot be opened or read makes the result smaller instead of raising an error.
 */
#include "features/activity_api/listeners.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/log.h"
#include "base/strings.h"
#include "platform/app_paths.h"
#include "services/projects/allowed_roots.h"

namespace zom::activity_api {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("zom.activity"); }

constexpr unsigned kTcpListen = 10;  // TCP_LISTEN of the kernel's socket states

// Listening TCP sockets of one address family on one of `ports`, asked of the kernel over sock_diag
// (only the listening table is walked, however many connections the machine has): inode → port.
// False when the kernel could not be asked.
bool listening_inodes(int family, const std::set<int>& ports, std::map<std::string, int>& out) {
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return false;
  // One second without an answer makes recv fail, which ends the loop below as a failure instead
  // of blocking the caller.
  timeval limit{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  struct {
    nlmsghdr head;
    inet_diag_req_v2 req;
  } ask{};
  ask.head.nlmsg_len = sizeof(ask);
  ask.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // A dump returns every match, possibly over several datagrams, so the loop reads on until
  // NLMSG_DONE.
  ask.head.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  ask.req.sdiag_family = static_cast<__u8>(family);
  ask.req.sdiag_protocol = IPPROTO_TCP;
  // The field is a bit mask indexed by state number: 1 << 10 is 1024, which selects listening
  // sockets and nothing else.
  ask.req.idiag_states = 1u << kTcpListen;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  bool done = false, ok = ::sendto(fd, &ask, sizeof(ask), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) ==
                          static_cast<ssize_t>(sizeof(ask));
  // The buffer is read in place as nlmsghdr records, so it needs their alignment.
  alignas(nlmsghdr) char buf[32768];
  while (ok && !done) {
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) {
        done = true;
        break;
      }
      // The break leaves only the inner loop; ok = false is what ends the outer one. Sockets
      // already put in `out` stay there.
      if (h->nlmsg_type == NLMSG_ERROR) {
        ok = false;
        break;
      }
      const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      int port = ntohs(m->id.idiag_sport);
      // Inode 0 means no open file stands behind the socket, so no process could be matched. The
      // number is kept as text because ports_held cuts it out of a link text.
      if (m->idiag_inode != 0 && ports.count(port)) out.emplace(std::to_string(m->idiag_inode), port);
    }
  }
  ::close(fd);
  return ok;
}

// The ports whose listening sockets are among the process's open files.
std::set<int> ports_held(int proc_fd, const char* pid, const std::map<std::string, int>& inodes) {
  std::set<int> held;
  std::string fd_dir = std::string(pid) + "/fd";
  int dir_fd = ::openat(proc_fd, fd_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return held;
  // On success the stream owns dir_fd and closedir closes it; it is closed by hand only when this
  // call fails.
  DIR* dir = ::fdopendir(dir_fd);
  if (!dir) {
    ::close(dir_fd);
    return held;
  }
  char target[64];
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    ssize_t n = ::readlinkat(dir_fd, e->d_name, target, sizeof(target) - 1);
    // "socket:[" and "]" take 9 characters, so a shorter or equal length leaves no room for an
    // inode.
    if (n <= 9) continue;
    std::string_view link(target, static_cast<std::size_t>(n));
    if (link.substr(0, 8) != "socket:[" || link.back() != ']') continue;
    // For "socket:[48213]", 14 characters long, this takes 5 characters from position 8: "48213".
    auto it = inodes.find(std::string(link.substr(8, link.size() - 9)));
    if (it != inodes.end()) held.insert(it->second);
  }
  ::closedir(dir);
  return held;
}

ProcessFacts facts_of(int pid) {
  ProcessFacts p;
  p.pid = pid;
  std::string base = "/proc/" + std::to_string(pid);
  std::ifstream cmdline(base + "/cmdline", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  std::size_t start = 0;
  // Arguments are separated by NUL bytes: "sh\0-c\0" gives "sh" and "-c". An empty argument
  // between two NULs is kept, and the closing NUL adds no extra one.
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
  // Normalising "/srv/app/" keeps the final slash, which shows as an empty file name; the parent
  // is then "/srv/app". The root has no relative part and stays "/".
  if (!n.has_filename() && n.has_relative_path()) n = n.parent_path();
  return n;
}

// The written form of an absolute path and, when it differs, the one with links resolved.
std::vector<fs::path> forms_of(const fs::path& p) {
  std::vector<fs::path> out{tidy(p)};
  std::error_code ec;
  // Links are resolved in the part of the path that exists and the rest is appended, so a missing
  // file still gets a usable form.
  fs::path resolved = fs::weakly_canonical(out.front(), ec);
  if (!ec && tidy(resolved) != out.front()) out.push_back(tidy(resolved));
  return out;
}

// A registry text as an absolute path: trimmed, "~" expanded; empty when blank or relative.
fs::path registry_path(const std::string& text, const fs::path& home) {
  std::string t = str::trim(text);
  if (t.empty()) return {};
  fs::path p = app_paths::expand_user(t, home);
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
      if (app_paths::lies_within(c, r)) return true;
  return false;
}

bool same_any(const std::vector<fs::path>& a, const std::vector<fs::path>& b) {
  for (const auto& x : a)
    for (const auto& y : b)
      if (x == y) return true;
  return false;
}

}  // namespace

std::map<int, std::vector<ProcessFacts>> listening_processes(const std::set<int>& ports) {
  std::map<int, std::vector<ProcessFacts>> out;
  std::map<std::string, int> inodes;
  bool asked = listening_inodes(AF_INET, ports, inodes);
  // The call stands before `|| asked` so that IPv6 is asked even when IPv4 succeeded; swapped, the
  // short circuit would skip it.
  asked = listening_inodes(AF_INET6, ports, inodes) || asked;
  if (!asked) logger()->warn("Could not list the listening sockets of this machine");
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
    // Only the numeric entries of /proc are processes; names such as "self" or "net" are passed
    // over.
    if (*name < '1' || *name > '9' || std::string_view(name).find_first_not_of("0123456789") != std::string::npos)
      continue;
    std::set<int> held = ports_held(proc_fd, name, inodes);
    if (held.empty()) continue;
    ProcessFacts facts = facts_of(std::atoi(name));
    // A process holding several of the ports is listed under each, and processes sharing one
    // socket are all listed under its port.
    for (int port : held) out[port].push_back(facts);
  }
  ::closedir(proc);
  return out;
}

bool belongs_to(const ProcessFacts& process, const ProjectPlace& place, const fs::path& home) {
  fs::path folder = registry_path(place.folder, home);
  // Every absolute path lies under the root, so a project registered there would claim every
  // process.
  if (!folder.empty() && tidy(folder) != folder.root_path()) {
    std::vector<fs::path> roots = forms_of(folder);
    // The kernel reports the working folder with links already resolved, so tidying it is enough;
    // the roots carry both forms.
    if (!process.cwd.empty() && fs::path(process.cwd).is_absolute() && within_any({tidy(process.cwd)}, roots))
      return true;
    for (const auto& arg : process.args) {
      fs::path p = argument_path(arg, process.cwd);
      if (!p.empty() && within_any(forms_of(p), roots)) return true;
    }
  }
  fs::path launcher = registry_path(place.launcher, home);
  std::string launcher_text = str::trim(place.launcher);
  // The text is checked, not the path, so a launcher such as "npm run dev" can still match an
  // argument that equals it exactly.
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
