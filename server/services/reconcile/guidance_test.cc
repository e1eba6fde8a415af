// Repair guidance over the drift of a run, as a table of cases, and the version order it uses.
#include "services/reconcile/guidance.h"

#include <gtest/gtest.h>

#include "services/reconcile/version_order.h"

namespace zom::reconcile {
namespace {

// Carries only the two fields that the guidance reads from a drift item.
json item(const std::string& code, const std::string& severity = "warning") {
  return {{"code", code}, {"severity", severity}};
}

// Keeps the order of the items, so comparing the result checks ranking and merging together.
json actions_of(const json& g) {
  json out = json::array();
  for (const auto& i : g["items"]) out.push_back(i["recommended_action"]);
  return out;
}

// Runs each row through the whole chain, from codes to summary. The row with a missing tree shows
// the ranks: the missing directory gives reinstall_required, the false health value repair_stack
// and the proxy code manual_repair, which makes one safe and two manual actions. In the last row a
// closed port with services, an older host and a failed public check give update, repair and
// reverify, so three safe actions and none manual.
TEST(ReconcileGuidance, CasesOfThePart) {
  json services = {{"compose_services", {"backend", "web"}}};
  // Null instead of a list, as when no services are known; a closed port then leads to manual
  // work, not repair.
  json no_services = {{"compose_services", nullptr}};
  // `ok` is an explicit false, which leads to repair; an empty actual state with the same code
  // leads only to reverify. The version has no effect in rows without version_mismatch.
  json unhealthy = {{"health", {{"ok", false}}}, {"version", "1.2.0"}};
  struct Case {
    const char* what;
    std::string status;
    json items;
    json expected;
    json actual;
    // `{}` in a row means no control version. The setting is left at its empty default as well, so
    // no version is known on this side.
    std::optional<std::string> control;
    json actions;  // in order; the first is the primary
    int safe, manual;
    const char* severity;
  } cases[] = {
      {"only ssh",
       "unreachable",
       {item("ssh_unreachable", "error")},
       json::object(),
       json::object(),
       {},
       {"investigate_connection"},
       0,
       1,
       "error"},
      {"scan failed without items",
       "scan_failed",
       json::array(),
       json::object(),
       json::object(),
       {},
       {"reverify"},
       1,
       0,
       "info"},
      {"update: 1.2.0 behind 1.10.0",
       "drift_detected",
       {item("version_mismatch")},
       no_services,
       {{"version", "1.2.0"}},
       "1.10.0",
       {"update_server_from_local"},
       1,
       0,
       "warning"},
      {"2.0.0 not behind 1.10.0",
       "drift_detected",
       {item("version_mismatch")},
       no_services,
       {{"version", "2.0.0"}},
       "1.10.0",
       {"reverify"},
       1,
       0,
       "warning"},
      {"port alone without services",
       "drift_detected",
       {item("port_not_listening")},
       no_services,
       json::object(),
       {},
       {"manual_repair"},
       0,
       1,
       "warning"},
      {"port with services",
       "drift_detected",
       {item("port_not_listening")},
       services,
       json::object(),
       {},
       {"repair_stack"},
       1,
       0,
       "warning"},
      {"local health on an empty actual state",
       "drift_detected",
       {item("health_local_failed", "error")},
       json::object(),
       json::object(),
       {},
       {"reverify"},
       1,
       0,
       "error"},
      {"local health false",
       "drift_detected",
       {item("health_local_failed", "error")},
       json::object(),
       unhealthy,
       {},
       {"repair_stack"},
       1,
       0,
       "error"},
      {"informational proxy",
       "partial_unknown",
       {item("reverse_proxy_unknown", "info")},
       json::object(),
       json::object(),
       {},
       {"manual_repair"},
       0,
       1,
       "info"},
      {"missing tree first, then the rest by rank",
       "drift_detected",
       {item("install_dir_missing", "error"), item("reverse_proxy_domain_missing", "info"),
        item("health_local_failed", "error")},
       json::object(),
       unhealthy,
       {},
       {"reinstall_required", "repair_stack", "manual_repair"},
       1,
       2,
       "error"},
      {"update wins over repair, repair before reverify",
       "drift_detected",
       {item("port_not_listening"), item("version_mismatch"), item("health_public_failed")},
       services,
       {{"version", "1.2.0"}},
       "1.10.0",
       {"update_server_from_local", "repair_stack", "reverify"},
       3,
       0,
       "warning"},
  };
  for (const auto& c : cases) {
    // Adds the row's name to a failure, as the assertions below are the same for each row.
    SCOPED_TRACE(c.what);
    json g = build_repair_guidance_from_drift(c.status, c.items, c.expected, c.actual, c.control);
    EXPECT_EQ(actions_of(g), c.actions) << g.dump(2);
    EXPECT_EQ(g["summary"]["safe_actions_available"], c.safe);
    EXPECT_EQ(g["summary"]["manual_actions_required"], c.manual);
    EXPECT_EQ(g["summary"]["highest_severity"], c.severity);
    // Has to stop the test here: the next lines index the first item.
    ASSERT_FALSE(g["items"].empty());
    EXPECT_EQ(g["items"][0]["primary"], true);
    EXPECT_EQ(g["summary"]["primary_recommended_action"], c.actions[0]);
    // The other items must lack the key altogether; `"primary": false` would fail too.
    for (size_t i = 1; i < g["items"].size(); ++i) EXPECT_FALSE(g["items"][i].contains("primary"));
  }
}

TEST(ReconcileGuidance, ItemFieldsAndMerging) {
  // The only case here without items: nothing to advise, "info" as severity and null for both
  // primary fields.
  json in_sync = build_repair_guidance_from_drift("in_sync", json::array(), json::object(), json::object(), {});
  EXPECT_EQ(in_sync, json({{"summary",
                            {{"safe_actions_available", 0},
                             {"manual_actions_required", 0},
                             {"highest_severity", "info"},
                             {"primary_recommended_action", nullptr},
                             {"primary_action_label", nullptr}}},
                           {"items", json::array()}}));

  json ssh = build_repair_guidance_from_drift("unreachable", json::array({item("ssh_unreachable", "error")}),
                                              json::object(), json::object(), {});
  // Compares the whole item, so an added or renamed field fails here. ordered_json also compares
  // the order of keys: `primary` stands last because it is set after the item is built.
  EXPECT_EQ(ssh["items"][0],
            json({{"recommended_action", "investigate_connection"},
                  {"action_label", "Investigate connection"},
                  {"action_type", "manual_only"},
                  {"requires_confirmation", false},
                  {"automation_level", "manual"},
                  {"impact", "medium"},
                  {"reason", "SSH session could not be established — fix connectivity before other steps."},
                  {"manual_steps",
                   {"Verify host, port, username, password or private key.",
                    "Confirm network reachability and that this machine can reach the host.",
                    "If host keys changed, refresh known_hosts (see Server settings)."}},
                  {"related_drift_codes", {"ssh_unreachable"}},
                  {"ui_action", nullptr},
                  {"primary", true}}));

  // build_mismatch and health_public_failed: one reverify item, codes sorted, the longer reason.
  json merged = build_repair_guidance_from_drift(
      "drift_detected", json::array({item("health_public_failed"), item("build_mismatch", "info")}), json::object(),
      json::object(), {});
  // The codes go in as public health, then build. The stack step comes first and opens the
  // reverify item with build_mismatch; the health step then adds its code and, being longer, its
  // reason.
  ASSERT_EQ(merged["items"].size(), 1u);
  const json& r = merged["items"][0];
  // Alphabetical because of the merge, not because of the input order.
  EXPECT_EQ(r["related_drift_codes"], json({"build_mismatch", "health_public_failed"}));
  EXPECT_EQ(r["reason"],
            "Public /health from this control plane failed or mismatched — often firewall, DNS, or bind address; "
            "re-verify after network fixes.");
  EXPECT_EQ(r["ui_action"], "reverify");

  json scan = build_repair_guidance_from_drift("scan_failed", json::array(), json::object(), json::object(), {});
  // With no drift items at all, the status alone must still name a cause.
  EXPECT_EQ(scan["items"][0]["related_drift_codes"], json({"scan_incomplete"}));

  json proxy = build_repair_guidance_from_drift("partial_unknown", json::array({item("reverse_proxy_unknown", "info")}),
                                                json::object(), json::object(), {});
  // The action is manual_repair as in other proxy cases; only the type shows that nothing is known
  // to be wrong.
  EXPECT_EQ(proxy["items"][0]["action_type"], "informational");
  EXPECT_TRUE(proxy["items"][0]["ui_action"].is_null());

  // Without a control-plane version the setting stands in; with neither the versions count as unknown.
  json actual = {{"version", "1.2.0"}};
  // The control version is present but blank, so the setting 1.10.0 is used and host 1.2.0 counts
  // as older.
  json from_setting = build_repair_guidance_from_drift("drift_detected", json::array({item("version_mismatch")}),
                                                       json::object(), actual, std::string("  "), "1.10.0");
  EXPECT_EQ(actions_of(from_setting), json({"update_server_from_local"}));
  json unknown = build_repair_guidance_from_drift("drift_detected", json::array({item("version_mismatch")}),
                                                  json::object(), actual, {});
  // Checks the reason, not the action: both verify branches for a version mismatch give reverify,
  // and only the text shows that the one for unknown versions was taken.
  EXPECT_EQ(unknown["items"][0]["reason"],
            "Version mismatch — confirm snapshot and live /health after any deploy or manual change.");
}

// The order is strict, so 1.0 and 1.0.0 count as equal and neither is older. Numbers compare by
// value: 2 is below 10 in 1.2.0 and 1.10.0. Pre-releases come before the release and post-releases
// after it, and the epoch in 1!0.1 outweighs 2.0. In the "release 1.2 build 7" row the second
// number decides, 2 against 10, before the build numbers are reached. A blank version on either
// side gives false, so a missing version cannot trigger an update.
TEST(ReconcileVersionOrder, ReleaseVersionsThenDigitRunsThenText) {
  struct Case {
    const char* a;
    const char* b;
    bool older;
  } cases[] = {
      {"1.2.0", "1.10.0", true},
      {"2.0.0", "1.10.0", false},
      {"1.0", "1.0.0", false},
      {"1.0rc1", "1.0", true},
      {"1.0.dev1", "1.0a1", true},
      {"1.0a2", "1.0b1", true},
      {"1.0", "1.0.post1", true},
      {"1.0.post1.dev1", "1.0.post1", true},
      {"v1.9", "1.10", true},
      {"1!0.1", "2.0", false},
      {"release 1.2 build 7", "release 1.10 build 1", true},
      {"1.2.3.4.9", "1.2.3.4.1", false},
      {"1.2", "1.2.0.1-x", true},
      {"abc", "abd", true},
      {"", "1.0", false},
      {"1.0", " ", false},
  };
  // Prints the pair on failure, since the rows have no names.
  for (const auto& c : cases) EXPECT_EQ(is_older_version(c.a, c.b), c.older) << c.a << " < " << c.b;
}

}  // namespace
}  // namespace zom::reconcile
