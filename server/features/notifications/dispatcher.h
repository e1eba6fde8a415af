// The notification dispatcher: one consumer thread per topic (deploy:lifecycle, health:transition) on
// the event bus. For each event it reports the outcome to the VEK node, then sends to every matching
// channel at once and waits for all of them before the next event of that topic.
//
//   Dispatcher d(s.events, ChannelStore(file, s.file_locks, s.keyring), s.env);
//   d.start();   // subscribes; throws when a consumer cannot start
//   d.stop();    // unsubscribes; calls in flight are aborted, the wait is bounded
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "base/environment.h"
#include "features/notifications/channel_store.h"
#include "features/notifications/senders.h"
#include "services/events/event_bus.h"
#include "services/vek/status.h"

namespace zom::notifications {

inline constexpr const char* kDeployTopic = "deploy:lifecycle";
inline constexpr const char* kHealthTopic = "health:transition";

// Reports a deploy or health event to the VEK node; never throws, the outcome is not used.
void emit_vek(const vek::Node& node, const json& payload);

// The channels an event goes to: selected by its project and organisation (the payload's org_id, else
// the event's scope), enabled, subscribed to the event. An event of an organisation reaches only that
// organisation's channels; one of no organisation reaches every channel in local mode (`self_host`
// false: one operator's instance) and only channels of no organisation in self-host mode.
std::vector<ChannelRecord> channels_for_event(const ChannelStore& store, const json& payload,
                                              const events::EventScope& scope, bool self_host);

class Dispatcher {
 public:
  // `node`: the context's knowledge node (s.vek), which the deploy and health events are reported to.
  Dispatcher(events::EventBus& bus, ChannelStore store, const Environment& env, const vek::Node& node,
             SendOptions send = {});
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;

  void start();
  void stop();

  // One event, on the calling thread: the VEK report, then every matching channel concurrently.
  // Answers the results of the sends.
  std::vector<SendResult> dispatch(const json& payload, const events::EventScope& scope);

 private:
  void consume(const std::string& topic, events::QueuePtr queue, std::shared_ptr<events::Notifier> notifier);

  events::EventBus& bus_;
  ChannelStore store_;
  const Environment& env_;
  const vek::Node& node_;
  SendOptions send_;
  std::atomic<bool> stopping_{false};
  struct Consumer {
    std::string topic;
    events::QueuePtr queue;
    std::shared_ptr<events::Notifier> notifier;
    std::thread thread;
  };
  std::vector<Consumer> consumers_;
};

}  // namespace zom::notifications
