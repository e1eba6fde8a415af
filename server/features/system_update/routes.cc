// The /api/system/update routes: the signed update check of the desktop product, the source-tree
// download a paired instance updates itself from, the self-update from a master server and the local
// code rollbacks.
#include "base/version.h"
#include "features/system_update/self_update.h"
#include "features/system_update/update_check.h"
#include "services/feature_module.h"

namespace zom::system_update {

namespace {

http::Response check(Services& s, http::Request&) {
  CheckSettings settings{.manifest_url = s.env.update_manifest_url,
                         .public_key_pem = s.env.update_public_key,
                         .running_version = s.product.version(),
                         .arch = running_arch()};
  return http::Response::json_body(check_for_update(settings));
}

void add_routes(http::Router& r, Services& s) {
  SelfUpdateSettings settings = SelfUpdateSettings::from(s.env);
  r.get("/check", with(s, check)).describe("Whether a newer signed desktop build is published").tag("system-update");
  add_self_update_routes(r, s, settings);
}

}  // namespace

FeatureModule module() {
  return {.name = "system_update",
          .prefix = "/api/system/update",
          .order = router_order::system_update,
          .add_routes = add_routes};
}

}  // namespace zom::system_update
