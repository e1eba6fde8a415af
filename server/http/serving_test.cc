// The application served on a loopback port, with real HTTP clients: how bodies are read from the
// connection (size caps, bodies left unread, multipart uploads), how files are sent as downloads, and
// how connections are held (slow request heads, idle keep-alive connections, connections per client
// address).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/log_capture_testing.h"
#include "http/app.h"
#include "http/bulk_gate.h"
#include "http/connection.h"
#include "http/http_error.h"
#include "http/openapi.h"
#include "support/testing.h"

namespace zom::http {
namespace {

using namespace std::chrono_literals;

// An App serving on 127.0.0.1 from a thread of the test.
class ServedApp {
 public:
  void start(const std::string& host = "127.0.0.1", int workers = 8) {
    port_ = app.bind(host, 0, workers);
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { app.serve(); });
    for (int i = 0; i < 500 && !app.running(); ++i) std::this_thread::sleep_for(2ms);
    ASSERT_TRUE(app.running());
  }
  ~ServedApp() {
    app.stop();
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(10);
    return c;
  }

  App app;

 private:
  int port_ = 0;
  std::thread thread_;
};

// A listening socket bound the way a program that shares ports binds (SO_REUSEPORT).
int listen_sharing_port(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof(yes));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The listening port belongs to one server: no second socket can join it, whatever its options.
TEST(ExclusiveBindTest, APortIsNeverShared) {
  {
    ServedApp served;
    served.start();
    int other = listen_sharing_port(served.port());
    EXPECT_LT(other, 0) << "a socket with SO_REUSEPORT joined the server's port";
    if (other >= 0) ::close(other);
  }
  int port = testing_support::free_port();
  int fd = listen_sharing_port(port);
  ASSERT_GE(fd, 0);
  App app;
  EXPECT_LT(app.bind("127.0.0.1", port, 4), 0) << "the server joined a port another socket listens on";
  ::close(fd);
}

// Sends raw bytes on a new connection and returns everything the server sends until it closes (or
// until `timeout` passes without the connection ending).
std::string raw_exchange(int port, const std::string& bytes, std::chrono::milliseconds timeout = 5s) {
  int fd = testing_support::connect_loopback(port);
  std::string got;
  if (fd >= 0) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    auto deadline = std::chrono::steady_clock::now() + timeout;
    char buf[4096];
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) {
        got += "<closed>";
        break;
      }
      got.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
  }
  return got;
}

// A socket connected to the server from `source` (any address of 127.0.0.0/8); -1 on failure.
int connect_from(int port, const char* source = "127.0.0.1") {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &local.sin_addr);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, const std::string& bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// What arrives on `fd` until it closes ("<closed>" appended), `stop_at` shows up, or `timeout` passes.
std::string read_until(int fd, std::chrono::milliseconds timeout, const std::string& stop_at = "") {
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) {
      got += "<closed>";
      break;
    }
    got.append(buf, static_cast<size_t>(n));
    if (!stop_at.empty() && got.find(stop_at) != std::string::npos) break;
  }
  return got;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

class BodyCapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    served.app.set_max_body_bytes(1024);
    auto echo = [this](Request& r) {
      ++handled;
      return Response::text(std::to_string(r.body.size()));
    };
    served.app.router().post("/echo", echo);
    served.app.router().put("/archive", echo).max_body(1 << 20);
    served.app.router().post("/tiny", echo).max_body(16);
    served.app.router().get("/hello", echo);
    served.start();
  }
  ServedApp served;
  std::atomic<int> handled{0};
};

TEST_F(BodyCapTest, BodiesOverTheRoutesCapAre413WithoutTheHandler) {
  struct Case {
    std::string method, path;
    size_t size;
    bool chunked;
    int status;
  } cases[] = {
      {"POST", "/echo", 1024, false, 200},
      {"POST", "/echo", 1025, false, 413},
      {"POST", "/echo", 1024, true, 200},
      {"POST", "/echo", 5000, true, 413},
      {"PUT", "/archive", 600000, false, 200},
      {"PUT", "/archive", (1 << 20) + 1, false, 413},
      {"PUT", "/archive", (1 << 20) + 1, true, 413},
      {"POST", "/tiny", 17, false, 413},
      {"POST", "/tiny", 16, true, 200},
  };
  for (const auto& c : cases) {
    handled = 0;
    std::string body(c.size, 'b');
    auto client = served.client();
    httplib::Result r = [&] {
      if (!c.chunked) {
        return c.method == "PUT" ? client.Put(c.path, body, "application/octet-stream")
                                 : client.Post(c.path, body, "application/octet-stream");
      }
      httplib::ContentProviderWithoutLength provider = [&body](size_t offset, httplib::DataSink& sink) {
        if (offset < body.size()) sink.write(body.data() + offset, std::min<size_t>(1000, body.size() - offset));
        else sink.done();
        return true;
      };
      return c.method == "PUT" ? client.Put(c.path, provider, "application/octet-stream")
                               : client.Post(c.path, provider, "application/octet-stream");
    }();
    std::string label = c.method + " " + c.path + " " + std::to_string(c.size) + (c.chunked ? " chunked" : "");
    ASSERT_TRUE(r) << label << ": " << httplib::to_string(r.error());
    EXPECT_EQ(r->status, c.status) << label << " " << r->body;
    EXPECT_EQ(handled, c.status == 200 ? 1 : 0) << label;
    if (c.status == 200) {
      EXPECT_EQ(r->body, std::to_string(c.size)) << label;
    } else {
      EXPECT_NE(r->body.find("\"error\":\"Request body too large\""), std::string::npos) << label << r->body;
      EXPECT_EQ(r->get_header_value("Connection"), "close") << label;
    }
  }
}

TEST_F(BodyCapTest, RefusalIsLoggedAsOneRequestLinePair) {
  log::LogCapture log;
  auto r = served.client().Post("/echo", std::string(4096, 'x'), "text/plain");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  std::string text = log.text();
  EXPECT_EQ(count(text, "HTTP POST /echo from 127.0.0.1"), 1u) << text;
  EXPECT_EQ(count(text, "HTTP POST /echo -> 413"), 1u) << text;
  EXPECT_EQ(count(text, "\n"), 2u) << text;
}

