/*
 * Turns drift codes into advice in stages: the inputs are boiled down to one Signals record, three
 * functions append raw suggestions chosen from it, suggestions with the same action are merged,
 * and the rest are sorted with the primary one in front. The raw list may name an action several
 * times; after merging each occurs once. The order of the appending functions matters, because the
 * first suggestion of an action supplies its label, type, impact and manual steps. The summary is
 * counted last, from the finished items. No state is kept between calls.
 */
#include "services/reconcile/guidance.h"

#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "base/json_access.h"
#include "base/strings.h"
#include "services/reconcile/version_order.h"

namespace zom::reconcile {

namespace ja = json_access;

namespace {

// Lower ranks are listed earlier. An action without an entry gets 99 and sorts behind the others,
// so a new action needs a rank here.
int action_rank(const std::string& action) {
  static const std::map<std::string, int> ranks = {
      {"investigate_connection", 0}, {"reinstall_required", 1}, {"update_server_from_local", 2},
      {"repair_stack", 3},           {"reverify", 4},           {"manual_repair", 5}};
  auto it = ranks.find(action);
  return it == ranks.end() ? 99 : it->second;
}

// Anything but "error" and "warning", a missing severity included, counts as info.
int severity_rank(const std::string& s) { return s == "error" ? 3 : (s == "warning" ? 2 : 1); }

// One suggested step before merging: what to do, how it is offered, why, and the drift codes behind it.
struct Raw {
  // `action` is the merge key and the value the items are ranked by. `type` is
  // "safe_existing_action", "manual_only" or "informational"; together with `level` it decides
  // which counter of the summary an item falls under.
  std::string action, label, type;
  bool confirm = false;
  std::string level, impact, reason;
  // `steps` stays empty for guided actions. `codes` can be empty too, when a step follows from the
  // drift status alone.
  std::vector<std::string> steps, codes;
};

// Repair always asks for confirmation, whichever codes led to it.
Raw repair_stack_raw(std::vector<std::string> codes, std::string reason) {
  return {.action = "repair_stack",
          .label = "Repair stack",
          .type = "safe_existing_action",
          .confirm = true,
          .level = "guided",
          .impact = "medium",
          .reason = std::move(reason),
          .codes = std::move(codes)};
}
// Leaves `confirm` at false, so unlike repair it can be started without a question.
Raw reverify_raw(std::vector<std::string> codes, std::string reason) {
  return {.action = "reverify",
          .label = "Re-run verification",
          .type = "safe_existing_action",
          .level = "guided",
          .impact = "low",
          .reason = std::move(reason),
          .codes = std::move(codes)};
}
// Type and impact are parameters because an undetermined proxy is only informational and low,
// while the other manual cases are manual_only and medium.
Raw manual_raw(const char* type, const char* impact, std::vector<std::string> codes, std::string reason,
               std::vector<std::string> steps) {
  return {.action = "manual_repair",
          .label = "Manual repair needed",
          .type = type,
          .level = "manual",
          .impact = impact,
          .reason = std::move(reason),
          .steps = std::move(steps),
          .codes = std::move(codes)};
}

json to_item(const Raw& r) {
  // Only these three actions get a `ui_action`. The action name is tested besides the type, so a
  // new safe action stays null there until it is added to this list.
  bool offered = r.type == "safe_existing_action" &&
                 (r.action == "repair_stack" || r.action == "reverify" || r.action == "update_server_from_local");
  return {{"recommended_action", r.action},
          {"action_label", r.label},
          {"action_type", r.type},
          {"requires_confirmation", r.confirm},
          {"automation_level", r.level},
          {"impact", r.impact},
          {"reason", r.reason},
          {"manual_steps", r.steps},
          {"related_drift_codes", r.codes},
          {"ui_action", offered ? json(r.action) : json(nullptr)}};
}

// What a scan found, read once: the drift codes (first-seen order) and the facts the steps are chosen on.
struct Signals {
  std::string status;
  // The set answers lookups and drops duplicates; the vector beside it keeps the order in which
  // the codes came, which a set would lose.
  std::set<std::string> codes;
  std::vector<std::string> ordered_codes;
  bool expected_services = false;
  // True only for an explicit `false` in the actual state. A missing or non-boolean value leaves
  // it false, and the advice is then to verify again instead of to repair.
  bool health_false = false;
  bool unreachable = false;
  bool versions_known = false;
  bool update_case = false;

