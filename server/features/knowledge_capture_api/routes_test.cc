// The knowledge capture routes on the built backend with our own VEK node: mark-used and the capture
// over reconcile history rows written through the history service, the two patches of a capture, the
// node going away, the candidates list and its limits, and the administrator rule of a self-hosted
// server.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/strings.h"
#include "base/tenant_testing.h"
#include "services/reconcile/history.h"
#include "services/vek/vek_node_testing.h"
#include "support/json_caller.h"
#include "support/testing.h"

namespace zom::knowledge_capture_api {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using testing_support::Backend;
using testing_support::BackendOptions;
using testing_support::JsonAnswer;
using testing_support::JsonCaller;

// The node first, then a backend that reaches it.
struct CaptureBackend {
  // The node is already running when this body starts, because members are built before it. That
  // is what makes its url and library folder available for the backend's environment.
  explicit CaptureBackend(bool self_host = false) {
    BackendOptions o;
    o.env["VEK_BASE_URL"] = node.url();
    o.env["OLVANOR_LIBRARY_ROOT"] = node.library().string();
    if (self_host) o.env["TESSARYN_MODE"] = "self-host";
    b = std::make_unique<Backend>(o);
    caller = JsonCaller{b.get(), ""};
  }
  // Opens the history files of the backend's data folder directly, so a test can store runs
  // without a route and see what the routes wrote.
  reconcile::History history() const { return reconcile::History(b->dir() / "data", tenant::Tenant::local()); }
  // An unknown run gives a JSON null, on which contains answers false.
  json row(const std::string& id) const { return history().get_by_reconcile_id(id).value_or(json(nullptr)); }
  // The entry reads the node has logged so far.
  size_t node_knowledge_requests() const {
    // Counts by searching the log text. The slash at the end of the pattern limits it to reads of
    // a single entry, leaving out the POST that saves one.
    std::string log = node.log();
    size_t n = 0;
    for (size_t at = log.find("GET /v1/knowledge/"); at != std::string::npos;
         at = log.find("GET /v1/knowledge/", at + 1))
      ++n;
    return n;
  }

  // The order of these members matters. The node is built first and destroyed last, so the backend
  // never outlives the node it talks to, and caller only borrows the pointer that b owns.
  vek::testing::RealNode node;
  std::unique_ptr<Backend> b;
  JsonCaller caller;
};

// A stored run of a server whose local health fails, recommending capture.
json stored_run(const std::string& id, const std::string& server = "srv-1") {
  // The result recommends capture in two places, knowledge_suggestions.summary and
  // kb_capture_candidate, besides the flag on the row. A capture clears only the row's flag, and
  // the candidates check further down depends on the other two.
  json result = {
      {"server_id", server},
      {"drift",
       {{"status", "drift_detected"},
        {"items",
         json::array(
             {{{"code", "health_local_failed"}, {"severity", "error"}, {"message", "Local /health refused"}}})}}},
      {"repair_guidance",
       {{"summary", {{"primary_recommended_action", "repair_stack"}}},
        {"items", {{{"recommended_action", "repair_stack"}}, {{"recommended_action", "reverify"}}}}}},
      {"knowledge_suggestions", {{"summary", {{"capture_recommended", true}}}, {"items", json::array()}}},
      {"kb_capture_candidate", true},
      {"kb_capture_reason", "High-severity reconcile issue with no confident Knowledge Base match."},
      {"knowledge_trace", {{"matched_ids", json::array()}, {"saved_to_kb", false}}}};
  return {{"reconcile_id", id},
          {"job_id", id},
          {"server_id", server},
          {"host", "h.example"},
          {"finished_at", "2026-12-19T10:00:00"},
          {"summary_status", "drift_detected"},
          {"result", result},
          {"capture_candidate", true},
          {"saved_to_kb", false}};
}

// The steps build on each other: run-a is captured, marked as used and then listed, while run-b
// stays untouched for the part where the node is gone.
TEST(KnowledgeCaptureRoutes, MarkUsedAndCaptureThroughTheNodeAndTheHistory) {
  CaptureBackend c;
  c.history().append_entry(stored_run("run-a"));
  c.history().append_entry(stored_run("run-b"));

  // Mark-used: both ids needed, checked before the node is asked.
  size_t before = c.node_knowledge_requests();
  // An id of two spaces passes the schema's required rule and is refused only by the handler,
  // after trimming.
  JsonAnswer blank = c.caller.post("/api/knowledge/mark-used", {{"knowledge_id", "  "}, {"reconcile_id", "run-a"}});
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.body, json({{"status", "error"}, {"message", "knowledge_id and reconcile_id required"}}));
  // The same count as before shows that the refusal came without any entry being read from the
  // node.
  EXPECT_EQ(c.node_knowledge_requests(), before);
  // The slash in the id checks that it is encoded into one path segment and ends as an ordinary
  // unknown entry.
  JsonAnswer unknown =
      c.caller.post("/api/knowledge/mark-used", {{"knowledge_id", "nope/x"}, {"reconcile_id", "run-a"}});
  EXPECT_EQ(unknown.status, 404) << unknown.raw;
  EXPECT_EQ(unknown.body, json({{"status", "error"}, {"message", "VEK Knowledge entry not found"}}));
  EXPECT_FALSE(c.row("run-a").contains("selected_knowledge_id"));

