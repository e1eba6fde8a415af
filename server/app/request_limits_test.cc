// From outside: bodies the built backend must refuse cleanly (uploads to routes that take none,
// bodies over the size cap, JSON nested too deep), with the backend still serving afterwards.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <regex>
#include <string>

#include "support/testing.h"

namespace {

using json = nlohmann::ordered_json;
using testing_support::Backend;
using testing_support::BackendOptions;

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

void expect_healthy(const Backend& b) {
  auto r = b.client()->Get("/health");
  ASSERT_TRUE(r) << "the backend stopped answering";
  EXPECT_EQ(r->status, 200);
}

TEST(RequestLimitsTest, MultipartBodyToARouteWithoutPartsIsRefusedByTheRoute) {
  Backend b;
  testing_support::TempDir tmp;
  testing_support::write_file(tmp / "x.txt", "hello upload\n");
  std::string url = "http://127.0.0.1:" + std::to_string(b.port()) + "/auth/login";
  auto a = testing_support::curl({"-F", "file=@" + (tmp / "x.txt").string(), "-F", "note=hi", url});
  ASSERT_EQ(a.exit_code, 0) << a.headers;
  EXPECT_EQ(a.status, 415) << a.headers << a.body;
  EXPECT_EQ(a.headers.find("EXCEPTION_WHAT"), std::string::npos) << a.headers;
  auto body = json::parse(a.body);
  EXPECT_EQ(body["status_code"], 415);
  EXPECT_EQ(body["path"], "/auth/login");
  expect_healthy(b);
  b.process().terminate();
  EXPECT_EQ(count(b.log(), "HTTP POST /auth/login -> 415"), 1u) << b.log();
}

TEST(RequestLimitsTest, BodyOverTheDefaultCapIs413BeforeAnyHandler) {
  Backend b;
  // 70 MB of valid JSON: a string value inside the login body.
  std::string big = R"({"username":"a","password":")" + std::string(70u * 1000 * 1000, 'x') + R"("})";
  auto c = b.client();
  auto r = c->Post("/auth/login", big, "application/json");
  ASSERT_TRUE(r) << "no answer";
  EXPECT_EQ(r->status, 413);
  auto body = json::parse(r->body);
  EXPECT_EQ(body["error"], "Request body too large");
  EXPECT_EQ(body["path"], "/auth/login");
  expect_healthy(b);
  b.process().terminate();
  std::string log = b.log();
  EXPECT_EQ(count(log, "HTTP POST /auth/login from"), 1u) << log;
  EXPECT_EQ(count(log, "HTTP POST /auth/login -> 413"), 1u) << log;
  EXPECT_EQ(count(log, "/auth/login"), 2u) << log;
  // Nothing else is logged between the two lines.
  std::regex pair_re(R"(HTTP POST /auth/login from [^\n]*\n[^\n]*HTTP POST /auth/login -> 413)");
  EXPECT_TRUE(std::regex_search(log, pair_re)) << log;
}

TEST(RequestLimitsTest, ConfiguredCapAppliesToSizedAndChunkedBodies) {
  BackendOptions o;
  o.config_yaml = "server:\n  max_body_bytes: 4096\n";
  Backend b(o);
  auto body_of = [](size_t n) { return R"({"username":"a","password":")" + std::string(n, 'x') + R"("})"; };
  auto c = b.client();
  // Within the cap the route answers as usual (its own validation: the password is too long).
  auto r = c->Post("/auth/login", body_of(3000), "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 422) << r->body;
  r = c->Post("/auth/login", body_of(5000), "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413) << r->body;
  // Without a length (chunked), reading stops once the cap is passed.
  std::string big = body_of(1000 * 1000);
  r = c->Post(
      "/auth/login",
      [&big](size_t offset, httplib::DataSink& sink) {
        if (offset < big.size()) sink.write(big.data() + offset, std::min<size_t>(8192, big.size() - offset));
        else sink.done();
        return true;
      },
      "application/json");
  ASSERT_TRUE(r) << "no answer to a chunked body";
  EXPECT_EQ(r->status, 413) << r->body;
  EXPECT_EQ(json::parse(r->body)["error"], "Request body too large");
  expect_healthy(b);
}

std::string sign_up_and_in(httplib::Client& c) {
  auto r = c.Post("/auth/signup", json{{"email", "limits@example.com"}, {"password", "Secret-pass-1"}}.dump(),
                  "application/json");
  EXPECT_TRUE(r && r->status / 100 == 2) << (r ? r->body : "no answer");
  r = c.Post("/auth/login", R"({"identifier":"limits@example.com","password":"Secret-pass-1"})", "application/json");
  EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
  return r ? json::parse(r->body).value("access_token", "") : "";
}

TEST(RequestLimitsTest, DeeplyNestedJsonIs422AndTheBackendKeepsServing) {
  Backend b;
  const size_t depth = 200000;
  std::string nested = std::string(depth, '[') + std::string(depth, ']');
  auto c = b.client();
  // 400 KB of brackets: more than the sign-in routes take, so to a route with the server's cap.
  std::string token = sign_up_and_in(*c);
  auto r = c->Post("/api/agent-keys", {{"Authorization", "Bearer " + token}}, nested, "application/json");
  ASSERT_TRUE(r) << "no answer: did the backend crash?";
  EXPECT_EQ(r->status, 422) << r->body;
  EXPECT_TRUE(json::parse(r->body)["details"]["field_errors"].contains("body")) << r->body;
  // Inside an object as well (65 levels); 64 levels still parse and the route's own validation answers.
  std::string in_object = R"({"username":)" + std::string(64, '[') + std::string(64, ']') + "}";
  r = c->Post("/auth/login", in_object, "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 422);
  EXPECT_TRUE(json::parse(r->body)["details"]["field_errors"].contains("body")) << r->body;
  std::string shallow = R"({"username":)" + std::string(63, '[') + std::string(63, ']') + "}";
  r = c->Post("/auth/login", shallow, "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 422);
  EXPECT_FALSE(json::parse(r->body)["details"]["field_errors"].contains("body")) << r->body;
  expect_healthy(b);
}

// The account routes take a few kilobytes, whatever the server's cap: a larger body is refused from its
// declared length, before it is read (ten of them at once cost the server nothing), and a small body
// past a route's JSON budget is refused before it is parsed.
TEST(RequestLimitsTest, AccountRoutesTakeSmallBodiesAndJsonWithinItsBudget) {
  Backend b;
  auto c = b.client();
  std::string token = sign_up_and_in(*c);
  struct Case {
    const char* method;
    const char* path;
    size_t bytes;
    int status;
  } cases[] = {
      {"POST", "/auth/signup", 17 * 1024, 413},
      {"POST", "/auth/login", 17 * 1024, 413},
      {"POST", "/auth/change-password", 17 * 1024, 413},
      {"PATCH", "/auth/profile", 300 * 1024, 413},
      // Within the cap the route's own validation answers.
      {"POST", "/auth/login", 15 * 1024, 422},
      {"PATCH", "/auth/profile", 200 * 1024, 422},
  };
  for (const auto& k : cases) {
    std::string body = R"({"username":")" + std::string(k.bytes, 'x') + R"(","password":"p"})";
    httplib::Request req;
    req.method = k.method;
    req.path = k.path;
    req.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
    req.body = body;
    auto r = c->send(req);
    ASSERT_TRUE(r) << k.path;
    EXPECT_EQ(r->status, k.status) << k.method << " " << k.path << " " << k.bytes << ": " << r->body;
    if (k.status == 413) {
      EXPECT_EQ(json::parse(r->body)["error"], "Request body too large") << r->body;
    }
  }
  // 60 MB announced to sign-up: answered from the head alone, while the client is still sending.
  std::string sixty(60u << 20, '1');
  auto big = c->Post("/auth/signup", sixty, "application/json");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413) << big->body;
  // A signed-in route with the server's cap, and a body of two bytes a value: refused by the budget.
  std::string ones = "[1";
  for (int i = 0; i < 300000; ++i) ones += ",1";
  ones += "]";
  auto r = c->Post("/api/agent-keys", {{"Authorization", "Bearer " + token}}, ones, "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413) << r->body;
  EXPECT_NE(r->body.find("more than 200000 values"), std::string::npos) << r->body;
  expect_healthy(b);
}

// Sign-ups and sign-ins from one address are throttled, each on its own: past the configured
// allowance the answer is 429 with Retry-After, wrong passwords and right ones alike, while other
// routes and the other kind of attempt are served.
TEST(RequestLimitsTest, SignUpsAndSignInsFromOneAddressAreThrottled) {
  BackendOptions o;
  o.config_yaml = testing_support::test_config_yaml() + "  sign_in_attempts_per_minute: 3\n";
  Backend b(o);
  auto c = b.client();
  auto signup = [&](int i) {
    return c->Post("/auth/signup",
                   json{{"email", "t" + std::to_string(i) + "@example.com"}, {"password", "Secret-pass-1"}}.dump(),
                   "application/json");
  };
  for (int i = 0; i < 3; ++i) {
    auto r = signup(i);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status / 100, 2) << i << r->body;
  }
  auto refused = signup(3);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 429) << refused->body;
  int wait = std::stoi(refused->get_header_value("Retry-After"));
  EXPECT_GE(wait, 1);
  EXPECT_LE(wait, 20);
  EXPECT_EQ(json::parse(refused->body)["error"],
            "Too many sign-ups from this address; try again in " + std::to_string(wait) + " s");
  // Sign-ins have their own allowance; a wrong password spends it like a right one.
  auto login = [&](const char* password) {
    return c->Post("/auth/login", json{{"identifier", "t0@example.com"}, {"password", password}}.dump(),
                   "application/json");
  };
  auto wrong = login("Wrong-pass-1");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 401) << wrong->body;
  for (int i = 0; i < 2; ++i) {
    auto r = login("Secret-pass-1");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
  }
  auto fourth = login("Secret-pass-1");
  ASSERT_TRUE(fourth);
  EXPECT_EQ(fourth->status, 429) << fourth->body;
  EXPECT_FALSE(fourth->get_header_value("Retry-After").empty());
  expect_healthy(b);
}

}  // namespace
