// The Git push trigger routes of /api/deploy: POST /webhook (GitHub and GitLab pushes, 1 MiB at most),
// the webhook mappings and the GitHub poll mappings.
#pragma once

#include <cstddef>

#include "http/router.h"
#include "services/services.h"

namespace zom::deploy {

// The webhook route's body cap.
inline constexpr std::size_t kWebhookMaxBody = 1024 * 1024;

void add_webhook_routes(http::Router& r, Services& s);

// The poll loop's life, from the deploy module's start and stop.
void start_github_poll_loop(Services& s);
void stop_github_poll_loop();

}  // namespace zom::deploy
