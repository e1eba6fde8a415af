// From outside: what a fresh desktop backend (local mode) does with requests a hostile page or client
// can make: cross-site writes, rebound Host names, cut-off bodies, numbers JSON cannot hold.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/testing.h"

namespace {

using json = nlohmann::ordered_json;
using testing_support::Backend;
using namespace std::chrono_literals;

const std::string kSignup = R"({"email":"mallory@example.org","password":"Correct-Horse-42-battery"})";

std::string url(const Backend& b, const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(b.port()) + path;
}

json mode_of(const Backend& b) {
  auto r = b.client()->Get("/api/app/mode");
  if (!r || r->status != 200) return json();
  return json::parse(r->body);
}

TEST(HostileRequestsTest, CrossSiteSignupOnAFreshDesktopIsRefused) {
  Backend b;
  ASSERT_EQ(mode_of(b)["auth_required"], false);
  // A sandboxed frame (Origin "null") posting a text/plain form.
  auto a = testing_support::curl(
      {"-H", "Origin: null", "-H", "Content-Type: text/plain", "--data-binary", kSignup, url(b, "/auth/signup")});
  ASSERT_EQ(a.exit_code, 0);
  EXPECT_EQ(a.status, 403) << a.body;
  // The same body as text/plain from a page without an Origin.
  a = testing_support::curl({"-H", "Content-Type: text/plain", "--data-binary", kSignup, url(b, "/auth/signup")});
  EXPECT_EQ(a.status, 415) << a.body;
  EXPECT_EQ(json::parse(a.body)["path"], "/auth/signup");
  // curl's own form type, and no type at all.
  a = testing_support::curl({"--data-binary", kSignup, url(b, "/auth/signup")});
  EXPECT_EQ(a.status, 415) << a.body;
  a = testing_support::curl({"-H", "Content-Type:", "--data-binary", kSignup, url(b, "/auth/signup")});
  EXPECT_EQ(a.status, 415) << a.body;
  json mode = mode_of(b);
  EXPECT_EQ(mode["has_users"], false);
  EXPECT_EQ(mode["auth_required"], false);
  // The UI's own call still signs up.
  a = testing_support::curl({"-H", "Origin: tessaryn://localhost", "-H",
                             "Content-Type: application/json; charset=utf-8", "--data-binary", kSignup,
                             url(b, "/auth/signup")});
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(mode_of(b)["auth_required"], true);
}

TEST(HostileRequestsTest, RebindingHostNamesAreRefused) {
  Backend b;
  std::string port = std::to_string(b.port());
  for (const std::string host : {"127.attacker.example", "127.0.0.1.evil.com", "localhost:8000.evil.com",
                                 "127.0.0.1 evil.com", "localhost:", "localhost:99999", "[::1]evil"}) {
    auto a = testing_support::curl({"-H", "Host: " + host, url(b, "/api/app/mode")});
    EXPECT_EQ(a.status, 400) << host << ": " << a.body;
    EXPECT_NE(a.body.find("Invalid host header"), std::string::npos) << host;
  }
  for (const std::string& host :
       std::vector<std::string>{"127.0.0.1:" + port, "localhost", "[::1]:" + port, "127.5.6.7"}) {
    auto a = testing_support::curl({"-H", "Host: " + host, url(b, "/api/app/mode")});
    EXPECT_EQ(a.status, 200) << host << ": " << a.body;
  }
}

// The sign-up announces 1000 bytes more than it sends, then the client hangs up.
TEST(HostileRequestsTest, TruncatedSignupCreatesNoAccount) {
  Backend b;
  int fd = testing_support::connect_loopback(b.port());
  ASSERT_GE(fd, 0);
  std::string request =
      "POST /auth/signup HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: " +
      std::to_string(kSignup.size() + 1000) + "\r\n\r\n" + kSignup;
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  ::close(fd);
  // The server has read what came, found the body short and answered: the request is over.
  ASSERT_TRUE(testing_support::wait_until(
      [&] { return b.log().find("HTTP POST /auth/signup -> 400") != std::string::npos; }, 60s))
      << b.log();
  EXPECT_EQ(mode_of(b)["has_users"], false);
  auto r =
      b.client()->Post("/auth/login", R"({"identifier":"mallory@example.org","password":"Correct-Horse-42-battery"})",
                       "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401) << r->body;
  b.process().terminate();
  EXPECT_NE(b.log().find("HTTP POST /auth/signup -> 400"), std::string::npos) << b.log();
}

TEST(HostileRequestsTest, NumberOverflowIs422) {
  Backend b;
  auto c = b.client();
  for (const char* path : {"/auth/login", "/auth/signup", "/api/app/mode"}) {
    auto r = std::string(path) == "/api/app/mode" ? c->Put(path, R"({"x":1e400})", "application/json")
                                                  : c->Post(path, R"({"x":1e400})", "application/json");
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 422) << path << ": " << r->body;
    auto body = json::parse(r->body);
    EXPECT_EQ(body["error"], "Validation failed") << path;
    EXPECT_TRUE(body["details"]["field_errors"].contains("body")) << path << ": " << r->body;
  }
  auto r = c->Get("/health");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

}  // namespace
