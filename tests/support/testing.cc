/*
 * Gives a test its own folders, ports, environment and child processes, and a backend running in
 * them. A Backend takes a free port, fills in the variables the test left open, starts a Process
 * and polls the port until it answers; the account and SQLite helpers then work on that running
 * instance and its database file. Processes copy the environment when they are constructed, so a
 * ScopedEnv must be set before them to reach them. Waits poll against a steady-clock deadline, and
 * the classes give back what they hold in their destructors.
 */
#include "testing.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace testing_support {

namespace fs = std::filesystem;

// An empty TMPDIR counts as unset. create_directory answers false without an error when the name
// is already there, so a collision with another test just draws the next random name, up to 100
// times.
TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  fs::path root = base && *base ? base : "/tmp";
  std::random_device rd;
  for (int i = 0; i < 100; ++i) {
    fs::path p = root / ("tessaryn-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    std::error_code ec;
    if (fs::create_directory(p, ec)) {
      path_ = p;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

// The error_code overload keeps a failed removal from throwing out of the destructor; what could
// not be removed is left behind.
TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

namespace {

// The first port of the kernel's ephemeral range: ports below it are never handed out to a bind to
// port 0 or to an outgoing connection, so a port picked there stays free until our server takes it.
int ephemeral_low() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  // A range that starts below 21000 would leave free_port fewer than 1000 ports to pick from, so
  // it counts like an unreadable one and 32768 is used, which gives picks from 20000 to 32767.
  if (!(in >> low) || low < 20000 + 1000) return 32768;
  return low;
}

// Tells whether the port can be bound at this moment only, since the socket is closed again at
// once. The claim made in free_port keeps other tests off the port until the server binds it.
bool bind_free(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

// Tests of every language pick their ports the same way (tests/peers/free_port.py,
// shell/ui/tools/backend-process.mjs): a random port between 20000 and the ephemeral range, claimed
// by making /tmp/tessaryn-test-ports/<port>, so that two tests starting servers at the same moment
// never get one port. A claim older than a minute is stale: its server has bound the port by then
// (and the bind test below refuses it) or never will.
int free_port() {
  static std::mt19937 rng(std::random_device{}());
  const std::filesystem::path claims = "/tmp/tessaryn-test-ports";
  std::error_code ec;
  // create_directories answers true only to the caller that made the folder, so one process sets
  // the mode. World-writable lets tests of other users claim ports, and the sticky bit keeps them
  // from removing each other's claims.
  if (std::filesystem::create_directories(claims, ec))
    std::filesystem::permissions(claims, std::filesystem::perms::all | std::filesystem::perms::sticky_bit, ec);
  std::uniform_int_distribution<int> pick(20000, ephemeral_low() - 1);
  for (int attempt = 0; attempt < 500; ++attempt) {
    int port = pick(rng);
    std::filesystem::path claim = claims / std::to_string(port);
    // mkdir is atomic, so of two tests that pick the same port exactly one makes the folder and
    // the other gets EEXIST. That one goes on to another port if the claim is 59 seconds old, and
    // takes it over at 60 by renewing its time.
    if (::mkdir(claim.c_str(), 0777) != 0 && errno == EEXIST) {
      struct stat st {};
      if (::stat(claim.c_str(), &st) != 0 || std::time(nullptr) - st.st_mtime < 60) continue;
      ::utimensat(AT_FDCWD, claim.c_str(), nullptr, 0);  // stale: ours now
    }
    // When the port is in use the claim is left in place, so other tests pass over it for the next
    // minute too.
    if (bind_free(port)) return port;
  }
  throw std::runtime_error("no free loopback port between 20000 and the ephemeral range");
}

// The condition is tested at least once, even with a limit of zero, and once more after the
// deadline, so a change during the last sleep still counts.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit,
                std::chrono::milliseconds step) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(step);
  }
  return true;
}

int connect_loopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A port of 0 or less, or one that cannot be bound, falls back to any free port, so callers must
// use the returned number. Both the server and the thread are held by reference and must outlive
// the serving.
int serve_on_loopback(httplib::Server& server, std::thread& thread, int port) {
  if (port <= 0 || !server.bind_to_port("127.0.0.1", port)) port = server.bind_to_any_port("127.0.0.1");
  thread = std::thread([&server] { server.listen_after_bind(); });
  // Without this wait a stop_serving right after the start could come before the server runs; stop
  // would then have no effect and the join would not return.
  wait_until([&server] { return server.is_running(); }, std::chrono::seconds(30), std::chrono::milliseconds(1));
  return port;
}

void stop_serving(httplib::Server& server, std::thread& thread) {
  server.stop();
  if (thread.joinable()) thread.join();
}

bool port_open(int port) {
  int fd = connect_loopback(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) {
  set(Var(std::move(name), std::move(value)));
}

ScopedEnv::ScopedEnv(const std::vector<Var>& vars) {
  for (const auto& v : vars) set(v);
}

// Saves the old value before changing it, with nullopt for a variable that was not set, so that
// the destructor can unset it again instead of leaving it empty.
void ScopedEnv::set(const Var& var) {
  const char* old = std::getenv(var.name.c_str());
  saved_.emplace_back(var.name, old ? std::optional<std::string>(old) : std::nullopt);
  if (var.value) ::setenv(var.name.c_str(), var.value->c_str(), 1);
  else ::unsetenv(var.name.c_str());
}

ScopedEnv::~ScopedEnv() {
  // Newest first, so a variable named twice ends up with the value it had before the first.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->value) ::setenv(it->name.c_str(), it->value->c_str(), 1);
    else ::unsetenv(it->name.c_str());
  }
}

// Makes missing parent folders and replaces an existing file's content.
void write_file(const fs::path& p, const std::string& text) {
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// Gives an empty string for a file that cannot be opened, so callers can't tell a missing file
// from an empty one. Process::output and curl count on this not throwing.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> list_folder(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  // The order of a directory_iterator is unspecified; sorting lets tests compare against a fixed
  // list.
  std::sort(names.begin(), names.end());
  return names;
}

int file_mode(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return -1;
  // Drops the file type and keeps the permission bits with setuid, setgid and sticky: a regular
  // file's 0100644 becomes 0644. A failed stat gives -1, which no mode can equal.
  return static_cast<int>(st.st_mode & 07777);
}

std::optional<fs::path> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::stringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    fs::path candidate = fs::path(dir) / name;
    // Folders usually pass the X_OK test as well, hence the second check for a regular file.
    if (::access(candidate.c_str(), X_OK) == 0 && fs::is_regular_file(candidate)) return candidate;
  }
  return std::nullopt;
}

