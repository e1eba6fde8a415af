// The /api/server-reconcile routes: start a read-only reconcile run of an installed server edition,
// follow or cancel its job, the last stored result of a server and the recent runs. Open in local mode; in
// self-host mode for administrators only.
#include "base/json_access.h"
#include "base/redact.h"
#include "base/strings.h"
#include "services/feature_module.h"
#include "services/reconcile/door.h"
#include "services/server_edition/access.h"

namespace zom::server_reconcile {

namespace {

using json = nlohmann::ordered_json;
namespace ja = json_access;
namespace se = server_edition;

const se::AdminRule& rule() { return se::admin_only_rule(); }

// The caller's tenant (base/tenant.h) once the administrator rule of self-host mode passed: its
// organisation's saved connections, jobs and history rows, administrators included.
tenant::Tenant tenant_of(Services& s, http::Request& req) {
  se::require_admin_if_self_host(s, req, rule());
  return s.auth.tenant(req);
}

http::Response run(Services& s, http::Request& req) {
  const tenant::Tenant tenant = tenant_of(s, req);
  return http::Response::json_body(s.reconcile.start(req.valid_body(), tenant));
}

http::Response progress(Services& s, http::Request& req) {
  auto record = s.reconcile.progress(req.param("job_id"), tenant_of(s, req));
  if (!record) return http::Response::json_body({{"status", "unknown"}, {"error", "job not found"}}, 404);
  return http::Response::json_body(*record);
}

// Cancel of a running reconcile run: its running scan command is ended (the session closes) and the
// job ends "cancelled". A finished, unknown or foreign job: `cancelled` false.
http::Response cancel(Services& s, http::Request& req) {
  if (!s.reconcile.table().request_cancel(req.param("job_id"), tenant_of(s, req)))
    return http::Response::json_body(
        {{"status", "ok"}, {"cancelled", false}, {"message", "No running reconcile job with this id."}});
  return http::Response::json_body({{"status", "ok"}, {"cancelled", true}});
}

http::Response last(Services& s, http::Request& req) {
  json q = req.valid_query();
  std::optional<std::string> server;
  if (auto v = ja::trimmed_text(q, "server_id"); v && !v->empty()) server = *v;
  auto row = s.reconcile.history(tenant_of(s, req)).get_last_for_server(server);
  if (!row) return http::Response::json_body({{"status", "ok"}, {"has_result", false}});
  json out = {{"status", "ok"}, {"has_result", true}};
  json masked = redact::mask_sensitive_dict(*row);
  for (const auto& [k, v] : masked.items()) out[k] = v;
  return http::Response::json_body(out);
}

http::Response history(Services& s, http::Request& req) {
  json q = req.valid_query();
  long long limit = ja::integer(q, "limit").value_or(20);
  json items = json::array();
  for (const auto& row : s.reconcile.history(tenant_of(s, req)).list_history(limit)) {
    json item = {{"reconcile_id", reconcile::identity_of(row)}};
    for (const char* k : {"server_id", "host", "finished_at", "summary_status", "drift_count", "version_observed",
                          "initiated_by_role_id", "initiated_by_role_label", "knowledge_used", "saved_to_kb",
                          "kb_saved_entry_id", "capture_candidate", "primary_knowledge_id"}) {
      item[k] = ja::member(row, k);
    }
    items.push_back(item);
  }
  return http::Response::json_body({{"status", "ok"}, {"items", redact::mask_sensitive_dict(items)}});
}

void add_routes(http::Router& r, Services& s) {
  auto admin = [](http::Route& route, const char* what) -> http::Route& {
    static const std::string kTag = "server-reconcile";
    return se::guard(route, rule()).describe(what).tag(kTag);
  };
  admin(r.post("/run", with(s, run)), "Start a read-only reconcile run of an installed server")
      .body(reconcile::run_request_schema())
      .sensitive();
  admin(r.get("/progress/{job_id}", with(s, progress)), "A reconcile run's job record");
  admin(r.post("/cancel/{job_id}", with(s, cancel)), "Cancel a running reconcile run");
  admin(r.get("/last", with(s, last)), "The last stored reconcile result of a server")
      .query({http::str_field("server_id").max_len(http::kMaxNameChars)});
  admin(r.get("/history", with(s, history)), "Recent reconcile runs, newest first")
      .query({http::int_field("limit").def(20)});
}

}  // namespace

FeatureModule module() {
  return {.name = "server_reconcile",
          .prefix = "/api/server-reconcile",
          .order = router_order::server_reconcile,
          .add_routes = add_routes};
}

}  // namespace zom::server_reconcile
