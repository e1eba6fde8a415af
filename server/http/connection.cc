#include "http/connection.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/idle_tasks.h"
#include "base/log.h"
#include "http/worker_pool.h"

namespace zom::http {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// What the request handlers decide about the connection they are served on.
struct ConnectionState {
  bool close_after_answer = false;
};
thread_local ConnectionState* t_connection = nullptr;

int to_ms(time_t sec, time_t usec) { return static_cast<int>(sec * 1000 + usec / 1000); }

// poll() for one socket, restarted after signals; > 0 when ready (`revents` then says for what).
int wait_for(socket_t fd, short events, int timeout_ms, short* revents = nullptr) {
  auto deadline = Clock::now() + milliseconds(timeout_ms);
  while (true) {
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, timeout_ms);
    if (revents) *revents = p.revents;
    if (r >= 0 || errno != EINTR) return r;
    timeout_ms = static_cast<int>(
        std::max<long long>(0, std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count()));
  }
}

bool address_of(const sockaddr_storage& addr, socklen_t len, std::string& ip, int& port) {
  if (addr.ss_family == AF_INET) port = ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
  else if (addr.ss_family == AF_INET6) port = ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);
  else return false;
  std::array<char, NI_MAXHOST> host{};
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&addr), len, host.data(), host.size(), nullptr, 0,
                    NI_NUMERICHOST) != 0)
    return false;
  ip = host.data();
  return true;
}

// The two ends of a connection, taken once when it is accepted.
struct Addresses {
  std::string remote_ip, local_ip;
  int remote_port = 0, local_port = 0;
};

// Deadlines of a request's body, in the watcher and on a worker: a client that sends nothing for
// kBodyQuietMs, or less than kBodyMinRate bytes a second on average once kBodyGraceMs have passed
// (on a worker: kBusyGraceMs while requests wait for one), loses its connection, and so does one whose
// body is not whole by ServingLimits::body_deadline; trickling bodies cannot hold what the rest of the
// server needs.
constexpr int kBodyQuietMs = 10000;
constexpr int kBodyGraceMs = 10000;
constexpr int kBusyGraceMs = 300;
constexpr size_t kBodyMinRate = 1024;

// One connection as the library's request parser reads and writes it. Reads come first from what
// the watcher already read (the head, perhaps more), then from the socket, buffered (the parser
// reads header lines a byte at a time); reads and writes wait at most the server's timeouts.
// An answer's head is held back and goes out with the first piece of its body in one send; it is
// sent alone when no body follows (flush()), and before anything is read or waited for.
class SocketStream final : public httplib::Stream {
 public:
  SocketStream(socket_t fd, int read_timeout_ms, int write_timeout_ms, std::string buffered, const Addresses& ends)
      : fd_(fd),
        read_timeout_ms_(read_timeout_ms),
        write_timeout_ms_(write_timeout_ms),
        buf_(std::move(buffered)),
        ends_(ends) {}

  bool is_readable() const override {
    if (off_ < buf_.size()) return true;
    if (!flush()) return false;
    return wait_for(fd_, POLLIN, read_timeout_ms_) > 0;
  }