// A body the server does not read must not be taken for further requests on the same connection.
TEST_F(BodyCapTest, UnreadBodyIsNeverServedAsARequest) {
  std::string hidden = "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\nhi";
  struct Case {
    std::string name, head;
    std::string body;
  } cases[] = {
      // Over the cap: refused by its declared length, the rest is never read.
      {"over cap", "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3000\r\n\r\n",
       hidden + std::string(3000 - hidden.size(), ' ')},
      // Refused before the body is read (no such route).
      {"unknown path",
       "POST /nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(hidden.size()) + "\r\n\r\n",
       hidden},
      // GET bodies are not read.
      {"get with body",
       "GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(hidden.size()) + "\r\n\r\n",
       hidden},
      // Chunked, cut off at the cap.
      {"chunked", "POST /tiny HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n",
       "20\r\n" + std::string(32, 'x') + "\r\n" + "0\r\n\r\n" + hidden},
  };
  for (const auto& c : cases) {
    handled = 0;
    std::string got = raw_exchange(served.port(), c.head + c.body);
    EXPECT_EQ(count(got, "HTTP/1.1 "), 1u) << c.name << ":\n" << got;
    EXPECT_NE(got.find("Connection: close"), std::string::npos) << c.name << ":\n" << got;
    EXPECT_NE(got.find("<closed>"), std::string::npos) << c.name << ": the connection stayed open";
    EXPECT_EQ(handled, c.name == "get with body" ? 1 : 0) << c.name;
  }
}

// A Content-Length that is not a plain number cannot frame the body: answered 400 at once (no wait
// for bytes that will never come), the handler never runs and the connection ends.
TEST_F(BodyCapTest, MalformedLengthIs400AtOnce) {
  const std::string body = "{\"a\":1}";
  struct Case {
    std::string name, headers;
  } cases[] = {
      {"negative", "Content-Length: -1\r\n"},
      {"not a number", "Content-Length: abc\r\n"},
      {"twenty digits", "Content-Length: 12345678901234567890\r\n"},
      {"sign", "Content-Length: +8\r\n"},
      {"trailing text", "Content-Length: 8abc\r\n"},
      {"list", "Content-Length: 8, 8\r\n"},
      {"two lengths", "Content-Length: 8\r\nContent-Length: 3\r\n"},
      {"length and chunked", "Content-Length: 8\r\nTransfer-Encoding: chunked\r\n"},
  };
  for (const auto& c : cases) {
    handled = 0;
    auto started = std::chrono::steady_clock::now();
    std::string got =
        raw_exchange(served.port(), "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\n" + c.headers + "\r\n" + body);
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(got.rfind("HTTP/1.1 400 ", 0), 0u) << c.name << ":\n" << got;
    EXPECT_EQ(count(got, "HTTP/1.1 "), 1u) << c.name << ":\n" << got;
    EXPECT_NE(got.find("<closed>"), std::string::npos) << c.name << ": the connection stayed open";
    EXPECT_LT(took, 3s) << c.name;
    EXPECT_EQ(handled, 0) << c.name;
  }
  // Leading zeros are still a number.
  std::string got =
      raw_exchange(served.port(),
                   "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: 007\r\n\r\n" + body);
  EXPECT_EQ(got.rfind("HTTP/1.1 200 ", 0), 0u) << got;
}

// A client that announces more than it sends and goes away (or breaks the chunked framing) gets no
// handler run: the body is incomplete.
TEST_F(BodyCapTest, IncompleteBodiesNeverReachTheHandler) {
  log::LogCapture log;
  struct Case {
    std::string name, bytes;
  } cases[] = {
      {"short by 1000", "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1007\r\n\r\n{\"a\":1}"},
      {"short by 1", "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 8\r\n\r\n{\"a\":1}"},
      {"chunk cut off", "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc"},
      {"no last chunk", "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n"},
      {"bad chunk size",
       "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    handled = 0;
    log.clear();
    int fd = testing_support::connect_loopback(served.port());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.bytes.size()));
    ::shutdown(fd, SHUT_WR);
    // The request is over once its answer is logged.
    for (int i = 0; i < 300 && log.text().find("HTTP POST /echo -> ") == std::string::npos; ++i)
      std::this_thread::sleep_for(20ms);
    ::close(fd);
    EXPECT_NE(log.text().find("HTTP POST /echo -> 400"), std::string::npos) << c.name << ":\n" << log.text();
    EXPECT_EQ(handled, 0) << c.name;
  }
}

TEST_F(BodyCapTest, ConnectionStaysOpenForBodiesThatWereRead) {
  auto client = served.client();
  client.set_keep_alive(true);
  for (int i = 0; i < 3; ++i) {
    auto r = client.Post("/echo", std::string(100, 'x'), "text/plain");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_NE(r->get_header_value("Connection"), "close");
  }
  // Two requests sent at once on one connection are both answered (the second one waits in the
  // server's read buffer while the first is served).
  std::string one = "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\n\r\nabc";
  std::string last = "GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  std::string got = raw_exchange(served.port(), one + last);
  EXPECT_EQ(count(got, "HTTP/1.1 200"), 2u) << got;
}

