// Child processes of the shell and the backend: system tools run to completion, the long-lived backend
// child, and commands that may outlive their caller's wait (a user's terminal command).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zom::process {

// An environment as a list of "NAME=value" entries.
using EnvironmentEntries = std::vector<std::string>;

// What to start. The program (argv[0]) is looked up on the PATH of the environment the child starts
// from unless it holds a "/". The argument list is fixed by the caller: nothing is passed through a shell.
struct SpawnSpec {
  std::vector<std::string> argv;
  // The environment the child starts from, before the rules below: unset, this process's own as it is
  // at the launch. A context's launcher (the backend's services/host.h) sets the one it holds.
  std::optional<EnvironmentEntries> base_env;
  // Variables set on top of the environment the child starts from.
  std::map<std::string, std::string> extra_env;
  // The child never gets the secrets of the environment it starts from (`secret_env::is_secret_name`: the
  // envelope key, the sign-in secret, SMTP, cloud and database credentials) unless one is named here:
  // a child that needs one is given it by name.
  std::vector<std::string> pass_secrets;
  // Further variables of the environment the child starts from that it does not get.
  std::vector<std::string> drop_env;
  // Set: the child gets only the variables of the environment it starts from this answers true for (then
  // `extra_env`); the secret rule holds for them too.
  std::function<bool(const std::string& name)> keep_only_env;
  std::optional<std::filesystem::path> cwd;
  // Most bytes kept of each captured stream by run_to_completion (0: no cap); the rest is read and dropped.
  std::size_t max_output = 0;

  // kFile: appended to `output_file` (created 0600 when missing); for `out` and `err` only.
  // kToOutput (standard error only): into the same pipe as standard output.
  enum class Stream { kInherit, kNull, kPipe, kFile, kToOutput };
  Stream in = Stream::kNull;      // kPipe: `input` is written, then the pipe is closed
  Stream out = Stream::kInherit;  // kPipe: captured into RunResult::output
  Stream err = Stream::kInherit;  // kPipe: captured into RunResult::error_output
  std::string input;
  std::filesystem::path output_file;
  // The child leads a process group of its own, so that signals meant for ours (Ctrl-C in a
  // terminal, a stop of the whole group) do not reach it, and it can be signalled as a group.
  bool own_process_group = false;
  // The child starts a session of its own (setsid): no controlling terminal, its own process group,
  // so that it outlives the caller and a stop of the caller's group or terminal never reaches it. It
  // can be signalled as a group by its pid (the group's id).
  bool new_session = false;
  // The child and everything it starts are ended with it, even what left its process group or
  // session (setsid): each carries a mark in its environment (TESSARYN_RUN_MARK, one value per launch)
  // that run_to_completion looks for in /proc once the child has ended or its time is up, ending every
  // process that carries it.
  bool end_whole_tree = false;
  // The child's file-mode creation mask. Unset: the caller's (the backend runs with 077, so that its
  // own files stay private); tools that write files for others to read (a build, a checkout) get 022.
  std::optional<mode_t> umask;
};

struct RunResult {
  bool started = false;
  std::string start_error;         // why the program could not be started (strerror text)
  bool timed_out = false;          // killed after the time limit
  std::optional<int> exit_status;  // absent when the program ended through a signal
  std::optional<int> term_signal;  // the signal that ended it (not after a time-out kill)
  bool core_dumped = false;
  std::string output;
  std::string error_output;

  bool succeeded() const { return started && !timed_out && exit_status == 0; }
};

// This process's own environment, now.
EnvironmentEntries own_environment();

// The value of `name` in `env`, or nothing when it is not there.
std::optional<std::string> variable(const EnvironmentEntries& env, const std::string& name);

// The environment a child of `launch` gets ("NAME=value" entries): `base` (the environment it starts
// from) without its secrets and `drop_env` (or only `keep_only_env`), then `extra_env`.
// With `mark` (end_whole_tree), TESSARYN_RUN_MARK=<mark> is added.
std::vector<std::string> child_environment(const SpawnSpec& launch, const EnvironmentEntries& base,
                                           const std::string& mark = "");

// The file a child started from `env` runs for `program`: a name holding a "/" as it is, else the
// first executable file of that name in a folder of env's PATH (unset: /usr/local/bin:/usr/bin:/bin;
// an empty entry is the working folder), or nothing.
std::optional<std::filesystem::path> find_program(const std::string& program, const EnvironmentEntries& env);

// Ends (SIGKILL) every process of this user whose environment carries TESSARYN_RUN_MARK=<mark>,
// again until none is left; answers how many were signalled. A process that started at or after
// `since_ticks` (clock ticks since boot) and reads as having no environment may be in the middle of
// exec: it is looked at again for up to 200 ms before the sweep ends.
int end_marked_processes(const std::string& mark, unsigned long long since_ticks = 0);

// Runs a program to its end, killing it when it outlives `limit` (with `own_process_group`, the whole
// group: whatever it started goes too).
RunResult run_to_completion(const SpawnSpec& launch, std::chrono::milliseconds limit);

// Runs a program with standard input empty and standard error merged into standard output (the
// launch's own stream settings are replaced), handing each output line to `on_line` as it comes,
// without its line feed (a last line without one is handed over at the end). At `limit` the program's
// process group is killed (it leads one of its own). RunResult::output and error_output stay empty.
RunResult run_by_lines(SpawnSpec launch, std::chrono::milliseconds limit,
                       const std::function<void(const std::string& line)>& on_line);

// A started child that the shell does not wait for.
class ChildProcess {
 public:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  pid_t pid() const { return pid_; }
  // Sends `signal`; errors (for example a child that has ended) are ignored.
  void signal(int signal) const;

 private:
  pid_t pid_;
};

// Starts a program and returns at once; on failure, `error` holds the strerror text. The caller reaps
// it (still_running) or leaves it to the end of its own process.
std::optional<ChildProcess> spawn_detached(const SpawnSpec& launch, std::string* error);

// For a child of this process: true while it runs; reaps it once it has ended (then false).
bool still_running(pid_t pid);

struct WatchResult {
  bool started = false;
  std::string start_error;  // why the program could not be started (strerror text)
  pid_t pid = -1;
  // Still running when the time was up: the child goes on, see run_or_leave_running.
  bool left_running = false;
  std::optional<int> exit_status;  // absent when it ended through a signal or was left running
  std::optional<int> term_signal;
  std::string output;        // what came until it ended or was left running (raw bytes)
  std::string error_output;  // likewise
};

// Runs a program and collects its captured streams until it ends or `limit` passes. A program still
// running at the limit is not stopped: a background thread takes over its pipes, reading and dropping
// whatever it writes (so it never blocks on a full pipe), and reaps it when it ends. A program that
// ends while something it started still holds its pipes open is reported as ended; those pipes are
// drained the same way.
WatchResult run_or_leave_running(const SpawnSpec& launch, std::chrono::milliseconds limit);

}  // namespace zom::process
