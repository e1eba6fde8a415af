// From outside: bodies the built backend must refuse cleanly (uploads to routes that take none,
// bodies over the size cap, JSON nested too deep), with the backend still serving afterwards.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "support/testing.h"

namespace {

using json = nlohmann::ordered_json;
using testing_support::Backend;

void expect_healthy(const Backend& b) {
  auto r = b.client()->Get("/health");
  ASSERT_TRUE(r) << "the backend stopped answering";
  EXPECT_EQ(r->status, 200);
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
