/*
 * Turns bus events into a VEK report followed by channel sends. start subscribes to both topics
 * and gives each a thread running consume, which takes events off its queue and hands them to
 * dispatch. dispatch calls emit_vek, picks the targets with channels_for_event and runs one
 * short-lived thread per channel. The flag stopping_ is shared by all of them: it ends the consume
 * loops and, through send_.abort, the sends in flight. Errors are logged where they occur, so one
 * bad event or channel does not end a consumer.
 */
#include "features/notifications/dispatcher.h"

#include "auth/instance_mode.h"

#include "base/json_access.h"
#include "base/log.h"
#include "base/redact.h"
#include "services/vek/client.h"

namespace zom::notifications {

namespace ja = json_access;

namespace {

auto& logger() { return log::named<"zom.notifications">(); }

}  // namespace

// Maps the payload to a deployment or health record by its event name; any other event, such as
// test, sends nothing. Exceptions end in a debug line, so a failing node cannot keep the channels
// from being served.
void emit_vek(const vek::Node& node, const json& payload) {
  try {
    std::string event = ja::text(payload, "event").value_or("");
    if (event == "deploy_success" || event == "deploy_failure") {
      vek::client::DeploymentEvent e;
      e.tessaryn_project_id = ja::nonempty_text(payload, "project_id");
      e.environment = ja::nonempty_text(payload, "environment").value_or("production");
      // Falls back from commit_sha to job_id to the word unknown, so the field is never empty: a
      // payload with only job_id job-7 is recorded under job-7.
      e.commit_sha =
          ja::nonempty_text(payload, "commit_sha").value_or(ja::nonempty_text(payload, "job_id").value_or("unknown"));
      e.status = event == "deploy_success" ? "succeeded" : "failed";
      e.correlation_id = ja::nonempty_text(payload, "correlation_id");
      e.task_id = ja::nonempty_text(payload, "vek_task_id");
      e.payload = json::object();
      // Absent keys are written as null, so the record has the same shape for every deploy event.
      // The contains check is needed because operator[] on a const json must not be given a
      // missing key.
      for (const char* key : {"job_id", "project_name", "domain", "triggered_by", "error"})
        e.payload[key] = payload.contains(key) ? payload[key] : json(nullptr);
      e.payload["source_event"] = event;
      vek::client::record_deployment(node, e);
    } else if (event == "health_unhealthy") {
      vek::client::HealthResult h;
      h.tessaryn_project_id = ja::nonempty_text(payload, "project_id");
      h.status = "unhealthy";
      h.name = ja::nonempty_text(payload, "name").value_or("service");
      h.detail = ja::nonempty_text(payload, "detail");
      if (!h.detail) h.detail = ja::nonempty_text(payload, "error");
      h.correlation_id = ja::nonempty_text(payload, "correlation_id");
      vek::client::record_health(node, h);
    }
  } catch (const std::exception& e) {
    logger()->debug("notification_dispatcher: VEK emit skipped: {}", redact::mask_sensitive_str(e.what()));
  }
}

std::vector<ChannelRecord> channels_for_event(const ChannelStore& store, const json& payload,
                                              const events::EventScope& scope, bool self_host) {
  std::optional<std::string> org = ja::nonempty_text(payload, "org_id");
  // An empty org_id in the scope counts as none; otherwise the event would be matched against an
  // organisation with an empty name.
  if (!org && scope.org_id && !scope.org_id->empty()) org = scope.org_id;
  std::optional<std::string> project = ja::nonempty_text(payload, "project_id");
  std::string event = ja::text(payload, "event").value_or("");
  // Background work for every organisation: each event is matched to its own organisation's channels here.
  std::vector<ChannelRecord> mine;
  for (auto& c : store.load_channels(tenant::Tenant::system("notification dispatcher")))
    if (org ? c.org_id == org : !self_host || !c.org_id) mine.push_back(std::move(c));
  std::vector<ChannelRecord> out;
  // Organisations are filtered before this choice, so another organisation's project channel
  // cannot displace a global one. The enabled and event checks come after it, so a project whose
  // only channel is disabled gets nothing instead of falling back to the global channel.
  for (auto& c : channels_for_project(std::move(mine), project)) {
    if (!c.enabled) continue;
    if (std::find(c.events.begin(), c.events.end(), event) == c.events.end()) continue;
    out.push_back(std::move(c));
  }
  return out;
}

Dispatcher::Dispatcher(events::EventBus& bus, ChannelStore store, const Environment& env, const vek::Node& node,
                       SendOptions send)
    : bus_(bus), store_(std::move(store)), env_(env), node_(node), send_(send) {
  // Replaces any abort flag the caller passed. The pointer leads into this object, so the
  // dispatcher must stay where it was built.
  send_.abort = &stopping_;
}

// Destroying a std::thread that is still joinable terminates the program, so the consumers are
// joined here if stop was not called.
Dispatcher::~Dispatcher() { stop(); }

void Dispatcher::start() {
  if (!consumers_.empty()) return;
  // Still true after an earlier stop; without the reset the new consumers would leave their loops
  // at once.
  stopping_ = false;
  for (const char* topic : {kDeployTopic, kHealthTopic}) {
    auto notifier = std::make_shared<events::Notifier>();
    auto queue = bus_.subscribe(topic, events::Audience{.is_admin = true}, notifier);
    consumers_.push_back(Consumer{topic, queue, notifier, {}});
  }
  // Threads start only when consumers_ is complete: they hold references to its elements, which a
  // later push_back could move.
  for (auto& c : consumers_) c.thread = std::thread([this, &c] { consume(c.topic, c.queue, c.notifier); });
}

void Dispatcher::stop() {
  if (consumers_.empty()) return;
  stopping_ = true;
  // The flag is set before the wake-up, so a woken consumer sees it. All are notified before the
  // first join and so wind down together.
  for (auto& c : consumers_) c.notifier->notify();
  for (auto& c : consumers_) {
    if (c.thread.joinable()) c.thread.join();
    bus_.unsubscribe(c.topic, c.queue);
  }
  // Only after every join, since a running consumer still uses the topic string stored here.
  consumers_.clear();
}

void Dispatcher::consume(const std::string& topic, events::QueuePtr queue, std::shared_ptr<events::Notifier> notifier) {
  // Read before the first look at the queue, so that a notification arriving between that look and
  // the wait is not taken for an old one.
  uint64_t seen = notifier->current();
  while (!stopping_) {
    // The flag is checked before each event, so events still queued at a stop are dropped, not
    // drained.
    std::optional<events::Event> e = queue->try_get();
    if (!e) {
      notifier->wait_for(seen, std::chrono::milliseconds(500));
      continue;
    }
    // An exception leaving a thread's function would terminate the program; caught here, it costs
    // one event.
    try {
      dispatch(e->payload, e->scope);
    } catch (const std::exception& ex) {
      logger()->warn("notification_dispatcher: failed to process event on {}: {}", topic,
                     redact::mask_sensitive_str(ex.what()));
    }
  }
}

std::vector<SendResult> Dispatcher::dispatch(const json& payload, const events::EventScope& scope) {
  // Runs to its end before the channels are selected, so a slow node delays every send of this
  // event.
  emit_vek(node_, payload);
  std::vector<ChannelRecord> channels =
      channels_for_event(store_, payload, scope, auth::instance_mode::is_self_host_runtime(env_));
  // Sized up front so that each thread writes only its own slot and no lock is needed. Results
  // keep the order of the channels, and a send that throws leaves its slot as a failure with no
  // text.
  std::vector<SendResult> results(channels.size());
  std::vector<std::thread> sends;
  sends.reserve(channels.size());
  for (size_t i = 0; i < channels.size(); ++i) {
    sends.emplace_back([&, i] {
      try {
        results[i] = dispatch_to_channel(store_.keyring(), channels[i], payload, send_);
      } catch (const std::exception& ex) {
        logger()->warn("notification_dispatcher: channel {} raised: {}", channels[i].id,
                       redact::mask_sensitive_str(ex.what()));
      }
    });
  }
  // The threads use locals of this call by reference, so all must end before it returns.
  for (auto& t : sends) t.join();
  return results;
}

}  // namespace zom::notifications
