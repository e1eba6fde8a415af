// Test helpers: temporary folders, files, environment variables, free loopback ports, child processes
// and HTTP calls.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testing_support {

// A fresh folder under $TMPDIR, removed on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

// A loopback TCP port that was free a moment ago.
int free_port();

// Checks `condition` every `step` until it holds (true) or `limit` has passed (false, after one last
// check). The one bounded wait of the gtest suites: a test waits for what it expects, never for a time.
// The limit is generous (a busy machine is slow); a wait that should see nothing change waits for the
// event that proves the work is over instead.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(30),
                std::chrono::milliseconds step = std::chrono::milliseconds(10));

// A TCP connection to 127.0.0.1:port: its socket (the caller closes it), or -1 when none was made.
int connect_loopback(int port);

// True when something accepts connections on 127.0.0.1:port.
bool port_open(int port);

// Serves `server` (its routes set) on 127.0.0.1 from a new thread kept in `thread`: on `port` when
// given and free, else on any free port, which it returns once the server runs. stop_serving ends it.
int serve_on_loopback(httplib::Server& server, std::thread& thread, int port = 0);
void stop_serving(httplib::Server& server, std::thread& thread);

// Sets (or, with std::nullopt, removes) environment variables for the life of the object; the
// earlier values come back afterwards.
// "Unset" is spelled std::nullopt; a null pointer does not compile.
class ScopedEnv {
 public:
  struct Var {
    Var(std::string name, std::optional<std::string> value) : name(std::move(name)), value(std::move(value)) {}
    Var(std::string name, std::nullptr_t) = delete;
    std::string name;
    std::optional<std::string> value;
  };

  ScopedEnv(std::string name, std::optional<std::string> value);
  ScopedEnv(std::string name, std::nullptr_t) = delete;
  // Several variables, set in order: ScopedEnv({{"A", "1"}, {"B", std::nullopt}}).
  explicit ScopedEnv(const std::vector<Var>& vars);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const Var& var);

  std::vector<Var> saved_;  // earlier values, in the order the variables were set
};

void write_file(const std::filesystem::path& p, const std::string& text);
std::string read_file(const std::filesystem::path& p);

// The names in a folder, sorted.
std::vector<std::string> list_folder(const std::filesystem::path& dir);

// Permission bits (07777) of a file or folder; -1 when it does not exist.
int file_mode(const std::filesystem::path& p);

// The full path of an executable program found on PATH, or nullopt.
std::optional<std::filesystem::path> find_program(const std::string& name);

// Runs `command` with /bin/sh and collects its standard output. status: the exit status, or -1 when
// the shell could not run or was killed.
struct ShellResult {
  int status = -1;
  std::string out;
};
ShellResult run_shell(const std::string& command);

// True while `pid` exists and has not ended (a zombie counts as ended).
bool process_alive(int pid);

// A child process with its own environment; standard output and error go to one log file.
class Process {
 public:
  // env: variables to set (value) or remove (nullopt) on top of the current environment.
  // With `piped`, the child's standard input and output are pipes to this object (send, close_input,
  // read_line) and only its standard error goes to the log file.
  Process(const std::vector<std::string>& argv, const std::map<std::string, std::optional<std::string>>& env,
          const std::filesystem::path& cwd, const std::filesystem::path& log_file, bool piped = false);
  ~Process();
  Process(const Process&) = delete;

  int pid() const { return pid_; }
  bool running();
  // Waits for exit; returns the exit status (128+signal when killed), or -1 on timeout.
  int wait(std::chrono::milliseconds timeout);
  void terminate(std::chrono::milliseconds grace = std::chrono::milliseconds(5000));
  std::string output() const;

  // Piped children only. send: writes all bytes to the child's standard input (false once it is closed).
  bool send(const std::string& bytes);
  // Ends the child's standard input.
  void close_input();
  // The next line of the child's standard output without its line feed, or nullopt when none is
  // complete within `timeout` (or the output ended).
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);

 private:
  int pid_ = -1;
  int status_ = -1;
  bool exited_ = false;
  std::filesystem::path log_;
  int in_fd_ = -1;
  int out_fd_ = -1;
  std::string out_buf_;
};

