#include "services/events/event_bus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/log_capture_testing.h"
#include "services/events/event_stream.h"
#include "support/testing.h"

namespace zom::events {
namespace {

using log::LogCapture;

Audience member(const std::string& org, const std::string& user) { return Audience{false, org, user}; }

TEST(EventBusTest, FullQueueDropsWithOneWarningPerEventAndOthersStillReceive) {
  LogCapture logs;
  EventBus bus;
  auto slow = bus.subscribe("t");
  auto other = bus.subscribe("t");
  int other_received = 0;
  for (int i = 0; i < 70; ++i) {
    bus.publish("t", json{{"n", i}});
    if (other->try_get()) ++other_received;  // this subscriber keeps up
  }
  EXPECT_EQ(other_received, 70);
  EXPECT_EQ(slow->size(), 64u);
  EXPECT_EQ(logs.count("SSE subscriber queue full for topic 't' — dropping event"), 6);
  // The first 64 are kept, in order.
  for (int i = 0; i < 64; ++i) EXPECT_EQ(slow->try_get()->payload["n"], i);
  EXPECT_FALSE(slow->try_get());
}

TEST(EventBusTest, UnsubscribeForgetsTopicWithItsLastQueue) {
  EventBus bus;
  auto a = bus.subscribe("x");
  auto b = bus.subscribe("x");
  bus.unsubscribe("x", a);
  EXPECT_EQ(bus.subscriber_count("x"), 1u);
  bus.unsubscribe("x", b);
  EXPECT_TRUE(bus.topics().empty());
  bus.publish("x", json{{"k", 1}});  // no subscriber: dropped silently
  EXPECT_EQ(b->size(), 0u);
}

TEST(EventBusTest, NonAdministratorsReceiveOnlyTheirOwnOrganisationOrUser) {
  EventBus bus;
  auto admin = bus.subscribe("table:x", Audience{true, std::nullopt, std::nullopt});
  auto org_a = bus.subscribe("table:x", member("org-a", "u1"));
  auto org_b = bus.subscribe("table:x", member("org-b", "u2"));
  bus.publish("table:x", json{{"id", "1"}}, EventScope{std::string("org-a"), std::nullopt});
  bus.publish("table:x", json{{"id", "2"}}, EventScope{std::nullopt, std::string("u2")});
  bus.publish("table:x", json{{"id", "3"}});  // no owner: administrators only
  EXPECT_EQ(admin->size(), 3u);
  ASSERT_EQ(org_a->size(), 1u);
  EXPECT_EQ(org_a->try_get()->payload["id"], "1");
  ASSERT_EQ(org_b->size(), 1u);
  EXPECT_EQ(org_b->try_get()->payload["id"], "2");
}

TEST(EventBusTest, ThreadsafePublishFromWorkersKeepsOrderThroughTheLoop) {
  EventBus bus;
  auto q = bus.subscribe("deploy:lifecycle");
  bus.publish_threadsafe("deploy:lifecycle", json{{"n", -1}});  // not bound: delivered directly
  EXPECT_EQ(q->size(), 1u);
  q->try_get();
  bus.bind_loop();
  std::thread worker([&] {
    for (int i = 0; i < 20; ++i) bus.publish_threadsafe("deploy:lifecycle", json{{"n", i}});
  });
  worker.join();
  bus.stop_loop();  // delivers what was handed over before it stops
  ASSERT_EQ(q->size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(q->try_get()->payload["n"], i);
}

TEST(EventStreamTest, TopicListIsTrimmedAndEmptyItemsDropped) {
  EXPECT_EQ(parse_topics(" table:users , ,deploy:lifecycle "),
            (std::vector<std::string>{"table:users", "deploy:lifecycle"}));
  EXPECT_TRUE(parse_topics(",").empty());
  EXPECT_TRUE(parse_topics("").empty());
}

TEST(EventStreamTest, FrameStartsWithTopicAndPayloadTopicReplacesIt) {
  EXPECT_EQ(format_frame("table:a", json{{"type", "insert"}, {"id", "7"}}),
            "data: {\"topic\":\"table:a\",\"type\":\"insert\",\"id\":\"7\"}\n\n");
  EXPECT_EQ(format_frame("table:a", json{{"x", 1}, {"topic", "other"}}), "data: {\"topic\":\"other\",\"x\":1}\n\n");
}

TEST(EventStreamTest, StreamSendsEventsOnePerTopicPerCycleThenPingsAndEndsWhenClientLeaves) {
  EventBus bus;
  std::vector<std::string> written;
  std::atomic<int> budget{1000};
  std::mutex mu;
  auto writer = [&](const std::string& chunk) {
    std::lock_guard<std::mutex> lock(mu);
    if (--budget <= 0) return false;
    if (!chunk.empty()) written.push_back(chunk);
    return true;
  };
  {
    auto sub = std::make_unique<StreamSubscription>(bus, std::vector<std::string>{"a", "b"}, Audience{});
    EXPECT_EQ(bus.subscriber_count("a"), 1u);
    bus.publish("a", json{{"n", 1}});
    bus.publish("a", json{{"n", 2}});
    bus.publish("b", json{{"n", 3}});
    auto first = sub->take_frames();  // at most one event per topic in one cycle
    EXPECT_EQ(first.size(), 2u);
    auto second = sub->take_frames();
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0], "data: {\"topic\":\"a\",\"n\":2}\n\n");

    StreamPlaces places;
    std::thread stream([&] {
      sub->run(writer, StreamTiming{std::chrono::milliseconds(100), std::chrono::milliseconds(20)}, places);
    });
    bus.publish_threadsafe("b", json{{"n", 4}});
    // Wait (by polling) for the frame and at least one heartbeat, then let the client go away.
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard<std::mutex> lock(mu);
        bool frame = false, ping = false;
        for (const auto& w : written) {
          frame |= w == "data: {\"topic\":\"b\",\"n\":4}\n\n";
          ping |= w == kPingFrame;
        }
        if (frame && ping) {
          budget = 0;
          break;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stream.join();  // the failed write ended the stream
    EXPECT_EQ(budget.load() <= 0, true);
  }
  EXPECT_TRUE(bus.topics().empty());  // the subscription was dropped with the stream
}

TEST(EventStreamTest, UnwritableEventIsSkippedWithWarning) {
  LogCapture logs;
  EventBus bus;
  StreamSubscription sub(bus, {"t"}, Audience{});
  bus.publish("t", json{{"bad", std::string("\xff\xfe")}});  // not UTF-8: cannot be written as JSON
  bus.publish("t", json{{"ok", 1}});
  EXPECT_TRUE(sub.take_frames().empty());
  EXPECT_EQ(logs.count("SSE event error for topic 't'"), 1);
  EXPECT_EQ(sub.take_frames().size(), 1u);
}

// The places count per owner and in all, a slot gives its place back when it goes, and stopping the
// places ends a running stream and refuses new ones; places of another context are untouched.
TEST(EventStreamTest, PlacesAreCountedPerOwnerAndInAllAndStopEndsTheStreams) {
  StreamPlaces places, other;
  places.set_max_streams(3);
  places.set_max_streams_per_user(2);
  auto a1 = StreamSlot::acquire(places, "alice");
  auto a2 = StreamSlot::acquire(places, "alice");
  ASSERT_TRUE(a1 && a2);
  EXPECT_EQ(StreamSlot::acquire(places, "alice"), nullptr);  // alice's two are taken
  auto b1 = StreamSlot::acquire(places, "bob");
  ASSERT_TRUE(b1);
  EXPECT_EQ(StreamSlot::acquire(places, "carol"), nullptr);  // all three are taken
  EXPECT_EQ(places.open(), 3u);
  EXPECT_EQ(places.open_of("carol"), 0u);  // a refusal leaves nothing behind
  auto elsewhere = StreamSlot::acquire(other, "alice");
  EXPECT_TRUE(elsewhere) << "another context's places are its own";
  a1.reset();
  EXPECT_EQ(places.open_of("alice"), 1u);
  EXPECT_TRUE(StreamSlot::acquire(places, "carol"));  // a freed place is taken again (and freed)

  EventBus bus;
  StreamSubscription sub(bus, {"t"}, Audience{});
  std::atomic<bool> started{false};
  std::thread stream([&] {
    sub.run([&](const std::string&) { return started = true, true; },
            StreamTiming{std::chrono::milliseconds(50), std::chrono::milliseconds(10)}, places);
  });
  ASSERT_TRUE(testing_support::wait_until([&] { return started.load(); }));
  EXPECT_FALSE(other.stopped());
  places.stop();
  stream.join();  // the stop ended the stream
  EXPECT_TRUE(places.stopped());
  EXPECT_FALSE(other.stopped());
  places.resume();
  EXPECT_FALSE(places.stopped());
}

}  // namespace
}  // namespace zom::events
