// Health history (file, limits, organisations, the health:transition event in process and on the event
// stream), service status and diagnostics against a real sshd with real units (tests/target_host).
#include "services/deploy/diagnostics.h"
#include "features/deploy_checks/service_status.h"

#include <gtest/gtest.h>

#include <regex>

#include "base/environment_testing.h"
#include "base/local_time.h"
#include "features/deploy_checks/health_store.h"
#include "platform/state_file.h"
#include "services/deploy/ops_testing.h"
#include "support/json_caller.h"

namespace zom::deploy {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using ops_testing::DeployApp;
using ops_testing::OpsTargetTest;
using testing_support::TempDir;
namespace fs = std::filesystem;

// ---- Health history -------------------------------------------------------------------------------

class HealthHistoryTest : public ::testing::Test {
 protected:
  HealthHistoryTest() = default;

  // Returns the HTTP status alone; tests that look at the reply body post directly.
  int record(const std::string& key, const std::string& status) {
    return app_.post("/health-record", {{"key", key}, {"status", status}}).first;
  }
  // Empties the queue without waiting, so each call returns just the transitions since the
  // previous call. This relies on the event being queued before the health-record request returns.
  std::vector<json> transitions() {
    std::vector<json> out;
    while (auto e = events_->try_get()) out.push_back(e->payload);
    return out;
  }
  fs::path file() const { return tmp_ / "deploy_data/health-history.json"; }
  fs::path deploy_data() const { return tmp_ / "deploy_data"; }

  // The declaration order is needed: the app is built from the temporary folder's path, and the
  // subscription from the app's event bus. Destruction runs the other way round.
  TempDir tmp_;
  DeployApp app_{Host{.paths = Paths::under(tmp_.path())}, env_testing::settings_under(tmp_.path())};
  events::QueuePtr events_ = app_.services().events.subscribe(kHealthTransitionTopic);
  // The destructor's body runs before any member is destroyed, so the app and its event bus still
  // exist when the queue is unsubscribed.
  ~HealthHistoryTest() override { app_.services().events.unsubscribe(kHealthTransitionTopic, events_); }
};

TEST_F(HealthHistoryTest, OnlyHealthyToUnhealthyPublishesATransition) {
  // The first sample has no predecessor and the second follows a healthy one, so neither counts as
  // a transition.
  for (const char* s : {"healthy", "healthy"}) EXPECT_EQ(record("p1", s), 200);
  EXPECT_TRUE(transitions().empty());
  auto [status, body] = app_.post("/health-record", {{"key", "p1"}, {"status", "unhealthy"}});
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, json({{"status", "ok"}, {"message", "Health recorded"}}));
  auto seen = transitions();
  ASSERT_EQ(seen.size(), 1u);
  // The time cannot be known beforehand, so its shape is checked by pattern (six fraction digits,
  // no zone suffix) and the value is then reused in the expected event.
  std::string at = seen[0]["timestamp"].get<std::string>();
  EXPECT_TRUE(std::regex_match(at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6})"))) << at;
  EXPECT_EQ(seen[0], json({{"event", "health_unhealthy"},
                           {"key", "p1"},
                           {"project_id", "p1"},
                           {"org_id", nullptr},
                           {"timestamp", at}}));

  // Unhealthy after unhealthy, after unknown, or as a key's first sample: nothing.
  record("p1", "unhealthy");
  // Recording "unknown" first separates this case from p3: there is a previous sample, but it is
  // not a healthy one.
  record("p2", "unknown");
  record("p2", "unhealthy");
  record("p3", "unhealthy");
  EXPECT_TRUE(transitions().empty());

  // The file is compared as text before and after, so a refused status may neither add a sample
  // nor rewrite the history differently.
  std::string before = testing_support::read_file(file());
  std::tie(status, body) = app_.post("/health-record", {{"key", "p1"}, {"status", "sick"}});
  EXPECT_EQ(status, 400);
  EXPECT_EQ(body, json({{"status", "error"}, {"error", "Invalid status"}}));
  EXPECT_EQ(testing_support::read_file(file()), before);

