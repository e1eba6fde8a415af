// The /api/app routes: the instance mode and whether the user interface must ask for sign-in.
#include "auth/accounts.h"
#include "auth/instance_mode.h"
#include "base/log.h"
#include "base/redact.h"
#include "base/strings.h"
#include "http/http_error.h"
#include "services/feature_module.h"

namespace zom::app_mode {

using json = nlohmann::ordered_json;

namespace {

auto& logger() { return log::named<"zom.app_mode">(); }

// Accounts other than the local identity; 0 without a database.
long long count_real_users(Services& s) {
  auto adapter = s.database.get();
  if (!adapter) return 0;
  try {
    auto session = adapter->get_read_session();
    return auth::accounts::count_real_users(*session);
  } catch (const std::exception& e) {
    logger()->warn("Could not count users: {}", redact::safe_error_message(e));
    return 0;
  }
}

http::Response read_mode(Services& s, http::Request&) {
  bool self_host = s.instance_mode.self_host();
  bool has_users = count_real_users(s) > 0;
  json body = {{"mode", self_host ? "self-host" : "local"},
               {"has_users", has_users},
               {"auth_required", self_host || has_users},
               {"can_revert_to_local", self_host && !has_users}};
  return http::Response::json_body(body);
}

http::Response change_mode(Services& s, http::Request& req) {
  json body = req.valid_body();
  std::string mode = str::lower(str::trim(body["mode"].get<std::string>()));
  if (mode != "local" && mode != "self-host") throw http::HttpError(400, "mode must be 'local' or 'self-host'");
  if (mode == "local" && s.instance_mode.self_host()) {
    // Back to local mode: once real accounts exist, or while the server is reachable from other
    // machines, only a signed-in administrator may open the instance up.
    if (count_real_users(s) > 0 || !s.instance_mode.listens_on_loopback_only()) {
      if (auto u = s.auth.get_optional_current_user(req); !u || !auth::is_administrator(*u))
        throw http::HttpError(403, "Only admins can change instance mode in self-host.");
    }
  }
  s.instance_mode.write(mode);
  return http::Response::json_body(
      json{{"mode", mode}, {"message", "Instance mode updated. Refresh the page to apply."}});
}

void add_routes(http::Router& r, Services& s) {
  r.get("/mode", with(s, read_mode))
      .describe("Instance mode and whether the user interface must ask for sign-in")
      .tag("app");
  r.put("/mode", with(s, change_mode))
      .body(http::make_schema("AppModeUpdate", {http::str_field("mode").required().max_len(http::kMaxNameChars)}))
      .describe("Switch the instance between local and self-host mode")
      .tag("app")
      .guarded(http::Scope::SignInOptional);
}

}  // namespace

FeatureModule module() {
  return {.name = "app_mode", .prefix = "/api/app", .order = router_order::app_mode, .add_routes = add_routes};
}

}  // namespace zom::app_mode