// Collects standard output only; what the command writes to standard error goes where the test's
// own does, unless the command redirects it.
ShellResult run_shell(const std::string& command) {
  ShellResult r;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int status = ::pclose(p);
  // A shell ended by a signal and a failed pclose both give -1, which can't be mistaken for an
  // exit code from 0 to 255.
  r.status = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// Starts argv[0] with execve, so it must be a path: PATH is not searched. The child gets this
// process's environment with `env` laid over it, where nullopt removes a variable. The log
// collects standard error and, unless `piped`, standard output; with `piped`, input and output go
// through send and read_line.
Process::Process(const std::vector<std::string>& argv, const std::map<std::string, std::optional<std::string>>& env,
                 const fs::path& cwd, const fs::path& log_file, bool piped)
    : log_(log_file) {
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) {
    if (v) merged[k] = *v;
    else merged.erase(k);
  }
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : merged) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // The pointers are taken only after env_strings is complete, because a later push_back could
  // move the strings. All of this is built before the fork, since the child of a program with
  // threads should not allocate memory.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  // Close-on-exec, so that no other child keeps the input open (its end would never come).
  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1};
  if (piped && (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0))
    throw std::runtime_error("pipe failed");
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // A signal mask survives fork and exec. If the starting thread had SIGTERM blocked, the child
    // would not react to terminate and would run until the SIGKILL.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // Opened before the chdir, so a relative log path is resolved against the test's folder and
    // not `cwd`. Appending keeps what an earlier process wrote to the same file.
    int fd = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      if (!piped) ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::close(fd);
    }
    // The copies made by dup2 don't inherit close-on-exec, so descriptors 0 and 1 stay open in the
    // new program while the original pipe ends close at the exec.
    if (piped) {
      ::dup2(in_pipe[0], 0);
      ::dup2(out_pipe[1], 1);
    }
    // Exit code 126 means the working folder could not be entered, 127 that the program could not
    // be started. _exit skips the exit handlers and buffered output copied from the test process.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execve(argp[0], argp.data(), envp.data());
    ::_exit(127);
  }
  // The parent must drop the child's ends: while it held the writing end of the output pipe,
  // read_line would never see the end of the output.
  if (piped) {
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    in_fd_ = in_pipe[1];
    out_fd_ = out_pipe[0];
  }
}