// Answers of every shape keep their framing and their order on one connection: a small one, a HEAD
// answer and a 204 (a head and nothing after it), one larger than the socket buffers (sent in many
// pieces), and a body the client sends only after "100 Continue".
TEST(AnswerFramingTest, HeadsAndBodiesOfPipelinedAnswersArriveWhole) {
  ServedApp served;
  const std::string big(3 << 20, 'b');
  served.app.router().get("/small", [](Request&) { return Response::text("small"); });
  served.app.router().get("/big", [&](Request&) { return Response::text(big); });
  served.app.router().get("/nothing", [](Request&) { return Response::no_content(); });
  served.app.router().post("/echo", [](Request& r) { return Response::text("got " + r.body); }).max_body(64);
  served.start();

  std::string pipelined =
      "GET /small HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
      "HEAD /big HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
      "GET /nothing HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
      "GET /big HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
      "GET /small HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  std::string got = raw_exchange(served.port(), pipelined, 60s);
  ASSERT_GE(got.size(), big.size()) << got.substr(0, 300);
  // Walk the answers one by one by their own framing.
  std::vector<std::pair<int, std::string>> answers;
  size_t pos = 0;
  bool head_request[] = {false, true, false, false, false};
  while (pos < got.size() && answers.size() < 5) {
    size_t end = got.find("\r\n\r\n", pos);
    ASSERT_NE(end, std::string::npos) << got.substr(pos, 200);
    std::string head = got.substr(pos, end - pos);
    int status = std::stoi(head.substr(9, 3));
    size_t length = 0;
    if (auto cl = head.find("Content-Length: "); cl != std::string::npos) length = std::stoul(head.substr(cl + 16));
    pos = end + 4;
    size_t body = head_request[answers.size()] || status == 204 ? 0 : length;
    answers.emplace_back(status, got.substr(pos, body));
    pos += body;
  }
  ASSERT_EQ(answers.size(), 5u) << got.substr(0, 300);
  EXPECT_EQ(answers[0], std::make_pair(200, std::string("small")));
  EXPECT_EQ(answers[1], std::make_pair(200, std::string()));
  EXPECT_EQ(answers[2], std::make_pair(204, std::string()));
  EXPECT_EQ(answers[3].first, 200);
  EXPECT_TRUE(answers[3].second == big) << answers[3].second.size();
  EXPECT_EQ(answers[4], std::make_pair(200, std::string("small")));
  EXPECT_EQ(got.substr(pos), "<closed>");

  // The interim answer goes out before the server waits for the body.
  int fd = connect_from(served.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_all(fd,
                       "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n"
                       "Connection: close\r\n\r\n"));
  std::string interim = read_until(fd, 30s, "\r\n\r\n");
  EXPECT_EQ(interim.rfind("HTTP/1.1 100 Continue\r\n", 0), 0u) << interim;
  ASSERT_TRUE(send_all(fd, "hello"));
  std::string answer = read_until(fd, 30s);
  ::close(fd);
  EXPECT_NE(answer.find("HTTP/1.1 200"), std::string::npos) << answer;
  EXPECT_NE(answer.find("got hello"), std::string::npos) << answer;
}

// An IPv4 address of this machine other than loopback, if it has one that is up.
std::optional<std::string> own_non_loopback_ipv4() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> found;
  for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK))
      continue;
    char text[INET_ADDRSTRLEN] = {0};
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof(text));
    found = text;
  }
  ::freeifaddrs(list);
  return found;
}

// A local-mode server that listens on every interface serves this machine only: a client that comes
// from another address is refused even when it names a loopback Host.
TEST(PeerAddressTest, LocalModeRefusesPeersThatAreNotLoopback) {
  auto own = own_non_loopback_ipv4();
  if (!own) GTEST_SKIP() << "this machine has no IPv4 address besides loopback";
  ServedApp served;
  std::atomic<int> handled{0};
  served.app.set_loopback_only([] { return true; });
  served.app.router().get("/x", [&](Request&) {
    ++handled;
    return Response::text("ok");
  });
  served.start("0.0.0.0");
  // Connecting to the machine's own address makes that address the peer.
  httplib::Client from_network(*own, served.port());
  from_network.set_default_headers({{"Host", "127.0.0.1:" + std::to_string(served.port())}});
  auto r = from_network.Get("/x");
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->status, 403) << r->body;
  EXPECT_EQ(handled, 0);
  auto local = served.client().Get("/x");
  ASSERT_TRUE(local);
  EXPECT_EQ(local->status, 200);
  EXPECT_EQ(handled, 1);
}

class ConnectionLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    served.app.router().get("/health", [](Request&) { return Response::text("ok"); });
    served.app.router().post("/upload", [](Request& req) { return Response::text(std::to_string(req.body.size())); });
    served.app.router().get("/block", [this](Request&) {
      ++blocked;
      std::unique_lock<std::mutex> lock(mu);
      cv.wait_for(lock, 20s, [this] { return released; });
      return Response::text("done");
    });
    served.app.router().post("/bulk", bulk(gate, [this](Request&) {
                               ++blocked;
                               std::unique_lock<std::mutex> lock(mu);
                               cv.wait_for(lock, 60s, [this] { return released; });
                               return Response::text("imported");
                             }));
  }
  void TearDown() override { release(); }
  void release() {
    {
      std::lock_guard<std::mutex> lock(mu);
      released = true;
    }
    cv.notify_all();
  }
  // A whole GET on a new connection from `source`; the answer as it arrives within `timeout`.
  std::string get(const std::string& path, const char* source, std::chrono::milliseconds timeout = 5s,
                  const std::string& connection = "close") {
    int fd = connect_from(served.port(), source);
    if (fd < 0) return "<no connection>";
    send_all(fd, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: " + connection + "\r\n\r\n");
    std::string got = read_until(fd, timeout);
    ::close(fd);
    return got;
  }

  BulkGate gate;  // outlives the server that serves /bulk
  ServedApp served;
  std::atomic<int> blocked{0};
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
};