  bool has(const char* c) const { return codes.count(c) > 0; }
  // Returns the codes in the order of `list`, not in the order the scan reported them, so an
  // item's codes do not depend on the scan.
  std::vector<std::string> present(std::initializer_list<const char*> list) const {
    std::vector<std::string> out;
    for (const char* c : list)
      if (has(c)) out.push_back(c);
    return out;
  }
  // A closed port alone is weak evidence: it counts as a stopped stack only when the expected
  // state names services that should be running.
  bool stack_down() const {
    return has("compose_service_not_running") || (has("port_not_listening") && expected_services);
  }
  bool install_missing() const { return has("install_dir_missing") || has("compose_missing"); }
};

// Reads loosely shaped JSON once, so the functions that choose steps need only test flags.
Signals read_signals(const std::string& drift_status, const json& items_in, const json& expected, const json& actual,
                     const std::optional<std::string>& control_plane_version, const std::string& app_version_setting) {
  Signals g;
  g.status = drift_status;
  for (const auto& i : items_in) {
    std::string c = ja::written_text(i, "code");
    // insert().second is false for a code already seen, so a repeated code enters the ordered list
    // once. Items without a code are skipped here, but their severity still counts in the summary.
    if (!c.empty() && g.codes.insert(c).second) g.ordered_codes.push_back(c);
  }
  std::string control = control_plane_version ? str::trim(*control_plane_version) : "";
  // A version of blanks counts as absent: "  " with the setting "1.10.0" gives "1.10.0".
  if (control.empty()) control = str::trim(app_version_setting);
  std::string host_version = str::trim(ja::written_text(actual, "version"));
  json services = ja::member(expected, "compose_services");
  // Null, a missing member and an empty array all mean that no services are expected.
  g.expected_services = services.is_array() && !services.empty();
  json health_ok = ja::member(ja::member(actual, "health"), "ok");
  g.health_false = health_ok.is_boolean() && !health_ok.get<bool>();
  // Either sign is enough, so a caller that passes only the status still gets the connection step.
  g.unreachable = drift_status == "unreachable" || g.has("ssh_unreachable");
  g.versions_known = !control.empty() && !host_version.empty();
  // Needs the mismatch code and both versions. Host 1.2.0 against control 1.10.0 is an update
  // case; host 2.0.0 is not, as updating from here would move it backwards.
  g.update_case = g.has("version_mismatch") && g.versions_known && is_older_version(host_version, control);
  return g;
}

// Connection, scan and install tree: what blocks every other step.
void add_reach_steps(const Signals& g, std::vector<Raw>& raw) {
  // The conditions here are independent, not alternatives: one run can add several of these steps.
  if (g.unreachable) {
    raw.push_back({.action = "investigate_connection",
                   .label = "Investigate connection",
                   .type = "manual_only",
                   .level = "manual",
                   .impact = "medium",
                   .reason = "SSH session could not be established — fix connectivity before other steps.",
                   .steps = {"Verify host, port, username, password or private key.",
                             "Confirm network reachability and that this machine can reach the host.",
                             "If host keys changed, refresh known_hosts (see Server settings)."},
                   .codes = g.present({"ssh_unreachable"})});
  }
  // With the ssh_unreachable code present the connection step already covers the failure, and
  // verifying again would fail the same way.
  if (g.status == "scan_failed" && !g.has("ssh_unreachable")) {
    // A failed scan may have produced no codes at all; "scan_incomplete" then stands in, so the
    // item still names a cause.
    std::vector<std::string> all =
        g.ordered_codes.empty() ? std::vector<std::string>{"scan_incomplete"} : g.ordered_codes;
    raw.push_back(reverify_raw(all, "Host scan was incomplete — re-verify may clarify after transient SSH issues."));
  }
  if (g.install_missing()) {
    raw.push_back({.action = "reinstall_required",
                   .label = "Reinstall required",
                   .type = "manual_only",
                   .confirm = true,
                   .level = "manual",
                   .impact = "high",
                   .reason = "Install path or compose file is missing — the instance may have been removed or never "
                             "installed here.",
                   .steps = {"Use Install Server to deploy Tessaryn to this host and path, or pick the correct install "
                             "directory.",
                             "Do not run repair until a valid install tree exists."},
                   .codes = g.present({"install_dir_missing", "compose_missing"})});
  }
}

// The stack's services and ports, and the version and build the host runs.
void add_stack_steps(const Signals& g, std::vector<Raw>& raw) {
  // The same code leads to two answers. port_not_listening with services ["backend", "web"] gives
  // repair_stack; with null services it gives manual work, because nothing shows that compose is
  // at fault.
  if (g.stack_down()) {
    std::vector<std::string> c = g.present({"compose_service_not_running", "port_not_listening"});
    if (c.empty()) c = {"port_not_listening"};
    raw.push_back(repair_stack_raw(c,
                                   "Expected compose services or listening ports do not match a healthy stack — repair "
                                   "runs compose pull/up and re-verifies."));
  } else if (g.has("port_not_listening")) {
    raw.push_back(manual_raw("manual_only", "medium", {"port_not_listening"},
                             "Expected port is not listening and there is no clear compose signal — inspect the host "
                             "(firewall, bind address, or wrong port).",
                             {"On the host: confirm the Tessaryn stack is up and bound to the expected port.",
                              "Check ufw/cloud firewall rules for that TCP port."}));
  }
  // Three outcomes: the host is older, so update; both versions are known but the host is not
  // older, so verify; one version is missing, so verify with a reason that claims no order.
  if (g.has("version_mismatch")) {
    if (g.update_case) {
      raw.push_back({.action = "update_server_from_local",
                     .label = "Update server from local",
                     .type = "safe_existing_action",
                     .confirm = true,
                     .level = "guided",
                     .impact = "medium",
                     .reason = "Target /health version is older than this control plane — update pushes your bundled "
                               "source and runs the upgrade path.",
                     .codes = {"version_mismatch"}});
    } else if (g.versions_known) {
      raw.push_back(reverify_raw({"version_mismatch"},
                                 "Version differs from snapshot but is not clearly behind this control plane — "
                                 "re-verify to confirm health and recorded facts."));
    } else {
      raw.push_back(reverify_raw({"version_mismatch"},
                                 "Version mismatch — confirm snapshot and live /health after any deploy or manual "
                                 "change."));
    }
  }
  // Build ids have no order to compare, so a difference leads to verification, never to an update.
  if (g.has("build_mismatch")) {
    raw.push_back(reverify_raw({"build_mismatch"},
                               "Build id differs — conservative check: re-run verification; update only if you intend "
                               "to replace bits."));
  }
}

// Health from the host and from here, the reverse proxy, and records too thin to judge by.
void add_health_steps(const Signals& g, std::vector<Raw>& raw) {
  // With a stopped service, stack_down() has already led to repair, so the failed health check is
  // taken as its consequence and adds nothing.
  if (g.has("health_local_failed") && !g.has("compose_service_not_running")) {
    if (g.health_false) {
      raw.push_back(repair_stack_raw(
          {"health_local_failed"},
          "Local /health on the target is not healthy — repair runs compose pull/up and verification."));
    } else {
      raw.push_back(reverify_raw({"health_local_failed"},
                                 "Local health signal is ambiguous — re-run verification to re-check endpoints."));
    }
  }
  // Both codes come from the public check, so they share one suggestion instead of giving two with
  // the same reason.
  if (g.has("health_public_failed") || g.has("public_health_version_mismatch")) {
    raw.push_back(reverify_raw(g.present({"health_public_failed", "public_health_version_mismatch"}),
                               "Public /health from this control plane failed or mismatched — often firewall, DNS, or "
                               "bind address; re-verify after network fixes."));
  }
  // A concrete proxy finding outranks "unknown"; the else keeps the vaguer advice out when both
  // codes are present.
  if (g.has("reverse_proxy_domain_missing") || g.has("reverse_proxy_upstream_mismatch")) {
    raw.push_back(manual_raw("manual_only", "medium",
                             g.present({"reverse_proxy_domain_missing", "reverse_proxy_upstream_mismatch"}),
                             "Reverse proxy config does not appear to contain the expected domain or upstream — "
                             "Tessaryn does not rewrite proxy config in this step.",
                             {"Check nginx or Caddy site config for this host and ensure the expected domain routes to "
                              "the current frontend port.",
                              "Reload the proxy after edits."}));
  } else if (g.has("reverse_proxy_unknown")) {
    // Stays informational only when no other manual step came first. After a manual port step it
    // is merged into that item, which keeps manual_only and medium.
    raw.push_back(manual_raw("informational", "low", {"reverse_proxy_unknown"},
                             "Could not determine reverse proxy presence from a lightweight grep — confirm proxy "
                             "manually if you use one.",
                             {"If you terminate TLS on nginx/Caddy, verify server_name and upstream match this "
                              "instance."}));
  }
  // Comes last among the verify suggestions, so its fields count only when no earlier one was
  // added.
  if (g.has("expected_state_incomplete") || g.has("version_unknown")) {
    raw.push_back(reverify_raw(g.present({"expected_state_incomplete", "version_unknown"}),
                               "Expected state from records is incomplete — re-verify after a successful install or "
                               "update to refresh facts."));
  }
}

// Merge by action: the first raw item of an action keeps its fields; later ones add their codes
// (distinct, sorted) and a strictly longer reason.
std::vector<Raw> merge_by_action(const std::vector<Raw>& raw) {
  std::vector<Raw> merged;
  for (const auto& r : raw) {
    // A linear search is enough for six possible actions and keeps `merged` in first-seen order,
    // which primary_action relies on.
    auto it = std::find_if(merged.begin(), merged.end(), [&](const Raw& m) { return m.action == r.action; });
    if (it == merged.end()) {
      // An action seen once keeps its codes as given; only a merge sorts them. install_dir_missing
      // before compose_missing stays in that order, since a single suggestion names both.
      merged.push_back(r);
      continue;
    }
    std::set<std::string> all(it->codes.begin(), it->codes.end());
    all.insert(r.codes.begin(), r.codes.end());
    it->codes.assign(all.begin(), all.end());
    // At equal length the earlier reason stays. Only the text is replaced: manual steps of later
    // suggestions are not added.
    if (r.reason.size() > it->reason.size()) it->reason = r.reason;
  }
  return merged;
}

// Tests the signals in the order of the ranks 0 to 3. Each condition that holds has also led to a
// suggestion with that action, so the name returned is found among the items.
std::string primary_action(const Signals& g, const std::vector<Raw>& merged) {
  if (g.unreachable) return "investigate_connection";
  if (g.install_missing()) return "reinstall_required";
  if (g.update_case) return "update_server_from_local";
  if (g.stack_down() || (g.has("health_local_failed") && g.health_false)) return "repair_stack";
  // Takes the first suggestion made, not the best ranked. A closed port without expected services
  // plus build_mismatch gives manual_repair first, then reverify, so manual_repair becomes primary
  // although its rank is 5 against 4.
  return merged.empty() ? "" : merged.front().action;
}

// The items by rank, the primary one first and marked.
json ordered_items(std::vector<Raw> merged, const std::string& primary) {
  std::stable_sort(merged.begin(), merged.end(),
                   [](const Raw& a, const Raw& b) { return action_rank(a.action) < action_rank(b.action); });
  json items = json::array();
  for (const auto& m : merged) items.push_back(to_item(m));
  // Must return here: the code below writes to items[0], which an empty array does not have.
  if (items.empty()) return items;
  auto at = std::find_if(items.begin(), items.end(), [&](const json& i) { return i["recommended_action"] == primary; });
  // Sorting alone puts the primary item first, except when it came from the first-suggestion
  // fallback; then it is moved up and the others keep their order.
  if (at != items.end() && at != items.begin()) {
    // Copied before erase, because erasing invalidates the iterator.
    json moved = *at;
    items.erase(at);
    items.insert(items.begin(), moved);
  }
  items[0]["primary"] = true;
  return items;
}

// Counts come from the advice, but the severity comes from the drift items, so a severe finding
// shows even when no step was suggested for it.
json summarise(const json& items, const json& items_in) {
  int safe = 0, manual = 0;
  for (const auto& i : items) {
    std::string type = i["action_type"].get<std::string>();
    if (type == "safe_existing_action" && i["automation_level"] == "guided") ++safe;
    if (type == "manual_only" || type == "informational") ++manual;
  }
  // Starting at 1 makes "info" the answer for an empty list.
  int highest = 1;
  for (const auto& i : items_in) highest = std::max(highest, severity_rank(ja::written_text(i, "severity")));
  // Relies on ordered_items having put the primary item at index 0; without items both fields are
  // null.
  return {{"safe_actions_available", safe},
          {"manual_actions_required", manual},
          {"highest_severity", highest == 3 ? "error" : (highest == 2 ? "warning" : "info")},
          {"primary_recommended_action", items.empty() ? json(nullptr) : items[0]["recommended_action"]},
          {"primary_action_label", items.empty() ? json(nullptr) : items[0]["action_label"]}};
}

}  // namespace

json build_repair_guidance_from_drift(const std::string& drift_status, const json& drift_items, const json& expected,
                                      const json& actual, const std::optional<std::string>& control_plane_version,
                                      const std::string& app_version_setting) {
  // Anything but an array counts as no drift items.
  json items_in = drift_items.is_array() ? drift_items : json::array();
  // Both conditions are needed: in_sync with items left, such as an info note, still yields
  // advice, and an empty list with another status can still mean a failed scan.
  if (drift_status == "in_sync" && items_in.empty()) {
    return {{"summary", summarise(json::array(), json::array())}, {"items", json::array()}};
  }
  Signals g = read_signals(drift_status, items_in, expected, actual, control_plane_version, app_version_setting);
  std::vector<Raw> raw;
  add_reach_steps(g, raw);
  add_stack_steps(g, raw);
  add_health_steps(g, raw);
  std::vector<Raw> merged = merge_by_action(raw);
  // `merged` is copied, not moved: the arguments may be evaluated in either order, and
  // primary_action must still see the full, unsorted list.
  json items = ordered_items(merged, primary_action(g, merged));
  return {{"summary", summarise(items, items_in)}, {"items", items}};
}

}  // namespace zom::reconcile
