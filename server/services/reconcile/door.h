// Server reconcile for every feature, through `Services::reconcile`: start a run as a job of the
// `reconcile_jobs` table (the /api/server-reconcile routes), run one in process and wait for it (the
// agent-tool gate), and read the job records and the reconcile history. Both paths run the engine,
// store one history row (also for a failed run) and only then change the job record.
//
//   json started = s.reconcile.start(request, tenant);           // {status: "started", job_id}
//   json answer = s.reconcile.run_in_process(body, tenant);     // blocks until the run is stored
//
// Jobs and history rows belong to the tenant that started them (base/tenant.h); readers see their
// tenant's, and another organisation's job or reconcile id answers as an unknown one.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "http/schema.h"
#include "services/jobs/registry.h"
#include "services/reconcile/engine.h"
#include "services/reconcile/history.h"

namespace zom {
class Services;
}

namespace zom::reconcile {

using json = nlohmann::ordered_json;

inline constexpr const char* kReconcileJobs = "reconcile_jobs";

// ServerReconcileRunRequest: the target fields of the remote installer's requests, server_id,
// control_plane_version and the execution attribution.
const http::SchemaPtr& run_request_schema();

// The result of a run that raised: no states, drift "scan_failed", one manual action asked for.
json failure_stub(const std::optional<std::string>& server_id);

class Door {
 public:
  explicit Door(Services& s);
  Door(const Door&) = delete;
  Door& operator=(const Door&) = delete;

  // Takes a request checked against run_request_schema. Throws http::HttpError 400 for a refused
  // install directory or a server_id that names no saved connection of `tenant` (whose stored
  // password, key and sudo password fill those the request left empty). Answers
  // {status: "started", job_id} at once; the run goes on a job thread.
  json start(const json& request, const tenant::Tenant& tenant);
  // The same run, in process: the body is checked here (http::ValidationError), the install directory
  // and the saved connection as above; everything after that is caught into the answer (status "ok" or
  // "error", job_id, summary_status, drift_items, repair_guidance, expected, actual, result, ...).
  json run_in_process(const json& body, const tenant::Tenant& tenant);

  // The job record with the knowledge fields of its result copied up, masked; none for an unknown id.
  std::optional<json> progress(const std::string& job_id, const tenant::Tenant& tenant) const;
  // The reconcile history as the tenant sees it.
  History history(const tenant::Tenant& tenant) const { return History(history_file_, tenant); }
  jobs::Table& table() const { return table_; }

  // What runs the engine; tests put in one that fails.
  using Engine = std::function<json(const Target&, const LineSink&)>;
  void set_engine(Engine engine) { engine_ = std::move(engine); }

 private:
  struct Run;
  json checked(const json& request, const tenant::Tenant& tenant) const;
  json decorated(const json& result, const std::string& id, const json& request, const Target& target,
                 const History& history) const;
  json execute(const std::string& id, const json& request, const std::string& started_at,
               const std::function<void(const std::string&)>& log, const std::function<json()>& log_lines,
               const tenant::Tenant& tenant);

  Services& s_;
  jobs::Table& table_;
  std::shared_ptr<const state_file::HistoryFile> history_file_;  // shared by every History handed out
  Engine engine_;
};

}  // namespace zom::reconcile