// Loops because a pipe may take only part of the bytes at a time. After close_input it answers
// false, except for an empty string, which has nothing left to write.
bool Process::send(const std::string& bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0 && in_fd_ >= 0) {
    ssize_t n = ::write(in_fd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    left -= static_cast<size_t>(n);
  }
  return left == 0;
}

// The child reads end of input once this end is closed. Setting -1 makes a second call, such as
// the destructor's, harmless.
void Process::close_input() {
  if (in_fd_ >= 0) ::close(in_fd_);
  in_fd_ = -1;
}

// Takes the next line without its newline and keeps the rest: with "a\nb" buffered it returns "a"
// and leaves "b". The buffer is looked at before the deadline, so a line already received is
// returned even with a timeout of zero. Nullopt means timeout, failure or end of output; a last
// piece without a newline is not returned.
std::optional<std::string> Process::read_line(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    auto nl = out_buf_.find('\n');
    if (nl != std::string::npos) {
      std::string line = out_buf_.substr(0, nl);
      out_buf_.erase(0, nl + 1);
      return line;
    }
    if (out_fd_ < 0) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd pfd{out_fd_, POLLIN, 0};
    int r = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char buf[4096];
    ssize_t n = ::read(out_fd_, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(out_fd_);
      out_fd_ = -1;
      continue;
    }
    out_buf_.append(buf, static_cast<size_t>(n));
  }
}

// Output is closed last, so that a child still writing while it shuts down does not hit a broken
// pipe.
Process::~Process() {
  close_input();
  if (!exited_) terminate();
  if (out_fd_ >= 0) ::close(out_fd_);
}

// Reaps the child as soon as it has ended and keeps its status. From then on exited_ answers,
// because the kernel may give the pid to another process, which must be neither waited for nor
// signalled.
bool Process::running() {
  if (exited_) return false;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    exited_ = true;
    // An end by signal is reported the way shells do: SIGKILL, signal 9, becomes 137.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  return true;
}

