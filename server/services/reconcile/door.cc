/*
 * Runs a reconciliation scan against a remote server, either as a background job that can be
 * polled or inline for a caller that waits for the answer. Both ways send the request through
 * checked, which settles directory, host and credentials, and then through execute, which calls
 * engine_, attaches knowledge, appends a history row and returns an ok flag with a result. A scan
 * that throws yields a stub shaped like a result, so the code after it reads both outcomes the
 * same way. Log lines are redacted against the request's own secrets before they are stored.
 */
#include "services/reconcile/door.h"

#include "base/json_access.h"
#include "base/log.h"
#include "base/redact.h"
#include "base/strings.h"
#include "db/tables.h"
#include "http/http_error.h"
#include "services/reconcile/repair_hooks.h"
#include "services/remote/connections.h"
#include "services/remote/secret_hygiene.h"
#include "services/server_edition/requests.h"
#include "services/services.h"

namespace zom::reconcile {

namespace ja = json_access;

namespace {

// Drives the request schema, the job record and the history row alike, so a name added here is
// accepted as input and stored in both places.
constexpr const char* kAttribution[] = {"initiated_by_role_id", "initiated_by_role_label", "initiated_by_source"};
// Top-level keys of a decorated result that start and progress lift onto the job record, next to
// its status.
constexpr const char* kKnowledgeFields[] = {"knowledge_suggestions", "knowledge_trace", "kb_capture_prefill",
                                            "kb_capture_candidate", "kb_capture_reason"};
// Keys looked up inside knowledge_trace, not at the top of the result; kb_capture_reason can occur
// at both levels, which is why it is in both lists.
constexpr const char* kTraceFields[] = {"knowledge_summary",    "primary_knowledge_id", "knowledge_used",
                                        "capture_candidate",    "kb_capture_reason",    "saved_to_kb",
                                        "selected_knowledge_id"};

auto& logger() { return log::named<"zom.reconcile">(); }

// The knowledge fields of the result's trace, onto the history row.
void copy_trace_fields(const json& result, json& row) {
  // Without a trace object, as when attaching knowledge failed, nothing is copied; a missing key
  // stays absent from the row instead of becoming null.
  json trace = ja::member(result, "knowledge_trace");
  for (const char* k : kTraceFields)
    if (trace.is_object() && trace.contains(k)) row[k] = trace[k];
}

jobs::TableSpec reconcile_jobs_spec() {
  // "running" is the status start inserts; the final ones it merges later (completed, cancelled,
  // error) do not count as active.
  return {.name = kReconcileJobs, .active_statuses = {"running"}, .mask = [](const json& record) {
            return redact::mask_sensitive_dict(record);
          }};
}

// The secrets of a request, longest first, for the log lines.
std::vector<std::string> secrets_of(const json& request) {
  std::vector<std::string> out;
  for (const char* k : {"password", "private_key", "sudo_password"}) {
    if (auto v = ja::nonempty_text(request, k)) out.push_back(*v);
  }
  // With secrets "abc" and "abc123", the longer comes first, so replacing in list order removes it
  // whole and does not leave "123" behind.
  std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return out;
}

// Expects a request that has been through checked. Absent or unusable optional values leave the
// defaults of Target in place, and owner is not set here because the request does not carry it.
Target target_of(const json& r) {
  Target t;
  t.creds.host = str::trim(ja::written_text(r, "host"));
  t.creds.port = static_cast<int>(ja::integer(r, "port").value_or(22));
  t.creds.username = str::trim(ja::written_text(r, "username"));
  // The password is taken exactly as sent, since spaces may belong to it; the private key below is
  // trimmed, and a blank one counts as none.
  t.creds.password = ja::nonempty_text(r, "password");
  if (auto k = ja::nonempty_text(r, "private_key"); k && !str::trim(*k).empty()) t.creds.private_key = str::trim(*k);
  t.install_dir = ja::written_text(r, "install_dir");
  t.host = t.creds.host;
  // A port outside 1 to 65535, such as 0 or 70000, is ignored without an error and the default of
  // Target stays.
  if (auto p = ja::integer(r, "frontend_port"); p && *p >= 1 && *p <= 65535) t.frontend_port = static_cast<int>(*p);
  t.server_id = ja::nonempty_text(r, "server_id");
  // Compared in lower case, so "Root" is treated as root too.
  t.is_root = str::lower(t.creds.username) == "root";
  t.sudo_password = ja::nonempty_text(r, "sudo_password");
  if (auto v = ja::trimmed_text(r, "control_plane_version"); v && !v->empty()) t.control_plane_version = *v;
  return t;
}

// A password or private key that is not blank.
bool carries_credentials(const json& r) {
  // sudo_password is left out on purpose of this test: it does not open a connection by itself.
  for (const char* k : {"password", "private_key"})
    if (auto v = ja::nonempty_text(r, k); v && !str::trim(*v).empty()) return true;
  return false;
}

// Summary numbers for the history row and the job record. Items with severities error, warning,
// error give drift_count 3 and severe_count 2; if items is not an array, both are 0.
json counts_of(const json& result) {
  json items = ja::member(ja::member(result, "drift"), "items");
  long long severe = 0;
  if (items.is_array()) {
    for (const auto& i : items)
      if (ja::written_text(i, "severity") == "error") ++severe;
  }
  json actual = ja::member(result, "actual");
  return {{"summary_status", ja::member(ja::member(result, "drift"), "status")},
          {"drift_count", items.is_array() ? items.size() : 0},
          {"severe_count", severe},
          {"version_observed", actual.is_object() ? ja::member(actual, "version") : json(nullptr)}};
}

}  // namespace

// The run's result with the ranked knowledge of guided repair, for the role that started it.
json Door::decorated(const json& result, const std::string& id, const json& request, const Target& target,
                     const History& history) const {
  // The context holds a pointer to history, so the caller's object has to live until the call
  // below returns.
  knowledge::RepairContext ctx{knowledge::folders(s_.env, s_.paths), &history, s_.env.kb_rank_debug};
  return knowledge::attach_knowledge_to_reconcile_result(ctx, result, ja::written_text(request, "initiated_by_role_id"),
                                                         id, target.server_id.value_or(""), target.host);
}

const http::SchemaPtr& run_request_schema() {
  // Built once, on first use, and shared by later calls; initialisation of a function-local static
  // is thread-safe.
  static const http::SchemaPtr schema = [] {
    std::vector<http::Field> f = server_edition::target_request_fields();
    f.push_back(http::str_field("server_id").nullable().max_len(http::kMaxNameChars));
    f.push_back(http::str_field("control_plane_version").nullable().max_len(http::kMaxNameChars));
    for (const char* k : kAttribution) f.push_back(http::str_field(k).nullable().max_len(http::kMaxNameChars));
    return http::make_schema("ServerReconcileRunRequest", std::move(f));
  }();
  return schema;
}

// Has the same keys as a scan result, so drift, expected, actual and repair_guidance can be read
// without a special case. One manual action and the severity "error" are reported although the
// item lists are empty.
json failure_stub(const std::optional<std::string>& server_id) {
  return {{"server_id", server_id ? json(*server_id) : json(nullptr)},
          {"session_kind", "reconcile"},
          {"expected", json::object()},
          {"actual", json::object()},
          {"drift", {{"status", "scan_failed"}, {"items", json::array()}}},
          {"repair_guidance",
           {{"summary",
             {{"safe_actions_available", 0},
              {"manual_actions_required", 1},
              {"highest_severity", "error"},
              {"primary_recommended_action", nullptr},
              {"primary_action_label", nullptr}}},
            {"items", json::array()}}}};
}

Door::Door(Services& s)
    : s_(s), table_(s.jobs.define(reconcile_jobs_spec())), history_file_(History::open(s.paths.data)) {
  // The lambda captures this, so the Door must stay at the same address for as long as engine_ may
  // be called.
  engine_ = [this](const Target& target, const LineSink& sink) {
    Settings settings;
    // Stays at 12 unless the environment gives a positive number: "20" sets 20, while "0", "-3"
    // and "abc" keep 12, the last because std::stod throws and the exception is swallowed.
    settings.public_health_timeout = 12;
    if (!s_.env.reconcile_public_health_timeout.empty()) {
      try {
        double v = std::stod(s_.env.reconcile_public_health_timeout);
        if (v > 0) settings.public_health_timeout = v;
      } catch (const std::exception&) {
      }
    }
    settings.app_version = s_.env.app_version;
    return run_server_reconciliation(s_.remote, target, settings, s_.remote_install.history(), sink);
  };
}

// Returns a copy of the request, ready for target_of. It throws before a job record or history row
// exists, so a refused request leaves neither behind.
json Door::checked(const json& request, const tenant::Tenant& tenant) const {
  tenant.owner();  // a caller without an organisation runs nothing: 401
  json r = request;
  r["install_dir"] = server_edition::validate_install_dir(ja::member(request, "install_dir"));
  r["host"] = str::trim(ja::written_text(request, "host"));
  // `server_id` names the run in the records. A saved connection of the caller's own organisation
  // lends the secrets the request left blank; a request with its own password or key needs none and
  // runs with them under that id (another organisation's connection is an unknown one).
  std::string server = str::trim(ja::written_text(request, "server_id"));
  if (!server.empty()) {
    r["server_id"] = server;
    // Three outcomes: a record found fills the blanks; no record but a password or key in the
    // request lets the run go on; no record and neither of them is a 400.
    auto record = s_.connections.record(server, tenant);
    if (record) s_.connections.fill_missing_secrets(r, *record);
    else if (!carries_credentials(r)) throw http::HttpError(400, "Connection not found: " + server);
  }
  return r;
}

// Engine, history row, and the fields the caller puts into its record or answer.
json Door::execute(const std::string& id, const json& request, const std::string& started_at,
                   const std::function<void(const std::string&)>& log, const std::function<json()>& log_lines,
                   const tenant::Tenant& tenant) {
  // The same history object feeds the knowledge ranking and receives the new row, so both stay
  // with this tenant.
  const History own_history = history(tenant);
  Target target = target_of(request);
  target.owner = tenant;
  // Base of the row for both outcomes; the success and failure branches below add their own fields
  // to it.
  json row = {{"reconcile_id", id},
              {"job_id", id},
              {"server_id", target.server_id ? json(*target.server_id) : json(nullptr)},
              {"host", target.host},
              {"install_dir", target.install_dir},
              {"session_kind", "reconcile"}};
  json out;
  try {
    // Decorating and the history write sit in the same try as the scan, so an exception from
    // either of them also ends in the failure branch.
    json result = decorated(engine_(target, log), id, request, target, own_history);
    json counts = counts_of(result);
    row["install_status"] = "completed";
    row["started_at"] = started_at;
    row["finished_at"] = jobs::utc_now_iso();
    for (const auto& [k, v] : counts.items()) row[k] = v;
    row["log"] = log_lines();
    row["result"] = result;
    copy_trace_fields(result, row);
    for (const char* k : kAttribution)
      if (auto v = ja::trimmed_text(request, k); v && !v->empty()) row[k] = *v;
    // Masked before out is built, so the caller gets the masked result and not the raw one.
    row = redact::mask_sensitive_dict(row);
    own_history.append_entry(row);
    out = {{"ok", true}, {"result", row["result"]}, {"finished_at", row["finished_at"]}, {"counts", counts}};
  } catch (const std::exception& e) {
    // An exception text can quote a command or its input, so it goes through general masking and
    // then the request's own secrets before it is logged or stored.
    std::string error = remote::redact_deploy_log_line(redact::mask_sensitive_str(e.what()), secrets_of(request));
    // Logged before log_lines() is read below, so the stored log includes the error line.
    log("[error] " + error);
    json stub = failure_stub(target.server_id);
    try {
      // If this throws, the assignment does not take place and the plain stub is used.
      stub = decorated(stub, id, request, target, own_history);
    } catch (const std::exception& again) {
      logger()->warn("knowledge of a failed reconcile run not attached: {}", again.what());
    }
    row["install_status"] = "error";
    row["started_at"] = started_at;
    row["finished_at"] = jobs::utc_now_iso();
    row["summary_status"] = "scan_failed";
    row["error"] = error;
    row["log"] = log_lines();
    row["result"] = stub;
    copy_trace_fields(stub, row);
    for (const char* k : kAttribution)
      if (auto v = ja::trimmed_text(request, k); v && !v->empty()) row[k] = *v;
    // A failed write is only logged here; the caller still gets the error of the run itself.
    try {
      own_history.append_entry(redact::mask_sensitive_dict(row));
    } catch (const std::exception& again) {
      logger()->error("server reconcile history write failed: {}", again.what());
    }
    out = {{"ok", false}, {"result", stub}, {"finished_at", row["finished_at"]}, {"error", error}};
  }
  return out;
}

// Answers with the job id at once and leaves the scan to the job. The record is inserted before
// the job is run, so the job has a record to append lines to and merge into.
json Door::start(const json& request, const tenant::Tenant& tenant) {
  json r = checked(request, tenant);
  json record = {{"status", "running"},
                 {"session_kind", "reconcile"},
                 {"progress", 5},
                 {"current", "Reconciling with server…"},
                 {"log", json::array()},
                 {"started_at", jobs::utc_now_iso()},
                 {"host", r["host"]},
                 {"install_dir", r["install_dir"]},
                 {"server_id", ja::nonempty_text(r, "server_id") ? r["server_id"] : json(nullptr)}};
  for (const char* k : kAttribution)
    if (auto v = ja::trimmed_text(r, k); v && !v->empty()) record[k] = *v;
  // Read now because the record is moved into the table two lines below.
  std::string started_at = record["started_at"];
  std::string id = db::new_uuid();
  table_.insert(id, std::move(record), tenant);
  // The request, start time and tenant are captured by value because the job can outlive this
  // call; this is captured as a pointer, so the Door must outlive its jobs.
  s_.jobs.run(table_, id, [this, r, started_at, tenant](jobs::Job& job) {
    std::vector<std::string> secrets = secrets_of(r);
    auto log = [&](const std::string& line) { job.append_line(remote::redact_deploy_log_line(line, secrets)); };
    auto lines = [&]() -> json {
      json l = ja::member(job.table().get(job.id()).value_or(json::object()), "log");
      if (!l.is_array()) return json::array();
      // Keeps the last 80 lines: of 200, the first 120 are erased.
      if (l.size() > 80) l.erase(l.begin(), l.end() - 80);
      return l;
    };
    json out = execute(job.id(), r, started_at, log, lines, tenant);
    json fields = {{"finished_at", out["finished_at"]}, {"result", out["result"]}};
    // Tested before ok, so a cancelled run is reported as cancelled whichever way execute ended.
    if (job.cancelled()) {
      // The cancel ended the running scan command and closed the session: what the scan saw is partial.
      fields["status"] = "cancelled";
      fields["current"] = "Reconcile cancelled";
      fields["error"] = "Cancelled by user.";
    } else if (out["ok"].get<bool>()) {
      fields["status"] = "completed";
      fields["progress"] = 100;
      fields["current"] = "Reconcile complete";
      for (const auto& [k, v] : out["counts"].items()) fields[k] = v;
    } else {
      fields["status"] = "error";
      fields["current"] = "Reconcile failed";
      fields["error"] = out["error"];
    }
    for (const char* k : kKnowledgeFields)
      if (out["result"].contains(k)) fields[k] = out["result"][k];
    // Status, result and finish time go in with one merge, not field by field.
    job.merge(fields);
  });
  return {{"status", "started"}, {"job_id", id}};
}

// Runs the scan on the calling thread and returns the full answer. The log is kept in a local
// array, and no record is inserted into table_, so the id serves the answer and the history row.
json Door::run_in_process(const json& body, const tenant::Tenant& tenant) {
  json r = checked(run_request_schema()->validate(body), tenant);
  std::string id = db::new_uuid();
  std::string started_at = jobs::utc_now_iso();
  std::vector<std::string> secrets = secrets_of(r);
  json log = json::array();
  auto append = [&](const std::string& line) {
    log.push_back(clock_prefix() + remote::redact_deploy_log_line(line, secrets));
  };
  auto lines = [&]() -> json {
    json l = log;
    if (l.size() > 80) l.erase(l.begin(), l.end() - 80);
    return l;
  };
  json out = execute(id, r, started_at, append, lines, tenant);
  // A reference into out, which therefore must not be changed or moved while the answer is being
  // built.
  const json& result = out["result"];
  json drift = ja::member(result, "drift");
  json items = ja::member(drift, "items");
  json answer = {{"status", out["ok"].get<bool>() ? "ok" : "error"}};
  if (!out["ok"].get<bool>()) answer["error"] = out["error"];
  answer["job_id"] = id;
  answer["session_kind"] = "reconcile";
  answer["started_at"] = started_at;
  answer["finished_at"] = out["finished_at"];
  answer["summary_status"] = ja::member(drift, "status");
  // Missing values get a fixed type here and below (empty array, empty object, false, empty
  // string), so a failed run has the same answer shape as a good one.
  answer["drift_items"] = items.is_array() ? items : json::array();
  answer["repair_guidance"] = ja::member(result, "repair_guidance");
  json suggestions = ja::member(result, "knowledge_suggestions");
  answer["knowledge_suggestions"] = suggestions.is_object() ? suggestions : json::object();
  answer["knowledge_trace"] = ja::member(result, "knowledge_trace");
  answer["kb_capture_prefill"] = ja::member(result, "kb_capture_prefill");
  answer["kb_capture_candidate"] = ja::boolean(result, "kb_capture_candidate").value_or(false);
  answer["kb_capture_reason"] = ja::text(result, "kb_capture_reason").value_or("");
  answer["expected"] = ja::member(result, "expected");
  answer["actual"] = ja::member(result, "actual");
  answer["result"] = result;
  return redact::mask_sensitive_dict(answer);
}

// Works on a copy of the record, so the fields added here do not reach the table. Returns nullopt
// when the view yields nothing for this id and tenant.
std::optional<json> Door::progress(const std::string& job_id, const tenant::Tenant& tenant) const {
  auto copy = table_.view(job_id, tenant);
  if (!copy) return std::nullopt;
  json result = ja::member(*copy, "result");
  // A running job has no result yet, so the object test skips the copy until the run has ended.
  for (const char* k : kKnowledgeFields)
    if (result.is_object() && result.contains(k)) (*copy)[k] = result[k];
  return copy;
}

}  // namespace zom::reconcile
