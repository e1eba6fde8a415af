/*
 * Starts programs with posix_spawn and follows them in several ways: to the end, line by line, for
 * a limited time before leaving them running, or not at all. A Spawner opens the pipes, wires the
 * child's streams, finds the program and builds its environment; the functions below then feed
 * input, poll the read ends and collect the exit status. To end a whole tree, a launch puts a
 * unique mark into its environment, which descendants inherit, and /proc is searched for processes
 * carrying it. Time limits start after the spawn and run on the steady clock, so setting the
 * system time does not move them.
 */
#include "platform/subprocess.h"

#include "platform/secret_env.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

extern char** environ;

namespace zom::process {

namespace {

using Clock = std::chrono::steady_clock;

// Environment variable that carries the mark. child_environment writes it and end_marked_processes
// searches for it, so the two must agree on the name.
constexpr const char* kRunMark = "TESSARYN_RUN_MARK";

// A value no other launch of this or another process uses: pid, time and random bytes.
std::string new_mark() {
  // Stays zero when the random source cannot be opened or read; the mark then rests on the pid and
  // the clock reading.
  unsigned char bytes[8] = {0};
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    if (::read(fd, bytes, sizeof bytes) < 0) bytes[0] = 0;
    ::close(fd);
  }
  // Room for the longest mark: up to 11 characters of pid, two hyphens, two numbers of up to 16
  // hex digits and the closing NUL make 46.
  char text[64];
  unsigned long long r = 0;
  for (unsigned char b : bytes) r = (r << 8) | b;
  std::snprintf(text, sizeof text, "%d-%llx-%llx", static_cast<int>(::getpid()),
                static_cast<unsigned long long>(Clock::now().time_since_epoch().count()), r);
  return text;
}

// Clock ticks since boot, the unit of a process's start time in /proc/<pid>/stat.
unsigned long long boot_ticks_now() {
  timespec t{};
  ::clock_gettime(CLOCK_BOOTTIME, &t);
  // Whole seconds and the fraction are converted separately, and the fraction is rounded down.
  // With 100 ticks a second, 12.345 s gives 1200 + 34 = 1234 ticks.
  const auto hz = static_cast<unsigned long long>(::sysconf(_SC_CLK_TCK));
  return static_cast<unsigned long long>(t.tv_sec) * hz +
         static_cast<unsigned long long>(t.tv_nsec) * hz / 1000000000ULL;
}

// A process whose environment read empty: gone (a zombie), a kernel thread, one older than the launch,
// or one in the middle of exec (its old environment released, the new one not yet in place).
bool may_be_in_exec(const char* pid, unsigned long long since_ticks) {
  std::string stat;
  int fd = ::open((std::string("/proc/") + pid + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1024];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) stat.append(buf, static_cast<size_t>(n));
  ::close(fd);
  // The process name stands in parentheses and may itself hold blanks and parentheses, so the
  // fields are counted from the last closing one.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return false;
  // After the name: state (field 3), ..., flags (9), ..., start time (22).
  std::vector<std::string> fields;
  // Skipping the parenthesis and the blank after it makes fields[0] field 3, so field n sits at
  // index n - 3: the flags at 6, the start time at 19. Twenty fields are therefore enough.
  for (size_t at = close + 2; at < stat.size() && fields.size() < 20;) {
    size_t next = stat.find(' ', at);
    if (next == std::string::npos) next = stat.size();
    fields.push_back(stat.substr(at, next - at));
    at = next + 1;
  }
  if (fields.size() < 20 || fields[0] == "Z" || fields[0] == "X") return false;
  constexpr unsigned long long kKernelThread = 0x00200000;  // PF_KTHREAD
  if (std::strtoull(fields[6].c_str(), nullptr, 10) & kKernelThread) return false;
  // An exec keeps the start time of the process, so a descendant of the launch still counts as
  // started since then, while older processes are ruled out.
  return std::strtoull(fields[19].c_str(), nullptr, 10) >= since_ticks;
}

// posix_spawn cannot set a umask: a child that needs its own gets it from a shell that then replaces
// itself by the program (argument list unchanged, nothing of it read by the shell).
void with_umask(std::vector<std::string>& args, const std::string& program, mode_t mask) {
  char text[8];
  std::snprintf(text, sizeof text, "%03o", static_cast<unsigned>(mask & 0777));
  // The words after the script become $0 and $@. With mask 027, program /usr/bin/tool and
  // arguments tool -v, the shell sets umask 027 and then execs /usr/bin/tool -v. Passing them as
  // words keeps blanks and quotes in an argument from being parsed as shell text. The exec keeps
  // the pid, so the caller still waits for and signals the right process.
  std::vector<std::string> wrapped = {"/bin/sh", "-c", std::string("umask ") + text + " && exec \"$0\" \"$@\"",
                                      program};
  // Skips the old argv[0], whose place the program path takes. This needs a non-empty list, which
  // start has checked before it calls here.
  wrapped.insert(wrapped.end(), args.begin() + 1, args.end());
  args = std::move(wrapped);
}

// Owns both ends of a pipe; -1 stands for an end that is closed, never opened or handed on.
// Whoever takes a descriptor out must leave -1 behind, or the destructor closes it a second time.
struct Pipe {
  int read = -1;
  int write = -1;
  bool open() {
    int fds[2];
    // Close-on-exec keeps these ends out of other programs that another thread may launch at the
    // same moment. A copy held there would keep the pipe from reaching its end.
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read = fds[0];
    write = fds[1];
    return true;
  }
  static void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  ~Pipe() {
    close_fd(read);
    close_fd(write);
  }
};

// Everything posix_spawn needs, kept alive until the call returns.
class Spawner {
 public:
  // Keeps a reference to the launch, which must outlive this object. A mark is made just for
  // launches that end their whole tree; otherwise it stays empty, and end_marked then does
  // nothing.
  explicit Spawner(const SpawnSpec& launch) : spec_(launch) {
    if (launch.end_whole_tree) {
      mark_ = new_mark();
      // One tick of slack, so that rounding does not make a child started right away look older
      // than its launch.
      since_ticks_ = boot_ticks_now() - 1;
    }
  }
  const std::string& mark() const { return mark_; }
  // Ends what the launch started that is still running (see end_marked_processes).
  void end_marked() const { end_marked_processes(mark_, since_ticks_); }

