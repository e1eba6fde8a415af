/*
 * Finds out over a plain socket whether a VEK node answers at the configured address, and keeps
 * what was last learnt about it. Node::status probes first, stores the result through
 * update_cache, and then settles on connected, starting, conflict or offline, in that order. The
 * mark_ methods change the same state, guarded by mu_, and wait_for_came_up sleeps on it until
 * set_health_locked records a return from down to healthy. The spawned pid is an atomic outside
 * that lock.
 */
#include "services/vek/status.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/json_access.h"
#include "base/json_reader.h"
#include "base/strings.h"
#include "platform/subprocess.h"
#include "services/vek/client.h"

namespace zom::vek {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* kMinimumVersion = "0.6.2";
// update_cache compares detail_ with this text to tell whether a real explanation was ever stored.
constexpr const char* kNotCheckedYet = "VEK has not been checked yet";  // Node::detail_ at first
constexpr milliseconds kSocketStep{1000};
constexpr milliseconds kProbeWhole{3000};  // a node that trickles bytes cannot hold a status longer
constexpr milliseconds kOccupiedConnect{750};
// Covers the whole answer, headers included.
constexpr std::size_t kMaxHealthBytes = 1 << 20;

// Owns one descriptor and closes it on destruction; it cannot be copied, as two owners would close
// the same descriptor. Call connect once per object and before the other methods. The socket is
// non-blocking, so waiting is done in poll with a limit.
class Socket {
 public:
  Socket() = default;
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // An IPv4 connection to host:port within `limit`; false when it could not be made.
  bool connect(const std::string& host, int port, milliseconds limit) {
    addrinfo hints{};
    // Restricts the lookup to IPv4, which is what makes the copy into a sockaddr_in below fit. The
    // first address found is the one tried.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found) return false;
    sockaddr_in addr{};
    std::memcpy(&addr, found->ai_addr, sizeof(addr));
    ::freeaddrinfo(found);

    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) return false;
    // A non-blocking connect normally returns at once with EINPROGRESS; any other error is final.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      if (errno != EINPROGRESS) return false;
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
      // The socket also becomes writable when the connection failed, so SO_ERROR has to be read to
      // tell a refused connection from an open one.
      int err = 0;
      socklen_t len = sizeof(err);
      if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return false;
    }
    return true;
  }

  bool send_all(const std::string& bytes, Clock::time_point deadline) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      if (!wait(POLLOUT, deadline)) return false;
      // send may take only part of the bytes, hence the offset. MSG_NOSIGNAL turns a write to a
      // closed peer into an error; without it SIGPIPE could end the process.
      ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      // Goes back to wait, which checks the deadline again, so retries cannot go on for ever.
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Everything until the peer closes; false on a time-out, an error or more than `cap` bytes.
  bool read_to_end(std::string& out, std::size_t cap, Clock::time_point deadline) {
    char buf[4096];
    for (;;) {
      if (!wait(POLLIN, deadline)) return false;
      ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n < 0) return false;
      if (n == 0) return true;
      out.append(buf, static_cast<std::size_t>(n));
      if (out.size() > cap) return false;
    }
  }

 private:
  // One socket step: at most kSocketStep, and never past the probe's deadline.
  bool wait(short events, Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    // Must return before poll, for which a negative time-out means waiting without limit. With
    // 2500 ms left the step is 1000 ms, with 400 ms left it is 400 ms.
    if (left.count() <= 0) return false;
    pollfd p{fd_, events, 0};
    return ::poll(&p, 1, static_cast<int>(std::min(left, kSocketStep).count())) == 1;
  }

  int fd_ = -1;
};

// Digits of each "."-separated piece, as whole numbers; none for a text without any digit.
std::optional<std::vector<unsigned long long>> parse_version(const std::string& text) {
  std::string t = str::trim(text);
  bool any_digit = false;
  for (char ch : t) any_digit = any_digit || std::isdigit(static_cast<unsigned char>(ch));
  if (!any_digit) return std::nullopt;
  std::vector<unsigned long long> parts;
  for (const std::string& piece : str::split(t, '.')) {
    unsigned long long v = 0;
    for (char ch : piece) {
      // Other characters are skipped, not treated as an end: "v0.6.2" gives 0, 6, 2, and a piece
      // "2-rc1" gives 21. A piece without digits counts as 0.
      if (!std::isdigit(static_cast<unsigned char>(ch))) continue;
      // Sticks at the largest value instead of wrapping round, so a huge number cannot compare as
      // a small one.
      v = v > (~0ULL - 9) / 10 ? ~0ULL : v * 10 + static_cast<unsigned>(ch - '0');
    }
    parts.push_back(v);
  }
  return parts;
}

}  // namespace

