/*
 * Runs a small target machine in its own network and mount namespaces and gives tests a way into
 * it. The constructor writes the accounts to a temporary folder, starts a script under unshare,
 * then waits for the script's pid file and for its port to answer. That pid is the handle for the
 * rest: exec enters the namespaces through it, path reaches files through it, and stop finds what
 * to kill by it. Web servers, certificates and disk use are shell commands sent through exec.
 * NetworkScope moves a single thread into the same network namespace and back.
 */
#include "target_host/target_host.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace testing_support {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Draws 16 of 56 characters (look-alikes such as l, o, 0 and 1 are left out). None is a space, so
// a password stays one field in users.txt.
std::string random_password() {
  static const char* chars = "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::random_device rd;
  std::string out = "Pw-";
  for (int i = 0; i < 16; ++i) out += chars[rd() % 56];
  return out;
}

bool executable(const char* p) { return ::access(p, X_OK) == 0; }

// Two processes share a namespace when these link texts are equal, for example net:[4026531840].
// Empty when the link cannot be read, as for a process that has just ended.
std::string ns_link(const std::string& proc_path) {
  std::error_code ec;
  auto t = fs::read_symlink(proc_path, ec);
  return ec ? "" : t.string();
}

// Makes one shell word of any text: it's becomes 'it'\''s'.
std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Joins the namespace in a helper thread and tries to connect to the port there.
bool port_answers(int netns_fd, int port) {
  bool ok = false;
  // setns moves only the calling thread, so a short-lived thread takes the change and the caller
  // keeps its own network. The join below makes `ok` ready to read without a lock.
  std::thread t([&] {
    if (::setns(netns_fd, CLONE_NEWNET) != 0) return;
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
  });
  t.join();
  return ok;
}

}  // namespace

std::string TargetHost::unavailable_reason() {
  if (::geteuid() != 0) return "the target host needs root (network and mount namespaces)";
  if (!executable("/usr/bin/unshare")) return "unshare (util-linux) is not installed";
  if (!executable("/usr/sbin/sshd")) return "sshd (openssh-server) is not installed";
  if (!executable("/usr/bin/sudo")) return "sudo is not installed";
  if (!executable("/usr/bin/nsenter")) return "nsenter (util-linux) is not installed";
  if (!executable("/usr/bin/python3")) return "python3 is not installed (the target's service manager needs it)";
  return "";
}

TargetHost::TargetHost(Options opts) : port_(opts.port) {
  std::string why = unavailable_reason();
  if (!why.empty()) throw std::runtime_error(why);
  users_[0] = {"tlogin", random_password()};
  users_[1] = {"tsudo", random_password()};
  users_[2] = {"tnopass", random_password()};
  // These files must be in place before the launch, as the script is handed just the folder and
  // the port.
  write_file(state_ / "users.txt", users_[0].name + " " + users_[0].password + " none\n" + users_[1].name + " " +
                                       users_[1].password + " password\n" + users_[2].name + " " + users_[2].password +
                                       " nopasswd\n");
  write_file(state_ / "key_passphrase", users_[0].password);
  ::chmod(state_.path().c_str(), 0700);

  // The script runs as a child of unshare (--fork), and --kill-child has it killed when unshare
  // ends.
  proc_ = std::make_unique<Process>(
      std::vector<std::string>{"/usr/bin/unshare", "--net", "--mount", "--fork", "--kill-child", "--", "/bin/bash",
                               TARGET_HOST_SCRIPT, state_.path().string(), std::to_string(port_)},
      std::map<std::string, std::optional<std::string>>{}, state_.path(), state_ / "target.log");

  // One deadline covers both waits: if the pid file takes 12 s, the port has 18 s left.
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!fs::exists(state_ / "pid")) {
    if (!proc_->running() || std::chrono::steady_clock::now() > deadline) {
      // The log is taken first because stop drops proc_. stop is called by hand, since a
      // constructor that throws does not get its destructor run.
      std::string log = proc_->output();
      stop();
      throw std::runtime_error("target host did not start:\n" + log);
    }
    std::this_thread::sleep_for(20ms);
  }
  pid_ = std::stoi(read_file(state_ / "pid"));
  // The open descriptor keeps the namespace joinable whatever becomes of the process.
  netns_fd_ = ::open(("/proc/" + std::to_string(pid_) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
  if (netns_fd_ < 0) {
    stop();
    throw std::runtime_error("cannot open the target host's network namespace");
  }
  while (!port_answers(netns_fd_, port_)) {
    if (!proc_->running() || std::chrono::steady_clock::now() > deadline) {
      std::string log = proc_->output();
      stop();
      throw std::runtime_error("sshd of the target host does not answer:\n" + log);
    }
    std::this_thread::sleep_for(20ms);
  }
}

TargetHost::~TargetHost() { stop(); }

// Can be called again: each resource is reset once released, so a second call finds nothing to do.
void TargetHost::stop() {
  // Every process in the target's network namespace was started by this target host. Rounds
  // until none is left: a process killed later in a round may have forked meanwhile (an nginx
  // master replaces a worker that died), and killed processes leave the namespace as they go.
  if (pid_ > 0) {
    // Read before anything is killed, while the pid still has its /proc entry. An empty result
    // skips the sweep, as it would match every process whose link cannot be read.
    std::string target_ns = ns_link("/proc/" + std::to_string(pid_) + "/ns/net");
    for (int round = 0; !target_ns.empty() && round < 100; ++round) {
      bool found = false;
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        std::string name = entry.path().filename().string();
        // /proc also holds entries such as meminfo; only all-digit names are processes, and stoi
        // would throw on the others.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        int pid = std::stoi(name);
        // The test's own process may be in the target namespace through a NetworkScope on its main
        // thread.
        if (pid == ::getpid()) continue;
        if (ns_link("/proc/" + name + "/ns/net") == target_ns) {
          ::kill(pid, SIGKILL);
          found = true;
        }
      }
      if (!found) break;
      std::this_thread::sleep_for(10ms);  // fixed sleep: a step of the bounded loop above (100 rounds)
    }
  }
  if (proc_) {
    proc_->terminate(2000ms);
    proc_.reset();
  }
  if (netns_fd_ >= 0) {
    ::close(netns_fd_);
    netns_fd_ = -1;
  }
  pid_ = -1;
}

