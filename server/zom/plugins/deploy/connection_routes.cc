/*
 * Serves reading and saving of server connections for the caller's organisation. Each handler
 * first resolves the organisation, which is empty in local mode, then passes it to the connection
 * store. Store failures become a JSON reply with status 500.
 */
#include "connection_routes.h"

#include "connections.h"
#include "core/utils/log.h"
#include "core/utils/redact.h"
#include "deploy_scope.h"

namespace zom::deploy {

using json = nlohmann::ordered_json;

namespace {

auto& logger() {
  static auto l = log::get("zom.deploy.connections");
  return l;
}

http::Response failure(const std::exception& e) {
  // Masked once, before use, so that neither the log nor the reply repeats secrets contained in
  // the error text.
  std::string text = redact::mask_sensitive_str(e.what());
  logger()->warn("Saving connections failed: {}", text);
  return http::Response::json_body(json{{"status", "error"}, {"error", text}}, 500);
}

}  // namespace

http::Router connection_routes() {
  http::Router r;
  r.get("/connections", [](http::Request& req) {
     // Stays outside the try block: a 401 thrown here must reach the framework and not be turned
     // into a 500 by failure().
     auto org = current_org_id_open(req);
     try {
       return http::Response::json_body(
           json{{"status", "ok"}, {"connections", connections::load_connections_for_api(org)}});
     } catch (const std::exception& e) {
       return failure(e);
     }
   }).describe("Saved server connections, without secrets");

  r.post("/connections", [](http::Request& req) {
     auto org = current_org_id_open(req);
     json incoming = req.valid_body();
     try {
       connections::save_connections_from_api(incoming, org);
       // The list is loaded again after saving, so the reply shows the stored state in its API
       // form and not an echo of the request body.
       return http::Response::json_body(json{{"status", "ok"},
                                             {"message", "Connections saved"},
                                             {"connections", connections::load_connections_for_api(org)}});
     } catch (const std::exception& e) {
       return failure(e);
     }
   })
      .body(http::make_schema("ConnectionsBody", {}))
      .describe("Replace the caller's saved server connections");
  return r;
}

}  // namespace zom::deploy