// Gives the exit status, or -1 when the child still runs after the timeout. A timeout does not
// stop the child; the caller decides whether to call terminate.
int Process::wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (running()) {
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

void Process::terminate(std::chrono::milliseconds grace) {
  if (!running()) return;
  ::kill(pid_, SIGTERM);
  if (wait(grace) == -1) {
    ::kill(pid_, SIGKILL);
    // SIGKILL takes effect asynchronously, so this second wait reaps the child and records its
    // status.
    wait(std::chrono::milliseconds(5000));
  }
}

std::string Process::output() const { return read_file(log_); }

// Headers and body go to files of their own, which leaves the log with curl's error text followed
// by the status mark. On a timeout exit_code is -1, curl is stopped, and headers and body hold
// whatever had been written.
CurlAnswer curl(const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
  TempDir tmp;
  std::vector<std::string> argv{
      "/usr/bin/curl",       "-sS", "-D", (tmp / "headers").string(), "-o", (tmp / "body").string(), "-w",
      "status=%{http_code};"};
  argv.insert(argv.end(), args.begin(), args.end());
  Process p(argv, {}, {}, tmp / "out");
  CurlAnswer a;
  a.exit_code = p.wait(timeout);
  if (a.exit_code == -1) p.terminate();
  std::string out = p.output();
  // Searched from the end, since error text may come before the mark. The 7 skips "status=", and
  // atoi stops at the semicolon: "status=404;" gives 404.
  auto mark = out.rfind("status=");
  if (mark != std::string::npos) a.status = std::atoi(out.c_str() + mark + 7);
  a.headers = read_file(tmp / "headers");
  a.body = read_file(tmp / "body");
  return a;
}

fs::path backend_binary() {
  const char* p = std::getenv("TESSARYN_BACKEND_BIN");
  if (p && *p) return p;
  return fs::current_path() / "bin" / "tessaryn-backend";
}

// Only names the folders; none is created here. Backend uses these as defaults, so an entry in its
// options' env takes precedence.
std::vector<ScopedEnv::Var> backend_folder_env(const fs::path& root) {
  return {{"HOME", (root / "home").string()},
          {"TESSARYN_LOG_DIR", (root / "logs").string()},
          {"TESSARYN_DATA_DIR", (root / "data").string()},
          {"TESSARYN_DEPLOY_DATA_DIR", (root / "deploy_data").string()},
          {"TESSARYN_APP_SUPPORT_DIR", (root / "app_support").string()},
          {"TESSARYN_SETTINGS_DIR", (root / "settings").string()},
          {"ZOM_DEFAULT_STORAGE_BASE", (root / "storage").string()},
          {"OLVANOR_LIBRARY_ROOT", (root / "library").string()},
          {"VEK_DATA_DIR", (root / "vek_data").string()}};
}

fs::path project_folder(const fs::path& root, const std::string& name) {
  fs::path folder = root / "projects" / name;
  fs::create_directories(folder);
  return folder;
}

// The root is made canonical so that paths built from it match those a program has resolved
// itself, even when the temporary folder lies behind a symbolic link.
Workspace::Workspace(const std::vector<ScopedEnv::Var>& more) : root_(fs::canonical(tmp_.path())), env_(more) {
  fs::create_directories(root_ / "home");
}

// `more` is called with the finished root_, so tmp_, root_ and env_ must be declared in that
// order: members are initialised in declaration order, not in the order written here.
Workspace::Workspace(const VarsFor& more) : root_(fs::canonical(tmp_.path())), env_(more(root_)) {
  fs::create_directories(root_ / "home");
}

// Writes only the sections that have something set. Names are put in unquoted, so they must be
// plain YAML words, and `more` is appended as it is after the last section, so it must start at
// the top level.
std::string TestConfig::yaml() const {
  auto list = [](const std::vector<std::string>& names) {
    std::string out = "[";
    for (size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + names[i];
    return out + "]";
  };
  std::string out;
  if (timezone) out += "platform:\n  timezone: \"" + *timezone + "\"\n";
  out += "database:\n  type: sqlite\n  uri: \"sqlite:///./data/tessaryn.db\"\n";
  if (secret_key || token_minutes || !api_keys.empty()) {
    out += "auth:\n";
    if (secret_key) out += "  secret_key: \"" + *secret_key + "\"\n  algorithm: HS256\n";
    if (token_minutes) out += "  access_token_expire_minutes: " + std::to_string(*token_minutes) + "\n";
    if (!api_keys.empty()) {
      out += "  api_keys:\n";
      for (const auto& k : api_keys) {
        out += "    " + k.name + ":\n      key: \"" + k.key + "\"\n      role: " + k.role + "\n";
        if (!k.permissions.empty()) out += "      permissions: " + list(k.permissions) + "\n";
      }
    }
  }
  if (!roles.empty()) {
    out += "roles:\n";
    for (const auto& r : roles) {
      // One line per role: a role "viewer" with the permissions read and list becomes "  viewer:
      // {read: true, list: true}".
      out += "  " + r.name + ": {";
      for (size_t i = 0; i < r.permissions.size(); ++i) out += (i ? ", " : "") + r.permissions[i] + ": true";
      out += "}\n";
    }
  }
  if (host) out += "server:\n  host: " + *host + "\n";
  return out + more;
}

std::string test_config_yaml() { return TestConfig{}.yaml(); }

Backend::Backend(BackendOptions opts) {
  port_ = free_port();
  auto env = opts.env;
  // A name already in opts.env is left alone, even if its value is nullopt, so a test can also
  // have a variable removed.
  auto set_default = [&](const std::string& k, std::optional<std::string> v) {
    if (!env.count(k)) env[k] = v;
  };
  if (opts.port_as_argument) {
    // Removed rather than left out, so that a value inherited from the test's environment can't
    // stand in for the argument under test.
    set_default("TESSARYN_BACKEND_PORT", std::nullopt);
  } else {
    set_default("TESSARYN_BACKEND_PORT", std::to_string(port_));
  }
  for (const auto& var : backend_folder_env(tmp_.path())) set_default(var.name, var.value);
  set_default("ZOM_DB_PATH", (tmp_.path() / "data" / "tessaryn.db").string());
  // No test reaches or starts a VEK node by accident: the node's address is a port nothing listens on,
  // and no install folder is named (the test's HOME holds none).
  set_default("VEK_BASE_URL", "http://127.0.0.1:" + std::to_string(free_port()));
  set_default("VEK_REPO_PATH", "");
  if (opts.config_yaml) {
    write_file(tmp_.path() / "config.yaml", *opts.config_yaml);
    set_default("ZOM_CONFIG_PATH", (tmp_.path() / "config.yaml").string());
  }
  fs::create_directories(tmp_.path() / "home");
  fs::create_directories(tmp_.path() / "cwd");
  std::vector<std::string> argv{opts.program.value_or(backend_binary()).string()};
  for (const auto& a : opts.args) argv.push_back(a);
  if (opts.port_as_argument) {
    argv.push_back("--port");
    argv.push_back(std::to_string(port_));
  }
  proc_ = std::make_unique<Process>(argv, env, tmp_.path() / "cwd", tmp_.path() / "backend.log");
  // If this throws, ~Backend does not run, but the finished member proc_ is still destroyed and
  // stops the child. The log goes into the message because the temporary folder disappears with
  // the object.
  if (opts.wait_ready && !wait_ready()) {
    throw std::runtime_error("backend did not start:\n" + proc_->output());
  }
}

// Stops the backend before any member is destroyed, so it no longer writes when its folder is
// removed.
Backend::~Backend() { proc_->terminate(); }

// An open port counts as ready. A backend that exits early ends the wait at once instead of using
// up the timeout.
bool Backend::wait_ready(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!proc_->running()) return false;
    if (port_open(port_)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::unique_ptr<httplib::Client> Backend::client() const {
  auto c = std::make_unique<httplib::Client>("127.0.0.1", port_);
  c->set_connection_timeout(5);
  c->set_read_timeout(30);
  return c;
}

// Signal 0 only checks that the process exists, which a zombie still does; its state in /proc
// tells it apart. In "42 (a) b) Z 1" the name itself holds a parenthesis, so the last one is
// searched and the state letter stands two places after it. If stat can't be read, the answer of
// kill stands.
bool process_alive(int pid) {
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

// Speaks HTTP over a plain socket and returns once the response head is in, leaving the stream
// open. A failed connection or request does not throw: status_ stays at its initial value, which
// callers should check.
SseClient::SseClient(int port, const std::string& target, const std::string& token) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return;
  if (!send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nAuthorization: Bearer " +
            token + "\r\nAccept: text/event-stream\r\n\r\n"))
    return;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (buf_.find("\r\n\r\n") == std::string::npos && read_some(deadline)) {
  }
  auto sp = buf_.find(' ');
  // The code follows the first space of the status line: "HTTP/1.1 200 OK" gives 200.
  if (sp != std::string::npos) status_ = std::atoi(buf_.c_str() + sp + 1);
  auto end = buf_.find("\r\n\r\n");
  head_ = buf_.substr(0, end);
  // The first events may arrive together with the head, so what follows the blank line is kept for
  // next and wait_for_text.
  buf_ = end == std::string::npos ? "" : buf_.substr(end + 4);
}

SseClient::~SseClient() {
  if (fd_ >= 0) ::close(fd_);
}

// Tries at least once, with a new connection each time. At the deadline it returns the last client
// whatever its status, so the caller must still check for 200.
std::unique_ptr<SseClient> open_sse_within(int port, const std::string& target, const std::string& token,
                                           std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    auto s = std::make_unique<SseClient>(port, target, token);
    if (s->status() == 200 || std::chrono::steady_clock::now() >= deadline) return s;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// MSG_NOSIGNAL turns a connection closed by the server into a false answer; otherwise SIGPIPE
// could end the test program. A partial send also counts as failure.
bool SseClient::send(const std::string& bytes) {
  return fd_ >= 0 && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// Consumes nothing: the text and the events around it stay in buf_, so next still returns them
// afterwards. Text already received matches without waiting.
bool SseClient::wait_for_text(const std::string& text, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (buf_.find(text) == std::string::npos)
    if (!read_some(deadline)) return false;
  return true;
}

// Returns one event's data and drops everything up to its closing blank line: "id: 3\ndata:
// {}\n\n" gives "{}". An event that has only partly arrived stays in buf_ until the rest comes or
// the time runs out.
std::optional<std::string> SseClient::next(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto d = buf_.find("data: ");
    if (d != std::string::npos) {
      auto e = buf_.find("\n\n", d);
      if (e != std::string::npos) {
        std::string text = buf_.substr(d + 6, e - d - 6);
        buf_ = buf_.substr(e + 2);
        return text;
      }
    }
    if (!read_some(deadline)) return std::nullopt;
  }
}

// Does at most one receive, so callers loop and look at buf_ after each. False means the deadline,
// a closed connection or an error, without telling which.
bool SseClient::read_some(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0 || fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char tmp[4096];
  ssize_t n = ::recv(fd_, tmp, sizeof(tmp), 0);
  if (n <= 0) return false;
  buf_.append(tmp, static_cast<size_t>(n));
  return true;
}

std::string sign_up_and_sign_in(const Backend& b, const std::string& email, const std::string& password) {
  using json = nlohmann::json;
  auto c = b.client();
  auto r = c->Post("/auth/signup", json{{"email", email}, {"password", password}}.dump(), "application/json");
  if (!r || r->status != 200)
    throw std::runtime_error("sign-up of " + email + " failed: " + (r ? r->body : "no answer"));
  // An account that needs approval could not go on to the sign-in, so the approval is written
  // straight into the backend's database while it runs.
  if (r->body.find("must approve your account") != std::string::npos) {
    std::string literal = "'";
    for (char ch : email) literal += ch == '\'' ? std::string("''") : std::string(1, ch);
    literal += "'";
    run_sqlite(b.dir() / "data" / "tessaryn.db",
               "UPDATE users SET signup_approved = 1 WHERE email = lower(" + literal + ")");
  }
  r = c->Post("/auth/login", json{{"identifier", email}, {"password", password}}.dump(), "application/json");
  if (!r || r->status != 200)
    throw std::runtime_error("sign-in of " + email + " failed: " + (r ? r->body : "no answer"));
  return json::parse(r->body).at("access_token").get<std::string>();
}

// Runs the statements in order and stops at the first that fails; earlier ones stay in effect
// unless the text opens a transaction itself. A missing database file is created, but not its
// folder.
void run_sqlite(const std::filesystem::path& db_file, const std::string& statements) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails. It carries the message and must
    // still be closed, so the text is copied first.
    std::string why = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    throw std::runtime_error("cannot open " + db_file.string() + ": " + why);
  }
  // A running backend may hold a lock on the same file; SQLite then retries for up to 10 seconds
  // before it reports busy.
  sqlite3_busy_timeout(db, 10000);
  char* err = nullptr;
  int rc = sqlite3_exec(db, statements.c_str(), nullptr, nullptr, &err);
  std::string why = err ? err : "";
  sqlite3_free(err);
  sqlite3_close(db);
  if (rc != SQLITE_OK) throw std::runtime_error("SQL on " + db_file.string() + " failed: " + why);
}

// Each row maps column names to their text. A NULL column is left out, so a missing key means NULL
// and an empty string is a real value. Of two columns with one name the later wins, so give them
// aliases. Only the first statement of the text is run.
std::vector<SqlRow> query_sqlite(const std::filesystem::path& db_file, const std::string& statement) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    std::string why = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    throw std::runtime_error("cannot open " + db_file.string() + ": " + why);
  }
  sqlite3_busy_timeout(db, 10000);
  sqlite3_stmt* st = nullptr;
  std::vector<SqlRow> rows;
  int rc = sqlite3_prepare_v2(db, statement.c_str(), -1, &st, nullptr);
  while (rc == SQLITE_OK && (rc = sqlite3_step(st)) == SQLITE_ROW) {
    SqlRow row;
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      if (sqlite3_column_type(st, i) == SQLITE_NULL) continue;
      // The text is fetched before its length because the call may convert the value, and the byte
      // count must be that of the converted text. Using the count keeps embedded zero bytes.
      const char* text = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
      row[sqlite3_column_name(st, i)] = std::string(text, static_cast<size_t>(sqlite3_column_bytes(st, i)));
    }
    rows.push_back(std::move(row));
    // Set back to OK so that the loop condition steps again. The loop therefore ends with
    // SQLITE_DONE after the last row, or with the error code of a failed prepare or step.
    rc = SQLITE_OK;
  }
  std::string why = rc == SQLITE_DONE ? "" : sqlite3_errmsg(db);
  sqlite3_finalize(st);
  sqlite3_close(db);
  if (!why.empty()) throw std::runtime_error("SQL on " + db_file.string() + " failed: " + why);
  return rows;
}

// Accepts connections and never reads or answers, for testing a client's timeouts. The port is
// left at 0 for the bind, so the kernel picks a free one and getsockname tells which.
SilentListener::SilentListener() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd_);
    throw std::runtime_error("the silent listener could not listen");
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 100 ms limit lets the thread notice stop_ soon even if nobody connects. Accepted
      // sockets are kept open, since closing them would give the client an end of stream instead
      // of silence.
      if (::poll(&p, 1, 100) > 0) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) accepted_.push_back(c);
      }
    }
  });
}

SilentListener::~SilentListener() {
  stop_ = true;
  // The thread must be over before accepted_ is read and fd_ is closed, as it uses both without a
  // lock.
  thread_.join();
  for (int c : accepted_) ::close(c);
  ::close(fd_);
}

}  // namespace testing_support
