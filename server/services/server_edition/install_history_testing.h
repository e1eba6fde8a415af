// Finished installs and the summary the install screen and the agents' history tool list of each:
// one table of cases for every reader of the history.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "services/server_edition/install_history.h"

namespace zom::server_edition::testing {

struct SummaryCase {
  std::string what;
  json record;   // the job record at its end
  json summary;  // what a summary of its history entry reads
};

inline json summary_of(json values) {
  json out = json::object();
  for (const char* k :
       {"job_id", "session_kind", "host", "install_status", "finished_at", "started_at", "open_url", "frontend_port",
        "bootstrap_used", "install_verified", "install_verified_local", "install_verified_public", "target_app_version",
        "target_build_id", "from_version", "to_version", "rollback_succeeded"})
    out[k] = values.contains(k) ? values[k] : json();
  return out;
}

// `base` with `more` set on top.
inline json with(json base, const json& more) {
  base.update(more);
  return base;
}

// Newest last: appended in this order, listed newest first.
inline std::vector<SummaryCase> summary_cases() {
  // What the bootstrapped install's record holds and its summary reads as it is.
  const json install = {{"session_kind", "install"},
                        {"host", "203.0.113.5"},
                        {"started_at", "2026-12-01T10:00:00Z"},
                        {"finished_at", "2026-12-01T10:04:00Z"},
                        {"open_url", "http://203.0.113.5:8080"},
                        {"frontend_port", 8080},
                        {"bootstrap_used", true},
                        {"install_verified", true},
                        {"install_verified_local", true},
                        {"install_verified_public", false}};
  return {
      {"a bootstrapped install with its versions",
       with(install,
            {{"status", "completed"},
             {"install_resolved", {{"backend_health_version", "3.2.19"}, {"backend_health_build_id", "abc123"}}},
             {"log", {"Connecting via SSH…", "SSH OK"}},
             {"verification_transcript", {"GET /health 200"}}}),
       summary_of(with(install, {{"job_id", "j-install"},
                                 {"install_status", "completed"},
                                 {"target_app_version", "3.2.19"},
                                 {"target_build_id", "abc123"}}))},
      {"a failed update that rolled back",
       {{"status", "error"},
        {"session_kind", "update"},
        {"host", "h2"},
        {"open_url", ""},
        {"from_version", "3.2.18"},
        {"to_version", "3.2.19"},
        {"rollback_attempted", true},
        {"rollback_succeeded", true},
        {"error", "Update failed"}},
       summary_of({{"job_id", "j-update"},
                   {"session_kind", "update"},
                   {"host", "h2"},
                   {"install_status", "error"},
                   {"open_url", ""},
                   {"bootstrap_used", false},
                   {"install_verified", false},
                   {"from_version", "3.2.18"},
                   {"to_version", "3.2.19"},
                   {"rollback_succeeded", true}})},
      {"a re-verify with nothing but its status",
       {{"status", "cancelled"}, {"session_kind", "reverify"}},
       summary_of({{"job_id", "j-reverify"},
                   {"session_kind", "reverify"},
                   {"install_status", "cancelled"},
                   {"bootstrap_used", false},
                   {"install_verified", false}})},
  };
}

// The job id each case's entry is stored under.
inline std::string case_job_id(const SummaryCase& c) { return c.summary["job_id"].get<std::string>(); }

// Stores every case, as the door does when a job ends.
inline void store_cases(const InstallHistory& history) {
  for (const auto& c : summary_cases()) history.append(build_finished_snapshot(case_job_id(c), c.record));
}

// The summaries every reader must answer, newest first.
inline json expected_summaries() {
  json out = json::array();
  auto cases = summary_cases();
  for (auto it = cases.rbegin(); it != cases.rend(); ++it) out.push_back(it->summary);
  return out;
}

}  // namespace zom::server_edition::testing
