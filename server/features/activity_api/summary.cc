/*
 * Turns state that was already gathered into JSON items that share id, type, label, status,
 * detail, href and updatedAt, then wraps them with two counts. projects_of runs first: deploy
 * items search its list for a name and link, and a local server item is built from one Project.
 * phase_of decides whether a deploy record yields an item and which texts it gets. summary_answer
 * counts by the status strings the builders write, so a new status word has to be added in both
 * places. None of these functions caps the number of items or keeps state between calls.
 */
#include "features/activity_api/summary.h"

#include <cmath>

#include "base/json_access.h"
#include "base/strings.h"
#include "services/jobs/registry.h"

namespace zom::activity_api {

namespace ja = json_access;

namespace {

// A text value, trimmed; numbers written out (project ids may be numbers); empty otherwise.
std::string text_of(const json& v) {
  if (v.is_string()) return str::trim(v.get<std::string>());
  // The number 42 and the text "42" both become "42", so ids compare as strings; 42.0 becomes
  // "42.0" and would not match.
  if (v.is_number()) return v.dump();
  return "";
}

enum class Phase { Active, Failed, Finished, None };

// Matching is exact and case-sensitive; an unlisted status gives None, which later means no item.
Phase phase_of(const std::string& status) {
  for (const char* s : {"running", "starting", "deploying", "in_progress"})
    if (status == s) return Phase::Active;
  if (status == "error" || status == "failed") return Phase::Failed;
  if (status == "success" || status == "completed") return Phase::Finished;
  return Phase::None;
}

// Returns a pointer into `projects`, valid only while that vector lives unchanged, or null when
// nothing matches. The first match wins.
const Project* project_of_record(const deploy::DeployJobRecord& record, const std::vector<Project>& projects) {
  std::string id = record.app_project_id ? text_of(*record.app_project_id) : "";
  if (id.empty()) id = text_of(ja::member(record.other, "project_id"));
  if (!id.empty())
    for (const auto& p : projects)
      if (p.id == id) return &p;
  // Reached also when an id was present but matched no project. It compares slug_field, not slug,
  // so a project that has only an id is never found by namespace.
  std::string ns = str::lower(record.namespace_.value_or(""));
  if (!ns.empty())
    for (const auto& p : projects)
      if (!p.slug_field.empty() && str::lower(p.slug_field) == ns) return &p;
  return nullptr;
}

std::string deploy_href(const std::string& slug) { return slug.empty() ? "/deploy" : "/projects/" + slug + "/deploy"; }

}  // namespace

std::string utc_now() { return jobs::utc_now_iso() + "+00:00"; }

std::optional<int> port_of(const json& value) {
  long long n = 0;
  if (value.is_number_integer()) {
    n = value.get<long long>();
  } else if (value.is_number_float()) {
    double d = value.get<double>();
    // The range test has to come before the cast, because converting a double that long long
    // cannot hold is undefined. 8080.0 passes, 8080.5 does not.
    if (!std::isfinite(d) || std::floor(d) != d || d < 1 || d > 65535) return std::nullopt;
    n = static_cast<long long>(d);
  } else if (value.is_string()) {
    std::string t = str::trim(value.get<std::string>());
    // Five digits at most keep std::stoll from overflowing. "080" gives 80, "+80" is refused here,
    // and "99999" gets through to be refused by the range test below.
    if (t.empty() || t.size() > 5 || t.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    n = std::stoll(t);
  } else {
    return std::nullopt;
  }
  if (n < 1 || n > 65535) return std::nullopt;
  return static_cast<int>(n);
}

std::vector<Project> projects_of(const json& registry) {
  std::vector<Project> out;
  if (!registry.is_array()) return out;
  for (const json& entry : registry) {
    if (!entry.is_object()) continue;
    Project p;
    p.id = text_of(ja::member(entry, "id"));
    p.slug_field = text_of(ja::member(entry, "slug"));
    p.slug = p.slug_field.empty() ? p.id : p.slug_field;
    std::string name = text_of(ja::member(entry, "name"));
    // The label never falls back to the id: a project with only an id is shown as "Project",
    // though its slug is that id.
    p.label = !name.empty() ? name : !p.slug_field.empty() ? p.slug_field : "Project";
    // A named object, because `dc` is a reference and needs something that outlives the line when
    // deployConfig is absent or not an object.
    const json empty = json::object();
    auto dc_it = entry.find("deployConfig");
    const json& dc = dc_it != entry.end() && dc_it->is_object() ? *dc_it : empty;
    p.port = port_of(ja::member(dc, "localLauncherBrowserPort"));
    // The fallback also applies when the launcher port is present but invalid, such as 0 or "abc".
    if (!p.port) p.port = port_of(ja::member(entry, "port"));
    p.folder = text_of(ja::member(entry, "projectFolder"));
    p.launcher = text_of(ja::member(dc, "localLauncherScript"));
    if (p.launcher.empty()) p.launcher = text_of(ja::member(entry, "localLauncherScript"));
    out.push_back(std::move(p));
  }
  return out;
}

json backend_item(const std::string& now) {
  return {{"id", "tessaryn-backend"},
          {"type", "backend"},
          {"label", "Tessaryn backend"},
          {"status", "healthy"},
          {"detail", "API is responding"},
          {"href", "/"},
          {"updatedAt", now}};
}

json vek_item(const json& vek_status, const std::string& now) {
  std::string state = text_of(ja::member(vek_status, "state"));
  if (state.empty()) state = "unknown";
  std::string detail = text_of(ja::member(vek_status, "detail"));
  // An empty or absent state was turned into "unknown" above, so it ends up as "warning" with
  // "unknown" as detail unless the status object brings its own.
  const char* status = state == "connected" ? "healthy" : state == "starting" ? "running" : "warning";
  return {{"id", "vek-local-node"},
          {"type", "vek"},
          {"label", "VEK local node"},
          {"status", status},
          {"detail", detail.empty() ? state : detail},
          {"href", "/settings"},
          {"updatedAt", now}};
}

std::optional<json> deploy_item(const std::string& job_id, const json& record, const std::vector<Project>& projects,
                                const std::string& now) {
  if (!record.is_object()) return std::nullopt;
  return deploy_record_item(job_id, deploy::DeployJobRecord::from_json(record), projects, now);
}

std::optional<json> deploy_record_item(const std::string& job_id, const deploy::DeployJobRecord& r,
                                       const std::vector<Project>& projects, const std::string& now) {
  Phase phase = phase_of(r.status);
  if (phase == Phase::None) return std::nullopt;

  std::string ns = r.namespace_.value_or("");
  const Project* project = project_of_record(r, projects);
  // Without a matching project the lowercased namespace serves as slug, so namespace "Shop" links
  // to /projects/shop/deploy while the label keeps "Shop".
  std::string slug = project && !project->slug.empty() ? project->slug : str::lower(ns);
  std::string name = project ? project->label : !ns.empty() ? ns : "project";
  // Treats an empty string like an absent value, so the value_or chains below move on to the next
  // candidate instead of showing a blank.
  auto filled = [](const std::optional<std::string>& v) -> std::optional<std::string> {
    return v && !v->empty() ? v : std::nullopt;
  };

  std::string label, status, detail;
  if (phase == Phase::Active) {
    label = "Deploying Project " + name;
    status = "running";
    detail = filled(r.current).value_or(filled(r.user_note).value_or("Deployment activity"));
  } else if (phase == Phase::Failed) {
    label = "Deploy Project " + name;
    status = "error";
    detail = filled(r.error).value_or("Deployment failed");
  } else {
    label = "Deploy Project " + name;
    status = "completed";
    // Flags that are absent count as false. Frontend and migrations set give "Deployment complete:
    // Frontend, Migrations".
    std::vector<std::string> scope;
    if (r.deploy_frontend.value_or(false)) scope.push_back("Frontend");
    if (r.deploy_backend.value_or(false)) scope.push_back("Backend");
    if (r.rebuild_frontend.value_or(false)) scope.push_back("Rebuild");
    if (r.run_migrations.value_or(false)) scope.push_back("Migrations");
    detail = scope.empty() ? "Deployment complete" : "Deployment complete: " + str::join(scope, ", ");
  }
  // A running job normally shows its start time; `now` steps in only when the record has neither
  // time.
  std::string updated = filled(r.finished_at).value_or(filled(r.started_at).value_or(now));
  return json{{"id", "deploy-" + job_id}, {"type", "deploy"},
              {"label", label},           {"status", status},
              {"detail", detail},         {"href", deploy_href(slug)},
              {"updatedAt", updated},     {"progress", r.progress ? json(*r.progress) : json(nullptr)},
              {"jobId", job_id},          {"projectSlug", slug.empty() ? json(nullptr) : json(slug)}};
}

json local_server_item(const Project& project, int port, const std::string& now) {
  // The port stands in for an empty slug, so such items still get distinct ids, for example
  // local-port-5173.
  std::string key = !project.slug.empty() ? project.slug : std::to_string(port);
  return {{"id", "local-port-" + key},
          {"type", "local_server"},
          {"label", project.label},
          {"status", "running"},
          {"detail", "Local dev server on port " + std::to_string(port)},
          {"href", "http://127.0.0.1:" + std::to_string(port)},
          {"updatedAt", now},
          {"port", port},
          {"projectSlug", project.slug.empty() ? json(nullptr) : json(project.slug)},
          {"external", true}};
}

json summary_answer(std::vector<json> items, const std::string& now) {
  int active = 0, warnings = 0;
  for (const json& item : items) {
    std::string s = text_of(ja::member(item, "status"));
    // A "completed" deploy raises neither count, so active plus warnings can be less than the
    // number of items.
    if (s == "healthy" || s == "running") ++active;
    if (s == "error" || s == "warning") ++warnings;
  }
  json list = json::array();
  // Moving empties the items, so this has to follow the counting loop.
  for (auto& item : items) list.push_back(std::move(item));
  return {{"status", "ok"},
          {"items", std::move(list)},
          {"summary", {{"active", active}, {"warnings", warnings}, {"updatedAt", now}}}};
}

}  // namespace zom::activity_api
