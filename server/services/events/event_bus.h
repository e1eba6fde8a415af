// In-process publish/subscribe bus: bounded subscriber queues per topic, never blocking producers.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace zom::events {

using json = nlohmann::ordered_json;

// Who an event belongs to. Administrators see every event; other subscribers see an event only
// when it carries their organisation or their user id. An event with neither is for administrators.
struct EventScope {
  std::optional<std::string> org_id;
  std::optional<std::string> user_id;
};

// Who a subscriber is (the signed-in caller of an event stream).
struct Audience {
  bool is_admin = true;
  std::optional<std::string> org_id;
  std::optional<std::string> user_id;

  bool admits(const EventScope& scope) const;
};

struct Event {
  std::string topic;
  json payload;
  EventScope scope;
};

// Wakes one consumer that waits on several queues.
class Notifier {
 public:
  void notify();
  // Waits until notify() was called since `seen` (updated) or the timeout passes; true when notified.
  bool wait_for(uint64_t& seen, std::chrono::milliseconds timeout);
  uint64_t current();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t seq_ = 0;
};

// First-in first-out queue of one subscriber for one topic, holding at most `capacity` events.
class EventQueue {
 public:
  static constexpr size_t kCapacity = 64;
  explicit EventQueue(Audience audience = {}, std::shared_ptr<Notifier> notifier = nullptr,
                      size_t capacity = kCapacity);

  // Puts without waiting; false when the queue is full (the event is lost for this subscriber).
  bool try_put(const Event& e);
  std::optional<Event> try_get();
  size_t size();
  const Audience& audience() const { return audience_; }

 private:
  Audience audience_;
  std::shared_ptr<Notifier> notifier_;
  size_t capacity_;
  std::mutex mu_;
  std::deque<Event> items_;
};

using QueuePtr = std::shared_ptr<EventQueue>;

class EventBus {
 public:
  EventBus() = default;
  ~EventBus();
  EventBus(const EventBus&) = delete;

  // A new queue registered under the topic.
  QueuePtr subscribe(const std::string& topic, Audience audience = {}, std::shared_ptr<Notifier> notifier = nullptr);
  // Removes the queue; a topic left without queues is forgotten.
  void unsubscribe(const std::string& topic, const QueuePtr& queue);

  // Delivers at once to every queue of the topic whose audience admits the event.
  void publish(const std::string& topic, const json& payload, const EventScope& scope = {});
  // For producers on any thread: hands the delivery to the bus's delivery loop and returns at once
  // (deliveries keep their order); delivers directly when no loop is bound.
  void publish_threadsafe(const std::string& topic, const json& payload, const EventScope& scope = {});

  // Starts the delivery loop (once; later calls do nothing).
  void bind_loop();
  // Stops the loop after delivering what was already handed to it.
  void stop_loop();

  // Topics with at least one subscriber, and the number of queues of one topic.
  std::vector<std::string> topics();
  size_t subscriber_count(const std::string& topic);

 private:
  void deliver(const Event& e);
  void run_loop();

  std::mutex subs_mu_;
  std::map<std::string, std::set<QueuePtr>> subs_;

  std::mutex loop_mu_;
  std::condition_variable loop_cv_;
  std::deque<Event> pending_;
  bool loop_running_ = false;
  bool loop_stop_ = false;
  std::thread loop_;
};

}  // namespace zom::events
