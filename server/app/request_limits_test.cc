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

TEST(RequestLimitsTest, DeeplyNestedJsonIs422AndTheBackendKeepsServing) {
  Backend b;
  const size_t depth = 200000;
  std::string nested = std::string(depth, '[') + std::string(depth, ']');
  auto c = b.client();
  auto r = c->Post("/auth/login", nested, "application/json");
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

}  // namespace