  // By now p1 holds healthy, healthy, unhealthy, unhealthy. A limit of 2 must return the newest
  // two; taking the oldest two would show "healthy" and fail.
  std::tie(status, body) = app_.get("/health-history?key=p1&limit=2");
  ASSERT_EQ(status, 200);
  ASSERT_EQ(body["history"].size(), 2u);
  EXPECT_EQ(body["history"][0]["status"], "unhealthy");
  EXPECT_EQ(body["history"][1]["status"], "unhealthy");
  // The json alias is the ordered variant, so begin() is the first key as written, and this pins
  // the key order of a sample.
  EXPECT_EQ(body["history"][0].begin().key(), "timestamp");
  // A limit of zero and a missing key are both refused by validation instead of giving an empty
  // history.
  EXPECT_EQ(app_.get("/health-history?key=p1&limit=0").first, 422);
  EXPECT_EQ(app_.get("/health-history?limit=3").first, 422);
}

// 500 samples per key: the 501st drops that key's oldest; other keys keep theirs.
TEST_F(HealthHistoryTest, EachKeyKeepsItsNewest500) {
  // The file is seeded directly, which puts the list exactly at its cap without 500 requests. Key
  // "b" is there to show that trimming "a" leaves it alone.
  json all = {{"a", json::array()},
              {"b", json::array({{{"timestamp", "2020-01-01T00:00:00.000000"}, {"status", "unknown"}}})}};
  // The counter is padded to six digits, so 7 becomes 000007 and 499 becomes 000499. Every sample
  // gets its own timestamp, and the dropped one can be recognised.
  for (int i = 0; i < 500; ++i)
    all["a"].push_back(
        {{"timestamp", "2020-01-01T00:00:00." + std::string(6 - std::to_string(i).size(), '0') + std::to_string(i)},
         {"status", "healthy"}});
  state_file::write(file(), all);
  // The 501st sample pushes out the one ending in 000000. The list then starts at 000001, and the
  // new "unknown" sample sits at index 499.
  record("a", "unknown");
  json now = state_file::read(file());
  ASSERT_EQ(now["a"].size(), 500u);
  EXPECT_EQ(now["a"][0]["timestamp"], "2020-01-01T00:00:00.000001");
  EXPECT_EQ(now["a"][499]["status"], "unknown");
  EXPECT_EQ(now["b"], all["b"]);
}

