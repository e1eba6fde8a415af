// The /api/remote-install routes: start, update (with automatic rollback), upgrade, repair, re-verify
// and manual rollback of server-edition installs on a target over SSH, follow and cancel their jobs, the finished
// installs, the target health probe and the built-in install script (open to every caller: a target fetches it with
// curl).
#include <fstream>
#include <iterator>

#include "base/log.h"
#include "base/redact.h"
#include "http/http_error.h"
#include "services/feature_module.h"
#include "services/server_edition/access.h"
#include "services/server_edition/install_jobs.h"
#include "services/server_edition/requests.h"
#include "services/server_edition/settings.h"
#include "services/server_edition/source_tree.h"

namespace zom::remote_install {

namespace {

using json = nlohmann::ordered_json;
namespace se = server_edition;

// The caller's tenant (base/tenant.h) once the administrator rule of self-host mode passed: the jobs,
// history and saved connections of its organisation, administrators included.
tenant::Tenant tenant_of(Services& s, http::Request& req) {
  se::require_admin_if_self_host(s, req);
  return s.auth.tenant(req);
}

template <json (se::InstallDoor::*Start)(const json&, const json&, const tenant::Tenant&)>
http::Response start_job(Services& s, http::Request& req) {
  const tenant::Tenant tenant = tenant_of(s, req);
  json body = req.valid_body();
  return http::Response::json_body((s.remote_install.*Start)(body, json::object(), tenant));
}

http::Response rollback_job(Services& s, http::Request& req) {
  const tenant::Tenant tenant = tenant_of(s, req);
  json body = req.valid_body();
  return http::Response::json_body(s.remote_install.rollback(body, tenant));
}

http::Response probe(Services& s, http::Request& req) {
  json body = req.valid_body();
  std::string base = se::normalize_probe_base_url(body["base_url"].get<std::string>());
  double timeout = se::settings::decimal(s.env, "REMOTE_INSTALL_PROBE_TIMEOUT", 12, 0.1);
  return http::Response::json_body(se::probe_target_health(base, timeout));
}

http::Response progress(Services& s, http::Request& req) {
  auto record = s.remote_install.progress(req.param("job_id"), tenant_of(s, req));
  if (!record) return http::Response::json_body({{"status", "unknown"}, {"progress", 0}, {"log", json::array()}});
  return http::Response::json_body(*record);
}

http::Response active(Services& s, http::Request& req) {
  auto entry = s.remote_install.active(tenant_of(s, req));
  if (!entry) return http::Response::json_body({{"status", "ok"}, {"active", false}});
  json out = {{"api_status", "ok"}, {"active", true}, {"job_id", entry->id}};
  for (const auto& [k, v] : entry->record.items()) out[k] = v;
  return http::Response::json_body(out);
}

http::Response last_finished(Services& s, http::Request& req) {
  auto snap = s.remote_install.last_finished(tenant_of(s, req));
  if (!snap) return http::Response::json_body({{"status", "ok"}, {"has_result", false}});
  s.remote_install.history().ensure(snap);
  json out = {{"status", "ok"}, {"has_result", true}};
  json masked = redact::mask_sensitive_dict(*snap);
  for (const auto& [k, v] : masked.items()) out[k] = v;
  return http::Response::json_body(out);
}

http::Response history(Services& s, http::Request& req) {
  const tenant::Tenant tenant = tenant_of(s, req);
  const auto& h = s.remote_install.history();
  h.ensure(s.remote_install.last_finished(tenant));
  return http::Response::json_body({{"status", "ok"}, {"items", h.summaries(tenant)}});
}

http::Response history_entry(Services& s, http::Request& req) {
  auto e = s.remote_install.history().entry(req.param("job_id"), tenant_of(s, req));
  if (!e) throw http::HttpError(404, "Install record not found");
  json out = {{"status", "ok"}};
  json masked = redact::mask_sensitive_dict(*e);
  for (const auto& [k, v] : masked.items()) out[k] = v;
  return http::Response::json_body(out);
}

http::Response cancel(Services& s, http::Request& req) {
  json r = s.remote_install.cancel(req.param("job_id"), tenant_of(s, req));
  if (!r.value("success", false)) throw http::HttpError(404, r.value("message", "Unknown job"));
  if (!r.value("cancelled", false)) {
    return http::Response::json_body({{"status", "ok"}, {"cancelled", false}, {"message", r.value("message", "")}});
  }
  return http::Response::json_body({{"status", "ok"}, {"cancelled", true}});
}

http::Response bundled_script(Services& s, http::Request&) {
  auto path = se::bundled_install_script(s.env, s.paths.backend_root, s.paths.home);
  if (!path) {
    throw http::HttpError(404,
                          "Bundled install.sh not found on this Tessaryn backend. Set TESSARYN_INSTALL_SH_PATH to the "
                          "script file, or use Install Server → Advanced → custom install script URL (any HTTPS URL "
                          "the target can curl).");
  }
  std::ifstream in(*path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) {
    auto& logger = log::named<"zom.remote_install">();
    logger->error("bundled install.sh read failed: {}", path->string());
    throw http::HttpError(500, "Could not read install script from disk");
  }
  http::Response r = http::Response::text(std::move(text), "text/plain; charset=utf-8");
  r.headers.emplace_back("Cache-Control", "public, max-age=300");
  return r;
}

void add_routes(http::Router& r, Services& s) {
  auto admin = [](http::Route& route, const char* what) -> http::Route& {
    return se::guard(route).describe(what).tag("remote-install");
  };
  admin(r.post("/probe-target-health", with(s, probe)), "Read a target's /health for the install screen")
      .body(se::probe_request_schema());
  // A route that starts a job on a target: its body carries the target's credentials.
  auto job = [&](const char* path, http::Handler handler, const char* what, http::SchemaPtr body) {
    admin(r.post(path, std::move(handler)), what).body(std::move(body)).sensitive();
  };
  job("/start", with(s, start_job<&se::InstallDoor::start>), "Install the server edition on a target",
      se::start_request_schema());
  job("/upgrade", with(s, start_job<&se::InstallDoor::upgrade>), "Sync upgrade of an installed target",
      se::upgrade_request_schema());
  job("/update", with(s, start_job<&se::InstallDoor::update>),
      "Safe update of an installed target from this machine, rolled back when it fails", se::upgrade_request_schema());
  job("/rollback", with(s, rollback_job), "Restore a kept code snapshot on an installed target",
      se::rollback_request_schema());
  job("/repair", with(s, start_job<&se::InstallDoor::repair>), "Pull and restart an installed stack",
      se::upgrade_request_schema());
  job("/re-verify", with(s, start_job<&se::InstallDoor::reverify>), "Verify an installed target again",
      se::reverify_request_schema());
  admin(r.get("/progress/{job_id}", with(s, progress)), "A remote-install job's record");
  admin(r.get("/active", with(s, active)), "The newest running remote-install job");
  admin(r.get("/last-finished", with(s, last_finished)), "The last finished remote-install job");
  admin(r.get("/history", with(s, history)), "Finished installs, newest first");
  admin(r.get("/history/{job_id}", with(s, history_entry)), "One finished install");
  admin(r.post("/cancel/{job_id}", with(s, cancel)), "Cancel a running remote-install job");
  r.get("/bundled-install.sh", with(s, bundled_script)).describe("The built-in install script").tag("remote-install");
}

}  // namespace

FeatureModule module() {
  return {.name = "remote_install",
          .prefix = "/api/remote-install",
          .order = router_order::remote_install,
          .add_routes = add_routes};
}

}  // namespace zom::remote_install