  // Capture: the title from the run's prefill, a category outside the five, the drift code's tags.
  JsonAnswer missing = c.caller.post("/api/knowledge/capture-from-reconcile", {{"reconcile_id", "run-x"}});
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, json({{"status", "error"}, {"message", "reconcile_id not found in recent history"}}));
  // The spaces around run-a are trimmed before the lookup. No title, body or actions are sent, so
  // these have to come from the stored run.
  JsonAnswer saved =
      c.caller.post("/api/knowledge/capture-from-reconcile", {{"reconcile_id", " run-a "},
                                                              {"server_id", "ignored"},
                                                              {"drift_code", "health_local_failed"},
                                                              {"category", "Notes"},
                                                              {"tags", {"custom"}},
                                                              {"user_notes", "Restarted the web container."},
                                                              {"selected_action", "repair_stack"},
                                                              {"initiated_by_role_id", "debug_agent"}});
  ASSERT_EQ(saved.status, 200) << saved.raw << "\n" << c.b->log() << "\n" << c.node.log();
  EXPECT_EQ(saved.body["status"], "ok");
  std::string id = saved.body["entry"]["id"];
  EXPECT_EQ(saved.body["entry"]["title"], "Local health check failing on target host");
  EXPECT_EQ(saved.body["entry"]["category"], "Uncategorized");
  // The person's tag comes first, then the three that health_local_failed brings.
  EXPECT_EQ(saved.body["entry"]["tags"], json({"custom", "docker", "health", "install"}));
  EXPECT_EQ(saved.body["entry"]["confidence"], "user_confirmed");
  // The request named no actions, so these are the recommended ones of the stored guidance, in its
  // order.
  EXPECT_EQ(saved.body["entry"]["related_actions"], json({"repair_stack", "reverify"}));
  std::string content = saved.body["entry"]["content"];
  // rfind with position 0 can match only at the start, so this checks how the text begins.
  EXPECT_EQ(content.rfind("## Issue summary\n", 0), 0u) << content;
  // The line with the role comes from the prefill, which shows that initiated_by_role_id reached
  // it. The notes and the chosen action follow in that order.
  EXPECT_NE(content.find("_Captured from reconcile · role: debug_agent_\n\n## Notes\n\nRestarted the web container."
                         "\n\n_Selected action: `repair_stack`_\n"),
            std::string::npos)
      << content;
  // Unscoped in the node, read back through the knowledge routes.
  EXPECT_TRUE(fs::exists(c.node.library() / "knowledge" / (id + ".md")));
  JsonAnswer read = c.caller.get("/api/knowledge/" + id);
  ASSERT_EQ(read.status, 200) << read.raw;
  EXPECT_EQ(read.body["entry"]["content"], content);

  json row = c.row("run-a");
  EXPECT_EQ(row["saved_to_kb"], true);
  EXPECT_EQ(row["capture_candidate"], false);
  // The row and the trace inside its result are written by two separate patches, so the id is
  // checked in both.
  EXPECT_EQ(row["kb_saved_entry_id"], id);
  EXPECT_EQ(row["result"]["knowledge_trace"]["saved_to_kb"], true);
  EXPECT_EQ(row["result"]["knowledge_trace"]["kb_saved_entry_id"], id);
  EXPECT_EQ(row["result"]["knowledge_trace"]["matched_ids"], json::array()) << "the rest of the trace stays";
  // The second patch writes the whole result back, so this makes sure that the drift came through
  // unchanged.
  EXPECT_EQ(row["result"]["drift"], stored_run("run-a")["result"]["drift"]);

  // Mark-used of the saved entry.
  JsonAnswer used = c.caller.post("/api/knowledge/mark-used",
                                  {{"knowledge_id", id}, {"reconcile_id", "run-a"}, {"was_helpful", false}});
  ASSERT_EQ(used.status, 200) << used.raw;
  EXPECT_EQ(used.body["status"], "ok");
  EXPECT_EQ(used.body["entry"]["id"], id);
  // The row is read again because the earlier copy does not follow the file. Unhelpful feedback
  // still records which entry was tried.
  row = c.row("run-a");
  EXPECT_EQ(row["knowledge_used"], false);
  EXPECT_EQ(row["selected_knowledge_id"], id);
  EXPECT_TRUE(row["knowledge_feedback_at"].is_string());
  EXPECT_TRUE(c.caller.post("/api/knowledge/mark-used", {{"knowledge_id", id}, {"reconcile_id", "gone"}}).status == 200)
      << "a run no longer in the history changes nothing";

  // Both runs stay candidates (the saved one as saved, while its result recommends capture).
  JsonAnswer candidates = c.caller.get("/api/knowledge/capture-candidates");
  ASSERT_EQ(candidates.status, 200) << candidates.raw;
  ASSERT_EQ(candidates.body["items"].size(), 2u);
  // The list runs from newest to oldest, so run-b, appended last, comes first.
  EXPECT_EQ(candidates.body["items"][0]["reconcile_id"], "run-b");
  // capture_candidate is true here although the row's flag was cleared, because
  // kb_capture_candidate in the result still says so. With ordered_json the comparison also
  // depends on the order of the keys.
  EXPECT_EQ(candidates.body["items"][1],
            json({{"reconcile_id", "run-a"},
                  {"server_id", "srv-1"},
                  {"host", "h.example"},
                  {"finished_at", "2026-12-19T10:00:00"},
                  {"summary_status", "drift_detected"},
                  {"capture_candidate", true},
                  {"capture_recommended", true},
                  {"kb_capture_reason", "High-severity reconcile issue with no confident Knowledge Base match."},
                  {"saved_to_kb", true},
                  {"kb_saved_entry_id", id}}));

  // The node gone: the client's 503, and the run left as it was.
  c.node.kill();
  JsonAnswer down = c.caller.post("/api/knowledge/capture-from-reconcile", {{"reconcile_id", "run-b"}});
  // The capture handler does not catch the client's error, so its 503 reaches the caller. The POST
  // comes before the patches, which is why run-b keeps both flags.
  EXPECT_EQ(down.status, 503) << down.raw;
  EXPECT_EQ(c.row("run-b")["saved_to_kb"], false);
  EXPECT_EQ(c.row("run-b")["capture_candidate"], true);
  // The same dead node gives 404 here, because mark_used answers any failed lookup as an entry not
  // found.
  EXPECT_EQ(c.caller.post("/api/knowledge/mark-used", {{"knowledge_id", id}, {"reconcile_id", "run-b"}}).status, 404);
}