// `hours` keeps recent samples; 0 keeps all; a timestamp that does not read switches the filter off.
TEST_F(HealthHistoryTest, HoursAndLimitSelectTheSamples) {
  auto ago = [](std::chrono::hours h) { return local_time::iso(local_time::now_utc() - h); };
  json stored = json::object();
  // One timestamp ends in "Z" and the others have no zone. Both forms have to be readable: if the
  // "Z" one were not, the filter would switch off and the 72-hour-old sample would show up under
  // hours=24.
  stored["k"] = json::array({json{{"timestamp", ago(72h) + "Z"}, {"status", "healthy"}},
                             json{{"timestamp", ago(30h)}, {"status", "unhealthy"}},
                             json{{"timestamp", ago(1h)}, {"status", "healthy"}}});
  stored["odd"] = json::array(
      {json{{"timestamp", "yesterday"}, {"status", "healthy"}}, json{{"timestamp", ago(1h)}, {"status", "unknown"}}});
  state_file::write(file(), stored);
  // Reduces a reply to its list of statuses, which is enough to tell from the expected sequences
  // which samples were selected.
  auto statuses = [&](const std::string& query) {
    std::vector<std::string> out;
    json history = app_.get("/health-history?" + query).second["history"];
    for (const auto& s : history) out.push_back(s["status"]);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(statuses("key=k"), (V{"healthy", "unhealthy", "healthy"}));
  EXPECT_EQ(statuses("key=k&hours=24"), (V{"healthy"}));
  EXPECT_EQ(statuses("key=k&hours=48"), (V{"unhealthy", "healthy"}));
  // With hours=0 all three samples pass, and the limit then keeps the newest two.
  EXPECT_EQ(statuses("key=k&hours=0&limit=2"), (V{"unhealthy", "healthy"}));
  // "yesterday" cannot be read, so both samples come back. With the filter on, the second would be
  // dropped as well, being slightly over an hour old by the time of the request.
  EXPECT_EQ(statuses("key=odd&hours=1"), (V{"healthy", "unknown"}));
  // A key that was never recorded has an empty history, not an error.
  EXPECT_EQ(statuses("key=missing"), V{});
}

// Two organisations recording the same key keep separate lists, and each transition reaches only
// its own organisation.
TEST_F(HealthHistoryTest, OrganisationsKeepSeparateListsAndEvents) {
  auto& bus = app_.services().events;
  auto org_a = bus.subscribe(kHealthTransitionTopic, events::Audience{.is_admin = false, .org_id = "org-a"});
  auto org_b = bus.subscribe(kHealthTransitionTopic, events::Audience{.is_admin = false, .org_id = "org-b"});
  // save returns true only for a published transition. The second call is the telling one: in a
  // shared list, org-b's "unhealthy" would follow org-a's "healthy" and count as a transition.
  // Each call also uses a new HealthStore, so the samples must persist between objects.
  EXPECT_FALSE(HealthStore(deploy_data()).save(bus, "p", "healthy", "org-a"));
  EXPECT_FALSE(HealthStore(deploy_data()).save(bus, "p", "unhealthy", "org-b"));
  EXPECT_FALSE(HealthStore(deploy_data()).save(bus, "p", "healthy", "org-b"));
  EXPECT_TRUE(HealthStore(deploy_data()).save(bus, "p", "unhealthy", "org-b"));
  json stored = state_file::read(file());
  // The organisation is part of the stored key, as in "org-b:p", and the bare key "p" must not
  // appear.
  EXPECT_EQ(stored["org-a:p"].size(), 1u);
  EXPECT_EQ(stored["org-b:p"].size(), 3u);
  EXPECT_FALSE(stored.contains("p"));
  EXPECT_EQ(HealthStore(deploy_data()).history("p", "org-a", 100, 168).size(), 1u);
  // Without an organisation only the bare key is read, so neither organisation's samples leak into
  // that view.
  EXPECT_EQ(HealthStore(deploy_data()).history("p", std::nullopt, 100, 168).size(), 0u);
  // The queue of org-a must be empty although the same key made a transition in org-b.
  EXPECT_FALSE(org_a->try_get());
  auto e = org_b->try_get();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->payload["key"], "p");
  EXPECT_EQ(e->payload["org_id"], "org-b");
  bus.unsubscribe(kHealthTransitionTopic, org_a);
  bus.unsubscribe(kHealthTransitionTopic, org_b);
}

