// The /api/events routes: server-sent events of chosen bus topics for a signed-in caller.
#include "base/config.h"
#include "http/http_error.h"
#include "services/events/event_stream.h"
#include "services/feature_module.h"

namespace zom::event_stream {

namespace {

using events::StreamSlot;

// Checks run from cheap to costly, and a place is taken only once the request is otherwise
// acceptable, so a refused request holds none.
http::Response stream(Services& s, http::Request& req) {
  auto user = s.auth.get_current_user(req);
  auto q = req.valid_query();
  auto topics = events::parse_topics(q["topics"].get<std::string>());
  if (topics.empty()) throw http::HttpError(400, "At least one topic is required");
  if (topics.size() > events::kMaxTopicsPerStream)
    throw http::HttpError(400, "Too many topics (at most " + std::to_string(events::kMaxTopicsPerStream) + ")");
  if (s.event_streams.stopped()) throw http::HttpError(503, "Server is shutting down");
  // Places are counted per account (an agent key counts for its owner).
  auto slot = StreamSlot::acquire(s.event_streams, user.user_id.empty() ? "name:" + user.username : user.user_id);
  if (!slot) throw http::HttpError(503, "Too many open event streams");
  events::Audience audience;
  audience.is_admin = auth::is_administrator(user);
  audience.org_id = user.org_id;
  if (!user.user_id.empty()) audience.user_id = user.user_id;
  // Subscribed before the answer starts, so nothing published after the headers is missed.
  auto sub = std::make_shared<events::StreamSubscription>(s.events, std::move(topics), audience);
  // A lambda that captured a unique owner could not be copied; shared ownership lifts that limit
  // and keeps the place taken until the stream ends.
  std::shared_ptr<StreamSlot> held(std::move(slot));
  http::Response res;
  res.content_type = "text/event-stream";
  res.set_header("Cache-Control", "no-cache");
  // Tells nginx not to buffer the answer, which would hold events back.
  res.set_header("X-Accel-Buffering", "no");
  res.stream = [sub, held, &places = s.event_streams](const http::ChunkWriter& write) mutable {
    sub->run(write, events::stream_timing(), places);
    // The subscription ends before the place is given back, so a successor never overlaps with it.
    // Without these resets both would last as long as the callable itself.
    sub.reset();
    held.reset();
  };
  return res;
}

void add_routes(http::Router& r, Services& s) {
  r.get("/stream", with(s, stream))
      .query({http::str_field("topics").required().describe("Topics separated by commas")})
      .describe("Stream bus events of the given topics as server-sent events")
      .tag("events")
      .guarded(http::Scope::SignedIn);
}

// Runs at start-up, so a changed limit takes effect with the next start.
void start(Services& s) {
  s.event_streams.set_max_streams_per_user(
      config::positive_count(s.config, "events.max_streams_per_user", events::kDefaultMaxStreamsPerUser));
}

}  // namespace

FeatureModule module() {
  return {.name = "event_stream",
          .prefix = "/api/events",
          .order = router_order::event_stream,
          .add_routes = add_routes,
          .on_start = start};
}

}  // namespace zom::event_stream
