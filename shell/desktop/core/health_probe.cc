/*
 * Asks a backend on the loopback address for /health with a small hand-written HTTP client on a
 * non-blocking socket. One deadline, fixed at the start, covers connecting, sending and receiving,
 * and each wait gets only the time still left. The answer is read until its announced length, the
 * final chunk or the close of the connection, then checked and decoded. The result starts out as
 * unhealthy and is changed at the very end, so every early return means no healthy backend.
 */
#include "core/health_probe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

namespace tessaryn::shell {

namespace {

using Clock = std::chrono::steady_clock;

// Never negative, because poll takes a negative timeout as waiting without limit. Once the
// deadline has passed, 0 makes poll check once and return.
int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

bool wait_for(int fd, short events, Clock::time_point deadline) {
  while (true) {
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, remaining_ms(deadline));
    // The time left is worked out anew after a signal, so repeated signals can't stretch the wait
    // past the deadline.
    if (rc < 0 && errno == EINTR) continue;
    // An error or hang-up on the socket also gives true; the socket call that follows then reports
    // what happened.
    return rc > 0;
  }
}

// Owns the descriptor and closes it on each of the probe's many return paths.
class Socket {
 public:
  Socket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return s;
}

// Undoes chunked transfer coding; none when the coding is broken or incomplete.
std::optional<std::string> unchunk(const std::string& raw) {
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t eol = raw.find("\r\n", pos);
    if (eol == std::string::npos) return std::nullopt;
    char* end = nullptr;
    // The size is hexadecimal, and strtoul stops at the first other character, so an extension
    // after ";" is ignored. In "5\r\nhello\r\n0\r\n\r\n" the size is 5, the data starts at 3, and
    // the next size line is at 3 + 5 + 2 = 10, where 0 ends the body.
    unsigned long size = std::strtoul(raw.c_str() + pos, &end, 16);
    if (end == raw.c_str() + pos) return std::nullopt;
    pos = eol + 2;
    if (size == 0) return out;
    if (raw.size() < pos + size) return std::nullopt;
    out.append(raw, pos, size);
    pos += size + 2;
  }
}

}  // namespace

HealthAnswer probe_health(std::uint16_t port, std::chrono::milliseconds limit) {
  HealthAnswer answer;
  const auto deadline = Clock::now() + limit;
  Socket sock;
  if (sock.fd() < 0) return answer;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(sock.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // A non-blocking connect normally reports EINPROGRESS. Becoming writable only means that the
    // attempt has ended; SO_ERROR tells whether it succeeded.
    if (errno != EINPROGRESS || !wait_for(sock.fd(), POLLOUT, deadline)) return answer;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(sock.fd(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return answer;
  }

  const std::string request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nAccept: */*\r\nConnection: close\r\n\r\n";
  size_t sent = 0;
  while (sent < request.size()) {
    if (!wait_for(sock.fd(), POLLOUT, deadline)) return answer;
    // MSG_NOSIGNAL turns a connection closed by the backend into an error return; without it
    // SIGPIPE could end the whole shell.
    ssize_t n = ::send(sock.fd(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return answer;
    }
    sent += static_cast<size_t>(n);
  }

  // Read until the server closes, or until the announced length has arrived.
  std::string raw;
  std::optional<size_t> header_end, content_length;
  bool chunked = false;
  while (true) {
    if (header_end && content_length && raw.size() >= *header_end + *content_length) break;
    if (header_end && chunked && raw.size() >= 5 && raw.compare(raw.size() - 5, 5, "0\r\n\r\n") == 0) break;
    if (!wait_for(sock.fd(), POLLIN, deadline)) return answer;
    char buf[4096];
    ssize_t n = ::recv(sock.fd(), buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return answer;
    }
    if (n == 0) break;
    raw.append(buf, static_cast<size_t>(n));
    if (!header_end) {
      size_t pos = raw.find("\r\n\r\n");
      if (pos == std::string::npos) continue;
      header_end = pos + 4;
      std::string head = lower(raw.substr(0, pos));
      // The head is in lower case since header names may come in any case, and the leading line
      // break ties the match to the start of a line. The 17 skipped below is the length of this
      // search text, and strtoul passes over the blanks before the number.
      size_t cl = head.find("\r\ncontent-length:");
      if (cl != std::string::npos) content_length = std::strtoul(head.c_str() + cl + 17, nullptr, 10);
      chunked = head.find("\r\ntransfer-encoding: chunked") != std::string::npos;
    }
  }
  if (!header_end) return answer;

  // Status line: "HTTP/1.x NNN reason".
  if (raw.compare(0, 5, "HTTP/") != 0) return answer;
  size_t sp = raw.find(' ');
  // Makes sure that three characters follow the first blank before the status is read from there.
  if (sp == std::string::npos || sp + 4 > raw.size()) return answer;
  int status = std::atoi(raw.c_str() + sp + 1);
  if (status < 100 || status >= 400) return answer;

  std::string body = raw.substr(*header_end);
  if (content_length) {
    if (body.size() < *content_length) return answer;  // cut short
    // Drops whatever arrived beyond the announced length.
    body.resize(*content_length);
  }
  if (chunked) {
    auto plain = unchunk(body);
    if (!plain) return answer;
    body = std::move(*plain);
  }
  answer.healthy = true;
  answer.body = std::move(body);
  return answer;
}

bool reports_version(const std::string& body, const std::string& version) {
  return body.find("\"version\":\"" + version + "\"") != std::string::npos;
}

}  // namespace tessaryn::shell
