/*
 * Hands published events to the subscribers of their topic. Each subscriber reads from its own
 * bounded EventQueue; deliver() puts a copy into those queues whose Audience admits the event's
 * scope, and try_put() then wakes the reader through the Notifier if there is one. publish()
 * delivers on the caller's thread, while publish_threadsafe() leaves the event to the loop thread
 * once bind_loop() has started it.
 */
#include "services/events/event_bus.h"

#include "base/log.h"

namespace zom::events {

namespace {

auto& logger() { return log::named<"zom.events">(); }

}  // namespace

// An id missing on either side does not match, so an event with neither an organisation nor a user
// reaches admins only.
bool Audience::admits(const EventScope& scope) const {
  if (is_admin) return true;
  if (scope.org_id && org_id && *scope.org_id == *org_id) return true;
  if (scope.user_id && user_id && *scope.user_id == *user_id) return true;
  return false;
}

void Notifier::notify() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++seq_;
  }
  cv_.notify_all();
}

bool Notifier::wait_for(uint64_t& seen, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  // Comparing counters means a notify sent before the wait began is not lost: with seen at 4 and
  // seq_ at 5 this returns at once. Several notifies can merge into one wake-up.
  bool notified = cv_.wait_for(lock, timeout, [&] { return seq_ != seen; });
  seen = seq_;
  return notified;
}

uint64_t Notifier::current() {
  std::lock_guard<std::mutex> lock(mu_);
  return seq_;
}

EventQueue::EventQueue(Audience audience, std::shared_ptr<Notifier> notifier, size_t capacity)
    : audience_(std::move(audience)), notifier_(std::move(notifier)), capacity_(capacity) {}

bool EventQueue::try_put(const Event& e) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A full queue turns the new event away and keeps the older ones, so a slow reader does not
    // block the publisher.
    if (items_.size() >= capacity_) return false;
    items_.push_back(e);
  }
  if (notifier_) notifier_->notify();
  return true;
}

std::optional<Event> EventQueue::try_get() {
  std::lock_guard<std::mutex> lock(mu_);
  if (items_.empty()) return std::nullopt;
  Event e = std::move(items_.front());
  items_.pop_front();
  return e;
}

size_t EventQueue::size() {
  std::lock_guard<std::mutex> lock(mu_);
  return items_.size();
}

EventBus::~EventBus() { stop_loop(); }

QueuePtr EventBus::subscribe(const std::string& topic, Audience audience, std::shared_ptr<Notifier> notifier) {
  auto q = std::make_shared<EventQueue>(std::move(audience), std::move(notifier));
  std::lock_guard<std::mutex> lock(subs_mu_);
  subs_[topic].insert(q);
  return q;
}

void EventBus::unsubscribe(const std::string& topic, const QueuePtr& queue) {
  std::lock_guard<std::mutex> lock(subs_mu_);
  auto it = subs_.find(topic);
  if (it == subs_.end()) return;
  it->second.erase(queue);
  if (it->second.empty()) subs_.erase(it);
}

void EventBus::deliver(const Event& e) {
  // The copied pointers keep the queues alive while events are put in without the lock. A queue
  // unsubscribed meanwhile may still receive this event.
  std::vector<QueuePtr> snapshot;
  {
    std::lock_guard<std::mutex> lock(subs_mu_);
    auto it = subs_.find(e.topic);
    if (it == subs_.end()) return;
    snapshot.assign(it->second.begin(), it->second.end());
  }
  for (const auto& q : snapshot) {
    if (!q->audience().admits(e.scope)) continue;
    if (!q->try_put(e)) logger()->warn("SSE subscriber queue full for topic '{}' — dropping event", e.topic);
  }
}

void EventBus::publish(const std::string& topic, const json& payload, const EventScope& scope) {
  deliver(Event{topic, payload, scope});
}

void EventBus::publish_threadsafe(const std::string& topic, const json& payload, const EventScope& scope) {
  {
    std::lock_guard<std::mutex> lock(loop_mu_);
    if (loop_running_) {
      pending_.push_back(Event{topic, payload, scope});
      loop_cv_.notify_one();
      return;
    }
  }
  deliver(Event{topic, payload, scope});
}

void EventBus::bind_loop() {
  std::lock_guard<std::mutex> lock(loop_mu_);
  // A second call must not assign over a running thread, which would end the process.
  if (loop_running_) return;
  loop_running_ = true;
  loop_stop_ = false;
  loop_ = std::thread([this] { run_loop(); });
}

void EventBus::stop_loop() {
  {
    std::lock_guard<std::mutex> lock(loop_mu_);
    if (!loop_running_) return;
    loop_stop_ = true;
  }
  loop_cv_.notify_all();
  // Joins without holding loop_mu_, because run_loop needs it to see the stop flag.
  if (loop_.joinable()) loop_.join();
  std::lock_guard<std::mutex> lock(loop_mu_);
  loop_running_ = false;
}

void EventBus::run_loop() {
  for (;;) {
    std::deque<Event> batch;
    {
      std::unique_lock<std::mutex> lock(loop_mu_);
      loop_cv_.wait(lock, [&] { return loop_stop_ || !pending_.empty(); });
      // Stopping waits until pending_ is empty, so events already queued are still delivered.
      if (pending_.empty() && loop_stop_) return;
      batch.swap(pending_);
    }
    for (const auto& e : batch) {
      // An exception leaving the thread function would terminate the process, so it is logged and
      // the batch goes on.
      try {
        deliver(e);
      } catch (const std::exception& ex) {
        logger()->warn("Event delivery failed for topic '{}': {}", e.topic, ex.what());
      }
    }
  }
}

std::vector<std::string> EventBus::topics() {
  std::lock_guard<std::mutex> lock(subs_mu_);
  std::vector<std::string> out;
  for (const auto& [t, _] : subs_) out.push_back(t);
  return out;
}

size_t EventBus::subscriber_count(const std::string& topic) {
  std::lock_guard<std::mutex> lock(subs_mu_);
  auto it = subs_.find(topic);
  return it == subs_.end() ? 0 : it->second.size();
}

}  // namespace zom::events
