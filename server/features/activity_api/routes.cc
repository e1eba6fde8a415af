// The /api/activity routes: what the product is doing right now (the backend, the VEK node, the
// latest deploy jobs, the projects' development servers on this machine), for the dashboard.
#include "auth/instance_mode.h"
#include "features/activity_api/listeners.h"
#include "features/activity_api/summary.h"
#include "services/feature_module.h"
#include "services/projects/registry.h"
#include "services/vek/status.h"

namespace zom::activity_api {

namespace {

constexpr std::chrono::milliseconds kPortConnect{250};
// The backend's own port: the one it listens on, settled at start-up.
int own_port(const Services& s) { return s.listen_port.load(); }

std::vector<json> local_server_items(const Services& s, const std::vector<Project>& projects, const std::string& now) {
  // The projects whose port answers, then one pass over the processes for all of them.
  std::vector<const Project*> answering;
  std::set<int> ports;
  int backend_port = own_port(s);
  for (const Project& p : projects) {
    if (!p.port || *p.port == backend_port || (p.folder.empty() && p.launcher.empty())) continue;
    if (!ports.count(*p.port) && !port_answers(*p.port, kPortConnect)) continue;
    answering.push_back(&p);
    ports.insert(*p.port);
  }
  std::vector<json> out;
  if (answering.empty()) return out;
  std::map<int, std::vector<ProcessFacts>> listeners = listening_processes(ports);
  for (const Project* p : answering) {
    if (out.size() >= kMaxLocalServerItems) break;
    // A port that answers but cannot be tied to the project is left out rather than shown as a false match.
    ProjectPlace place{p->folder, p->launcher};
    for (const ProcessFacts& process : listeners[*p->port]) {
      if (belongs_to(process, place, s.paths.home)) {
        out.push_back(local_server_item(*p, *p->port, now));
        break;
      }
    }
  }
  return out;
}

http::Response activity_summary(Services& s, http::Request& req) {
  // Local mode: everything. Self-host: a signed-in caller sees its organisation's deploys
  // (administrators included); administrators also this machine's servers.
  bool show_local_servers = true;
  if (s.instance_mode.self_host()) show_local_servers = auth::is_administrator(s.auth.get_current_user(req));
  const tenant::Tenant viewer = s.auth.tenant(req);

  std::string now = utc_now();
  std::vector<json> items{backend_item(now), vek_item(s.vek.status(), now)};
  std::vector<Project> projects = projects_of(projects::read_projects(s.projects));
  std::size_t deploys = 0;
  s.deploy.visit_jobs(viewer, [&](const deploy::DeployJob& job) {
    if (auto item = deploy_record_item(job.id, job.record, projects, now)) {
      items.push_back(std::move(*item));
      ++deploys;
    }
    return deploys < kMaxDeployItems;
  });
  if (show_local_servers)
    for (json& item : local_server_items(s, projects, now)) items.push_back(std::move(item));
  return http::Response::json_body(summary_answer(std::move(items), utc_now()));
}

void add_routes(http::Router& r, Services& s) {
  r.get("/summary", with(s, activity_summary))
      .describe("The backend, the VEK node, the latest deploy jobs and the projects' local dev servers, with counts")
      .tag("activity")
      .guarded(http::Scope::SelfHostSignedIn);
}

}  // namespace

FeatureModule module() {
  return {.name = "activity_api", .prefix = "/api/activity", .order = router_order::activity, .add_routes = add_routes};
}

}  // namespace zom::activity_api
