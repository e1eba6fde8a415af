#include "http/connection.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>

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

// One connection as the library's request parser reads and writes it: reads are buffered (the
// parser reads header lines a byte at a time), reads and writes wait at most the server's timeouts.
class SocketStream final : public httplib::Stream {
 public:
  SocketStream(socket_t fd, int read_timeout_ms, int write_timeout_ms)
      : fd_(fd), read_timeout_ms_(read_timeout_ms), write_timeout_ms_(write_timeout_ms) {}

  bool is_readable() const override { return wait_for(fd_, POLLIN, read_timeout_ms_) > 0; }

  // Writable, and the client has not closed its side (event streams stop on this). One poll answers
  // both in the usual case.
  bool is_writable() const override {
    short ready = 0;
    if (wait_for(fd_, POLLOUT | POLLIN, write_timeout_ms_, &ready) <= 0 || (ready & (POLLERR | POLLNVAL))) return false;
    if (ready & POLLIN) {
      char c;
      ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n == 0) return false;  // the client closed
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    }
    return (ready & POLLOUT) || wait_for(fd_, POLLOUT, write_timeout_ms_) > 0;
  }

  ssize_t read(char* ptr, size_t size) override {
    if (off_ < len_) {
      size_t n = std::min(size, len_ - off_);
      std::memcpy(ptr, buf_.data() + off_, n);
      off_ += n;
      return static_cast<ssize_t>(n);
    }
    if (!is_readable()) return -1;
    if (size >= buf_.size()) return receive(ptr, size);
    ssize_t got = receive(buf_.data(), buf_.size());
    if (got <= 0) return got;
    size_t n = std::min(size, static_cast<size_t>(got));
    std::memcpy(ptr, buf_.data(), n);
    off_ = n;
    len_ = static_cast<size_t>(got);
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    while (true) {
      ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
      if (n >= 0 || errno != EINTR) return n;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof(addr);
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) address_of(addr, len, ip, port);
  }

  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof(addr);
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) address_of(addr, len, ip, port);
  }

  socket_t socket() const override { return fd_; }

  // A further request already read from the socket (pipelining).
  bool has_buffered() const { return off_ < len_; }

 private:
  ssize_t receive(char* ptr, size_t size) {
    while (true) {
      ssize_t n = ::recv(fd_, ptr, size, 0);
      if (n >= 0 || errno != EINTR) return n;
    }
  }

  socket_t fd_;
  int read_timeout_ms_, write_timeout_ms_;
  std::array<char, 4096> buf_{};
  size_t off_ = 0, len_ = 0;
};

// The answer is out, but the client may still be sending a body nobody reads. Closing with unread
// data would reset the connection, and the client could lose the answer: send the end of the
// stream, then read and drop what still comes, for a few seconds at most.
void close_gracefully(socket_t fd) {
  ::shutdown(fd, SHUT_WR);
  std::array<char, 64 * 1024> sink;
  auto deadline = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < deadline) {
    if (wait_for(fd, POLLIN, 1000) <= 0) break;  // a second without data: the client is done
    ssize_t n = ::recv(fd, sink.data(), sink.size(), 0);
    if (n <= 0 && !(n < 0 && errno == EINTR)) break;
  }
}

}  // namespace

bool HttpServer::wait_for_request(socket_t sock) const {
  auto deadline = Clock::now() + std::chrono::seconds(keep_alive_timeout_sec_);
  while (svr_sock_ != INVALID_SOCKET) {
    int r = wait_for(sock, POLLIN, 50);
    if (r > 0) return true;
    if (r < 0 || Clock::now() >= deadline) return false;
  }
  return false;  // the server is stopping
}

bool HttpServer::process_and_close_socket(socket_t sock) {
  SocketStream stream(sock, to_ms(read_timeout_sec_, read_timeout_usec_),
                      to_ms(write_timeout_sec_, write_timeout_usec_));
  ConnectionState state;
  t_connection = &state;
  bool ok = false;
  for (size_t left = keep_alive_max_count_; left > 0; --left) {
    if (!stream.has_buffered() && !wait_for_request(sock)) break;
    bool client_closes = false;
    ok = process_request(stream, left == 1, client_closes, nullptr);
    if (!ok || client_closes || state.close_after_answer) break;
  }
  t_connection = nullptr;
  if (state.close_after_answer) close_gracefully(sock);
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return ok;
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
