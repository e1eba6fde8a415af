#include "services/events/event_stream.h"

#include <map>
#include <mutex>

#include "base/log.h"
#include "base/strings.h"

namespace zom::events {

namespace {

auto& logger() {
  static auto l = log::get("zom.events");
  return l;
}

std::mutex g_slots_mu;
size_t g_max_streams = 192;
size_t g_max_per_user = kDefaultMaxStreamsPerUser;
size_t g_open = 0;
std::map<std::string, size_t> g_open_by_owner;
std::atomic<bool> g_stopping{false};

}  // namespace

std::unique_ptr<StreamSlot> StreamSlot::acquire(const std::string& owner) {
  std::lock_guard<std::mutex> lock(g_slots_mu);
  if (g_open >= g_max_streams) return nullptr;
  size_t& mine = g_open_by_owner[owner];
  if (mine >= g_max_per_user) return nullptr;
  ++mine;
  ++g_open;
  return std::unique_ptr<StreamSlot>(new StreamSlot(owner));
}

StreamSlot::~StreamSlot() {
  std::lock_guard<std::mutex> lock(g_slots_mu);
  --g_open;
  auto it = g_open_by_owner.find(owner_);
  if (it != g_open_by_owner.end() && --it->second == 0) g_open_by_owner.erase(it);
}

StreamTiming stream_timing() { return StreamTiming{}; }
bool streams_stopped() { return g_stopping.load(); }
void set_max_streams(size_t n) {
  std::lock_guard<std::mutex> lock(g_slots_mu);
  g_max_streams = n;
}
size_t max_streams() {
  std::lock_guard<std::mutex> lock(g_slots_mu);
  return g_max_streams;
}
void set_max_streams_per_user(size_t n) {
  std::lock_guard<std::mutex> lock(g_slots_mu);
  g_max_per_user = n;
}
size_t max_streams_per_user() {
  std::lock_guard<std::mutex> lock(g_slots_mu);
  return g_max_per_user;
}
void stop_streams() { g_stopping.store(true); }
void resume_streams() { g_stopping.store(false); }

std::vector<std::string> parse_topics(const std::string& value) {
  std::vector<std::string> out;
  size_t start = 0;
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
      frames.push_back(format_frame(topics_[i], e->payload));
    } catch (const std::exception& ex) {
      logger()->warn("SSE event error for topic '{}': {}", topics_[i], ex.what());
    }
  }
  return frames;
}

void StreamSubscription::run(const http::ChunkWriter& write, const StreamTiming& t) {
  using clock = std::chrono::steady_clock;
  uint64_t seen = notifier_->current();
  auto cycle_start = clock::now();
  while (!g_stopping.load()) {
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
    auto wait = std::min(t.probe, t.heartbeat - idle);
    if (notifier_->wait_for(seen, wait)) continue;
    // Nothing arrived in this slice: an empty write only checks that the client is still there.
    if (!write("")) return;
  }
}

}  // namespace zom::events
