// Server-sent event streams of bus topics: the stream places, their timing and one open stream.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http/response.h"
#include "services/events/event_bus.h"

namespace zom::events {

// At most this many streams of one user (events.max_streams_per_user), so that one user cannot take
// every place.
inline constexpr size_t kDefaultMaxStreamsPerUser = 16;
// At most this many streams in all until start-up sizes the places from its worker pool.
inline constexpr size_t kDefaultMaxStreams = 192;
// At most this many topics per stream.
inline constexpr size_t kMaxTopicsPerStream = 32;

// The stream places of one context (Services::event_streams): how many streams may be open at once,
// in all and per user, and whether new ones are still taken. Every open stream pins one HTTP worker,
// so start-up sets the total below the worker pool size, keeping a reserve for other requests.
class StreamPlaces {
 public:
  StreamPlaces() = default;
  StreamPlaces(const StreamPlaces&) = delete;
  StreamPlaces& operator=(const StreamPlaces&) = delete;

  void set_max_streams(size_t n);
  size_t max_streams() const;
  void set_max_streams_per_user(size_t n);
  size_t max_streams_per_user() const;
  // Streams open now, in all and of one owner.
  size_t open() const;
  size_t open_of(const std::string& owner) const;

  // Ends every open stream at its next wake-up (server shutdown); new streams are refused.
  void stop();
  // Allows streams again (a module restarted).
  void resume();
  // True once stop() was called (and resume() not since).
  bool stopped() const { return stopping_.load(); }

 private:
  friend class StreamSlot;
  mutable std::mutex mu_;
  size_t max_streams_ = kDefaultMaxStreams;
  size_t max_per_user_ = kDefaultMaxStreamsPerUser;
  size_t open_ = 0;
  std::map<std::string, size_t> open_by_owner_;
  std::atomic<bool> stopping_{false};
};

// Holds one of the limited stream places for as long as it lives; the places outlive it.
class StreamSlot {
 public:
  // A place of `places` for `owner` (who opens the stream), or null when max_streams() are open in
  // all or max_streams_per_user() of the owner's.
  static std::unique_ptr<StreamSlot> acquire(StreamPlaces& places, const std::string& owner);
  ~StreamSlot();
  StreamSlot(const StreamSlot&) = delete;

 private:
  StreamSlot(StreamPlaces& places, std::string owner) : places_(places), owner_(std::move(owner)) {}
  StreamPlaces& places_;
  std::string owner_;
};

// Cycle timing: a heartbeat after `heartbeat` without events; the client's liveness is probed every `probe`.
struct StreamTiming {
  std::chrono::milliseconds heartbeat{15000};
  std::chrono::milliseconds probe{500};
};
StreamTiming stream_timing();

// Splits at commas, trims each item, drops empty ones.
std::vector<std::string> parse_topics(const std::string& value);

// One open stream: a queue per topic on one bus, sharing one notifier; unsubscribes when destroyed.
class StreamSubscription {
 public:
  StreamSubscription(EventBus& bus, std::vector<std::string> topics, Audience audience);
  ~StreamSubscription();
  StreamSubscription(const StreamSubscription&) = delete;

  // Runs the cycles until the client is gone (a write fails) or `places` are stopped.
  void run(const http::ChunkWriter& write, const StreamTiming& timing, const StreamPlaces& places);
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