// The check slow-client floods must pass: 600 connections from one address that send their head a
// line at a time hold no worker, and a fresh request from another address is answered within a second.
TEST_F(ConnectionLimitsTest, SlowHeadsHoldNoWorkers) {
  constexpr int kSlow = 600;
  rlimit fds{};
  ::getrlimit(RLIMIT_NOFILE, &fds);
  if (fds.rlim_cur < 2 * kSlow + 200) {
    fds.rlim_cur = std::min<rlim_t>(fds.rlim_max, 4 * kSlow);
    ::setrlimit(RLIMIT_NOFILE, &fds);
  }
  if (fds.rlim_cur < 2 * kSlow + 200) GTEST_SKIP() << "too few file descriptors: " << fds.rlim_cur;
  served.app.set_max_connections_per_client(kSlow + 10);
  served.start("127.0.0.1", 8);

  std::vector<int> slow;
  for (int i = 0; i < kSlow; ++i) {
    int fd = connect_from(served.port(), "127.0.0.1");
    ASSERT_GE(fd, 0) << i;
    ASSERT_TRUE(send_all(fd, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
    slow.push_back(fd);
  }
  for (int round = 0; round < 2; ++round) {
    auto t0 = std::chrono::steady_clock::now();
    std::string got = get("/health", "127.0.0.2", 1s);
    EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << "round " << round << ": " << got;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    // One more header line each, as a slow client sends them.
    for (int fd : slow) send_all(fd, "X-Slow: " + std::to_string(round) + "\r\n");
  }
  // The slow ones are still waiting, and are served once their heads are whole.
  for (size_t i = 0; i < 5; ++i) {
    ASSERT_TRUE(send_all(slow[i], "Connection: close\r\n\r\n"));
    EXPECT_EQ(read_until(slow[i], 5s).rfind("HTTP/1.1 200", 0), 0u);
  }
  for (int fd : slow) ::close(fd);
}

// The head has a deadline for the whole of it, not per read: a line every 200 ms does not keep a
// connection open past it, while a head that is whole in time is served.
TEST_F(ConnectionLimitsTest, RequestHeadMustArriveWithinItsDeadline) {
  served.app.set_head_deadline(1500ms);
  served.start();
  for (int lines : {3, 40}) {
    int fd = connect_from(served.port());
    ASSERT_GE(fd, 0);
    send_all(fd, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    bool closed = false;
    for (int i = 0; i < lines && !closed; ++i) {
      std::this_thread::sleep_for(200ms);
      closed = !send_all(fd, "X-Line: " + std::to_string(i) + "\r\n") || read_until(fd, 1ms) == "<closed>";
    }
    if (lines == 3) {
      ASSERT_TRUE(send_all(fd, "Connection: close\r\n\r\n"));
      EXPECT_EQ(read_until(fd, 5s).rfind("HTTP/1.1 200", 0), 0u);
    } else {
      // 40 lines take 8 s; the connection ends at 1.5 s without an answer.
      EXPECT_TRUE(closed || read_until(fd, 1s) == "<closed>");
    }
    ::close(fd);
  }
}

// A body that trickles in (a byte a second of a 1,000,000-byte body) loses its connection once it
// falls behind the minimum rate, so such bodies cannot keep every worker busy: with all of them taken
// by trickling bodies, /health from another address is answered again once those connections end.
TEST_F(ConnectionLimitsTest, TricklingBodiesLoseTheirWorkers) {
  served.start("127.0.0.1", 8);
  std::vector<int> slow;
  for (int i = 0; i < 12; ++i) {
    int fd = connect_from(served.port(), "127.0.0.1");
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000000\r\n\r\nx"));
    slow.push_back(fd);
  }
  // Trickle on until the server has ended every one (each would need 11 days to finish).
  std::vector<bool> ended(slow.size(), false);
  size_t open = slow.size();
  for (int second = 0; open > 0 && second < 120; ++second) {
    std::this_thread::sleep_for(1s);
    open = 0;
    for (size_t i = 0; i < slow.size(); ++i) {
      if (!ended[i])
        ended[i] = !send_all(slow[i], "x") || read_until(slow[i], 1ms).find("<closed>") != std::string::npos;
      if (!ended[i]) ++open;
    }
  }
  EXPECT_EQ(open, 0u) << "trickling bodies kept their connections";
  EXPECT_EQ(get("/health", "127.0.0.2", 5s).rfind("HTTP/1.1 200", 0), 0u);
  for (int fd : slow) ::close(fd);
  // A body that arrives at an ordinary pace is read whole.
  int fd = connect_from(served.port(), "127.0.0.3");
  ASSERT_TRUE(
      send_all(fd, "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: 4\r\n\r\nab"));
  std::this_thread::sleep_for(500ms);  // fixed sleep: the pace of the body is what is tested
  ASSERT_TRUE(send_all(fd, "cd"));
  EXPECT_NE(read_until(fd, 5s).find("\r\n\r\n4"), std::string::npos);
  ::close(fd);
}

// Bodies that wait hold a bounded share of the workers. Small bodies not yet whole wait in the watcher
// and hold none; large ones that stall past what the watcher buffers hold at most a quarter of the
// workers (2 of 8), the others wait unread for a place. Meanwhile /health from another address is
// answered at once (without the bound it would wait for the bodies' 10-second rate grace), and every
// waiting body that then arrives whole is read whole.
TEST_F(ConnectionLimitsTest, WaitingBodiesHoldABoundedShareOfTheWorkers) {
  served.start("127.0.0.1", 8);
  struct Slow {
    int fd;
    size_t length, sent;
  };
  std::vector<Slow> slow;
  auto open_body = [&](size_t length, size_t sent) {
    int fd = connect_from(served.port(), "127.0.0.1");
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: " +
                                 std::to_string(length) + "\r\n\r\n" + std::string(sent, 'x')));
    slow.push_back({fd, length, sent});
  };
  for (int i = 0; i < 20; ++i) ASSERT_NO_FATAL_FAILURE(open_body(4000, 1000));           // the watcher's
  for (int i = 0; i < 12; ++i) ASSERT_NO_FATAL_FAILURE(open_body(1000000, 100 * 1024));  // need workers
  for (int round = 0; round < 3; ++round)
    EXPECT_EQ(get("/health", "127.0.0.2", 5s).rfind("HTTP/1.1 200", 0), 0u) << "round " << round;
  // A small body and the large ones (queued or read by a worker) arrive whole and are read whole.
  // (A queued body's client blocks until a worker reads it: each sends from a thread of its own.)
  std::vector<size_t> finish = {0, 1};
  for (size_t i = 20; i < slow.size(); ++i) finish.push_back(i);
  std::vector<std::thread> senders;
  std::atomic<int> sent{0};
  for (size_t i : finish)
    senders.emplace_back([&, i] { sent += send_all(slow[i].fd, std::string(slow[i].length - slow[i].sent, 'y')); });
  for (size_t i : finish)
    EXPECT_NE(read_until(slow[i].fd, 20s, "\r\n\r\n" + std::to_string(slow[i].length))
                  .find("\r\n\r\n" + std::to_string(slow[i].length)),
              std::string::npos)
        << i;
  for (auto& t : senders) t.join();
  EXPECT_EQ(sent, static_cast<int>(finish.size()));
  for (auto& b : slow) ::close(b.fd);
}

// Bulk routes (imports, exports) hold a bounded share of the workers: with two places and one wait,
// a fourth bulk request is refused at once with 503 and Retry-After, while /health from the same
// address keeps being answered by the workers bulk work may not take; the held ones then finish.
TEST_F(ConnectionLimitsTest, BulkWorkHoldsABoundedShareOfTheWorkers) {
  gate.resize(2, 1);
  served.start("127.0.0.1", 8);
  std::vector<std::thread> clients;
  std::atomic<int> imported{0};
  for (int i = 0; i < 3; ++i)
    clients.emplace_back([&] {
      httplib::Client c("127.0.0.1", served.port());
      c.set_read_timeout(120);
      auto r = c.Post("/bulk", "{}", "application/json");
      if (r && r->status == 200 && r->body == "imported") ++imported;
    });
  ASSERT_TRUE(testing_support::wait_until([&] { return blocked == 2 && gate.waiting() == 1; }, 60s))
      << "running " << gate.running() << ", waiting " << gate.waiting();

  auto refused = served.client().Post("/bulk", "{}", "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503) << refused->body;
  EXPECT_EQ(refused->get_header_value("Retry-After"), "5");
  EXPECT_NE(refused->body.find("busy with other imports and exports"), std::string::npos) << refused->body;
  for (int i = 0; i < 20; ++i) {
    auto health = served.client().Get("/health");
    ASSERT_TRUE(health) << i;
    EXPECT_EQ(health->status, 200) << i;
  }
  EXPECT_EQ(blocked, 2);  // the waiting one has not started, and the refused one never will

  release();
  for (auto& t : clients) t.join();
  EXPECT_EQ(imported, 3);
  EXPECT_EQ(blocked, 3);
  EXPECT_EQ(gate.running(), 0u);
  EXPECT_EQ(gate.waiting(), 0u);
}

// A body must be whole within its deadline after the head, however steadily it comes: one that keeps
// well above the minimum rate but would take 10 s loses its connection at the deadline, unread.
TEST_F(ConnectionLimitsTest, BodyMustArriveWithinItsDeadline) {
  served.app.set_body_deadline(1500ms);
  std::atomic<int> uploads{0};
  served.app.router().post("/count", [&](Request&) {
    ++uploads;
    return Response::text("read");
  });
  served.start();
  for (size_t length : {size_t{4000}, size_t{200000}}) {  // read by the watcher, then by a worker
    int fd = connect_from(served.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(
        fd, "POST /count HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n"));
    size_t step = length / 50, sent = 0;
    bool closed = false;
    while (sent + step < length && !closed) {  // 50 steps of 200 ms, never the last byte
      std::this_thread::sleep_for(200ms);
      closed = !send_all(fd, std::string(step, 'x')) || read_until(fd, 1ms).find("<closed>") != std::string::npos;
      sent += step;
    }
    EXPECT_TRUE(closed || read_until(fd, 5s).find("<closed>") != std::string::npos) << length;
    EXPECT_LT(sent + step, length) << length << ": the connection lasted the whole body";
    ::close(fd);
  }
  EXPECT_EQ(uploads, 0);
  // Within the deadline a body is read as before.
  EXPECT_EQ(get("/health", "127.0.0.1").rfind("HTTP/1.1 200", 0), 0u);
}

// A request with two Host headers is refused whichever mode the server is in: a check could read one
// and the rest of the server the other.
TEST(HostHeaderTest, TwoHostHeadersAre400) {
  for (bool local : {false, true}) {
    ServedApp served;
    std::atomic<int> handled{0};
    served.app.router().get("/x", [&](Request&) {
      ++handled;
      return Response::text("x");
    });
    served.app.set_loopback_only([local] { return local; });
    served.start();
    std::string got = raw_exchange(
        served.port(), "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(got.rfind("HTTP/1.1 400", 0), 0u) << local << got;
    EXPECT_NE(got.find("more than one Host header"), std::string::npos) << got;
    got = raw_exchange(served.port(), "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << local << got;
    EXPECT_EQ(handled, 1) << local;
  }
}

// One address gets at most its cap of connections; one more is answered 503 and closed at once, other
// addresses are served, and a closed connection gives its place back.
TEST_F(ConnectionLimitsTest, ConnectionsPerAddressAreCapped) {
  served.app.set_max_connections_per_client(4);
  served.start();
  std::vector<int> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(connect_from(served.port()));
    ASSERT_GE(held.back(), 0);
  }
  // A kept-alive connection that was served counts like one still waiting for its head.
  ASSERT_TRUE(send_all(held[0], "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  ASSERT_EQ(read_until(held[0], 5s, "ok").rfind("HTTP/1.1 200", 0), 0u);

  std::string refused = get("/health", "127.0.0.1");
  EXPECT_EQ(refused.rfind("HTTP/1.1 503", 0), 0u) << refused;
  EXPECT_NE(refused.find(R"({"detail":"Too many connections from this address"})"), std::string::npos) << refused;
  EXPECT_NE(refused.find("<closed>"), std::string::npos) << refused;
  auto r = served.client().Get("/health");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, R"({"detail":"Too many connections from this address"})");
  EXPECT_EQ(get("/health", "127.0.0.3").rfind("HTTP/1.1 200", 0), 0u);

  ::close(held[0]);
  ::close(held[1]);
  bool served_again = false;
  for (int i = 0; i < 100 && !served_again; ++i) {
    served_again = get("/health", "127.0.0.1").rfind("HTTP/1.1 200", 0) == 0;
    if (!served_again) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(served_again);
  for (size_t i = 2; i < held.size(); ++i) ::close(held[i]);
}

// A trusted proxy's connections are not capped per address, and its X-Forwarded-For names the client;
// any other peer's header is ignored.
TEST_F(ConnectionLimitsTest, TrustedProxiesCarryManyClientsAndNameThem) {
  served.app.set_max_connections_per_client(2);
  served.app.set_trusted_proxies(TrustedProxies("127.0.0.5"));
  served.app.router().get("/who", [](Request& req) {
    return Response::json_body(json{{"client", req.client}, {"peer", req.peer}, {"via_proxy", req.via_trusted_proxy}});
  });
  served.start();
  auto who = [&](const char* source, const std::string& forwarded) {
    int fd = connect_from(served.port(), source);
    if (fd < 0) return std::string("<no connection>");
    send_all(fd,
             "GET /who HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nX-Forwarded-For: " + forwarded + "\r\n\r\n");
    std::string got = read_until(fd, 5s);
    ::close(fd);
    return got;
  };
  std::vector<int> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(connect_from(served.port(), "127.0.0.5"));
    ASSERT_GE(held.back(), 0);
  }
  std::string behind = who("127.0.0.5", "198.51.100.1, 203.0.113.7");
  EXPECT_NE(behind.find(R"({"client":"203.0.113.7","peer":"127.0.0.5","via_proxy":true})"), std::string::npos)
      << behind;
  std::string direct = who("127.0.0.6", "203.0.113.7");
  EXPECT_NE(direct.find(R"({"client":"127.0.0.6","peer":"127.0.0.6","via_proxy":false})"), std::string::npos) << direct;
  for (int fd : held) ::close(fd);
}

// A kept-alive connection holds no worker while it waits, and when every worker is busy and requests
// wait for one, the idle ones are closed.
TEST_F(ConnectionLimitsTest, IdleKeepAliveConnectionsCloseWhenWorkersRunShort) {
  served.start("127.0.0.1", 2);
  int idle = connect_from(served.port());
  ASSERT_GE(idle, 0);
  ASSERT_TRUE(send_all(idle, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  ASSERT_EQ(read_until(idle, 5s, "ok").rfind("HTTP/1.1 200", 0), 0u);
  EXPECT_EQ(read_until(idle, 300ms), "");  // still open

  std::vector<std::thread> callers;
  std::vector<std::string> answers(3);
  for (size_t i = 0; i < answers.size(); ++i)
    callers.emplace_back([&, i] { answers[i] = get("/block", "127.0.0.1", 20s); });
  for (int i = 0; i < 250 && blocked < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(blocked, 2);
  // Both workers busy, a third request waiting: the idle connection ends well before its 5 s.
  EXPECT_EQ(read_until(idle, 2s), "<closed>");
  release();
  for (auto& t : callers) t.join();
  for (const auto& a : answers) EXPECT_EQ(a.rfind("HTTP/1.1 200", 0), 0u) << a;
  ::close(idle);
}

// Kept-alive connections wait for their next request among others that a few workers watch together.
// Requests that hold their workers for long (here: half of the connections blocked in a handler) never
// leave the other connections' next requests unserved.
TEST_F(ConnectionLimitsTest, KeptAliveConnectionsAreServedWhileOthersHoldTheirWorkers) {
  served.start("127.0.0.1", 64);
  constexpr int kConns = 40;
  std::vector<int> conns;
  for (int i = 0; i < kConns; ++i) {
    int fd = connect_from(served.port());
    ASSERT_GE(fd, 0);
    conns.push_back(fd);
  }
  const std::string health = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  for (int fd : conns) ASSERT_TRUE(send_all(fd, health));
  for (int fd : conns) ASSERT_EQ(read_until(fd, 5s, "ok").rfind("HTTP/1.1 200", 0), 0u);
  // Every other connection's next request blocks in its handler.
  for (int i = 0; i < kConns; i += 2)
    ASSERT_TRUE(send_all(conns[static_cast<size_t>(i)], "GET /block HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  ASSERT_TRUE(testing_support::wait_until([&] { return blocked == kConns / 2; }, 60s)) << blocked;
  // The others go on being served, request after request, while those are held.
  for (int round = 0; round < 20; ++round) {
    for (int i = 1; i < kConns; i += 2) ASSERT_TRUE(send_all(conns[static_cast<size_t>(i)], health));
    for (int i = 1; i < kConns; i += 2)
      ASSERT_EQ(read_until(conns[static_cast<size_t>(i)], 5s, "ok").rfind("HTTP/1.1 200", 0), 0u)
          << "round " << round << ", connection " << i;
  }
  release();
  for (int i = 0; i < kConns; i += 2)
    EXPECT_EQ(read_until(conns[static_cast<size_t>(i)], 20s, "done").rfind("HTTP/1.1 200", 0), 0u);
  for (int fd : conns) ::close(fd);
}

// With a single event loop for every answered connection: each request that holds the loop's worker
// (two at once here) hands the loop on to another worker, so its other connections go on being served;
// the held connections come back to the loop once answered, and the server stops cleanly with
// connections waiting in it.
TEST(EventLoopTest, RequestsThatHoldTheLoopsWorkerHandItsOtherConnectionsOn) {
  ServingLimits limits;
  limits.workers = 8;
  limits.event_loops = 1;
  HttpServer server(limits);
  server.set_keep_alive_max_count(1000);
  std::atomic<int> blocked{0};
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  server.Get("/health", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  server.Get("/block", [&](const httplib::Request&, httplib::Response& res) {
    ++blocked;
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_for(lock, 20s, [&] { return released; });
    res.set_content("done", "text/plain");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { server.listen_after_bind(); });
  ASSERT_TRUE(testing_support::wait_until([&] { return server.is_running(); }, 10s));

  const std::string health = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string block = "GET /block HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::vector<int> conns;
  for (int i = 0; i < 5; ++i) conns.push_back(connect_from(port));
  auto all_served = [&](size_t from, const char* what) {
    for (size_t i = from; i < conns.size(); ++i) ASSERT_TRUE(send_all(conns[i], health));
    for (size_t i = from; i < conns.size(); ++i)
      ASSERT_EQ(read_until(conns[i], 5s, "ok").rfind("HTTP/1.1 200", 0), 0u) << what << ", connection " << i;
  };
  all_served(0, "first requests");
  for (size_t held = 0; held < 2; ++held) {
    ASSERT_TRUE(send_all(conns[held], block));
    ASSERT_TRUE(testing_support::wait_until([&] { return blocked == static_cast<int>(held) + 1; }, 20s));
    for (int round = 0; round < 10; ++round) all_served(held + 1, held ? "two held" : "one held");
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    released = true;
  }
  cv.notify_all();
  for (size_t held = 0; held < 2; ++held)
    EXPECT_EQ(read_until(conns[held], 20s, "done").rfind("HTTP/1.1 200", 0), 0u) << "held connection " << held;
  all_served(0, "after the held ones were answered");
  server.stop();
  serving.join();
  for (int fd : conns) ::close(fd);
}

namespace fs = std::filesystem;

std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

bool empty_folder(const fs::path& p) { return fs::is_empty(p); }

// Waits until `p` is empty (work that ends after the answer, such as an aborted upload).
bool becomes_empty(const fs::path& p) {
  for (int i = 0; i < 250; ++i) {
    if (fs::is_empty(p)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

class MultipartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    served.app.set_upload_dir(uploads.path());
    served.app.set_max_body_bytes(4u << 20);
    served.app.router()
        .post("/upload",
              [this](Request& r) {
                ++handled;
                json out = json::object();
                for (const auto& [name, f] : r.files) {
                  out["files"][name] = {{"filename", f.filename},
                                        {"content_type", f.content_type},
                                        {"size", f.size},
                                        {"content", f.size < 100 ? file_text(f.path) : ""},
                                        {"file_mode", mode_of(f.path)},
                                        {"folder_mode", mode_of(f.path.parent_path())},
                                        {"in_upload_dir", f.path.parent_path().parent_path() == uploads.path()}};
                  // A handler keeps an upload by copying (or moving) it out of the request's folder.
                  fs::copy_file(f.path, kept.path() / name, fs::copy_options::overwrite_existing);
                }
                if (auto note = r.form("note")) out["note"] = *note;
                if (r.form("extra") || r.file("extra")) out["extra"] = true;
                return Response::json_body(out);
              })
        .multipart(
            {file_part("file").required().describe("The file to store"), text_part("note"), file_part("attachment")});
    served.app.router()
        .post("/fails",
              [](Request& r) -> Response {
                if (!r.file("file") || !fs::exists(r.file("file")->path)) throw HttpError(409, "no file");
                throw std::runtime_error("handler failed after the upload");
              })
        .multipart({file_part("file").required()});
    served.app.router().post("/plain", [this](Request&) {
      ++handled;
      return Response::text("plain");
    });
    served.start();
  }

  testing_support::TempDir uploads;
  testing_support::TempDir kept;
  ServedApp served;
  std::atomic<int> handled{0};
};

TEST_F(MultipartTest, CurlUploadReachesTheRouteAndItsFilesGoAway) {
  testing_support::TempDir src;
  // Every byte value, line ends and a line that looks like a part boundary, over several reads.
  std::string content;
  for (int i = 0; i < 12000; ++i) content += static_cast<char>(i % 256);
  content += "\r\n--------------------------boundary\r\n\r\nend";
  testing_support::write_file(src / "report.bin", content);
  auto a = testing_support::curl({"-F", "file=@" + (src / "report.bin").string() + ";type=application/x-thing", "-F",
                                  "note=hello there", served.url("/upload")});
  ASSERT_EQ(a.exit_code, 0);
  ASSERT_EQ(a.status, 200) << a.headers << a.body;
  auto body = json::parse(a.body);
  const auto& f = body["files"]["file"];
  EXPECT_EQ(f["filename"], "report.bin");
  EXPECT_EQ(f["content_type"], "application/x-thing");
  EXPECT_EQ(f["size"], content.size());
  EXPECT_TRUE(file_text(kept / "file") == content) << "stored bytes differ";
  EXPECT_EQ(f["file_mode"], 0600);
  EXPECT_EQ(f["folder_mode"], 0700);
  EXPECT_EQ(f["in_upload_dir"], true);
  EXPECT_EQ(body["note"], "hello there");
  EXPECT_FALSE(body["files"].contains("attachment"));
  EXPECT_TRUE(empty_folder(uploads.path())) << "the request's folder outlived the request";
}

TEST_F(MultipartTest, PartsAreCheckedBeforeTheHandler) {
  using Items = httplib::MultipartFormDataItems;
  httplib::MultipartFormData file{"file", "abc", "a.txt", "text/plain"};
  struct Case {
    std::string name, path;
    Items items;
    int status;
    std::string field, message;
  } cases[] = {
      {"file and note", "/upload", {file, {"note", "n", "", ""}}, 200, "", ""},
      {"undeclared part dropped", "/upload", {file, {"extra", "x", "x.bin", ""}}, 200, "", ""},
      {"required file missing", "/upload", {{"note", "n", "", ""}}, 422, "file", "Field required"},
      {"file twice", "/upload", {file, file}, 422, "file", "Only one value allowed"},
      {"text over its cap",
       "/upload",
       {file, {"note", std::string((1 << 20) + 1, 'n'), "", ""}},
       422,
       "note",
       "Text values may hold 1048576 bytes in all"},
      {"over the body cap", "/upload", {{"file", std::string(5u << 20, 'z'), "big.bin", ""}}, 413, "", ""},
      {"route without parts", "/plain", {file}, 415, "", ""},
  };
  for (const auto& c : cases) {
    handled = 0;
    auto r = served.client().Post(c.path, c.items);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name << ": " << r->body;
    EXPECT_EQ(handled, c.status == 200 ? 1 : 0) << c.name;
    auto body = json::parse(r->body);
    if (c.status == 200) {
      EXPECT_EQ(body["files"]["file"]["content"], "abc") << c.name;
      EXPECT_FALSE(body.contains("extra")) << c.name;
    }
    if (!c.field.empty()) {
      EXPECT_EQ(body["error"], "Validation failed") << c.name;
      EXPECT_EQ(body["details"]["field_errors"][c.field], json::array({c.message})) << c.name << ": " << r->body;
    }
    if (c.status == 413) {
      EXPECT_EQ(body["error"], "Request body too large");
    }
    EXPECT_TRUE(becomes_empty(uploads.path())) << c.name;
  }
  // Other bodies on a route that takes parts: none at all lacks the required part; JSON is the wrong type.
  auto r = served.client().Post("/upload", "", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 422);
  EXPECT_EQ(json::parse(r->body)["details"]["field_errors"]["file"], json::array({"Field required"}));
  r = served.client().Post("/upload", R"({"file":"x"})", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 415) << r->body;
  // A multipart type without a boundary cannot be read.
  r = served.client().Post("/upload", "--x\r\n", "multipart/form-data");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400) << r->body;
}

TEST_F(MultipartTest, FolderIsRemovedWhenTheHandlerFailsOrTheClientGoesAway) {
  auto r = served.client().Post("/fails", httplib::MultipartFormDataItems{{"file", "abc", "a.txt", "text/plain"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500) << r->body;
  EXPECT_TRUE(empty_folder(uploads.path()));

  // The client sends the start of a large file, then closes the connection.
  std::string body =
      "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.bin\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n" +
      std::string(200000, 'q');
  std::string head =
      "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=XyZ\r\n"
      "Content-Length: 3000000\r\n\r\n";
  handled = 0;
  raw_exchange(served.port(), head + body, 200ms);
  EXPECT_TRUE(becomes_empty(uploads.path())) << "an aborted upload left its files";
  EXPECT_EQ(handled, 0);
}

TEST_F(MultipartTest, OpenApiShowsTheParts) {
  json doc = build_openapi(served.app);
  const json& body = doc["paths"]["/upload"]["post"]["requestBody"];
  EXPECT_EQ(body["required"], true);
  const json& schema = body["content"]["multipart/form-data"]["schema"];
  EXPECT_EQ(schema["type"], "object");
  EXPECT_EQ(schema["properties"]["file"],
            json({{"type", "string"}, {"format", "binary"}, {"description", "The file to store"}}));
  EXPECT_EQ(schema["properties"]["note"], json({{"type", "string"}}));
  EXPECT_EQ(schema["required"], json::array({"file"}));
  EXPECT_TRUE(doc["paths"]["/upload"]["post"]["responses"].contains("422"));
  EXPECT_FALSE(doc["paths"]["/plain"]["post"].contains("requestBody"));
}

TEST(MultipartInMemoryTest, RequiredPartsAreCheckedForInProcessCallers) {
  App app;
  app.router()
      .post("/u", [](Request& r) { return Response::text(r.file("file")->filename); })
      .multipart({file_part("file").required()});
  Request r;
  r.method = "POST";
  r.path = "/u";
  auto res = app.handle(r);
  EXPECT_EQ(res.status, 422);
  r.files["file"] = UploadedFile{"/dev/null", "given.txt", "text/plain", 0};
  res = app.handle(r);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "given.txt");
}

TEST(BodyCapInMemoryTest, HandleAppliesTheCapToo) {
  App app;
  app.set_max_body_bytes(8);
  app.router().post("/x", [](Request& r) { return Response::text(r.body); });
  Request r;
  r.method = "POST";
  r.path = "/x";
  r.body = "123456789";
  EXPECT_EQ(app.handle(r).status, 413);
  r.body = "12345678";
  EXPECT_EQ(app.handle(r).status, 200);
}

// A download streamed from disk: the file in a temporary folder that the answer's clean-up removes,
// after the last byte or when the client goes away in the middle.
class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    served.app.router().get("/download/{name}", [this](Request& r) {
      auto folder = work.path() / r.param("name");
      fs::create_directories(folder);
      std::string content = r.param("name") == "big" ? std::string(48u << 20, 'b') : std::string("tiny file\n");
      testing_support::write_file(folder / "data.bin", content);
      return Response::download(folder / "data.bin", "Übersicht 2024.tgz", "application/gzip",
                                [folder] { fs::remove_all(folder); });
    });
    served.start();
  }

  bool gone_within(const fs::path& p, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (fs::exists(p)) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  testing_support::TempDir work;
  ServedApp served;
};

TEST_F(DownloadTest, FileIsSentWithItsNameAndRemovedAfterTheLastByte) {
  auto a = testing_support::curl({"--compressed", served.url("/download/small")});
  ASSERT_EQ(a.exit_code, 0);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "tiny file\n");
  auto has = [&](const std::string& line) { return a.headers.find(line + "\r\n") != std::string::npos; };
  EXPECT_TRUE(has("Content-Type: application/gzip")) << a.headers;
  EXPECT_TRUE(has("Content-Length: 10")) << a.headers;
  EXPECT_TRUE(has("X-Content-Type-Options: nosniff")) << a.headers;
  EXPECT_TRUE(
      has("Content-Disposition: attachment; filename=\"_bersicht 2024.tgz\"; "
          "filename*=UTF-8''%C3%9Cbersicht%202024.tgz"))
      << a.headers;
  EXPECT_EQ(a.headers.find("Content-Encoding"), std::string::npos) << "an archive is sent as it is";
  EXPECT_TRUE(gone_within(work / "small", 2s));
}

TEST_F(DownloadTest, ClientLeavingInTheMiddleEndsTheDownloadAndItsFile) {
  int fd = testing_support::connect_loopback(served.port());
  ASSERT_GE(fd, 0);
  std::string head = "GET /download/big HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(::send(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
  char buf[4096];
  ASSERT_GT(::recv(fd, buf, sizeof(buf), 0), 0);  // the answer has begun
  EXPECT_TRUE(fs::exists(work / "big")) << "removed before the answer was over";
  ::close(fd);
  EXPECT_TRUE(gone_within(work / "big", 10s)) << "the download's file outlived its client";
  // The server goes on serving.
  auto r = served.client().Get("/download/small");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "tiny file\n");
}

TEST(DownloadAnswerTest, NamesAndCleanUpWithoutAConnection) {
  struct Case {
    std::string name, disposition;
  } cases[] = {
      {"zom_list_2024-05-01.zip", "attachment; filename=\"zom_list_2024-05-01.zip\""},
      {"a\"b\\c.tgz", "attachment; filename=\"a_b_c.tgz\"; filename*=UTF-8''a%22b%5Cc.tgz"},
      {"Проект.tgz", "attachment; filename=\"______.tgz\"; filename*=UTF-8''%D0%9F%D1%80%D0%BE%D0%B5%D0%BA%D1%82.tgz"},
      {"line\nbreak", "attachment; filename=\"line_break\"; filename*=UTF-8''line%0Abreak"},
  };
  for (const auto& c : cases) EXPECT_EQ(attachment_disposition(c.name), c.disposition) << c.name;

  // The clean-up runs when the answer goes, and also when the file cannot be opened.
  testing_support::TempDir tmp;
  testing_support::write_file(tmp / "f", "x");
  int cleaned = 0;
  {
    Response r = Response::download(tmp / "f", "f", "text/plain", [&] { ++cleaned; });
    Response copy = r;
    EXPECT_EQ(r.file->size(), 1u);
    EXPECT_EQ(cleaned, 0);
  }
  EXPECT_EQ(cleaned, 1);
  EXPECT_THROW(Response::download(tmp / "missing", "f", "text/plain", [&] { ++cleaned; }), std::runtime_error);
  EXPECT_EQ(cleaned, 2);
  EXPECT_THROW(Response::download(tmp.path(), "f", "text/plain"), std::runtime_error);  // a folder
}

}  // namespace
}  // namespace zom::http
