// The notifications module: its routes and the dispatcher it runs, with the send limits tests shorten.
#pragma once

#include <memory>

#include "features/notifications/dispatcher.h"
#include "features/notifications/senders.h"
#include "services/feature_module.h"

namespace zom::notifications {

void add_notification_routes(http::Router& r, Services& s, const SendOptions& send = {});
// Starts a dispatcher into `running` (the module's; reset to stop it); a failure is logged
// ("Notification dispatcher not started: …").
void start_dispatcher(Services& s, const SendOptions& send, std::unique_ptr<Dispatcher>& running);

FeatureModule module_with(SendOptions send);
FeatureModule module();

}  // namespace zom::notifications
