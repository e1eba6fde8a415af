/*
 * Limits how many event streams are open and turns queued bus events into frames written to a
 * client. A slot takes its place under the mutex of the places and gives it back in its
 * destructor. The constructor subscribes one queue per topic, and run then drains them through
 * take_frames, sleeping on the shared notifier whenever they yield nothing.
 */
#include "services/events/event_stream.h"

#include <map>
#include <mutex>

#include "base/log.h"
#include "base/strings.h"

namespace zom::events {

namespace {

auto& logger() { return log::named<"zom.events">(); }

}  // namespace

std::unique_ptr<StreamSlot> StreamSlot::acquire(StreamPlaces& places, const std::string& owner) {
  std::lock_guard<std::mutex> lock(places.mu_);
  if (places.open_ >= places.max_streams_) return nullptr;
  size_t& mine = places.open_by_owner_[owner];
  if (mine >= places.max_per_user_) {
    // The lookup above has just inserted a zero entry if the owner was new; with a per-user limit
    // of 0 it would otherwise stay behind after the refusal.
    if (mine == 0) places.open_by_owner_.erase(owner);
    return nullptr;
  }
  ++mine;
  ++places.open_;
  return std::unique_ptr<StreamSlot>(new StreamSlot(places, owner));
}

StreamSlot::~StreamSlot() {
  std::lock_guard<std::mutex> lock(places_.mu_);
  --places_.open_;
  auto it = places_.open_by_owner_.find(owner_);
  if (it != places_.open_by_owner_.end() && --it->second == 0) places_.open_by_owner_.erase(it);
}

StreamTiming stream_timing() { return StreamTiming{}; }

void StreamPlaces::set_max_streams(size_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  max_streams_ = n;
}
size_t StreamPlaces::max_streams() const {
  std::lock_guard<std::mutex> lock(mu_);
  return max_streams_;
}
void StreamPlaces::set_max_streams_per_user(size_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  max_per_user_ = n;
}
size_t StreamPlaces::max_streams_per_user() const {
  std::lock_guard<std::mutex> lock(mu_);
  return max_per_user_;
}
size_t StreamPlaces::open() const {
  std::lock_guard<std::mutex> lock(mu_);
  return open_;
}
size_t StreamPlaces::open_of(const std::string& owner) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = open_by_owner_.find(owner);
  return it == open_by_owner_.end() ? 0 : it->second;
}
void StreamPlaces::stop() { stopping_.store(true); }
void StreamPlaces::resume() { stopping_.store(false); }

std::vector<std::string> parse_topics(const std::string& value) {
  std::vector<std::string> out;
  size_t start = 0;
  // The bound includes size() so that the text after the last comma is read too: for "a,b" start
  // goes 0, 2, 4 and the loop ends.
  while (start <= value.size()) {
    size_t comma = value.find(',', start);
    if (comma == std::string::npos) comma = value.size();
    std::string item = str::trim(value.substr(start, comma - start));
    if (!item.empty()) out.push_back(item);
    start = comma + 1;
  }
  return out;
}

std::string format_frame(const std::string& topic, const json& payload) {
  json obj = json::object();
  obj["topic"] = topic;
  if (payload.is_object()) {
    // The JSON type keeps insertion order, so topic stays first even when a payload key of that
    // name overwrites its value. A payload that is not an object yields the topic alone.
    for (auto it = payload.begin(); it != payload.end(); ++it) obj[it.key()] = it.value();
  }
  return "data: " + obj.dump() + "\n\n";
}

StreamSubscription::StreamSubscription(EventBus& bus, std::vector<std::string> topics, Audience audience)
    : bus_(bus), topics_(std::move(topics)), notifier_(std::make_shared<Notifier>()) {
  for (const auto& t : topics_) queues_.push_back(bus_.subscribe(t, audience, notifier_));
}

StreamSubscription::~StreamSubscription() {
  for (size_t i = 0; i < topics_.size(); ++i) bus_.unsubscribe(topics_[i], queues_[i]);
}

std::vector<std::string> StreamSubscription::take_frames() {
  std::vector<std::string> frames;
  for (size_t i = 0; i < topics_.size(); ++i) {
    auto e = queues_[i]->try_get();
    if (!e) continue;
    try {
      // dump() throws on text that is not UTF-8. The event has already left its queue, so it is
      // skipped once and the other topics still get their turn.
      frames.push_back(format_frame(topics_[i], e->payload));
    } catch (const std::exception& ex) {
      logger()->warn("SSE event error for topic '{}': {}", topics_[i], ex.what());
    }
  }
  return frames;
}

void StreamSubscription::run(const http::ChunkWriter& write, const StreamTiming& t, const StreamPlaces& places) {
  using clock = std::chrono::steady_clock;
  // Read before the first take_frames, so an event arriving between an empty take and the wait
  // still ends that wait at once.
  uint64_t seen = notifier_->current();
  auto cycle_start = clock::now();
  while (!places.stopped()) {
    auto frames = take_frames();
    if (!frames.empty()) {
      for (const auto& f : frames)
        if (!write(f)) return;
      cycle_start = clock::now();
      continue;
    }
    auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - cycle_start);
    if (idle >= t.heartbeat) {
      if (!write(kPingFrame)) return;
      cycle_start = clock::now();
      continue;
    }
    // Never sleeps past the heartbeat: with 15000 and 500 ms, an idle time of 14800 gives a wait
    // of 200. Probes leave cycle_start alone, so they do not delay the ping.
    auto wait = std::min(t.probe, t.heartbeat - idle);
    if (notifier_->wait_for(seen, wait)) continue;
    // Nothing arrived in this slice: an empty write only checks that the client is still there.
    if (!write("")) return;
  }
}

}  // namespace zom::events