TEST(KnowledgeCaptureRoutes, CandidatesHoldTheirLimits) {
  CaptureBackend c;
  // With the plain run below, 46 rows are appended and the history keeps the newest 40: the plain
  // one and run-44 down to run-6, which makes 39 candidates.
  for (int i = 0; i < 45; ++i) c.history().append_entry(stored_run("run-" + std::to_string(i)));
  json plain = stored_run("plain");
  plain["capture_candidate"] = false;
  // Replaces the whole result, which removes both of its recommendations. With the row's flag off
  // as well, none of the three conditions holds.
  plain["result"] = {{"drift", {{"status", "in_sync"}}}};
  c.history().append_entry(plain);

  auto count = [&](const std::string& query) {
    JsonAnswer a = c.caller.get("/api/knowledge/capture-candidates" + query);
    EXPECT_EQ(a.status, 200) << a.raw;
    return a.body["items"].size();
  };
  EXPECT_EQ(count(""), 15u);
  // Zero is raised to 1, so the smallest answer is one item and not an empty list.
  EXPECT_EQ(count("?limit=0"), 1u);
  EXPECT_EQ(count("?limit=100"), 39u) << "40 rows kept, one of them no candidate";
  // The plain run is the newest row, yet it does not use up the limit of 1, so the newest
  // candidate is returned.
  EXPECT_EQ(c.caller.get("/api/knowledge/capture-candidates?limit=1").body["items"][0]["reconcile_id"], "run-44");
}

