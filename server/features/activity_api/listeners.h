// Local development servers: whether a port answers on this machine, which processes listen on it
// (read from /proc, no helper programs), and whether such a process is a project's own.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace zom::activity_api {

// True when 127.0.0.1:port accepts a TCP connection within `limit`.
bool port_answers(int port, std::chrono::milliseconds limit);

// What /proc tells of a process: its command-line arguments and working folder (empty when it cannot
// be read, such as another user's process).
struct ProcessFacts {
  int pid = 0;
  std::vector<std::string> args;
  std::string cwd;
};

// The processes holding a listening TCP socket (IPv4 or IPv6) on `port` in this network namespace:
// the socket inodes of /proc/net/tcp and tcp6 in state LISTEN, found among the open files under
// /proc/<pid>/fd. Processes whose files this user may not read are not found.
std::vector<ProcessFacts> listening_processes(int port);

// Where a project lives: its folder and its launcher script, as the registry holds them ("~" allowed;
// either may be empty).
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
bool belongs_to(const ProcessFacts& process, const ProjectPlace& place);

}  // namespace zom::activity_api
