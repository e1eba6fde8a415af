// The notifications module: its routes and the dispatcher it runs, with the send limits tests shorten.
#pragma once

#include "features/notifications/dispatcher.h"
#include "features/notifications/senders.h"
#include "services/feature_module.h"

namespace zom::notifications {

void add_notification_routes(http::Router& r, Services& s, const SendOptions& send = {});
// Starts the process's dispatcher; a failure is logged ("Notification dispatcher not started: …").
void start_dispatcher(Services& s, const SendOptions& send = {});
void stop_dispatcher();

FeatureModule module_with(SendOptions send);
FeatureModule module();

}  // namespace zom::notifications