// From outside: the built backend streams the transition to an administrator's event stream. In local
// mode the event carries no organisation, so administrators alone see it: a signed-in administrator
// and a configuration key of the administrator role, never a configuration key of another role.
TEST(HealthEventStreamTest, TheTransitionArrivesOnTheEventStream) {
  TempDir data;
  testing_support::BackendOptions o;
  std::string config = ops_testing::backend_config();
  const std::string keys = "  api_keys:\n";
  // The insertion below depends on finding this exact text, so the test stops here if the shared
  // configuration changes its layout.
  ASSERT_NE(config.find(keys), std::string::npos);
  // The new entry goes directly under the api_keys line. Its indentation is significant in YAML:
  // four spaces for the entry, six for its fields.
  config.insert(config.find(keys) + keys.size(), "    tech:\n      key: ops-tech-key\n      role: technician\n");
  o.config_yaml = config;
  o.env["TESSARYN_MODE"] = "local";
  o.env["TESSARYN_DEPLOY_DATA_DIR"] = data.path().string();
  testing_support::Backend backend(o);
  auto [admin, admin_key] = testing_support::new_account(backend, "admin@ops.test");
  const std::string target = "/api/events/stream?topics=health:transition";
  // All three streams are opened, and their response heads checked, before any sample is posted,
  // so that every listener is in place when the transition happens.
  testing_support::SseClient stream(backend.port(), target, admin.token);
  testing_support::SseClient admin_key_stream(backend.port(), target, "ops-admin-key");
  testing_support::SseClient other_key_stream(backend.port(), target, "ops-tech-key");
  ASSERT_EQ(stream.status(), 200) << stream.head();
  ASSERT_EQ(admin_key_stream.status(), 200) << admin_key_stream.head();
  ASSERT_EQ(other_key_stream.status(), 200) << other_key_stream.head();
  testing_support::JsonCaller c{&backend, "ops-admin-key"};
  // Of these four samples only the third, the first "unhealthy", is a transition, so each
  // administrator stream should carry a single frame.
  for (const char* s : {"healthy", "healthy", "unhealthy", "unhealthy"})
    ASSERT_EQ(c.post("/api/deploy/health-record", {{"key", "proj-1"}, {"status", s}}).status, 200);
  for (auto* admin_view : {&stream, &admin_key_stream}) {
    auto frame = admin_view->next(10s);
    ASSERT_TRUE(frame) << admin_view->rest();
    json f = json::parse(*frame);
    EXPECT_EQ(f["topic"], "health:transition");
    EXPECT_EQ(f["event"], "health_unhealthy");
    EXPECT_EQ(f["key"], "proj-1");
    EXPECT_EQ(f["project_id"], "proj-1");
    EXPECT_TRUE(f["org_id"].is_null());
  }
  // Both administrators' frames have arrived, so the other key's would have been queued as well.
  EXPECT_FALSE(other_key_stream.next(1500ms)) << "a key of another role sees no administrator event";
  // The loop above has already taken this stream's frame, so another one would mean that the
  // fourth sample, unhealthy after unhealthy, had been published too.
  EXPECT_FALSE(stream.next(500ms)) << "one transition only";
}

// ---- Pure parts -----------------------------------------------------------------------------------

TEST(ServiceStatusParseTest, SectionsBecomeRecords) {
  // Hand-written output for two units, with CRLF line ends as a terminal would send them. Each
  // section marker carries the unit's index, which ties the section to the name at that position
  // in the list passed to the parser.
  std::string out =
      "===SVC0===\r\nactive\r\n===ENABLED0===\r\nenabled\r\n===SHOW0===\r\nActiveEnterTimestamp=Mon 2026-01-05 "
      "10:00:00 UTC\r\nMainPID=321\r\nMemoryCurrent=15728640\r\n===ENV0===\r\nPYTHONUNBUFFERED=1 PORT=3000\r\n"
      "===PORTS0===\r\n===UNIT0===\r\nWorkingDirectory=/opt/shop/server/zom\r\nExecStart=/x/main.py --port 8021\r\n"
      "===LOGS0===\r\nl1\r\nl2\r\nl3\r\nl4\r\nl5\r\nl6\r\n\r\n"
      "===SVC1===\r\n===ENABLED1===\r\n===SHOW1===\r\nMainPID=0\r\nMemoryCurrent=[not set]\r\n===ENV1===\r\n"
      "XPORT=1 ZOM_PORT=8a\r\n===PORTS1===\r\nLISTEN 0 5 127.0.0.1:8044 0.0.0.0:* users:((\"python3\",pid=9,fd=3))\r\n"
      "===UNIT1===\r\n===LOGS1===\r\n-- No entries --\r\n===DONE===\r\n";
  json s = parse_service_status({"zom-shop", "zom-two"}, out);
  ASSERT_EQ(s.size(), 2u);
  // The port comes from "--port 8021" in the unit; PORT=3000 in the environment is not taken for
  // it. Memory is 15728640 / 1048576 = 15.0, the app root is the working directory without
  // "/server/zom", and of six log lines the last five remain, with the blank one ignored.
  EXPECT_EQ(s[0], json({{"name", "zom-shop"},
                        {"active", "active"},
                        {"enabled", "enabled"},
                        {"started_at", "Mon 2026-01-05 10:00:00 UTC"},
                        {"pid", "321"},
                        {"memory_mb", 15.0},
                        {"zom_port", "8021"},
                        {"remote_zom_dir", "/opt/shop/server/zom"},
                        {"remote_app_root", "/opt/shop"},
                        {"recent_logs", {"l2", "l3", "l4", "l5", "l6"}},
                        {"health", "unknown"}}));
  // Empty sections fall back to "inactive" and "unknown", and "[not set]" leaves memory_mb out.
  // XPORT is a different variable and "8a" is no number, so the port is read from the listening
  // socket, 8044. Health stays "unknown" because parsing alone probes nothing.
  EXPECT_EQ(s[1], json({{"name", "zom-two"},
                        {"active", "inactive"},
                        {"enabled", "unknown"},
                        {"pid", "0"},
                        {"zom_port", "8044"},
                        {"recent_logs", {"-- No entries --"}},
                        {"health", "unknown"}}));
}

