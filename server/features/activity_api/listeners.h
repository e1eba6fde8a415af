// Local development servers: whether a port answers on this machine, which processes listen on it
// (from the kernel and /proc, no helper programs), and whether such a process is a project's own.
#pragma once

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/loopback.h"

namespace zom::activity_api {

// True when 127.0.0.1:port accepts a TCP connection within `limit`.
using loopback::port_answers;

// What /proc tells of a process: its command-line arguments and working folder (empty when it cannot
// be read, such as another user's process).
struct ProcessFacts {
  int pid = 0;
  std::vector<std::string> args;
  std::string cwd;
};

// For each of `ports`, the processes holding a listening TCP socket (IPv4 or IPv6) on it in this
// network namespace: the inodes of the listening sockets (asked of the kernel over sock_diag, which
// walks only the listening table), found among the open files under /proc/<pid>/fd in one pass over
// the processes. Processes whose files this user may not
// read are not found; a port nothing listens on has no entry.
std::map<int, std::vector<ProcessFacts>> listening_processes(const std::set<int>& ports);

// Where a project lives: its folder and its launcher script, as the registry holds them ("~" allowed,
// for the home folder the caller hands in; either may be empty).
struct ProjectPlace {
  std::string folder;
  std::string launcher;
};

// Whether the process is the project's, compared by path components, never by text prefixes:
// - its working folder is the project folder or lies inside it;
// - one of its arguments names the project folder or a path inside it;
// - one of its arguments is the launcher script as a whole.
// Relative arguments count from the process's working folder; links are followed where the paths
// exist. A project folder that is the file-system root owns nothing.
bool belongs_to(const ProcessFacts& process, const ProjectPlace& place, const std::filesystem::path& home);

}  // namespace zom::activity_api