// ---- A backend's folders in a temporary folder -----------------------------------------------------

// The variables that point the backend at its folders, every one inside `root`: HOME (`home`), the
// data, deploy-data, log, settings and app-support folders and the storage base. The built backend
// under test (Backend, which adds its database file `data/tessaryn.db`) and the in-process fixture
// (Workspace) share this layout.
std::vector<ScopedEnv::Var> backend_folder_env(const std::filesystem::path& root);

// A project folder of a workspace: <root>/projects/<name>, created.
std::filesystem::path project_folder(const std::filesystem::path& root, const std::string& name);

// For tests that run backend code in process: a temporary folder laid out as backend_folder_env
// says (its `home` folder made). The process environment is left as it is: a test hands the code
// under test the folders (Paths::under(root())) and the settings (env_testing::settings_under(root()))
// of a backend laid out there. `more`: variables set for the life of the object, for what still reads
// the process environment itself (lockwyn's key, HOME for "~"); the second form may name folders of
// the workspace.
class Workspace {
 public:
  using VarsFor = std::function<std::vector<ScopedEnv::Var>(const std::filesystem::path& root)>;
  explicit Workspace(const std::vector<ScopedEnv::Var>& more = {});
  explicit Workspace(const VarsFor& more);
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;
  // The folder, symbolic links resolved (as /proc and realpath show it).
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path operator/(const std::string& rel) const { return root_ / rel; }
  std::filesystem::path deploy_data() const { return root_ / "deploy_data"; }
  std::filesystem::path project(const std::string& name) const { return project_folder(root_, name); }

 private:
  TempDir tmp_;
  std::filesystem::path root_;
  ScopedEnv env_;
};

// ---- The backend's test configuration ----------------------------------------------------------------

// A role of the test configuration, with the permissions it grants (written in the shipped
// config.yaml's shape: permission -> true).
struct TestRole {
  std::string name;
  std::vector<std::string> permissions;
};
inline const TestRole kAdminRole{"admin", {"can_query", "can_execute", "can_manage_users"}};
inline const TestRole kAgentRole{"agent", {"can_query", "can_execute"}};
// The role of every account signed up after the first.
inline const TestRole kTechnicianRole{"technician", {"can_query", "can_execute"}};

// A configuration API key (auth.api_keys).
struct TestApiKey {
  std::string name;
  std::string key;
  std::string role;
  std::vector<std::string> permissions;  // none: the key takes its role's
};

// The config.yaml the backend tests run with: SQLite at ./data/tessaryn.db, an HS256 signing secret,
// the administrator and agent roles and the loopback address. A member a test sets to none (or
// empty) leaves its part out; `more` is appended as it is (other sections).
struct TestConfig {
  std::optional<std::string> timezone = "UTC";
  std::optional<std::string> secret_key = "0123456789abcdef0123456789abcdef";
  std::optional<int> token_minutes;  // auth.access_token_expire_minutes
  std::vector<TestApiKey> api_keys;
  std::vector<TestRole> roles = {kAdminRole, kAgentRole};
  std::optional<std::string> host = "127.0.0.1";  // server.host
  std::string more;

  std::string yaml() const;
};

// The default test configuration's text.
std::string test_config_yaml();

// The tessaryn-backend under test, started on a free port with its state in a temporary folder.
struct BackendOptions {
  std::map<std::string, std::optional<std::string>> env;
  std::vector<std::string> args;
  std::optional<std::string> config_yaml;  // written to <tmp>/config.yaml and passed via ZOM_CONFIG_PATH
                                           // (test_config_yaml() or TestConfig{...}.yaml() as a rule)
  bool wait_ready = true;
  // The port goes on the command line (--port N), as the desktop program passes it, instead of
  // TESSARYN_BACKEND_PORT (left unset unless `env` names it).
  bool port_as_argument = false;
  // The program to start instead of backend_binary(): a copy in a fixture tree, say.
  std::optional<std::filesystem::path> program;
};