  // Writable, and the client has not closed its side (event streams stop on this). One poll answers
  // both in the usual case.
  bool is_writable() const override {
    if (!flush()) return false;
    short ready = 0;
    if (wait_for(fd_, POLLOUT | POLLIN | POLLRDHUP, write_timeout_ms_, &ready) <= 0 ||
        (ready & (POLLERR | POLLNVAL | POLLHUP | POLLRDHUP)))
      return false;
    if (ready & POLLIN) {
      char c;
      ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n == 0) return false;  // the client closed
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    }
    return (ready & POLLOUT) || wait_for(fd_, POLLOUT, write_timeout_ms_) > 0;
  }

  ssize_t read(char* ptr, size_t size) override {
    if (off_ < buf_.size()) {
      size_t n = std::min(size, buf_.size() - off_);
      std::memcpy(ptr, buf_.data() + off_, n);
      off_ += n;
      return static_cast<ssize_t>(n);
    }
    // A held head (an interim "100 Continue") goes out before the wait for the body it asks for.
    if (!flush() || !wait_for_body()) return -1;
    if (size >= kChunk) return receive(ptr, size);
    buf_.resize(kChunk);
    off_ = 0;
    ssize_t got = receive(buf_.data(), kChunk);
    buf_.resize(got > 0 ? static_cast<size_t>(got) : 0);
    if (got <= 0) return got;
    size_t n = std::min(size, static_cast<size_t>(got));
    std::memcpy(ptr, buf_.data(), n);
    off_ = n;
    return static_cast<ssize_t>(n);
  }

  // An answer's head is kept; the first write after it sends both at once, without waiting first
  // (it waits, up to the write timeout, only when the socket would block). Later writes (the rest of
  // a large body, the pieces of a stream) first check that the client is still there.
  ssize_t write(const char* ptr, size_t size) override {
    if (size == 0) return 0;
    if (expect_head_ && size > 5 && std::string_view(ptr, 5) == "HTTP/") {
      held_.assign(ptr, size);  // an answer's head: it waits for the body
      expect_head_ = false;
      return static_cast<ssize_t>(size);
    }
    if (held_.empty() && !is_writable()) return -1;
    while (!held_.empty()) {
      iovec parts[2] = {{held_.data(), held_.size()}, {const_cast<char*>(ptr), size}};
      ssize_t n = send_parts(parts, 2);
      if (n < 0) return -1;
      size_t sent = static_cast<size_t>(n);
      if (sent < held_.size()) {
        held_.erase(0, sent);
        continue;
      }
      sent -= held_.size();
      held_.clear();
      if (sent > 0) return static_cast<ssize_t>(sent);
    }
    iovec part = {const_cast<char*>(ptr), size};
    return send_parts(&part, 1);
  }

  // The next write may be the head of the next answer.
  void next_answer() { expect_head_ = true; }

  // Sends a head still held back; false when the connection failed. A head sent alone (an interim
  // "100 Continue", an answer without a body) may be followed by another one.
  bool flush() const {
    if (!held_.empty()) expect_head_ = true;
    while (!held_.empty()) {
      iovec part = {held_.data(), held_.size()};
      ssize_t n = send_parts(&part, 1);
      if (n < 0) {
        held_.clear();
        return false;
      }
      held_.erase(0, static_cast<size_t>(n));
    }
    return true;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = ends_.remote_ip;
    port = ends_.remote_port;
  }

  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = ends_.local_ip;
    port = ends_.local_port;
  }

  socket_t socket() const override { return fd_; }

  // What was read from the socket but not yet parsed (a further request, pipelined).
  std::string_view buffered() const { return std::string_view(buf_).substr(off_); }
  std::string take_buffered() {
    std::string rest = buf_.substr(off_);
    buf_.clear();
    off_ = 0;
    return rest;
  }

 private:
  static constexpr size_t kChunk = 4096;

  ssize_t receive(char* ptr, size_t size) {
    while (true) {
      ssize_t n = ::recv(fd_, ptr, size, 0);
      if (n > 0) received_ += static_cast<size_t>(n);
      if (n >= 0 || errno != EINTR) return n;
    }
  }

  // One sendmsg of the parts; > 0: bytes sent. Waits for room only when the socket has none.
  ssize_t send_parts(iovec* parts, size_t count) const {
    msghdr msg{};
    msg.msg_iov = parts;
    msg.msg_iovlen = count;
    while (true) {
      ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) return n;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        short ready = 0;
        if (wait_for(fd_, POLLOUT, write_timeout_ms_, &ready) > 0 && !(ready & (POLLERR | POLLNVAL | POLLHUP)))
          continue;
      }
      return -1;
    }
  }

  // Waits for more of the body, in short steps so that a body that falls behind (or a pool that runs
  // short of workers meanwhile) ends the wait; false when the connection is to end.
  bool wait_for_body() const {
    auto until = std::min(Clock::now() + milliseconds(std::min(read_timeout_ms_, kBodyQuietMs)), body_deadline_);
    while (true) {
      if (body_too_slow()) return false;
      auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now()).count();
      if (left <= 0) return false;
      int r = wait_for(fd_, POLLIN, static_cast<int>(std::min<long long>(left, 250)));
      if (r != 0) return r > 0;
    }
  }

  bool body_too_slow() const {
    auto ran = std::chrono::duration_cast<milliseconds>(Clock::now() - started_).count();
    bool busy = short_of_workers_ && short_of_workers_();
    if (ran < (busy ? kBusyGraceMs : kBodyGraceMs)) return false;
    return received_ < kBodyMinRate * static_cast<size_t>(std::max<long long>(1, ran / 1000));
  }

  socket_t fd_;
  int read_timeout_ms_, write_timeout_ms_;
  std::string buf_;
  size_t off_ = 0;
  mutable std::string held_;         // an answer's head, not sent yet
  mutable bool expect_head_ = true;  // nothing of the current answer written yet
  const Addresses& ends_;
  Clock::time_point started_ = Clock::now();  // when a worker took the connection
  size_t received_ = 0;                       // bytes read from the socket since
  std::function<bool()> short_of_workers_;    // true while requests wait for a worker
  Clock::time_point body_deadline_ = Clock::time_point::max();

 public:
  void set_body_deadline(Clock::time_point t) { body_deadline_ = t; }
  void set_short_of_workers(std::function<bool()> f) { short_of_workers_ = std::move(f); }
};

bool head_complete(std::string_view bytes) { return bytes.find("\r\n\r\n") != std::string_view::npos; }

