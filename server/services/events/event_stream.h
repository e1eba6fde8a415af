// Server-sent event streams of bus topics: the stream places, their timing and one open stream.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "http/response.h"
#include "services/events/event_bus.h"

namespace zom::events {

// At most this many streams are open at once; further requests answer 503. Every open stream pins one
// HTTP worker, so start-up sets this below the worker pool size, keeping a reserve for other requests.
void set_max_streams(size_t n);
size_t max_streams();
// At most this many streams of one user (events.max_streams_per_user), so that one user cannot take
// every place.
inline constexpr size_t kDefaultMaxStreamsPerUser = 16;
void set_max_streams_per_user(size_t n);
size_t max_streams_per_user();
// At most this many topics per stream.
inline constexpr size_t kMaxTopicsPerStream = 32;

// Holds one of the limited stream places for as long as it lives.
class StreamSlot {
 public:
  // A place for `owner` (who opens the stream), or null when max_streams() are open in all or
  // max_streams_per_user() of the owner's.
  static std::unique_ptr<StreamSlot> acquire(const std::string& owner);
  ~StreamSlot();
  StreamSlot(const StreamSlot&) = delete;

 private:
  explicit StreamSlot(std::string owner) : owner_(std::move(owner)) {}
  std::string owner_;
};

// Ends every open stream at its next wake-up (server shutdown); new streams are refused.
void stop_streams();
// Allows streams again (tests).
void resume_streams();

// Cycle timing: a heartbeat after `heartbeat` without events; the client's liveness is probed every `probe`.
struct StreamTiming {
  std::chrono::milliseconds heartbeat{15000};
  std::chrono::milliseconds probe{500};
};
StreamTiming stream_timing();
// True once stop_streams() was called (and resume_streams() not since).
bool streams_stopped();

// Splits at commas, trims each item, drops empty ones.
std::vector<std::string> parse_topics(const std::string& value);

// One open stream: a queue per topic on one bus, sharing one notifier; unsubscribes when destroyed.
class StreamSubscription {
 public:
  StreamSubscription(EventBus& bus, std::vector<std::string> topics, Audience audience);
  ~StreamSubscription();
  StreamSubscription(const StreamSubscription&) = delete;

  // Runs the cycles until the client is gone (a write fails) or streams are stopped.
  void run(const http::ChunkWriter& write, const StreamTiming& timing);
  // The frames of one cycle: at most one event per topic, already formatted ("data: ...\n\n").
  std::vector<std::string> take_frames();
  const std::vector<std::string>& topics() const { return topics_; }

 private:
  EventBus& bus_;
  std::vector<std::string> topics_;
  std::vector<QueuePtr> queues_;
  std::shared_ptr<Notifier> notifier_;
};

// One frame for an event: "data: " + {"topic": ..., payload keys...} + blank line.
std::string format_frame(const std::string& topic, const json& payload);
inline constexpr const char* kPingFrame = "data: {\"type\":\"ping\"}\n\n";

}  // namespace zom::events
