/*
 * Checks probe_health against real loopback HTTP servers and reports_version against literal JSON
 * bodies. Each server test registers its routes through the helper class, which binds a free port,
 * and then passes that port to the probe. The chunked test joins the two functions by searching a
 * probed body for its version.
 */
#include "core/health_probe.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "shell_test_support.h"

namespace tessaryn::shell {
namespace {

// A real HTTP server on a free loopback port, run on a thread for the life of the object.
class Server {
 public:
  explicit Server(const std::function<void(httplib::Server&)>& routes) {
    routes(server_);
    // Binding happens on the constructing thread, before the listener starts, so port_ is set once
    // and can be read without a lock.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~Server() {
    // The stop has to come first: the thread sits in listen_after_bind until then, and join would
    // wait for it forever.
    server_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return static_cast<std::uint16_t>(port_); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

TEST(HealthProbe, HealthyAnswerCarriesTheBody) {
  Server server([](httplib::Server& s) {
    s.Get("/health", [](const httplib::Request&, httplib::Response& r) {
      r.set_content(R"({"status":"healthy","version":"3.2.19"})", "application/json");
    });
  });
  HealthAnswer a = probe_health(server.port());
  EXPECT_TRUE(a.healthy);
  EXPECT_EQ(a.body, R"({"status":"healthy","version":"3.2.19"})");
}

TEST(HealthProbe, ChunkedAnswerIsDecoded) {
  Server server([](httplib::Server& s) {
    s.Get("/health", [](const httplib::Request&, httplib::Response& r) {
      r.set_chunked_content_provider("application/json", [](size_t, httplib::DataSink& sink) {
        // The cut falls inside the word "version", so the field is found only if the probe joins
        // the chunks and drops their framing.
        sink.write(R"({"status":"ok","vers)", 20);
        sink.write(R"(ion":"3.2.19"})", 15);
        sink.done();
        return true;
      });
    });
  });
  HealthAnswer a = probe_health(server.port());
  ASSERT_TRUE(a.healthy);
  EXPECT_TRUE(reports_version(a.body, "3.2.19")) << a.body;
}

TEST(HealthProbe, ErrorStatusClosedPortAndSlowServerAreNotHealthy) {
  Server failing([](httplib::Server& s) {
    s.Get("/health", [](const httplib::Request&, httplib::Response& r) { r.status = 503; });
  });
  EXPECT_FALSE(probe_health(failing.port()).healthy);

  EXPECT_FALSE(probe_health(static_cast<std::uint16_t>(testing_support::free_port())).healthy);

  Server slow([](httplib::Server& s) {
    s.Get("/health", [](const httplib::Request&, httplib::Response& r) {
      // The answer would come after 2500 ms while the test allows 2000 ms, so the probe has to
      // give up by itself.
      std::this_thread::sleep_for(std::chrono::milliseconds(2500));
      r.set_content("{}", "application/json");
    });
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(probe_health(slow.port()).healthy);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
}

TEST(HealthProbe, VersionMustMatchExactlyInCompactJson) {
  struct Case {
    const char* body;
    bool match;
  } cases[] = {
      {R"({"version":"3.2.19"})", true},
      {R"({"status":"ok","version":"3.2.19","build_id":"x"})", true},
      {R"({"version": "3.2.19"})", false},
      {R"({"version":"3.2.190"})", false},
      {R"({"version":"3.2.1"})", false},
      {R"({"app_version":"3.2.19"})", false},
      {"", false},
  };
  // The cases fit a search for the exact text "version":"3.2.19", quotes included: 3.2.190 has a 0
  // where the closing quote belongs, app_version lacks the quote before the name, and a space
  // after the colon breaks the match.
  for (const auto& c : cases) EXPECT_EQ(reports_version(c.body, "3.2.19"), c.match) << c.body;
}

}  // namespace
}  // namespace tessaryn::shell