// How much of a request's body the watcher reads before a worker must take over.
constexpr size_t kWatcherBodyBytes = 64 * 1024;

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::string_view trim(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// Where the body of the request at the start of `bytes` (its head whole) stands.
enum class BodyState {
  Complete,  // whole in `bytes` (or there is none)
  Partial,   // more is to come
  Worker     // the request parser is to see it as it is: an interim answer is asked for, or the framing
             // is one it refuses
};

// A chunked body from `pos`: whole, partial, or not framed as chunks.
BodyState chunked_state(std::string_view bytes, size_t pos) {
  while (true) {
    size_t eol = bytes.find("\r\n", pos);
    if (eol == std::string_view::npos) return bytes.size() - pos > 32 ? BodyState::Worker : BodyState::Partial;
    std::string_view line = bytes.substr(pos, eol - pos);
    line = line.substr(0, line.find(';'));  // chunk extensions
    line = trim(line);
    if (line.empty() || line.size() > 16) return BodyState::Worker;
    size_t size = 0;
    for (char ch : line) {
      int d = std::isdigit(static_cast<unsigned char>(ch)) ? ch - '0'
              : (ch >= 'a' && ch <= 'f')                   ? ch - 'a' + 10
              : (ch >= 'A' && ch <= 'F')                   ? ch - 'A' + 10
                                                           : -1;
      if (d < 0) return BodyState::Worker;
      size = size * 16 + static_cast<size_t>(d);
    }
    pos = eol + 2;
    if (size == 0) {  // the last chunk, then trailers up to an empty line
      if (bytes.substr(pos, 2) == "\r\n") return BodyState::Complete;
      return bytes.find("\r\n\r\n", pos) == std::string_view::npos ? BodyState::Partial : BodyState::Complete;
    }
    if (bytes.size() - pos < size + 2) return BodyState::Partial;
    pos += size + 2;
  }
}

BodyState body_state(std::string_view bytes) {
  size_t end = bytes.find("\r\n\r\n");
  if (end == std::string_view::npos) return BodyState::Partial;
  std::string_view head = bytes.substr(0, end + 2);
  std::optional<size_t> length;
  bool chunked = false;
  size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos && pos + 2 < head.size()) {
    size_t next = head.find("\r\n", pos + 2);
    std::string_view line = head.substr(pos + 2, next - pos - 2);
    pos = next;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = line.substr(0, colon), value = trim(line.substr(colon + 1));
    if (iequal(name, "Content-Length")) {
      if (length || value.empty() || value.size() > 18 ||
          value.find_first_not_of("0123456789") != std::string_view::npos)
        return BodyState::Worker;
      length = std::stoull(std::string(value));
    } else if (iequal(name, "Transfer-Encoding")) {
      if (chunked || !iequal(value, "chunked")) return BodyState::Worker;
      chunked = true;
    } else if (iequal(name, "Expect")) {
      return BodyState::Worker;
    }
  }
  if (chunked) return length ? BodyState::Worker : chunked_state(bytes, end + 4);
  return bytes.size() - (end + 4) >= length.value_or(0) ? BodyState::Complete : BodyState::Partial;
}

// What is buffered holds a whole request, its body included.
bool request_complete(std::string_view bytes) {
  return head_complete(bytes) && body_state(bytes) == BodyState::Complete;
}

// A head larger than this is refused (431) without being parsed.
constexpr size_t kMaxHeadBytes = 64 * 1024;

const std::string& too_many_connections() {
  static const std::string answer = [] {
    std::string body = R"({"detail":"Too many connections from this address"})";
    return "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nRetry-After: 1\r\nConnection: close\r\n\r\n" + body;
  }();
  return answer;
}
constexpr std::string_view kHeadTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// Answers on a connection no worker serves: the socket's buffer takes it whole, or the client is not
// reading and loses it.
void send_now(socket_t fd, std::string_view bytes) {
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// An answer that ends the connection is out, but the client may still be sending a body nobody reads.
// Closing with unread data would reset the connection, and the client could lose the answer: the
// server sends the end of the stream, then the watcher reads and drops what still comes until a
// second passes without data (`drain_for` at most).
constexpr auto kDrainQuiet = std::chrono::seconds(1);

// Worker threads kept however long they sit idle; the others end after a few idle seconds.
constexpr size_t kCoreWorkers = 4;

// How long a connection just answered waits for its next request in an event loop (milliseconds).
constexpr int kLingerMs = 10;
// A loop's worker that has served one request for this long hands the loop's other connections to
// another worker; the watcher looks this often while loops run.
constexpr auto kHandOffAfter = std::chrono::milliseconds(2);
constexpr int kWatchdogMs = 2;

struct Loop;

// One client connection.
struct Conn {
  enum class Phase {
    head,    // waiting for (the rest of) a request head
    body,    // the head is whole; the watcher reads the body, up to kWatcherBodyBytes of it
    queued,  // the body needs a worker to read it, and waits (unread) for a place among body_workers
    idle,    // kept alive after an answer, nothing of a next request yet
    drain,   // answered and closing: what arrives is dropped
    linger   // just answered, waiting in an event loop for the next request
  };
  socket_t fd = INVALID_SOCKET;
  std::string ip;
  Addresses ends;   // ends.remote_ip == ip
  std::string buf;  // read, not yet parsed
  Phase phase = Phase::head;
  Clock::time_point deadline;     // head: the whole head; body, queued: the whole body; idle: the
                                  // keep-alive wait; drain: the end
  Clock::time_point body_since;   // body: when the head was whole
  size_t body_at = 0;             // body: bytes of `buf` when the head was whole
  bool body_worker = false;       // its worker holds one of the places of body_workers
  Clock::time_point quiet_until;  // drain: closed when nothing came until then
  size_t served = 0;
  bool counted = false;  // counts toward its address's connections
  Loop* loop = nullptr;  // the event loop it is registered with (its lock guards `serving`)
  bool serving = false;  // its loop's worker is serving it
};

// An event loop: answered connections waiting for their next request, and the worker that runs it.
struct Loop {
  int ep = -1;
  std::mutex mu;
  std::unordered_map<int, std::shared_ptr<Conn>> conns;  // by socket, the one being served among them
  uint64_t runner = 0;                                   // the generation of its worker; 0: none
  uint64_t generations = 0;
  Clock::time_point busy_since;  // when its worker began to serve the request it serves
  Clock::time_point next_sweep;
  bool closed = false;  // the server stops
  // Written under the lock, read without it to pick a loop for a connection.
  std::atomic<bool> busy{false};  // its worker serves a request
  std::atomic<size_t> count{0};   // connections, and places taken for connections joining
};

// How a connection goes on after its requests were served.
enum class Served { kept, close, drain };

auto& conn_log() { return log::named<"zom.http">(); }

}  // namespace

