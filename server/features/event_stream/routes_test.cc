// The event-stream places from outside: one user cannot take them all, and a client that has gone
// gives its place back at once.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/testing.h"

namespace zom::event_stream {
namespace {

using json = nlohmann::ordered_json;
using testing_support::SseClient;
using namespace std::chrono_literals;

class EventStreamPlaces : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing_support::BackendOptions o;
    o.env["ZOM_AUTH_SECRET_KEY"] = "test-signing-secret-0123456789abcdef";
    backend = new testing_support::Backend(o);
    testing_support::sign_up_and_sign_in(*backend, "admin@example.com");  // the first account is the administrator
    alice = testing_support::sign_up_and_sign_in(*backend, "alice@example.com");
    bob = testing_support::sign_up_and_sign_in(*backend, "bob@example.com");
  }
  static void TearDownTestSuite() {
    delete backend;
    backend = nullptr;
  }

  static std::unique_ptr<SseClient> open(const std::string& token, const std::string& topic = "places") {
    return std::make_unique<SseClient>(backend->port(), "/api/events/stream?topics=" + topic, token);
  }

  static std::unique_ptr<SseClient> open_within(const std::string& token, std::chrono::milliseconds limit) {
    return testing_support::open_sse_within(backend->port(), "/api/events/stream?topics=places", token, limit);
  }

  static testing_support::Backend* backend;
  static std::string alice, bob;
};

testing_support::Backend* EventStreamPlaces::backend = nullptr;
std::string EventStreamPlaces::alice;
std::string EventStreamPlaces::bob;

TEST_F(EventStreamPlaces, SixteenPerUserThenTheOthersStillGetTheirs) {
  std::vector<std::unique_ptr<SseClient>> mine;
  for (int i = 0; i < 16; ++i) {
    mine.push_back(open(alice, "places:" + std::to_string(i)));
    ASSERT_EQ(mine.back()->status(), 200) << i;
  }
  auto seventeenth = open(alice);
  EXPECT_EQ(seventeenth->status(), 503);
  EXPECT_TRUE(seventeenth->wait_for_text("Too many open event streams", 5s)) << seventeenth->rest();

  auto other = open(bob);
  EXPECT_EQ(other->status(), 200);
}

// A client that goes away frees its place before the next heartbeat would notice: whether it just
// closes, or sent something nobody reads before closing.
TEST_F(EventStreamPlaces, ClientThatLeftFreesItsPlaceAtOnce) {
  struct Case {
    const char* name;
    std::string sent_before_closing;
  } cases[] = {{"closes", ""}, {"sends, then closes", "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"}};
  for (const auto& c : cases) {
    std::vector<std::unique_ptr<SseClient>> mine;
    for (int i = 0; i < 16; ++i) {
      mine.push_back(open_within(alice, 3s));
      ASSERT_EQ(mine.back()->status(), 200) << c.name << " " << i;
    }
    ASSERT_EQ(open(alice)->status(), 503) << c.name;
    if (!c.sent_before_closing.empty()) mine.back()->send(c.sent_before_closing);
    mine.pop_back();
    // Heartbeats come every 15 s: a place freed within 3 s was freed by noticing the client left.
    EXPECT_EQ(open_within(alice, 3s)->status(), 200) << c.name;
  }
}

}  // namespace
}  // namespace zom::event_stream