  // Returns the pid or -1 with `error` set.
  pid_t start(std::string* error) {
    if (spec_.argv.empty()) {
      *error = "no program given";
      return -1;
    }
    // Opens a pipe for just the streams that ask for one. If a later one fails, those already open
    // are closed by the destructors.
    if ((spec_.in == SpawnSpec::Stream::kPipe && !in_.open()) ||
        (spec_.out == SpawnSpec::Stream::kPipe && !out_.open()) ||
        (spec_.err == SpawnSpec::Stream::kPipe && !err_.open())) {
      *error = std::strerror(errno);
      return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if ((spec_.out == SpawnSpec::Stream::kFile || spec_.err == SpawnSpec::Stream::kFile) && spec_.output_file.empty()) {
      *error = "no output file given";
      posix_spawn_file_actions_destroy(&actions);
      return -1;
    }
    // The child carries out these actions in the order they are added. Standard output must be in
    // place before standard error is copied from it, and the closing of descriptors from 3 up must
    // come after the copies are made from the pipe ends.
    wire(&actions, spec_.in, in_.read, 0, O_RDONLY);
    wire(&actions, spec_.out, out_.write, 1, O_WRONLY);
    // The file is opened once and shared by both streams, so they use the same open file
    // description.
    if (spec_.err == SpawnSpec::Stream::kFile && spec_.out == SpawnSpec::Stream::kFile) {
      posix_spawn_file_actions_adddup2(&actions, 1, 2);
    } else if (spec_.err == SpawnSpec::Stream::kToOutput && spec_.out == SpawnSpec::Stream::kPipe) {
      posix_spawn_file_actions_adddup2(&actions, out_.write, 2);
    } else {
      wire(&actions, spec_.err, err_.write, 2, O_WRONLY);
    }
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // Comes after the opens, so a relative output_file is resolved against this process's working
    // folder and not against cwd.
    if (spec_.cwd) posix_spawn_file_actions_addchdir_np(&actions, spec_.cwd->c_str());

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    // Ignored signals and the blocked set survive an exec. Without this reset a child would
    // inherit, for example, an ignored SIGPIPE and go on writing to a closed pipe.
    for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    // A new session also makes the child the leader of its own group, so the group is set
    // separately just when no session is asked for. In both cases the group id equals the pid,
    // which is what a kill of -pid relies on.
    if (spec_.new_session) {
      flags |= POSIX_SPAWN_SETSID;
    } else if (spec_.own_process_group) {
      posix_spawnattr_setpgroup(&attr, 0);
      flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attr, flags);

    // The program is looked up on the PATH of the environment the child starts from, not on ours.
    const EnvironmentEntries base = spec_.base_env ? *spec_.base_env : own_environment();
    std::optional<std::filesystem::path> program = find_program(spec_.argv[0], base);
    if (!program) {
      *error = std::strerror(ENOENT);
      posix_spawn_file_actions_destroy(&actions);
      posix_spawnattr_destroy(&attr);
      return -1;
    }
    std::string file = program->string();
    std::vector<std::string> args = spec_.argv;
    if (spec_.umask) {
      with_umask(args, file, *spec_.umask);
      file = args[0];
    }
    // These pointers refer to the strings in args, as envp does to those in env; neither list may
    // change before posix_spawn returns.
    std::vector<char*> argp;
    for (auto& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);
    std::vector<std::string> env = child_environment(spec_, base, mark_);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, file.c_str(), &actions, &attr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The child has its own copies by now. If the write ends stayed open here, reading would never
    // reach the end of the stream, even after the child has exited. This happens before the result
    // is checked, so a failed spawn closes them too.
    Pipe::close_fd(in_.read);
    Pipe::close_fd(out_.write);
    Pipe::close_fd(err_.write);
    // posix_spawn returns the error number itself, so the message is made from rc and not from
    // errno.
    if (rc != 0) {
      *error = std::strerror(rc);
      return -1;
    }
    return pid;
  }

  Pipe& in() { return in_; }
  Pipe& out() { return out_; }
  Pipe& err() { return err_; }

 private:
  // Adds the action that gives `target` its stream. A mode that matches no branch adds none, and
  // the child keeps the stream it inherits.
  void wire(posix_spawn_file_actions_t* actions, SpawnSpec::Stream mode, int pipe_end, int target,
            int null_flags) const {
    if (mode == SpawnSpec::Stream::kFile && target != 0) {
      // Existing content is kept and new output goes to its end. The mode 0600 applies when the
      // file is created here.
      posix_spawn_file_actions_addopen(actions, target, spec_.output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    } else if (mode == SpawnSpec::Stream::kNull) {
      posix_spawn_file_actions_addopen(actions, target, "/dev/null", null_flags, 0);
    } else if (mode == SpawnSpec::Stream::kPipe) {
      posix_spawn_file_actions_adddup2(actions, pipe_end, target);
    }
  }

  const SpawnSpec& spec_;
  std::string mark_;
  unsigned long long since_ticks_ = 0;
  Pipe in_, out_, err_;
};

// Writes to a pipe without letting a reader that has gone away raise SIGPIPE in the shell.
void write_all_quietly(int fd, const std::string& data) {
  // A write to a pipe without a reader raises SIGPIPE in the writing thread. Blocking it for this
  // thread turns that into a plain EPIPE and leaves the handlers of the process untouched.
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  size_t done = 0;
  bool broken = false;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Any error other than an interruption ends the writing, and the rest of the data is dropped
      // without telling the caller. Just EPIPE leaves a signal to clear.
      broken = errno == EPIPE;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (broken) {
    timespec zero{0, 0};
    // Must come before the old mask is restored, since a signal still pending would be delivered
    // at that moment. The zero timeout keeps this from waiting.
    sigtimedwait(&pipe_set, nullptr, &zero);  // drop the pending SIGPIPE
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// Milliseconds until the deadline, rounded down, so 0 means that it has passed or is less than one
// away. The cap of 1 << 30 is about 12 days.
int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // A far deadline ("no time limit") waits in slices that fit poll()'s int.
  return left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Reads and drops everything from `fds` until each reaches its end, closes them, then reaps `pid`
// (when given) on a thread of its own.
void drain_in_background(std::vector<int> fds, pid_t pid) {
  // The thread owns the descriptors from here on. Reading on keeps a process that was left running
  // from blocking on a full pipe or failing on a closed one.
  std::thread([fds = std::move(fds), pid]() mutable {
    while (!fds.empty()) {
      std::vector<pollfd> polled;
      for (int fd : fds) polled.push_back({fd, POLLIN, 0});
      int rc = ::poll(polled.data(), polled.size(), -1);
      if (rc < 0) {
        if (errno == EINTR) continue;
        break;
      }
      // Goes from the back, so erasing entry i leaves the lower indexes of fds in step with
      // polled.
      for (size_t i = polled.size(); i-- > 0;) {
        if (!(polled[i].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) continue;
        char buf[4096];
        ssize_t n = ::read(polled[i].fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          ::close(fds[i]);
          fds.erase(fds.begin() + static_cast<long>(i));
        }
      }
    }
    for (int fd : fds) ::close(fd);
    if (pid > 0) {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }).detach();
}

}  // namespace

EnvironmentEntries own_environment() {
  EnvironmentEntries out;
  // environ may be null, for example after clearenv; that reads as an empty environment.
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

// The first matching entry wins. The "=" must follow the name directly, so PATH does not match
// PATHEXT=x. A variable set to nothing answers an empty string, not none.
std::optional<std::string> variable(const EnvironmentEntries& env, const std::string& name) {
  for (const std::string& kv : env)
    if (kv.size() > name.size() && kv[name.size()] == '=' && kv.compare(0, name.size(), name) == 0)
      return kv.substr(name.size() + 1);
  return std::nullopt;
}

std::optional<std::filesystem::path> find_program(const std::string& program, const EnvironmentEntries& env) {
  if (program.empty()) return std::nullopt;
  // A name with a slash is not looked up or checked; if there is no such program, posix_spawn
  // reports it.
  if (program.find('/') != std::string::npos) return std::filesystem::path(program);
  std::string dirs = variable(env, "PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  // The bound includes the size itself, so an empty last entry counts. "/bin:" gives "/bin" with
  // start moving to 5, then an empty entry at 5, which stands for the current folder.
  for (size_t start = 0; start <= dirs.size();) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    start = end + 1;
    std::filesystem::path candidate = std::filesystem::path(dir.empty() ? "." : dir) / program;
    std::error_code ec;
    // Folders usually carry the execute bit too, so access alone would accept a folder that has
    // the program's name.
    if (::access(candidate.c_str(), X_OK) == 0 && !std::filesystem::is_directory(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

// The filters apply to the inherited entries alone. A name has to pass keep_only_env, must not be
// in drop_env and, if secret, must be listed in pass_secrets. What extra_env sets is added
// afterwards unfiltered and replaces an inherited entry of the same name.
std::vector<std::string> child_environment(const SpawnSpec& launch, const EnvironmentEntries& base,
                                           const std::string& mark) {
  auto listed = [](const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  std::vector<std::string> out;
  for (const std::string& entry : base) {
    std::string kv = entry;
    auto eq = kv.find('=');
    std::string name = eq == std::string::npos ? kv : kv.substr(0, eq);
    if (launch.keep_only_env && !launch.keep_only_env(name)) continue;
    if (listed(launch.drop_env, name)) continue;
    if (secret_env::is_secret_name(name) && !listed(launch.pass_secrets, name)) continue;
    if (!launch.extra_env.count(name)) out.push_back(std::move(kv));
  }
  for (const auto& [k, v] : launch.extra_env) out.push_back(k + "=" + v);
  if (!mark.empty()) out.push_back(std::string(kRunMark) + "=" + mark);
  return out;
}

int end_marked_processes(const std::string& mark, unsigned long long since_ticks) {
  if (mark.empty()) return 0;
  const std::string entry = std::string(kRunMark) + "=" + mark;
  const pid_t self = ::getpid();
  int signalled = 0;
  // A process caught in exec reads as having no environment for a moment: it is looked at again, for a
  // short while, rather than taken as not marked.
  const auto unsure_until = Clock::now() + std::chrono::milliseconds(200);
  // Just passes that killed something count towards the 50, so a tree that keeps forking cannot
  // hold this loop forever. Passes that merely wait for an exec to finish are bounded by
  // unsure_until.
  for (int round = 0; round < 50;) {
    int found = 0;
    int unsure = 0;
    DIR* proc = ::opendir("/proc");
    if (!proc) return signalled;
    while (dirent* d = ::readdir(proc)) {
      char* end = nullptr;
      long pid = std::strtol(d->d_name, &end, 10);
      // Skips entries of /proc that are not plain process numbers, and this process itself, which
      // may carry the mark it inherited.
      if (pid <= 0 || *end != '\0' || pid == self) continue;
      std::string path = std::string("/proc/") + d->d_name + "/environ";
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      std::string env;
      char buf[8192];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) env.append(buf, static_cast<size_t>(n));
      ::close(fd);
      if (env.empty()) {
        unsure += may_be_in_exec(d->d_name, since_ticks) ? 1 : 0;
        continue;
      }
      // Entries are separated by NUL bytes.
      size_t at = env.find(entry);
      bool marked = false;
      // The hit must be a whole entry, bounded by NUL bytes or the ends of the block. A mark
      // ending in "-1a" would otherwise also match another one ending in "-1ab".
      while (at != std::string::npos && !marked) {
        bool starts = at == 0 || env[at - 1] == '\0';
        bool ends = at + entry.size() == env.size() || env[at + entry.size()] == '\0';
        marked = starts && ends;
        at = env.find(entry, at + 1);
      }
      if (marked && ::kill(static_cast<pid_t>(pid), SIGKILL) == 0) {
        ++found;
        ++signalled;
      }
    }
    ::closedir(proc);
    // Ended processes linger as zombies with an empty environment; what forked meanwhile is found next.
    if (found > 0) {
      ++round;
      continue;
    }
    // A pass that killed nothing and left no doubt ends the search; doubtful processes get another
    // look after a millisecond.
    if (unsure == 0 || Clock::now() >= unsure_until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return signalled;
}

// Follows the program until it ends or the limit passes. At the limit nothing is killed: the pipes
// and the duty to reap go to a background thread, and the output collected so far is returned.
WatchResult run_or_leave_running(const SpawnSpec& launch, std::chrono::milliseconds limit) {
  WatchResult result;
  Spawner spawner(launch);
  pid_t pid = spawner.start(&result.start_error);
  if (pid < 0) return result;
  result.started = true;
  result.pid = pid;
  const auto deadline = Clock::now() + limit;

  if (launch.in == SpawnSpec::Stream::kPipe) {
    write_all_quietly(spawner.in().write, launch.input);
    Pipe::close_fd(spawner.in().write);
  }

  // The read ends become ours: they are closed here or handed to the background reader.
  struct Capture {
    int fd;
    std::string* sink;
  };
  std::vector<Capture> captures;
  // Taking the descriptor out leaves -1 in the Spawner, whose destructor would otherwise close a
  // pipe that the background thread still reads.
  if (spawner.out().read >= 0) captures.push_back({std::exchange(spawner.out().read, -1), &result.output});
  if (spawner.err().read >= 0) captures.push_back({std::exchange(spawner.err().read, -1), &result.error_output});

  // Reads what is there; `wait_ms` bounds the wait for the first byte. Closes streams that ended.
  auto read_some = [&](int wait_ms) {
    if (captures.empty()) return false;
    std::vector<pollfd> fds;
    for (auto& c : captures) fds.push_back({c.fd, POLLIN, 0});
    int rc = ::poll(fds.data(), fds.size(), wait_ms);
    if (rc <= 0) return false;
    for (size_t i = fds.size(); i-- > 0;) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        captures[i].sink->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(captures[i].fd);
        captures.erase(captures.begin() + static_cast<long>(i));
      }
    }
    return true;
  };
  auto open_fds = [&] {
    std::vector<int> fds;
    for (auto& c : captures) fds.push_back(c.fd);
    return fds;
  };

  while (true) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      // Ended: take what it wrote before it went (a descendant that keeps writing does not hold us
      // for more than a moment), then leave any pipe a descendant still holds.
      const auto settle = Clock::now() + std::chrono::milliseconds(100);
      while (read_some(0) && Clock::now() < settle) {
      }
      if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
      if (WIFSIGNALED(status)) result.term_signal = WTERMSIG(status);
      // The process has been reaped already, so -1 tells the thread to empty the pipes and wait
      // for nobody.
      if (!captures.empty()) drain_in_background(open_fds(), -1);
      return result;
    }
    // The process cannot be waited for, for example because it was reaped elsewhere. The result
    // then has neither an exit status nor a signal.
    if (r < 0 && errno != EINTR) {
      for (auto& c : captures) ::close(c.fd);
      return result;
    }
    int left = remaining_ms(deadline);
    if (left == 0) break;
    // Short slices bring the loop back to waitpid. The end of the streams is no sure sign, since a
    // descendant may hold them open after the program has gone.
    int slice = std::min(left, 50);
    if (captures.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(slice, 5)));
    } else {
      read_some(slice);
    }
  }
  result.left_running = true;
  drain_in_background(open_fds(), pid);
  return result;
}

RunResult run_to_completion(const SpawnSpec& launch, std::chrono::milliseconds limit) {
  RunResult result;
  Spawner spawner(launch);
  pid_t pid = spawner.start(&result.start_error);
  if (pid < 0) return result;
  result.started = true;
  const auto deadline = Clock::now() + limit;

  if (launch.in == SpawnSpec::Stream::kPipe) {
    write_all_quietly(spawner.in().write, launch.input);
    Pipe::close_fd(spawner.in().write);
  }

  // Drain the captured streams until both end or the time is up.
  struct Capture {
    int* fd;
    std::string* sink;
  };
  // These point into the Spawner's pipes, so a stream still open after a time-out is closed by its
  // destructor.
  std::vector<Capture> captures;
  if (spawner.out().read >= 0) captures.push_back({&spawner.out().read, &result.output});
  if (spawner.err().read >= 0) captures.push_back({&spawner.err().read, &result.error_output});
  // A whole tree is ended as soon as its first process has: what it left behind must not hold the
  // captured streams open until the limit.
  int status = 0;
  bool reaped = false;
  while (!captures.empty() && !result.timed_out) {
    std::vector<pollfd> fds;
    for (auto& c : captures) fds.push_back({*c.fd, POLLIN, 0});
    int wait_ms = remaining_ms(deadline);
    if (launch.end_whole_tree && !reaped) wait_ms = std::min(wait_ms, 50);
    int rc = ::poll(fds.data(), fds.size(), wait_ms);
    if (rc < 0 && errno == EINTR) continue;
    // A quiet slice before the deadline is no time-out; it is the moment to see whether the first
    // process has ended. Killing what it left behind lets the streams reach their end.
    if (rc == 0 && launch.end_whole_tree && Clock::now() < deadline) {
      if (!reaped && ::waitpid(pid, &status, WNOHANG) == pid) {
        reaped = true;
        spawner.end_marked();
      }
      continue;
    }
    if (rc <= 0) {
      result.timed_out = rc == 0;
      if (rc < 0) break;
      continue;
    }
    for (size_t i = fds.size(); i-- > 0;) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        std::string& sink = *captures[i].sink;
        size_t keep = static_cast<size_t>(n);
        // Keeps what still fits. With max_output 100 and 90 bytes held, a read of 4096 adds 10,
        // and later reads add 0. The inner min keeps the subtraction from going below zero.
        // Reading goes on past the cap so that the child does not block on a full pipe.
        if (launch.max_output > 0) keep = std::min(keep, launch.max_output - std::min(launch.max_output, sink.size()));
        sink.append(buf, keep);
      } else if (n == 0 || errno != EINTR) {
        Pipe::close_fd(*captures[i].fd);
        captures.erase(captures.begin() + static_cast<long>(i));
      }
    }
  }

  // The time-out kill reaches what the program started when it leads its own group.
  auto kill_child = [&] {
    // Once reaped, the pid may belong to another process, so it must not be signalled any more.
    if (!reaped) ::kill(launch.own_process_group ? -pid : pid, SIGKILL);
    if (launch.end_whole_tree) spawner.end_marked();
  };
  if (result.timed_out) kill_child();
  // Reached with the process perhaps still alive, since it may close its streams early or have
  // none captured. The same deadline therefore applies here.
  while (!reaped) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0) {
      if (errno == EINTR) continue;
      return result;
    }
    if (!result.timed_out && Clock::now() >= deadline) {
      result.timed_out = true;
      kill_child();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Also after a normal end, as background processes may have outlived the program without holding
  // its streams.
  if (launch.end_whole_tree) spawner.end_marked();
  // After a time-out the status reflects the kill above, so timed_out is reported alone.
  if (!result.timed_out && WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  if (!result.timed_out && WIFSIGNALED(status)) {
    result.term_signal = WTERMSIG(status);
    result.core_dumped = WCOREDUMP(status);
  }
  return result;
}

// Asking also reaps a child that has ended, so its exit status is gone afterwards. Zero and
// negative numbers are turned away because waitpid and kill take them as groups or as any process.
bool still_running(pid_t pid) {
  if (pid <= 0) return false;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return true;
  if (r == pid) return false;
  return ::kill(pid, 0) == 0;  // not our child (or reaped elsewhere): alive while it can be signalled
}

// Works on its own copy of the launch, because the stream settings are overridden: no input, and
// both outputs in one pipe so that lines come in the order written.
RunResult run_by_lines(SpawnSpec launch, std::chrono::milliseconds limit,
                       const std::function<void(const std::string& line)>& on_line) {
  launch.in = SpawnSpec::Stream::kNull;
  launch.out = SpawnSpec::Stream::kPipe;
  launch.err = SpawnSpec::Stream::kToOutput;
  launch.own_process_group = true;
  RunResult result;
  Spawner spawner(launch);
  pid_t pid = spawner.start(&result.start_error);
  if (pid < 0) return result;
  result.started = true;
  const auto deadline = Clock::now() + limit;
  // A reference, so that close_fd also marks the Spawner's end as closed and the loop condition
  // sees it.
  int& fd = spawner.out().read;
  std::string pending;
  while (fd >= 0) {
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, remaining_ms(deadline));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) {
      result.timed_out = rc == 0;
      break;
    }
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Pipe::close_fd(fd);
      break;
    }
    pending.append(buf, static_cast<size_t>(n));
    // Hands on whole lines without their line feed and keeps the rest for the next read. The
    // chunks "ab\nc" and "d\n" give the lines "ab" and "cd".
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      on_line(pending.substr(0, nl));
      pending.erase(0, nl + 1);
    }
  }
  // The output may end without a line feed; that last piece still counts as a line. After a
  // time-out it may be cut off and is dropped.
  if (!pending.empty() && !result.timed_out) on_line(pending);
  // Reaches the whole group, which exists because own_process_group was set above.
  if (result.timed_out) ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return result;
  }
  if (!result.timed_out && WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  if (!result.timed_out && WIFSIGNALED(status)) {
    result.term_signal = WTERMSIG(status);
    result.core_dumped = WCOREDUMP(status);
  }
  return result;
}

void ChildProcess::signal(int signal) const {
  // Zero or a negative number would make kill address a whole group of processes.
  if (pid_ > 0) ::kill(pid_, signal);
}

// Returns without waiting for the child. The reason for a failed start is passed on when `error`
// is given; it may be null.
std::optional<ChildProcess> spawn_detached(const SpawnSpec& launch, std::string* error) {
  Spawner spawner(launch);
  std::string why;
  pid_t pid = spawner.start(&why);
  if (pid < 0) {
    if (error) *error = why;
    return std::nullopt;
  }
  if (launch.in == SpawnSpec::Stream::kPipe) {
    write_all_quietly(spawner.in().write, launch.input);
    // Closing the write end lets the child see the end of its input.
    Pipe::close_fd(spawner.in().write);
  }
  return ChildProcess(pid);
}

}  // namespace zom::process