size_t default_event_loops() { return 2 * size_t{std::max(1u, std::thread::hardware_concurrency())}; }

class HttpServer::Connections {
 public:
  Connections(HttpServer& server, ServingLimits limits) : server_(server), limits_(limits) {}
  ~Connections() { stop(); }

  void start() {
    std::lock_guard<std::mutex> lock(mu_);
    if (started_) return;
    started_ = true;
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = wake_;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev);
    WorkerPoolOptions workers;
    workers.max = limits_.workers;
    workers.core = std::min<size_t>(limits_.workers, kCoreWorkers);
    // Caches give back what the work filled, then glibc what the workers freed in its arenas.
    workers.on_idle = [] { idle_tasks::give_back(); };
    pool_ = std::make_unique<WorkerPool>(std::move(workers));
    body_workers_ = limits_.body_workers ? limits_.body_workers : std::max<size_t>(1, limits_.workers / 4);
    size_t loops = limits_.event_loops ? limits_.event_loops : default_event_loops();
    for (size_t i = 0; i < loops; ++i) {
      auto loop = std::make_unique<Loop>();
      loop->ep = ::epoll_create1(EPOLL_CLOEXEC);
      loops_.push_back(std::move(loop));
    }
    watcher_ = std::thread([this] { watch(); });
  }

  // Closes the waiting connections and lets the requests being served finish.
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!started_ || stopping_) return;
      stopping_ = true;
    }
    uint64_t one = 1;
    [[maybe_unused]] auto w = ::write(wake_, &one, sizeof(one));
    watcher_.join();
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (auto& [fd, c] : parked_) close_locked(*c);
      parked_.clear();
    }
    // A connection being served is closed once its answer is out (it finds its loop closed).
    for (auto& loop : loops_) {
      std::lock_guard<std::mutex> hold(loop->mu);
      loop->closed = true;
      for (auto it = loop->conns.begin(); it != loop->conns.end();) {
        if (it->second->serving) {
          ++it;
          continue;
        }
        it->second->loop = nullptr;
        std::lock_guard<std::mutex> lock(mu_);
        close_locked(*it->second);
        it = loop->conns.erase(it);
      }
    }
    pool_->shutdown();
    for (auto& loop : loops_) ::close(loop->ep);
    ::close(epoll_);
    ::close(wake_);
  }

  // A new connection (on the accepting thread): it waits for its first request head, or is refused.
  void accept(socket_t sock) {
    auto c = std::make_shared<Conn>();
    c->fd = sock;
    sockaddr_storage addr{};
    socklen_t len = sizeof(addr);
    if (::getpeername(sock, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      address_of(addr, len, c->ends.remote_ip, c->ends.remote_port);
    len = sizeof(addr);
    if (::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      address_of(addr, len, c->ends.local_ip, c->ends.local_port);
    c->ip = c->ends.remote_ip;
    // Looked at before the lock: a proxy given by name may need a lookup.
    bool uncapped = limits_.uncapped_peer && limits_.uncapped_peer(c->ip);
    auto now = Clock::now();
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) {
      close_locked(*c);
      return;
    }
    size_t& from_ip = per_ip_[c->ip];
    if (!uncapped && from_ip >= limits_.connections_per_client) {
      if (now >= next_refusal_log_) {
        conn_log()->warn("Refusing connections from {}: {} open (server.max_connections_per_client)", c->ip, from_ip);
        next_refusal_log_ = now + std::chrono::seconds(10);
      }
      send_now(sock, too_many_connections());
      start_drain(*c, now, std::chrono::seconds(1));
    } else {
      ++from_ip;
      ++open_;
      c->counted = true;
      c->deadline = now + limits_.head_deadline;
    }
    park_locked(c);
  }

 private:
  // The watcher: reads heads as they arrive, hands whole ones to a worker, ends connections whose time
  // is up.
  void watch() {
    std::array<epoll_event, 256> events;
    auto next_sweep = Clock::now();
    auto next_watch = Clock::now();
    while (true) {
      // While loops run, their workers are looked at every few milliseconds (hand_off_stuck).
      napping_ = true;
      int timeout = runners_.load() > 0 ? kWatchdogMs : 100;
      int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), timeout);
      napping_ = false;
      if (runners_.load() > 0 && Clock::now() >= next_watch) {
        hand_off_stuck(Clock::now());
        next_watch = Clock::now() + std::chrono::milliseconds(kWatchdogMs);
      }
      std::vector<std::shared_ptr<Conn>> ready;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (stopping_) return;
        auto now = Clock::now();
        for (int i = 0; i < n; ++i) {
          int fd = events[static_cast<size_t>(i)].data.fd;
          if (fd == wake_) {
            uint64_t count;
            [[maybe_unused]] auto r = ::read(wake_, &count, sizeof(count));
            continue;
          }
          auto it = parked_.find(fd);
          if (it == parked_.end()) continue;
          auto c = it->second;
          if (c->phase == Conn::Phase::queued) {  // not read: only its end is watched
            auto what = events[static_cast<size_t>(i)].events;
            if (what & (EPOLLHUP | EPOLLERR)) {
              unpark_locked(fd);
              close_locked(*c);
            } else if (what & EPOLLRDHUP) {
              // The client has sent all it will: its worker reads the rest and the end. Only a failed
              // connection is reported from here on.
              epoll_event none{};
              none.data.fd = fd;
              ::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &none);
            }
            continue;
          }
          if (!receive_locked(*c, now)) {
            unpark_locked(fd);
            // A body cut short: the worker reads its end and answers that it is incomplete.
            if (c->phase == Conn::Phase::body) ready.push_back(std::move(c));
            else close_locked(*c);
          } else {
            advance_locked(c, now, ready);
          }
        }
        if (now >= next_sweep) {
          sweep_locked(now);
          hand_queued_locked(ready);
          next_sweep = now + std::chrono::milliseconds(100);
        }
      }
      for (auto& c : ready) pool_->enqueue([this, c] { serve(c); });
    }
  }

  // Reads what the client sent; false when it closed or failed.
  bool receive_locked(Conn& c, Clock::time_point now) {
    std::array<char, 16 * 1024> tmp;
    ssize_t n = ::recv(c.fd, tmp.data(), tmp.size(), MSG_DONTWAIT);
    if (n == 0) return false;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    if (c.phase == Conn::Phase::drain) {
      c.quiet_until = now + kDrainQuiet;
      return true;
    }
    if (c.phase == Conn::Phase::idle) {
      c.phase = Conn::Phase::head;
      c.deadline = now + limits_.head_deadline;
    }
    c.buf.append(tmp.data(), static_cast<size_t>(n));
    return true;
  }

  // Moves a connection on from what its buffer holds: a whole head starts its body's wait, a whole
  // request goes to a worker (into `ready`), a body the watcher cannot take whole waits for a worker's
  // place among body_workers.
  void advance_locked(const std::shared_ptr<Conn>& c, Clock::time_point now,
                      std::vector<std::shared_ptr<Conn>>& ready) {
    if (c->phase == Conn::Phase::head) {
      size_t end = c->buf.find("\r\n\r\n");
      if (end == std::string::npos) {
        if (c->buf.size() > kMaxHeadBytes) {
          send_now(c->fd, kHeadTooLarge);
          c->buf.clear();
          start_drain(*c, now, std::chrono::seconds(5));
        }
        return;
      }
      c->phase = Conn::Phase::body;
      c->body_since = now;
      c->body_at = end + 4;
      c->deadline = now + limits_.body_deadline;
    }
    if (c->phase != Conn::Phase::body) return;
    BodyState state = body_state(c->buf);
    if (state == BodyState::Complete) {
      unpark_locked(c->fd);
      ready.push_back(c);
      return;
    }
    if (state == BodyState::Partial && c->buf.size() - c->body_at <= kWatcherBodyBytes) return;
    // Left unread until a worker takes it.
    c->phase = Conn::Phase::queued;
    epoll_event ev{};
    ev.events = EPOLLRDHUP;
    ev.data.fd = c->fd;
    ::epoll_ctl(epoll_, EPOLL_CTL_MOD, c->fd, &ev);
    queued_.push_back(c);
    hand_queued_locked(ready);
  }

  // Hands waiting bodies to workers while places among body_workers are free.
  void hand_queued_locked(std::vector<std::shared_ptr<Conn>>& ready) {
    while (body_busy_ < body_workers_ && !queued_.empty()) {
      auto c = std::move(queued_.front());
      queued_.pop_front();
      if (c->fd == INVALID_SOCKET || c->phase != Conn::Phase::queued) continue;
      unpark_locked(c->fd);
      c->body_worker = true;
      ++body_busy_;
      ready.push_back(std::move(c));
    }
  }

  // On the worker serving `c`: gives its place back. The flag is set before the connection was handed
  // over and cleared only here, so most requests (which hold no place) take no lock.
  void release_body_worker(Conn& c) {
    if (!c.body_worker) return;
    std::lock_guard<std::mutex> lock(mu_);
    c.body_worker = false;
    --body_busy_;
  }

  // Ends connections whose head, keep-alive wait or drain is over, and idle kept-alive ones while
  // requests wait for a worker.
  void sweep_locked(Clock::time_point now) {
    bool short_of_workers = pool_->saturated();
    std::vector<int> done;
    for (auto& [fd, c] : parked_) {
      bool over = now >= c->deadline || (c->phase == Conn::Phase::drain && now >= c->quiet_until) ||
                  (c->phase == Conn::Phase::idle && short_of_workers) ||
                  (c->phase == Conn::Phase::body && body_too_slow(*c, now));
      if (over) done.push_back(fd);
    }
    for (int fd : done) {
      auto c = parked_[fd];
      unpark_locked(fd);
      close_locked(*c);
    }
  }

  // A body the watcher reads that falls behind the minimum rate (a queued one waits for the server,
  // not for its client: only its deadline counts).
  static bool body_too_slow(const Conn& c, Clock::time_point now) {
    auto ran = std::chrono::duration_cast<milliseconds>(now - c.body_since).count();
    if (ran < kBodyGraceMs) return false;
    return c.buf.size() - c.body_at < kBodyMinRate * static_cast<size_t>(ran / 1000);
  }

  // On a worker: serves the request whose head has arrived (and any further whole ones already
  // read), then keeps the connection in an event loop for its next request (running that loop when it
  // has no worker), hands it back to the watcher, or ends it.
  void serve(const std::shared_ptr<Conn>& c) {
    Served how = serve_requests(*c);
    auto [loop, generation] = hand_on(c, how);
    while (generation) generation = run_loop(*loop, generation);
  }

  // Serves the whole request at the start of the connection's buffer, and the next ones while they are
  // whole too; what is read of a further one stays in the buffer.
  Served serve_requests(Conn& c) {
    SocketStream stream(c.fd, to_ms(server_.read_timeout_sec_, server_.read_timeout_usec_),
                        to_ms(server_.write_timeout_sec_, server_.write_timeout_usec_), std::move(c.buf), c.ends);
    stream.set_short_of_workers([this] { return pool_->saturated(); });
    stream.set_body_deadline(c.deadline);
    c.buf.clear();
    ConnectionState state;
    t_connection = &state;
    bool keep = true;
    while (keep) {
      ++c.served;
      // The last request of the connection when workers run short: its client reconnects later
      // instead of holding its place.
      bool last = c.served >= server_.keep_alive_max_count_ || stopping() || pool_->saturated();
      bool client_closes = false;
      stream.next_answer();
      bool ok = server_.process_request(stream, last, client_closes, nullptr) && stream.flush();
      release_body_worker(c);
      keep = ok && !last && !client_closes && !state.close_after_answer;
      if (!request_complete(stream.buffered())) break;
    }
    t_connection = nullptr;
    release_body_worker(c);
    c.buf = stream.take_buffered();
    if (state.close_after_answer) return Served::drain;
    return keep ? Served::kept : Served::close;
  }

  // Where an answered connection goes: an event loop when nothing of its next request is read yet
  // (the loop, and the generation to run it as when it had no worker), else the watcher, or its end.
  std::pair<Loop*, uint64_t> hand_on(const std::shared_ptr<Conn>& c, Served how) {
    auto now = Clock::now();
    if (how == Served::kept && c->buf.empty() && !pool_->saturated()) {
      if (auto placed = linger(c, now); placed.first) return placed;
    }
    leave_loop(*c);
    if (how == Served::kept) {
      rest_in_watcher(c, now);
    } else {
      std::lock_guard<std::mutex> lock(mu_);
      if (how == Served::close) {
        close_locked(*c);
      } else {
        start_drain(*c, now, std::chrono::seconds(5));
        park_locked(c);
      }
    }
    return {nullptr, 0};
  }

  // ---- Event loops ----------------------------------------------------------------------------------

  // The loop a connection from the watcher waits in: of those whose worker is not serving a request,
  // the one with the fewest connections. Its place is taken at once (counted), so that connections
  // answered at the same moment spread over the loops.
  Loop& pick_loop() {
    auto rank = [](const Loop& l) { return std::pair(l.busy.load(), l.count.load()); };
    while (true) {
      Loop* best = loops_.front().get();
      for (auto& loop : loops_)
        if (rank(*loop) < rank(*best)) best = loop.get();
      size_t seen = best->count.load();
      if (best->count.compare_exchange_weak(seen, seen + 1)) return *best;
    }
  }

  // Puts the connection in (back into) its loop to wait for its next request; null when it cannot
  // wait there. The generation is non-zero when the caller is to run the loop (it had no worker).
  std::pair<Loop*, uint64_t> linger(const std::shared_ptr<Conn>& c, Clock::time_point now) {
    bool joins = !c->loop;
    Loop& loop = joins ? pick_loop() : *c->loop;
    std::lock_guard<std::mutex> hold(loop.mu);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.fd = c->fd;
    if (loop.closed || stopping() || ::epoll_ctl(loop.ep, joins ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, c->fd, &ev) != 0) {
      if (joins) --loop.count;
      return {nullptr, 0};
    }
    if (joins) {
      c->loop = &loop;
      loop.conns[c->fd] = c;
    }
    c->phase = Conn::Phase::linger;
    c->serving = false;
    c->deadline = now + milliseconds(kLingerMs);
    if (loop.runner) return {&loop, 0};
    loop.runner = ++loop.generations;
    if (runners_.fetch_add(1) == 0 && napping_.load()) {
      uint64_t one = 1;
      [[maybe_unused]] auto w = ::write(wake_, &one, sizeof(one));
    }
    return {&loop, loop.runner};
  }

  // Takes the connection out of its loop (it goes to the watcher or ends).
  void leave_loop(Conn& c) {
    if (!c.loop) return;
    Loop& loop = *c.loop;
    std::lock_guard<std::mutex> hold(loop.mu);
    ::epoll_ctl(loop.ep, EPOLL_CTL_DEL, c.fd, nullptr);
    if (loop.conns.erase(c.fd)) --loop.count;
    c.loop = nullptr;
    c.serving = false;
  }

  // Runs the loop as its worker of the given generation: waits for a request on any of its
  // connections and serves it. Returns the generation to run it as next, 0 when this worker is done
  // with it (the loop is empty, the server stops, or another worker took it over).
  uint64_t run_loop(Loop& loop, uint64_t generation) {
    epoll_event ev{};
    while (true) {
      int n = ::epoll_wait(loop.ep, &ev, 1, kLingerMs);
      auto now = Clock::now();
      std::shared_ptr<Conn> c;
      std::vector<std::shared_ptr<Conn>> quiet;
      {
        std::lock_guard<std::mutex> hold(loop.mu);
        if (loop.runner != generation) return 0;
        if (now >= loop.next_sweep) {
          take_quiet_locked(loop, now, quiet);
          loop.next_sweep = now + milliseconds(kLingerMs / 2);
        }
        if (n == 1) {
          auto it = loop.conns.find(ev.data.fd);
          if (it != loop.conns.end() && !it->second->serving) c = it->second;
        }
        if (stopping() || loop.closed || (!c && loop.conns.empty())) {
          loop.runner = 0;
          runners_.fetch_sub(1);
          c = nullptr;
          generation = 0;
        } else if (c) {
          c->serving = true;
        }
      }
      for (auto& q : quiet) rest_in_watcher(q, now);
      if (c) generation = take_request(loop, generation, c, now);
      if (!generation) return 0;
    }
  }

  // Connections of the loop quiet since their answer for kLingerMs: they wait in the watcher.
  static void take_quiet_locked(Loop& loop, Clock::time_point now, std::vector<std::shared_ptr<Conn>>& quiet) {
    for (auto it = loop.conns.begin(); it != loop.conns.end();) {
      Conn& c = *it->second;
      if (c.serving || now < c.deadline) {
        ++it;
        continue;
      }
      ::epoll_ctl(loop.ep, EPOLL_CTL_DEL, c.fd, nullptr);
      c.loop = nullptr;
      quiet.push_back(std::move(it->second));
      it = loop.conns.erase(it);
      --loop.count;
    }
  }

  // A kept-alive connection waits in the watcher: for its next request, or for the rest of one begun.
  void rest_in_watcher(const std::shared_ptr<Conn>& c, Clock::time_point now) {
    std::vector<std::shared_ptr<Conn>> ready;
    {
      std::lock_guard<std::mutex> lock(mu_);
      c->phase = c->buf.empty() ? Conn::Phase::idle : Conn::Phase::head;
      c->deadline = now + (c->buf.empty() ? std::chrono::milliseconds(server_.keep_alive_timeout_sec_ * 1000)
                                          : limits_.head_deadline);
      park_locked(c);
      // A next request already read (its head whole, its body not) moves on without waiting for more.
      if (c->fd != INVALID_SOCKET && parked_.contains(c->fd)) advance_locked(c, now, ready);
    }
    for (auto& r : ready) pool_->enqueue([this, r] { serve(r); });
  }

  // A connection of the loop is readable: serves its request when it has come whole, else hands the
  // connection to the watcher (which reads the rest of a head, or a body) or ends it. Returns the
  // generation to run the loop as next (0: another worker took it over while this one served).
  uint64_t take_request(Loop& loop, uint64_t generation, const std::shared_ptr<Conn>& c, Clock::time_point now) {
    std::array<char, 16 * 1024> tmp;
    ssize_t n;
    do {
      n = ::recv(c->fd, tmp.data(), tmp.size(), MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      hand_on(c, Served::kept);  // nothing after all: it waits on
      return generation;
    }
    if (n <= 0) {
      leave_loop(*c);
      std::lock_guard<std::mutex> lock(mu_);
      close_locked(*c);
      return generation;
    }
    c->buf.append(tmp.data(), static_cast<size_t>(n));
    if (!request_complete(c->buf)) {
      leave_loop(*c);
      rest_in_watcher(c, now);
      return generation;
    }
    {
      std::lock_guard<std::mutex> hold(loop.mu);
      loop.busy = true;
      loop.busy_since = now;
    }
    c->deadline = now + limits_.body_deadline;
    Served how = serve_requests(*c);
    bool kept_loop;
    {
      std::lock_guard<std::mutex> hold(loop.mu);
      kept_loop = loop.runner == generation;
      if (kept_loop) loop.busy = false;
    }
    auto [next, own] = hand_on(c, how);
    // The loop this worker runs keeps its worker; a connection that went to a loop without one has
    // this worker run that loop instead (only when another took this one over).
    if (kept_loop) return generation;
    if (own) {
      // Not expected: the loop that took it is one whose worker left meanwhile.
      while (own) own = run_loop(*next, own);
    }
    return 0;
  }

  // On the watcher: a loop whose worker has served one request for kHandOffAfter, while other
  // connections wait in it, gets another worker.
  void hand_off_stuck(Clock::time_point now) {
    for (auto& loop : loops_) {
      uint64_t generation = 0;
      {
        std::lock_guard<std::mutex> hold(loop->mu);
        if (!loop->busy || now - loop->busy_since < kHandOffAfter || loop->conns.size() < 2) continue;
        loop->busy = false;
        generation = loop->runner = ++loop->generations;
      }
      Loop* taken = loop.get();
      pool_->enqueue([this, taken, generation] {
        for (uint64_t g = generation; g;) g = run_loop(*taken, g);
      });
    }
  }

  bool stopping() const { return stopping_.load(); }

  void start_drain(Conn& c, Clock::time_point now, std::chrono::seconds at_most) {
    ::shutdown(c.fd, SHUT_WR);
    c.phase = Conn::Phase::drain;
    c.buf.clear();
    c.deadline = now + at_most;
    c.quiet_until = now + kDrainQuiet;
  }

  void park_locked(const std::shared_ptr<Conn>& c) {
    if (stopping_) {
      close_locked(*c);
      return;
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.fd = c->fd;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, c->fd, &ev) != 0) {
      close_locked(*c);
      return;
    }
    parked_[c->fd] = c;
  }

  void unpark_locked(int fd) {
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    parked_.erase(fd);
  }

  void close_locked(Conn& c) {
    if (c.fd == INVALID_SOCKET) return;
    ::shutdown(c.fd, SHUT_RDWR);
    ::close(c.fd);
    c.fd = INVALID_SOCKET;
    if (!c.counted) return;
    c.counted = false;
    --open_;
    auto it = per_ip_.find(c.ip);
    if (it != per_ip_.end() && --it->second == 0) per_ip_.erase(it);
  }

  HttpServer& server_;
  const ServingLimits limits_;
  mutable std::mutex mu_;
  bool started_ = false;
  std::atomic<bool> stopping_{false};
  int epoll_ = -1;
  int wake_ = -1;
  std::unique_ptr<WorkerPool> pool_;
  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<int> runners_{0};       // loops with a worker
  std::atomic<bool> napping_{false};  // the watcher waits without looking at the loops
  std::thread watcher_;
  std::unordered_map<int, std::shared_ptr<Conn>> parked_;  // waiting in the watcher, by socket
  std::unordered_map<std::string, size_t> per_ip_;         // open connections by client address
  std::deque<std::shared_ptr<Conn>> queued_;               // bodies waiting for a worker, oldest first
  size_t body_workers_ = 1;                                // places for workers that wait for a body
  size_t body_busy_ = 0;                                   // of them taken
  size_t open_ = 0;
  Clock::time_point next_refusal_log_{};
};

