/*
 * Registers one GET route at "/" that answers with a fixed JSON description of the service; the
 * timestamp alone is worked out anew for each request.
 */
#include "system_routes.h"

#include "core/utils/local_time.h"

namespace zom {

void add_system_routes(Backend& b) {
  b.app.router().get("/", [](http::Request&) {
    http::json body = {{"message", "Zomwell Platform"},
                       {"version", "1.2.0"},
                       {"status", "running"},
                       {"timestamp", local_time::iso(local_time::now_local())},
                       {"docs", "/docs"},
                       {"health", "/health"}};
    return http::Response::json_body(body);
  }).tag("system");
}

}  // namespace zom