NodeAddress node_address(const Environment& env) {
  NodeAddress a;
  std::string url = client::base_url(env);
  a.base_url = url;
  a.host = "127.0.0.1";

  std::string rest = url;
  if (auto scheme = rest.find("://"); scheme != std::string::npos) rest = rest.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
  std::string host = rest, port;
  // A bracketed host contains colons of its own, so a port is accepted only directly after the
  // closing bracket.
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    host = rest.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    if (close != std::string::npos && close + 1 < rest.size() && rest[close + 1] == ':') port = rest.substr(close + 2);
  } else if (auto colon = rest.rfind(':'); colon != std::string::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  if (!host.empty()) a.host = host;
  // At most five digits keep atoi within int; 99999 gets this far and is then dropped by the range
  // check.
  if (!port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos) {
    int p = std::atoi(port.c_str());
    if (p >= 1 && p <= 65535) a.port = p;
  }
  return a;
}

std::optional<json> probe_health(const NodeAddress& address) {
  // Taken before connecting, so the time spent on the connection counts towards the whole.
  auto deadline = Clock::now() + kProbeWhole;
  Socket sock;
  if (!sock.connect(address.host, address.port, kSocketStep)) return std::nullopt;
  // "Connection: close" is needed because read_to_end takes the peer's closing as the end of the
  // answer; a connection kept open would run into the time-out.
  std::string request = "GET /health HTTP/1.1\r\nHost: " + address.host + ":" + std::to_string(address.port) +
                        "\r\nConnection: close\r\n\r\n";
  std::string answer;
  if (!sock.send_all(request, deadline) || !sock.read_to_end(answer, kMaxHealthBytes, deadline)) return std::nullopt;
  auto split = answer.find("\r\n\r\n");
  if (split == std::string::npos) return std::nullopt;
  if (!str::starts_with(answer, "HTTP/1.1 200") && !str::starts_with(answer, "HTTP/1.0 200")) return std::nullopt;
  json body = json_reader::parse_or_discarded<json>(answer.substr(split + 4));
  // Also turns away a body that is not valid JSON.
  if (!body.is_object()) return std::nullopt;
  // Another web server may answer 200 on the same port; only this name makes it the node.
  auto service = body.find("service");
  if (service == body.end() || !service->is_string() || service->get<std::string>() != "vek") return std::nullopt;
  return body;
}

std::optional<std::string> version_warning(const json& health) {
  if (!health.is_object()) return std::nullopt;
  auto v = health.find("version");
  if (v == health.end() || v->is_null()) return std::nullopt;
  std::string reported = json_access::as_text(*v);
  auto have = parse_version(reported);
  auto want = parse_version(kMinimumVersion);
  // Vectors compare piece by piece as numbers: 0.5.9 is older than 0.6.2, while 0.10.0 is not. A
  // shorter version that is otherwise equal, such as 0.6, counts as older.
  if (!have || !want || !(*have < *want)) return std::nullopt;
  return "VEK is running an older version (" + reported + ") than this Tessaryn build expects (>= " + kMinimumVersion +
         "). Some VEK-backed features may not work correctly until VEK is updated.";
}

// The caller must hold mu_. Only a change from a recorded down state to healthy sets came_up_, so
// a first healthy result is not reported as a return. The flag stays set until wait_for_came_up
// takes it.
void Node::set_health_locked(bool healthy) {
  if (healthy && !healthy_ && seen_down_) {
    came_up_ = true;
    came_up_cv_.notify_all();
  }
  healthy_ = healthy;
  seen_down_ = !healthy;
  if (healthy) starting_until_ = {};
}

