// The expected state, the readings of the probes and the drift rules, on hand-made states.
#include "services/reconcile/drift.h"

#include <gtest/gtest.h>

namespace zom::reconcile {
namespace {

// Keeps the order of the items, so comparing codes checks both which rules fired and in what
// sequence.
json codes_of(const json& items) {
  json out = json::array();
  for (const auto& i : items) out.push_back(i["code"]);
  return out;
}

// A host where everything matches the snapshot below.
json healthy_actual() {
  // The tests copy this state and spoil single fields, so each item that appears can be traced to
  // a changed field. The service rule reads compose_ps_raw, not compose_services_running.
  return {{"install_dir_exists", true},
          {"compose_file_present", true},
          {"listening_ports", {22, 8090}},
          {"compose_services_running", json::array()},
          {"compose_ps_raw", "NAME ...\nt-backend-1  backend  Up 1 second\nt-web-1  web  Up 1 second\n"},
          {"health", {{"ok", true}, {"version", "3.2.19"}, {"build_id", "7"}, {"status", "healthy"}}},
          {"public_health", {{"ok", true}, {"error", nullptr}, {"version", "3.2.19"}, {"status", "healthy"}}},
          {"version", "3.2.19"},
          {"build_id", "7"},
          {"reverse_proxy",
           {{"caddy", {"/etc/caddy/conf.d/t.caddy"}}, {"nginx", json::array()}, {"status", "configs_found"}}}};
}

// Several values need converting on the way to an expected state: the URL has capitals, a port and
// a path, the build id is a number, and the services are a single string.
json snapshot() {
  return {{"job_id", "j1"},
          {"host", "203.0.113.5"},
          {"install_dir", "/opt/tessaryn/"},
          {"frontend_port", 8090},
          {"open_url", "https://Shop.Example:8443/app"},
          {"target_app_version", "3.2.19"},
          {"install_resolved", {{"backend_health_build_id", 7}, {"compose_services", "backend"}}}};
}

TEST(ReconcileDrift, ExpectedStateFromSnapshotOrRequest) {
  // The host passed here does not show up in the result, because the host taken from open_url has
  // precedence.
  json e = build_expected_state("/opt/tessaryn", "203.0.113.5", std::nullopt, snapshot());
  // ordered_json compares objects with their key order, so this also fixes the order of the
  // fields.
  EXPECT_EQ(e, json({{"install_dir", "/opt/tessaryn"},
                     {"frontend_port", 8090},
                     {"open_url", "https://Shop.Example:8443/app"},
                     {"version", "3.2.19"},
                     {"build_id", "7"},
                     {"compose_services", {"backend"}},
                     {"domains", {"shop.example"}},
                     {"source", "snapshot"}}));
  json s = snapshot();
  s["open_url"] = "203.0.113.9:8090";
  // Together with the erased target_app_version this removes both sources of the version, so it
  // must come out null, and the services with it.
  s["install_resolved"] = "not a map";
  s.erase("target_app_version");
  // The request's 9000 must win over the snapshot's 8090.
  e = build_expected_state("/opt/tessaryn", "h", 9000, s);
  EXPECT_EQ(e["frontend_port"], 9000);
  EXPECT_EQ(e["domains"], json({"203.0.113.9"}));
  EXPECT_TRUE(e["version"].is_null());
  EXPECT_TRUE(e["compose_services"].is_null());
  // With no snapshot the host is the only source of a domain, and its blanks are trimmed.
  e = build_expected_state("/opt/tessaryn", " h.test ", std::nullopt, std::nullopt);
  EXPECT_EQ(e["source"], "request_only");
  EXPECT_TRUE(e["frontend_port"].is_null());
  EXPECT_EQ(e["domains"], json({"h.test"}));
  // Neither a URL nor a host leaves an empty list, not a list holding an empty name.
  EXPECT_EQ(build_expected_state("/x", "", 1, std::nullopt)["domains"], json::array());
}

TEST(ReconcileDrift, ProbeReadings) {
  // Port 22 listens on IPv6 and IPv4 and must appear once. The header and the ESTAB row carry no
  // LISTEN, so 5432 stays out.
  std::string ss =
      "State  Recv-Q Send-Q Local Address:Port  Peer Address:Port Process\n"
      "LISTEN 0      4096         0.0.0.0:8090       0.0.0.0:*\n"
      "LISTEN 0      128             [::]:22            [::]:*\n"
      "LISTEN 0      128          0.0.0.0:22         0.0.0.0:*\n"
      "ESTAB  0      0          127.0.0.1:5432     127.0.0.1:40000\n";
  EXPECT_EQ(parse_listening_ports(ss), json({22, 8090}));
  EXPECT_EQ(parse_listening_ports(""), json::array());

  // Covers the header, an empty line, a carriage return at a line's end and leading blanks before
  // a name.
  json services = parse_compose_services("NAME IMAGE\n\nt-backend-1  img  Up\r\n  t-web-1 img Exited (1)\n");
  ASSERT_EQ(services.size(), 2u);
  EXPECT_EQ(services[0], json({{"name", "t-backend-1"}, {"line", "t-backend-1  img  Up"}}));
  EXPECT_EQ(services[1]["name"], "t-web-1");

  json h = parse_local_health(0, R"({"status":"healthy","version":"1.0","build_id":42})");
  // The build id turns into the text "42", while raw keeps the body as it was printed.
  EXPECT_EQ(h, json({{"ok", true},
                     {"version", "1.0"},
                     {"build_id", "42"},
                     {"status", "healthy"},
                     {"raw", R"({"status":"healthy","version":"1.0","build_id":42})"}}));
  // A valid body with another status is not ok, yet the status is kept for the drift item to show.
  EXPECT_FALSE(parse_local_health(0, R"({"status":"starting"})")["ok"]);
  EXPECT_EQ(parse_local_health(0, R"({"status":"starting"})")["status"], "starting");
  // A non-zero exit status ends the reading before any parsing, so the status stays null.
  EXPECT_FALSE(parse_local_health(1, "HTTP=000")["ok"]);
  EXPECT_TRUE(parse_local_health(1, "HTTP=000")["status"].is_null());
  // Valid JSON that is no object is refused as well.
  EXPECT_FALSE(parse_local_health(0, "[1,2]")["ok"]);

  // The first path is printed twice and must be listed once.
  json proxy =
      parse_proxy_paths("/etc/caddy/conf.d/a.caddy\n/etc/nginx/sites-enabled/a.conf\n/etc/caddy/conf.d/a.caddy\n");
  EXPECT_EQ(proxy, json({{"caddy", {"/etc/caddy/conf.d/a.caddy"}},
                         {"nginx", {"/etc/nginx/sites-enabled/a.conf"}},
                         {"status", "configs_found"}}));
  // Output of blank lines alone means the probe ran and found nothing, which differs from
  // "unknown".
  EXPECT_EQ(parse_proxy_paths("\n")["status"], "no_match");
}

TEST(ReconcileDrift, RulesInOrderAndStatus) {
  json expected = build_expected_state("/opt/tessaryn", "203.0.113.5", std::nullopt, snapshot());
  // The baseline: with nothing changed no rule may fire, otherwise the item lists below would
  // prove little.
  auto [none, in_sync] = compute_drift(expected, healthy_actual(), true, true);
  EXPECT_EQ(none, json::array());
  EXPECT_EQ(in_sync, "in_sync");

  // The empty actual state would trip many rules, so an empty list shows that they did not run.
  auto [no_ssh, unreachable] = compute_drift(expected, json::object(), false, false);
  EXPECT_EQ(no_ssh, json::array());
  EXPECT_EQ(unreachable, "unreachable");

  // Everything wrong at once: every rule adds its item, in the engine's order.
  json bad = healthy_actual();
  bad["install_dir_exists"] = false;
  bad["compose_file_present"] = false;
  bad["listening_ports"] = json::array();
  // The expected service "backend" is found inside "t-backend-1", and "Exited" matches although
  // the rule looks for lower case.
  bad["compose_ps_raw"] = "NAME\nt-backend-1  backend  Exited (137) 3 seconds ago\n";
  // The blanks must be gone from the item, which is checked below as "3.2.18".
  bad["version"] = " 3.2.18 ";
  bad["build_id"] = "b8";
  bad["health"] = {{"ok", false}, {"status", "starting"}};
  bad["public_health"] = {{"ok", false}, {"error", "HTTP 502"}};
  bad["reverse_proxy"] = {{"caddy", json::array()}, {"nginx", json::array()}, {"status", "no_match"}};
  auto [items, status] = compute_drift(expected, bad, true, true);
  // Nine items in the order compute_drift calls its groups: install, stack, health, proxy. The
  // failed public check rules out a public version item, and the version that was read rules out
  // "version_unknown".
  EXPECT_EQ(codes_of(items), json({"install_dir_missing", "compose_missing", "port_not_listening",
                                   "compose_service_not_running", "version_mismatch", "build_mismatch",
                                   "health_local_failed", "health_public_failed", "reverse_proxy_domain_missing"}));
  EXPECT_EQ(status, "drift_detected");
  EXPECT_EQ(items[1]["expected"], "/opt/tessaryn/install/docker-compose.yml");
  // The port is a number in the expected state but text in the item.
  EXPECT_EQ(items[2]["expected"], "8090");
  // No listening ports at all give null, not an empty string.
  EXPECT_TRUE(items[2]["actual"].is_null());
  EXPECT_EQ(items[2]["message"], "Expected frontend port 8090 is not in listening TCP ports (ss).");
  EXPECT_EQ(items[3]["actual"], "t-backend-1  backend  Exited (137) 3 seconds ago");
  EXPECT_EQ(items[3]["message"], "Compose service backend may not be running normally.");
  EXPECT_EQ(items[4]["actual"], "3.2.18");
  EXPECT_EQ(items[6]["actual"], "starting");
  EXPECT_EQ(items[7]["actual"], "HTTP 502");
  EXPECT_EQ(items[8]["expected"], "shop.example");

  // Blanks around a version do not count; an unknown proxy; a public version that differs.
  json other = healthy_actual();
  other["version"] = " 3.2.19\n";
  other["reverse_proxy"] = {{"caddy", json::array()}, {"nginx", json::array()}, {"status", "unknown"}};
  // Only the version changes and ok stays true, which the public version rule needs in order to
  // run.
  other["public_health"]["version"] = "3.3.0";
  auto [some, drift] = compute_drift(expected, other, true, true);
  EXPECT_EQ(codes_of(some), json({"public_health_version_mismatch", "reverse_proxy_unknown"}));
  // The public version item is a warning and outweighs the info item about the proxy.
  EXPECT_EQ(drift, "drift_detected");

  // A service without a line adds nothing; an incomplete scan fails whatever else was found.
  json missing_line = healthy_actual();
  // Only "backend" is expected, so the exited web container is ignored and the absent backend row
  // adds nothing.
  missing_line["compose_ps_raw"] = "NAME\nt-web-1 web Exited (1)\n";
  // The last argument marks the scan as incomplete, so even an empty list must not read as
  // "in_sync".
  auto [quiet, failed] = compute_drift(expected, missing_line, true, false);
  EXPECT_EQ(quiet, json::array());
  EXPECT_EQ(failed, "scan_failed");
}

TEST(ReconcileDrift, NoSnapshotIsPartialUnknown) {
  // Without a snapshot the version, build id and services are null and their comparisons are
  // skipped; port 8090 is among the listening ports, which leaves the item about the thin record
  // alone.
  json expected = build_expected_state("/opt/tessaryn", "203.0.113.5", 8090, std::nullopt);
  json actual = healthy_actual();
  auto [items, status] = compute_drift(expected, actual, true, true);
  EXPECT_EQ(codes_of(items), json({"expected_state_incomplete"}));
  // A single info item is enough to keep the status from being "in_sync".
  EXPECT_EQ(status, "partial_unknown");
  EXPECT_EQ(items[0]["message"],
            "No matching install snapshot for this host — expected version/services may be incomplete.");
}

}  // namespace
}  // namespace zom::reconcile
