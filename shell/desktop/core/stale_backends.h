// Finding and stopping backends left running by an earlier start of this installation.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tessaryn::shell {

// True when a command line (the NUL-separated words of /proc/<pid>/cmdline) runs the backend
// program: its program word is named `tessaryn-backend`. Other programs that merely mention the
// name in their arguments (editors, pagers, searches) never match.
bool is_backend_command_line(const std::string& cmdline);

// True when `cwd` is `working_dir` or lies inside it, compared by path components.
bool working_dir_matches(const std::filesystem::path& cwd, const std::filesystem::path& working_dir);

// Ids of this user's processes (other than the shell) that run the backend program, in ascending order.
std::vector<pid_t> find_backend_processes(const std::filesystem::path& proc_root = "/proc");

// The working folder of a process, or none when it cannot be read.
std::optional<std::filesystem::path> process_working_dir(pid_t pid, const std::filesystem::path& proc_root = "/proc");

// Ids of this user's processes that hold a listening TCP socket on `port` (IPv4 or IPv6).
std::vector<pid_t> find_port_holders(std::uint16_t port, const std::filesystem::path& proc_root = "/proc");

// Sends SIGTERM to the backend processes (by command line, with a working folder that matches
// `working_dir`) that listen on `port`: the one a port file names when it no longer answers. Any
// other backend, however it was started, is left alone. Returns the ids that were signalled.
// Nothing here waits.
std::vector<pid_t> stop_backend_on_port(std::uint16_t port, const std::filesystem::path& working_dir);

}  // namespace tessaryn::shell