void Node::update_cache(bool healthy, const std::optional<std::string>& detail) {
  std::lock_guard lk(mu_);
  // A node seen healthy before and gone now: its healthy explanation no longer holds.
  bool was_healthy = healthy_;
  // Overwrites healthy_, which is why its old value was saved first.
  set_health_locked(healthy);
  // If the node was down already and has a reason stored, for instance by mark_unreachable, a
  // further failed probe keeps that reason.
  if (detail) detail_ = *detail;
  else if (healthy) detail_ = "VEK local node is healthy";
  else if (was_healthy || detail_ == kNotCheckedYet) detail_ = "VEK is not reachable";
}

void Node::mark_reachable() {
  std::lock_guard lk(mu_);
  set_health_locked(true);
  detail_ = "VEK reachable (confirmed by live request)";
}

void Node::mark_unreachable(const std::string& detail) {
  std::lock_guard lk(mu_);
  set_health_locked(false);
  // Closed explicitly, since set_health_locked does so only for a healthy node. update_cache
  // leaves the window open on a failed probe, so status can go on reporting "starting".
  starting_until_ = {};
  detail_ = detail;
}

void Node::mark_starting(std::chrono::seconds seconds, const std::string& detail) {
  std::lock_guard lk(mu_);
  detail_ = detail;
  // A later call can extend the window but not shorten it: with 30 s left, a request for 10 s
  // changes nothing.
  starting_until_ = std::max(starting_until_, Steady::now() + seconds);
}

void Node::close_starting_window() {
  std::lock_guard lk(mu_);
  starting_until_ = {};
}

bool Node::starting_window_open() const {
  std::lock_guard lk(mu_);
  return Steady::now() < starting_until_;
}

pid_t Node::spawned_pid() {
  pid_t pid = spawned_.load();
  if (pid > 0 && !process::still_running(pid)) {
    // Clears the pid only if it is still the one just checked; set_spawned_pid may have stored a
    // new process in the meantime, and that one must stay.
    spawned_.compare_exchange_strong(pid, -1);
    return -1;
  }
  return pid;
}

void Node::set_spawned_pid(pid_t pid) { spawned_.store(pid); }

bool Node::wait_for_came_up(std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  // The predicate is checked before sleeping, so a return that happened before the call is
  // reported at once. Clearing the flag below means that one return satisfies one waiter, although
  // all are woken.
  if (!came_up_cv_.wait_for(lk, limit, [&] { return came_up_; })) return false;
  came_up_ = false;
  return true;
}

// Sends nothing, so it tells only that something listens there, not what it is.
bool accepts_connections(const NodeAddress& address) {
  Socket sock;
  return sock.connect(address.host, address.port, kOccupiedConnect);
}

bool Node::is_known_healthy() const {
  std::lock_guard lk(mu_);
  return healthy_;
}

std::string Node::status_detail() const {
  std::lock_guard lk(mu_);
  return detail_;
}

json Node::status() {
  NodeAddress address = node_address(env_);
  std::optional<json> health = probe_health(address);
  // Stored before the state is chosen: a healthy result also closes the starting window. mu_ is
  // taken by each helper for itself and is not held during the probe, so a slow node does not
  // block the other methods.
  update_cache(health.has_value());
  json out = {{"state", "offline"}, {"baseUrl", address.base_url}, {"pid", nullptr}};
  pid_t pid = spawned_pid();
  if (health) {
    std::optional<std::string> warning = version_warning(*health);
    out["state"] = "connected";
    // Stays null when the node that answers was not spawned through this object.
    if (pid > 0) out["pid"] = pid;
    out["detail"] = warning ? *warning : "VEK local node is healthy";
    out["health"] = *health;
    out["versionWarning"] = warning ? json(*warning) : json(nullptr);
    return out;
  }
  // Tested before the port, because a spawned node may already accept connections while it does
  // not yet answer /health, and would otherwise be reported as a conflict.
  if (pid > 0 || starting_window_open()) {
    out["state"] = "starting";
    if (pid > 0) out["pid"] = pid;
    out["detail"] = "VEK is starting";
    return out;
  }
  if (accepts_connections(address)) {
    out["state"] = "conflict";
    out["detail"] = "The VEK port is occupied by a process that is not VEK";
    return out;
  }
  // Gives the last stored reason, which may be more exact than the failed probe itself.
  out["detail"] = status_detail();
  return out;
}

}  // namespace zom::vek