std::string TargetHost::private_key(TargetKey which) const {
  // Any value not listed here falls through to id_unauthorized, so a new TargetKey needs its own
  // branch.
  const char* name = which == TargetKey::kEd25519            ? "id_ed25519"
                     : which == TargetKey::kEcdsa            ? "id_ecdsa"
                     : which == TargetKey::kRsaPem           ? "id_rsa"
                     : which == TargetKey::kEd25519Encrypted ? "id_ed25519_encrypted"
                                                             : "id_unauthorized";
  return read_file(state_ / "keys" / name);
}

// Keeps the first two fields of the public key file and drops its trailing comment.
static std::string line_for(const std::string& name, const fs::path& pub) {
  std::istringstream in(read_file(pub));
  std::string type, key;
  in >> type >> key;
  return name + " " + type + " " + key + "\n";
}

std::string TargetHost::known_hosts_line() const {
  // OpenSSH writes a host with its own port as [host]:port in known_hosts.
  return line_for("[" + host() + "]:" + std::to_string(port_), state_ / "ssh_host_ed25519_key.pub");
}

std::string TargetHost::other_known_hosts_line() const {
  return line_for("[" + host() + "]:" + std::to_string(port_), state_ / "other_host_ed25519_key.pub");
}

fs::path TargetHost::path(const std::string& absolute) const {
  // /proc/<pid>/root shows the files as that process sees them, its private mounts included.
  // relative_path drops the leading slash, because joining an absolute path would replace the left
  // side: /etc/x gives /proc/42/root/etc/x for pid 42.
  return fs::path("/proc/" + std::to_string(pid_) + "/root") / fs::path(absolute).relative_path();
}

int TargetHost::exec(const std::string& script, std::string* out) const {
  // The outer shell sees the script as one quoted word, so its variables and pipes are left to the
  // inner bash. Errors are merged into the output, those of nsenter too.
  std::string cmd =
      "/usr/bin/nsenter --target " + std::to_string(pid_) + " --mount --net -- /bin/bash -c " + quote(script) + " 2>&1";
  ShellResult r = run_shell(cmd);
  if (out) *out = r.out;
  return r.status;
}

void TargetHost::start_web_server(const std::string& which) const {
  // The name goes into the commands unquoted, so nothing but these two gets through.
  if (which != "nginx" && which != "caddy") throw std::invalid_argument("start_web_server: nginx or caddy");
  std::string out;
  if (exec("systemctl start " + which + " && systemctl is-active --quiet " + which, &out) != 0) {
    std::string journal;
    exec("journalctl -u " + which + " -n 30 --no-pager", &journal);
    throw std::runtime_error(which + " did not start in the target host:\n" + out + journal);
  }
}

void TargetHost::make_certificate(const std::string& domain, const std::vector<std::string>& names) const {
  std::string cmd = "make-certificate " + quote(domain);
  for (const auto& n : names) cmd += " " + quote(n);
  std::string out;
  if (exec(cmd, &out) != 0) throw std::runtime_error("make-certificate " + domain + " failed:\n" + out);
}

void TargetHost::set_disk_use(std::optional<int> percent) const {
  // rm -f succeeds on a missing file, so clearing the value twice is fine.
  std::string cmd = percent ? "echo " + std::to_string(*percent) + " > /etc/fake-df-use" : "rm -f /etc/fake-df-use";
  if (exec(cmd) != 0) throw std::runtime_error("cannot set the target host's disk use");
}

std::string TargetHost::fake_calls(const std::string& program) const {
  std::string out;
  // A program that has no log yet gives an empty text. The quoted name joins its neighbours into
  // one path.
  exec("cat /var/log/fake-" + quote(program) + ".log 2>/dev/null || true", &out);
  return out;
}

// Reads the file itself and not proc_, so it also works after stop.
std::string TargetHost::log() const { return read_file(state_ / "target.log"); }

fs::path fixture_path(const std::string& name) { return fs::path(TESTS_SOURCE_DIR) / "fixtures" / name; }

NetworkScope::NetworkScope(const TargetHost& target) {
  // The path names this thread, since /proc/self/ns would show the main thread's namespace. The
  // object must be destroyed on the thread that made it, as the way back also moves just the
  // calling thread.
  std::string self = "/proc/self/task/" + std::to_string(::syscall(SYS_gettid)) + "/ns/net";
  saved_fd_ = ::open(self.c_str(), O_RDONLY | O_CLOEXEC);
  if (saved_fd_ < 0 || ::setns(target.netns_fd(), CLONE_NEWNET) != 0)
    throw std::runtime_error("cannot join the target host's network namespace");
}

NetworkScope::~NetworkScope() {
  if (saved_fd_ >= 0) {
    ::setns(saved_fd_, CLONE_NEWNET);
    ::close(saved_fd_);
  }
}

}  // namespace testing_support