TEST(KnowledgeCaptureRoutes, SelfHostNeedsAnAdministrator) {
  CaptureBackend c(true);
  // The test relies on the first account being the administrator and the second an ordinary user.
  std::string admin = testing_support::sign_up_and_sign_in(*c.b, "ann@a.example");
  std::string user = testing_support::sign_up_and_sign_in(*c.b, "bob@a.example");
  // The run belongs to the administrator's organisation (the org_id its token carries).
  auto claims = json::parse(auth::base64url_decode(str::split(admin, '.').at(1)).value_or("{}"));
  // The run is appended under the organisation's own tenant, the one the administrator's requests
  // will carry. CaptureBackend's history() would store it under the local tenant.
  reconcile::History(c.b->dir() / "data", tenant::TenantTesting::organisation(claims.value("org_id", "")))
      .append_entry(stored_run("run-a"));
  const std::vector<std::pair<std::string, std::string>> routes = {{"GET", "/api/knowledge/capture-candidates"},
                                                                   {"POST", "/api/knowledge/mark-used"},
                                                                   {"POST", "/api/knowledge/capture-from-reconcile"}};
  JsonCaller as_user{c.b.get(), user};
  for (const auto& [method, path] : routes) {
    std::optional<json> body;
    // One body serves both POST routes and holds the ids they require, so the refusals below are
    // about the caller and not about a missing field.
    if (method == "POST") body = json{{"knowledge_id", "x"}, {"reconcile_id", "run-a"}};
    // This caller was made with an empty token, so it counts as not signed in and gets 401, while
    // a signed-in user without the role gets 403.
    JsonAnswer anonymous = c.caller.call(method, path, body);
    EXPECT_EQ(anonymous.status, 401) << path;
    EXPECT_EQ(anonymous.body["error"], "Sign in required.") << path;
    JsonAnswer plain = as_user.call(method, path, body);
    EXPECT_EQ(plain.status, 403) << path;
    EXPECT_EQ(plain.body["error"], "Administrators only.") << path;
  }
  JsonCaller as_admin{c.b.get(), admin};
  JsonAnswer listed = as_admin.get("/api/knowledge/capture-candidates");
  ASSERT_EQ(listed.status, 200) << listed.raw;
  EXPECT_EQ(listed.body["items"].size(), 1u);
  // The entry is the administrator's organisation's: in its scope of the node, shown in its own
  // Knowledge Base, not in the node's unscoped store.
  JsonAnswer saved = as_admin.post("/api/knowledge/capture-from-reconcile", {{"reconcile_id", "run-a"}});
  ASSERT_EQ(saved.status, 200) << saved.raw << "\n" << c.b->log() << "\n" << c.node.log();
  std::string file = saved.body["entry"]["id"].get<std::string>() + ".md";
  EXPECT_FALSE(fs::exists(c.node.library() / "knowledge" / file));
  std::vector<fs::path> found;
  // The name of the organisation's folder is not known to the test, so the whole tree is searched
  // for the file.
  for (const auto& e : fs::recursive_directory_iterator(c.node.library() / "knowledge"))
    if (e.path().filename() == file) found.push_back(e.path());
  ASSERT_EQ(found.size(), 1u);
  // Two steps up from the file is the knowledge folder, so the entry lies exactly one folder below
  // it, in the scope of its organisation.
  EXPECT_EQ(found[0].parent_path().parent_path(), c.node.library() / "knowledge");
  JsonAnswer mine = as_admin.get("/api/knowledge/" + saved.body["entry"]["id"].get<std::string>());
  EXPECT_EQ(mine.status, 200) << mine.raw;
  // row() reads through the local tenant, and the run stored for the organisation is expected to
  // be visible there too.
  EXPECT_EQ(c.row("run-a")["saved_to_kb"], true);
}

}  // namespace
}  // namespace zom::knowledge_capture_api