TEST(DiagnosticsPartsTest, SummaryWarnings) {
  // Builds a section whose exit code always agrees with its ok flag, so a case cannot contradict
  // itself.
  auto sec = [](const std::string& name, bool ok, const std::string& out = "") {
    return json{{"name", name}, {"exit_code", ok ? 0 : 1}, {"ok", ok}, {"stdout", out}, {"stderr", ""}};
  };
  // The cases fix the borders: 89% raises no disk warning, and 95% together with 99% raises a
  // single one. A unit's state is taken from the first line or from ActiveState. A service_status
  // section that ran well but reports a failed unit gives a warning without being listed as a
  // failed section.
  struct Case {
    const char* what;
    json sections;
    std::vector<std::string> warnings;
    std::vector<std::string> failed;
  } cases[] = {
      {"all fine",
       {sec("service_status", true, "active\nenabled\nActiveState=active"), sec("disk_memory", true, "89% /")},
       {},
       {}},
      {"failed first line", {sec("service_status", true, "failed\nenabled")}, {"Target service appears failed."}, {}},
      {"inactive state",
       {sec("service_status", true, "x\nActiveState=inactive")},
       {"Target service appears inactive."},
       {}},
      {"health and disk",
       {sec("local_health", false), sec("public_health", false), sec("disk_memory", true, "40% /\n95% /var\n99% /x")},
       {"Local health check failed or did not return a healthy response.",
        "Public health check failed or returned an unexpected response.",
        "One or more disks are at or above 90% usage."},
       {"local_health", "public_health"}},
  };
  // An empty vector becomes an empty JSON array, so even the first case requires both lists to be
  // present. The status follows the warnings alone.
  for (const auto& c : cases) {
    json s = diagnostics_summary(c.sections);
    EXPECT_EQ(s["warnings"], json(c.warnings)) << c.what;
    EXPECT_EQ(s["failed_sections"], json(c.failed)) << c.what;
    EXPECT_EQ(s["status"], c.warnings.empty() ? "ok" : "warning") << c.what;
  }
}

TEST(DiagnosticsPartsTest, SecretsInCollectedTextAreRedacted) {
  // Values are masked by the name of their variable, by the Bearer scheme, or because they equal a
  // secret passed in. Quoted values go as a whole, spaces and inner quotes included, and the text
  // after them survives. The PORT and USER case guards against masking too much.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"API_TOKEN=abc123 next", "API_TOKEN=***REDACTED*** next"},
      {"DB_PASSWORD=\"p w\" x", "DB_PASSWORD=***REDACTED*** x"},
      {"firebase_config='{\"a\":1}' y", "firebase_config=***REDACTED*** y"},
      {"DATABASE_URL=postgres://u:pw@h/db", "DATABASE_URL=***REDACTED***"},
      {"Authorization: Bearer eyJ.abc.def", "Authorization: Bearer ***REDACTED***"},
      {"login with hunter2-long ok", "login with ***REDACTED*** ok"},
      {"PORT=8000 USER=www", "PORT=8000 USER=www"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_diagnostics_text(c.in, {"hunter2-long"}), c.out) << c.in;
  // Letters, digits, "-", "@", "." and "_" are accepted; a semicolon, which would end a shell
  // command, and an empty name are refused.
  EXPECT_TRUE(is_safe_unit_name("zom-shop@1.service_x"));
  EXPECT_FALSE(is_safe_unit_name("shop;reboot"));
  EXPECT_FALSE(is_safe_unit_name(""));
}