class Backend {
 public:
  explicit Backend(BackendOptions opts = {});
  ~Backend();
  int port() const { return port_; }
  const std::filesystem::path& dir() const { return tmp_.path(); }
  // A project folder beside the backend's own folders: <dir>/projects/<name>, created.
  std::filesystem::path project(const std::string& name) const { return project_folder(dir(), name); }
  Process& process() { return *proc_; }
  std::unique_ptr<httplib::Client> client() const;
  std::string log() const { return proc_->output(); }
  // Waits until the port accepts connections; false when the process exits first.
  bool wait_ready(std::chrono::milliseconds timeout = std::chrono::milliseconds(20000));

 private:
  TempDir tmp_;
  int port_ = 0;
  std::unique_ptr<Process> proc_;
};

// Signs `email` up on the backend, then in; gives the sign-in token. Throws, with the answer, when
// either step fails (a test's set-up then fails with that text). A self-hosted backend holds every
// account after the first for an administrator's approval; the helper gives that approval in the
// backend's database (`<dir>/data/tessaryn.db`) before it signs in.
std::string sign_up_and_sign_in(const Backend& b, const std::string& email,
                                const std::string& password = "Correct-Horse-42-battery");

// Runs SQL statements on an SQLite database file outside the backend (approvals, older files,
// direct checks). Throws std::runtime_error with SQLite's message when a statement fails.
void run_sqlite(const std::filesystem::path& db_file, const std::string& statements);
// The rows of one statement on an SQLite database file outside the backend, each column as text;
// NULL columns are left out of their row. Throws std::runtime_error with SQLite's message.
using SqlRow = std::map<std::string, std::string>;
std::vector<SqlRow> query_sqlite(const std::filesystem::path& db_file, const std::string& statement);

// One call of the curl program: its exit code, the HTTP status (0 when no answer came), the answer's
// header block and body.
struct CurlAnswer {
  int exit_code = -1;
  int status = 0;
  std::string headers;
  std::string body;
};
// Runs `curl -sS <args>` (no shell; the answer's headers and body go to files of a temporary folder).
CurlAnswer curl(const std::vector<std::string>& args, std::chrono::milliseconds timeout = std::chrono::seconds(60));

// A server-sent-events reader on a raw socket from 127.0.0.1 (one request per connection): sends the
// GET with a bearer token and reads the answer's head; frames come one at a time.
class SseClient {
 public:
  SseClient(int port, const std::string& target, const std::string& token);
  ~SseClient();
  SseClient(const SseClient&) = delete;
  int status() const { return status_; }
  const std::string& head() const { return head_; }
  // What came after the head and was not taken as a frame yet.
  const std::string& rest() const { return buf_; }
  // The text after "data: " of the next frame, or nullopt when none arrives in time.
  std::optional<std::string> next(std::chrono::milliseconds timeout);
  // Reads until `text` is among what came after the head (an error body), for at most `timeout`.
  bool wait_for_text(const std::string& text, std::chrono::milliseconds timeout);
  // Sends raw bytes on the connection (a client that talks out of turn).
  bool send(const std::string& bytes);

 private:
  bool read_some(std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  int status_ = 0;
  std::string head_, buf_;
};

// Opens the stream again and again until it is accepted (200) or `limit` has passed; the last
// attempt is returned. For places freed by the server noticing a gone client, which takes a probe.
std::unique_ptr<SseClient> open_sse_within(int port, const std::string& target, const std::string& token,
                                           std::chrono::milliseconds limit);

// A TCP listener on 127.0.0.1 that accepts connections and never sends a byte: a server that hangs
// before its greeting (SSH banner, HTTP answer). It listens in the network namespace of the thread
// that makes it; connections stay open until it is destroyed.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<int> accepted_;
  std::thread thread_;
};

// Path of the built backend program (TESSARYN_BACKEND_BIN, set by CTest).
std::filesystem::path backend_binary();

}  // namespace testing_support
