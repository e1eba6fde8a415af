// The application served on a loopback port, with real HTTP clients: how bodies are read from the
// connection (size caps, bodies left unread).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "base/log_capture_testing.h"
#include "http/app.h"
#include "support/testing.h"

namespace zom::http {
namespace {

using namespace std::chrono_literals;

// An App serving on 127.0.0.1 from a thread of the test.
class ServedApp {
 public:
  void start() {
    port_ = app.bind("127.0.0.1", 0, 8);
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

// Sends raw bytes on a new connection and returns everything the server sends until it closes (or
// until `timeout` passes without the connection ending).
std::string raw_exchange(int port, const std::string& bytes, std::chrono::milliseconds timeout = 5s) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) {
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
  }
  ::close(fd);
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
      {"POST", "/echo", 1024, false, 200},        {"POST", "/echo", 1025, false, 413},
      {"POST", "/echo", 1024, true, 200},         {"POST", "/echo", 5000, true, 413},
      {"PUT", "/archive", 600000, false, 200},    {"PUT", "/archive", (1 << 20) + 1, false, 413},
      {"PUT", "/archive", (1 << 20) + 1, true, 413}, {"POST", "/tiny", 17, false, 413},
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
      {"unknown path", "POST /nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                           std::to_string(hidden.size()) + "\r\n\r\n", hidden},
      // GET bodies are not read.
      {"get with body", "GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                            std::to_string(hidden.size()) + "\r\n\r\n", hidden},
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

}  // namespace
}  // namespace zom::http
