// The knowledge capture routes under /api/knowledge, which close the guided-repair loop of server
// reconcile: which Knowledge Base entry helped with a run (mark-used), the fix of a run saved as a new
// entry in the VEK node once a person confirmed it (capture-from-reconcile), and the recent runs for
// which capturing is recommended (capture-candidates). The runs are rows of the reconcile history,
// reached through s.reconcile. Open in local mode; in self-host mode for administrators only. Node
// requests carry the request's tenant: the entries are the organisation's own (vek::client::with_scope).
#include "base/encoding.h"
#include "base/json_access.h"
#include "base/local_time.h"
#include "base/strings.h"
#include "db/tables.h"
#include "features/knowledge_capture_api/capture.h"
#include "http/message_error.h"
#include "services/feature_module.h"
#include "services/reconcile/door.h"
#include "services/reconcile/repair_hooks.h"
#include "services/server_edition/access.h"
#include "services/vek/client.h"

namespace zom::knowledge_capture_api {

namespace {

namespace ja = json_access;
namespace se = server_edition;

std::string local_now() { return local_time::iso(local_time::now_local()); }

// Looks the entry up in the node first and writes the feedback to the run only after that
// succeeded, so an id the node does not know never reaches the history.
http::Response mark_used(Services& s, http::Request& req) {
  se::require_admin_if_self_host(s, req, se::admin_only_rule());
  json body = req.valid_body();
  // The schema lets an id of spaces through, so the ids are trimmed here and the check for empty
  // ones comes after the trimming.
  std::string knowledge_id = str::trim(ja::written_text(body, "knowledge_id"));
  std::string reconcile_id = str::trim(ja::written_text(body, "reconcile_id"));
  if (knowledge_id.empty() || reconcile_id.empty())
    return http::message_error(400, "knowledge_id and reconcile_id required");
  const tenant::Tenant tenant = s.auth.tenant(req);
  // Called only for the exception it throws, its result is dropped. It has to stay outside the try
  // below, whose catch would turn that refusal into a 404.
  vek::client::scope_of(tenant);  // a caller without an organisation is refused, not answered "not found"
  json answer;
  try {
    // The id comes from the caller and is percent-encoded, so that a slash in it, as in "nope/x",
    // does not become another segment of the node's path.
    answer = vek::client::request(
        s.vek, "GET", vek::client::with_scope("/v1/knowledge/" + auth::percent_encode(knowledge_id), tenant));
  } catch (const std::exception&) {
    // Every failure of the request ends here, so a node that cannot be reached also answers 404
    // and not the client's own 503.
    return http::message_error(404, "VEK Knowledge entry not found");
  }
  // The run itself is not checked: with a reconcile_id no longer in the history the patch changes
  // nothing and the answer is still ok. A was_helpful of false is stored as knowledge_used false,
  // with the entry's id kept beside it.
  s.reconcile.history(s.auth.tenant(req))
      .patch_entry(reconcile_id, {{"knowledge_used", ja::boolean(body, "was_helpful").value_or(true)},
                                  {"selected_knowledge_id", knowledge_id},
                                  {"knowledge_feedback_at", local_now()}});
  json entry = ja::member(answer, "entry");
  return http::Response::json_body({{"status", "ok"}, {"entry", entry.is_object() ? entry : json::object()}});
}

// Works in a fixed order: find the run, build the prefill from what it stored, send the entry to
// the node, and only then mark the run as saved. Marking it earlier would show a run as saved when
// the node had refused the entry.
http::Response capture_from_reconcile(Services& s, http::Request& req) {
  se::require_admin_if_self_host(s, req, se::admin_only_rule());
  json body = req.valid_body();
  const reconcile::History history = s.reconcile.history(s.auth.tenant(req));
  std::string reconcile_id = str::trim(ja::written_text(body, "reconcile_id"));
  std::optional<json> row = history.get_by_reconcile_id(reconcile_id);
  if (!row) return http::message_error(400, "reconcile_id not found in recent history");

  // The drift and the guidance come from the stored run, not from the body.
  json result = ja::member(*row, "result");
  json items = ja::member(ja::member(result, "drift"), "items");
  json guidance = ja::member(result, "repair_guidance");
  // Both arguments are forced to the type the prefill expects, so a run stored without drift items
  // or guidance gives an empty array or object and the capture goes on with the fallbacks.
  json prefill = knowledge::build_kb_capture_prefill(items.is_array() ? items : json::array(),
                                                     guidance.is_object() ? guidance : json::object(),
                                                     ja::text(body, "initiated_by_role_id").value_or(""));
  json entry_sent = captured_entry(body, prefill, db::new_uuid(), local_now());

  // A refusal or an absent node ends the request here, the run left as it was so the user can retry.
  json answer =
      vek::client::request(s.vek, "POST", vek::client::with_scope("/v1/knowledge", s.auth.tenant(req)), entry_sent);
  json entry = ja::member(answer, "entry");
  if (!entry.is_object()) entry = json::object();
  // The id is read from the node's answer and not from entry_sent, so the run points at the entry
  // as the node reports it.
  json saved_id = ja::member(entry, "id");

  // This clears only the flag on the row. The flags inside the result stay, so capture_candidates
  // can still list the run, then with saved_to_kb true.
  history.patch_entry(reconcile_id,
                      {{"saved_to_kb", true}, {"kb_saved_entry_id", saved_id}, {"capture_candidate", false}});
  // The row is read again because the patch below sends the whole result back. Starting from the
  // copy read before the node request could undo a change made to the run in the meantime.
  if (auto again = history.get_by_reconcile_id(reconcile_id)) {
    json stored = ja::member(*again, "result");
    if (stored.is_object()) {
      // Only two keys of the trace are set, so others such as matched_ids survive. A trace that is
      // missing or not an object starts as an empty one.
      json trace = ja::member(stored, "knowledge_trace");
      if (!trace.is_object()) trace = json::object();
      trace["saved_to_kb"] = true;
      trace["kb_saved_entry_id"] = saved_id;
      stored["knowledge_trace"] = trace;
      history.patch_entry(reconcile_id, {{"result", stored}});
    }
  }
  return http::Response::json_body({{"status", "ok"}, {"entry", entry}});
}

http::Response capture_candidates(Services& s, http::Request& req) {
  se::require_admin_if_self_host(s, req, se::admin_only_rule());
  // A limit outside 1 to 40 is moved to the nearest end and not refused: 0 gives 1 and 100 gives
  // 40.
  long long limit = std::clamp<long long>(ja::integer(req.valid_query(), "limit").value_or(15), 1, 40);
  json items = json::array();
  // Reads up to kHistoryMax rows, since the limit counts the candidates found and not the rows
  // looked at. Rows that do not qualify are passed over without using it up.
  for (const auto& row : s.reconcile.history(s.auth.tenant(req)).list_history(reconcile::kHistoryMax)) {
    if (items.size() >= static_cast<size_t>(limit)) break;
    json result = ja::member(row, "result");
    bool row_flag = ja::boolean(row, "capture_candidate").value_or(false);
    bool recommended =
        ja::boolean(ja::member(ja::member(result, "knowledge_suggestions"), "summary"), "capture_recommended")
            .value_or(false);
    bool result_flag = ja::boolean(result, "kb_capture_candidate").value_or(false);
    // Any one of the three flags is enough, and a flag that is missing counts as false.
    if (!row_flag && !recommended && !result_flag) continue;
    items.push_back({{"reconcile_id", reconcile::identity_of(row)},
                     {"server_id", ja::member(row, "server_id")},
                     {"host", ja::member(row, "host")},
                     {"finished_at", ja::member(row, "finished_at")},
                     {"summary_status", ja::member(row, "summary_status")},
                     {"capture_candidate", row_flag || result_flag},
                     {"capture_recommended", recommended},
                     {"kb_capture_reason", ja::member(result, "kb_capture_reason")},
                     {"saved_to_kb", ja::boolean(row, "saved_to_kb").value_or(false)},
                     {"kb_saved_entry_id", ja::member(row, "kb_saved_entry_id")}});
  }
  return http::Response::json_body({{"status", "ok"}, {"items", items}});
}

void add_routes(http::Router& r, Services& s) {
  constexpr size_t kId = http::kMaxNameChars;
  constexpr size_t kText = http::kMaxFreeTextChars;
  // The schemas are static, so they are built once and the routes share them.
  static const http::SchemaPtr mark_schema =
      http::make_schema("MarkKnowledgeUsedRequest", {http::str_field("knowledge_id").required().max_len(kId),
                                                     http::str_field("reconcile_id").required().max_len(kId),
                                                     http::bool_field("was_helpful").def(true)});
  // The two lists may be longer here than captured_entry keeps. A request with 30 tags is accepted
  // and cut to 24, not refused.
  static const http::SchemaPtr capture_schema = http::make_schema(
      "CaptureFromReconcileRequest",
      {http::str_field("reconcile_id").required().max_len(kId), http::str_field("server_id").nullable().max_len(kId),
       http::str_field("drift_code").def("").max_len(kId), http::str_field("message").def("").max_len(kText),
       http::obj_field("repair_guidance").def(json::object()),
       http::str_field("selected_action").nullable().max_len(kId),
       http::str_field("user_notes").nullable().max_len(kText),
       http::str_field("initiated_by_role_id").nullable().max_len(kId),
       http::str_field("title").nullable().max_len(kId * 4), http::str_field("category").nullable().max_len(kId),
       http::arr_field("tags").items(http::FieldType::String).nullable().max_len(200),
       http::arr_field("related_actions").items(http::FieldType::String).nullable().max_len(200),
       http::str_field("body").nullable().max_len(4 * 1024 * 1024)});

  // Puts the administrator rule on the route itself, while each handler checks it once more. It
  // returns the route by reference so that body or query can be chained on.
  auto admin = [](http::Route& route, const char* what) -> http::Route& {
    return se::guard(route, se::admin_only_rule()).describe(what).tag("knowledge");
  };
  admin(r.post("/mark-used", with(s, mark_used)), "Record which Knowledge Base entry helped with a reconcile run")
      .body(mark_schema);
  admin(r.post("/capture-from-reconcile", with(s, capture_from_reconcile)),
        "Save the fix of a reconcile run as a Knowledge Base entry")
      .body(capture_schema);
  admin(r.get("/capture-candidates", with(s, capture_candidates)),
        "Recent reconcile runs for which capturing the fix is recommended")
      .query({http::int_field("limit").def(15)});
}

}  // namespace

FeatureModule module() {
  // The paths in add_routes are relative to this prefix, so "/mark-used" answers at
  // /api/knowledge/mark-used.
  return {.name = "knowledge_capture_api",
          .prefix = "/api/knowledge",
          .order = router_order::knowledge_capture,
          .add_routes = add_routes};
}

}  // namespace zom::knowledge_capture_api
