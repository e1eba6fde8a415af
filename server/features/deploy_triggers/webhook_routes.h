// The Git push trigger routes of /api/deploy: POST /webhook (GitHub and GitLab pushes, 1 MiB at most),
// the webhook mappings and the GitHub poll mappings.
#pragma once

#include <cstddef>
#include <memory>

#include "http/router.h"
#include "services/services.h"

namespace zom::deploy {

// The webhook route's body cap.
inline constexpr std::size_t kWebhookMaxBody = 1024 * 1024;

class DeliveryCache;
class GithubPollLoop;

// What the module holds while it runs: the webhook's delivery cache (<deploy-data>/webhook-
// deliveries.json, on the context's clock; made with the routes) and the GitHub poll loop (made at
// start, gone at stop).
struct TriggerState {
  TriggerState();
  ~TriggerState();
  std::unique_ptr<DeliveryCache> deliveries;
  std::unique_ptr<GithubPollLoop> loop;
};

void add_webhook_routes(http::Router& r, Services& s, TriggerState& state);

// The poll loop's life, from the module's start and stop.
void start_github_poll_loop(Services& s, TriggerState& state);
void stop_github_poll_loop(TriggerState& state);

}  // namespace zom::deploy