namespace {

// The library's accept loop hands each new socket to a task queue; this one takes it on the accepting
// thread at once (registering a connection does not wait), and its shutdown ends the connections.
class AcceptQueue final : public httplib::TaskQueue {
 public:
  explicit AcceptQueue(std::function<void()> on_shutdown) : on_shutdown_(std::move(on_shutdown)) {}
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override { on_shutdown_(); }

 private:
  std::function<void()> on_shutdown_;
};

}  // namespace

HttpServer::HttpServer(ServingLimits limits) : connections_(std::make_unique<Connections>(*this, limits)) {
  new_task_queue = [this] {
    connections_->start();
    return new AcceptQueue([this] { connections_->stop(); });
  };
}

HttpServer::~HttpServer() { connections_->stop(); }

bool HttpServer::process_and_close_socket(socket_t sock) {
  connections_->accept(sock);
  return true;
}

void close_connection_after_answer(const httplib::Request& req) {
  if (t_connection) t_connection->close_after_answer = true;
  // The library writes "Connection: close" into the answer when the request asked for it. The request
  // object is the library's own, modifiable one; only handlers see it const.
  auto& headers = const_cast<httplib::Request&>(req).headers;
  headers.erase("Connection");
  headers.emplace("Connection", "close");
}

}  // namespace zom::http