// ---- Against a real sshd ---------------------------------------------------------------------------

using ServiceChecksTest = OpsTargetTest;

// Three units: serving, active with a silent port, stopped. Three logins whatever their number.
TEST_F(ServiceChecksTest, ServiceStatusOfEveryFrameworkUnit) {
  DeployApp app(host(), settings());
  json target = target_body(target_->sudo_user());
  // Logins are compared as differences from a count taken just before the request, so earlier ones
  // do not matter.
  int before = logins();
  auto [status, body] = app.post("/service-status", target);
  ASSERT_EQ(status, 200) << body.dump();
  EXPECT_EQ(body, json({{"status", "ok"}, {"services", json::array()}, {"message", "No ZOM services found"}}));
  // With no unit to inspect the work ends after the listing, at one login instead of three.
  EXPECT_EQ(logins(), before + 1);

  // Unit a serves its port, b runs but never answers, and c is written but not started, which
  // gives one unit for each health value.
  write_framework_unit("a", 8031);
  write_framework_unit("b", 8032, "sleep");
  write_framework_unit("c", 8033);
  // Unit a is enabled and started, b only started, hence the "disabled" expected below. The loop
  // waits up to 300 x 0.1 s = 30 s for a to answer, and the last curl makes the command fail if it
  // still does not.
  sh("systemctl enable --now zom-a && systemctl start zom-b && "
     "for i in $(seq 300); do curl -sf http://127.0.0.1:8031/health >/dev/null && break; sleep 0.1; done; "
     "curl -sf http://127.0.0.1:8031/health");
  before = logins();
  std::tie(status, body) = app.post("/service-status", target);
  ASSERT_EQ(status, 200) << body.dump();
  EXPECT_EQ(logins(), before + 3) << "listing, bulk read, probe";
  ASSERT_EQ(body["count"], 3);
  const json& s = body["services"];
  std::vector<std::string> names, health, active;
  for (const auto& rec : s) {
    names.push_back(rec["name"]);
    health.push_back(rec["health"]);
    active.push_back(rec["active"]);
  }
  using V = std::vector<std::string>;
  EXPECT_EQ(names, (V{"zom-a", "zom-b", "zom-c"}));
  // An active unit with a silent port is "unhealthy", while a stopped one is "unknown".
  EXPECT_EQ(health, (V{"healthy", "unhealthy", "unknown"}));
  EXPECT_EQ(active, (V{"active", "active", "inactive"}));
  EXPECT_EQ(s[0]["enabled"], "enabled");
  EXPECT_EQ(s[1]["enabled"], "disabled");
  EXPECT_NE(s[0]["pid"], "0");
  EXPECT_GT(s[0]["memory_mb"].get<double>(), 1.0);
  EXPECT_EQ(s[0]["zom_port"], "8031");
  EXPECT_EQ(s[0]["remote_app_root"], "/opt/a");
  EXPECT_EQ(s[0]["namespace"], "a app");
  // A stopped unit has no memory figure, so the field is left out instead of being reported as
  // zero.
  EXPECT_FALSE(s[2].contains("memory_mb"));
  EXPECT_EQ(s[2]["pid"], "0");
  std::string logs = s[0]["recent_logs"].dump();
  // Finding the start line proves that the logs were really collected; without it, the next check
  // for the missing token would also pass on empty logs.
  EXPECT_NE(logs.find("starting on 8031"), std::string::npos) << logs;
  EXPECT_EQ(logs.find("tok-in-the-log-1234"), std::string::npos) << logs;
  EXPECT_LE(s[0]["recent_logs"].size(), 5u);

  // Twenty units cost the same three logins.
  for (int i = 0; i < 17; ++i) write_framework_unit("n" + std::to_string(i), 8100 + i);
  before = logins();
  std::tie(status, body) = app.post("/service-status", target);
  EXPECT_EQ(body["count"], 20);
  EXPECT_EQ(logins(), before + 3);
}

