// The MCP endpoint at /mcp and /mcp/: POST carries JSON-RPC, GET and DELETE answer 405. The tool table
// and its tools/list answer are built once here; when that fails the module is skipped and /mcp answers
// 503 with the reason.
#include "features/mcp/endpoint.h"
#include "features/mcp/families.h"
#include "services/feature_module.h"

namespace zom::mcp {

namespace {

void add_routes(http::Router& r, Services& s) {
  auto endpoint = std::make_shared<const Endpoint>(s, assemble_tools());
  // "/" is the prefix itself, "//" the prefix with its trailing "/".
  for (const char* path : {"/", "//"}) {
    http::Route& post = r.post(path, [endpoint](http::Request& req) { return endpoint->post(req); })
                            .guarded(http::Scope::SelfHostSignedIn)
                            .sensitive()
                            .tag("mcp");
    if (std::string(path) == "/")
      post.describe("MCP server for coding agents (JSON-RPC 2.0, stateless streamable HTTP, JSON answers)");
    else post.hidden();
    r.get(path, method_not_allowed).hidden();
    r.del(path, method_not_allowed).hidden();
  }
}

}  // namespace

FeatureModule module() {
  return {.name = "mcp", .prefix = "/mcp", .order = router_order::mcp, .add_routes = add_routes};
}

}  // namespace zom::mcp