// The diagnostics bundle of one app: its sections, redaction, the journal bounds, the summary; an unsafe
// service name runs no systemctl; a wrong password fails every section and still answers.
TEST_F(ServiceChecksTest, DiagnosticsBundle) {
  write_framework_unit("shop", 8041, "serve", "Environment=API_TOKEN=tok-unit-secret-9\n");
  // Prepares a two-byte database file and a unit that exits with code 3 after 0.3 s. The loops
  // wait up to 10 s for that unit to reach "failed" and up to 30 s for zom-shop to answer; the
  // last line requires both, so the checks below do not race with systemd.
  sh("mkdir -p /var/lib/shop/data && printf 'db' > /var/lib/shop/data/zom.db && "
     "printf '[Service]\\nExecStart=/bin/sh -c \"sleep 0.3; exit 3\"\\n' > /etc/systemd/system/zom-broken.service && "
     "systemctl start zom-shop; systemctl start zom-broken; "
     "for i in $(seq 100); do [ \"$(systemctl is-active zom-broken)\" = failed ] && break; sleep 0.1; done; "
     "for i in $(seq 300); do curl -sf http://127.0.0.1:8041/health >/dev/null && break; sleep 0.1; done; "
     "curl -sf http://127.0.0.1:8041/health && [ \"$(systemctl is-active zom-broken)\" = failed ]");
  DeployApp app(host(), settings());
  // The spaces around the service name are deliberate: the reply must show it trimmed. The five
  // log lines lie below the lower bound checked further down.
  json request = with(target_body(target_->sudo_user()), {{"project_name", "Shop"},
                                                          {"service_name", " zom-shop "},
                                                          {"zom_port", 8041},
                                                          {"remote_app_root", "/opt/shop/"},
                                                          {"log_lines", 5}});
  auto [status, body] = app.post("/diagnostics", request);
  ASSERT_EQ(status, 200) << body.dump();
  EXPECT_EQ(body["status"], "ok");
  EXPECT_NE(body["generated_at"].get<std::string>().find("+00:00"), std::string::npos);
  EXPECT_EQ(body["target"]["service_name"], "zom-shop");
  EXPECT_EQ(body["target"]["project_name"], "Shop");
  std::vector<std::string> names;
  for (const auto& s : body["sections"]) names.push_back(s["name"]);
  // The order is part of the expectation, and the indexes 4 (service_unit) and 7 (app_paths) used
  // below depend on it. There is no public_health section in this bundle; it shows up below once a
  // domain is given.
  EXPECT_EQ(names, (std::vector<std::string>{"host_overview", "disk_memory", "service_status", "journal_logs",
                                             "service_unit", "local_health", "port_listener", "app_paths"}));
  for (const auto& s : body["sections"]) EXPECT_TRUE(s["ok"].get<bool>()) << s.dump();
  EXPECT_EQ(body["summary"]["failed_sections"], json::array());
  // Disk usage depends on the machine that runs the test, so this one warning is tolerated and any
  // other fails.
  for (const auto& w : body["summary"]["warnings"]) EXPECT_EQ(w, "One or more disks are at or above 90% usage.");
  // The whole reply is searched, so a secret is caught in whichever section it turns up, including
  // the login password.
  std::string all = body.dump();
  for (const char* secret :
       {"tok-unit-secret-9", "tok-in-the-log-1234", "abc.def.ghi", target_->sudo_user().password.c_str()})
    EXPECT_EQ(all.find(secret), std::string::npos) << secret;
  // The variable's name stays readable while its value is masked, which also proves that the unit
  // text was collected at all.
  EXPECT_NE(body["sections"][4]["stdout"].get<std::string>().find("API_TOKEN=***REDACTED***"), std::string::npos);
  EXPECT_NE(body["sections"][7]["stdout"].get<std::string>().find("/var/lib/shop/data/zom.db 2 bytes"),
            std::string::npos)
      << body["sections"][7].dump();
  // The 5 lines asked for are raised to 50, and the 5000 asked for next are cut to 1000. The
  // recorded journalctl calls show the number really used.
  EXPECT_NE(target_->fake_calls("journalctl").find("-u zom-shop -n 50 "), std::string::npos);

  std::tie(status, body) = app.post("/diagnostics", with(request, {{"log_lines", 5000}, {"zom_port", nullptr}}));
  EXPECT_NE(target_->fake_calls("journalctl").find("-u zom-shop -n 1000 "), std::string::npos);

  // Nothing in this test serves port 8049, so the local health check fails alongside the failed
  // unit, and both warnings must appear in the same summary.
  std::tie(status, body) =
      app.post("/diagnostics", with(request, {{"service_name", "zom-broken"}, {"zom_port", 8049}}));
  EXPECT_EQ(body["summary"]["status"], "warning");
  std::string warnings = body["summary"]["warnings"].dump();
  EXPECT_NE(warnings.find("Target service appears failed."), std::string::npos) << body.dump();
  EXPECT_NE(warnings.find("Local health check failed"), std::string::npos);

  // The recorded systemctl calls are saved before the request and must be identical after it,
  // which shows that the unsafe name never reached a command.
  std::string calls = target_->fake_calls("systemctl");
  std::tie(status, body) =
      app.post("/diagnostics",
               with(request, {{"service_name", "shop;reboot"}, {"zom_port", nullptr}, {"remote_app_root", nullptr}}));
  ASSERT_EQ(status, 200);
  EXPECT_EQ(target_->fake_calls("systemctl"), calls);
  // Counting the matches keeps the loop from passing without having found the section, and shows
  // that it occurs exactly once.
  int unsafe = 0;
  for (const auto& s : body["sections"]) {
    if (s["name"] != "service_status") continue;
    ++unsafe;
    EXPECT_EQ(s, json({{"name", "service_status"},
                       {"exit_code", 1},
                       {"ok", false},
                       {"stdout", ""},
                       {"stderr", "Service name was not safe to inspect."}}));
  }
  EXPECT_EQ(unsafe, 1);

  // A domain that is no host name: the public check fails without a request.
  std::tie(status, body) =
      app.post("/diagnostics", with(request, {{"domain", "https://shop.test/x"}, {"service_name", nullptr}}));
  // The flag serves the same purpose here: without it, a bundle lacking a public_health section
  // would pass unnoticed.
  bool public_seen = false;
  for (const auto& s : body["sections"]) {
    if (s["name"] != "public_health") continue;
    public_seen = true;
    EXPECT_FALSE(s["ok"].get<bool>());
    EXPECT_EQ(s["stderr"], "The domain is not a host name; no request was made.");
  }
  EXPECT_TRUE(public_seen);
  EXPECT_NE(body["summary"]["warnings"].dump().find("Public health check failed"), std::string::npos);

  // A failed login is reported within the bundle: the request is still answered with 200 and "ok",
  // and the failure shows in the sections.
  std::tie(status, body) = app.post("/diagnostics", with(request, {{"password", "Wrong-password-1"}}));
  ASSERT_EQ(status, 200) << body.dump();
  EXPECT_EQ(body["status"], "ok");
  // Every section's name is collected, whatever its result, so equality with failed_sections means
  // that none succeeded.
  json failed = json::array();
  for (const auto& s : body["sections"]) failed.push_back(s["name"]);
  EXPECT_EQ(body["summary"]["failed_sections"], failed);
  // The rejected password must not be echoed either, for instance in an error text.
  EXPECT_EQ(body.dump().find("Wrong-password-1"), std::string::npos);

  // An unknown saved connection is different from a failed login: the request itself is refused
  // with 400.
  std::tie(status, body) =
      app.post("/diagnostics", with(request, {{"connection_id", "no-such-connection"}, {"password", nullptr}}));
  EXPECT_EQ(status, 400);
}

}  // namespace
}  // namespace zom::deploy
