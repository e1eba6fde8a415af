// Guided repair over real knowledge files: the ranking (scores, drop rule, order, reasons, boosts and
// penalty), the capture recommendation and its reasons, the prefill, repeated errors from the reconcile
// history, the shape of the attached fields and the suggestion counter under parallel runs.
#include "services/reconcile/repair_hooks.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/strings.h"

#include "support/testing.h"

namespace zom::knowledge {
namespace {

namespace fs = std::filesystem;
using testing_support::write_file;

// An ISO time `days` ago, UTC, without a zone.
std::string days_ago(int days) {
  // The fraction is cut off because the format below writes whole seconds.
  auto t = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() - std::chrono::hours(24 * days));
  std::time_t c = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&c, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

// The default severity counts as a problem of the run, so the item decides the match, but it isn't
// an error and so doesn't set off the capture reasons that look for errors.
json item(const std::string& code, const std::string& message, const std::string& severity = "warning") {
  return {{"code", code}, {"message", message}, {"severity", severity}};
}

// Repeated actions are kept as given, so tests can tell which results drop repeats. Without a
// primary action the summary holds a null, not an empty string.
json guidance(std::vector<std::string> actions, json primary = nullptr) {
  // Starting from an explicit array keeps the field [] when there are no actions; a plain json
  // value would stay null.
  json items = json::array();
  for (const auto& a : actions) items.push_back({{"recommended_action", a}});
  return {{"summary", {{"primary_recommended_action", primary}}}, {"items", items}};
}

// Gives each test its own knowledge folders and reconcile history below one temporary directory,
// so suggestion counters and history rows can't leak between tests. The helpers write entries as
// real files and call the functions under test on them.
class RepairHooks : public ::testing::Test {
 protected:
  RepairHooks() {
    f.root = tmp.path() / "knowledge";
    f.factory = f.root / "factory";
    f.user = f.root / "user";
    ensure_folders(f);
  }
  // A user knowledge file; `extra` holds more header lines.
  void entry(const std::string& id, const std::string& title, const std::string& category, const std::string& tags,
             const std::string& body, const std::string& extra = "") {
    // Category and tags lines are left out entirely when empty, which is how the tests get
    // untagged entries.
    std::string header = "---\nid: " + id + "\ntitle: " + title + "\n";
    if (!category.empty()) header += "category: " + category + "\n";
    if (!tags.empty()) header += "tags: [" + tags + "]\n";
    // The closing fence follows `extra` directly, so a non-empty `extra` has to end with a newline
    // or the fence would land on its last header line.
    write_file(f.user / (id + ".md"), header + extra + "---\n" + body + "\n");
  }
  // Ranks without attaching anything. An empty role is ranked as admin_agent, so the scores worked
  // out in the tests use that role's weights unless they name another.
  json rank(const json& items, const json& g = json::object(), const std::string& role = "", bool debug = false) {
    return find_relevant_knowledge_for_repair(f, items, g, role, debug);
  }
  // Runs the whole decoration against the fixture's history, with debug figures off. With neither
  // `server` nor `host` given, the error can't count as repeated, whatever rows the history holds.
  json attach(const json& result, const std::string& role = "", const std::string& server = "",
              const std::string& host = "") {
    RepairContext ctx{f, &history, false};
    return attach_knowledge_to_reconcile_result(ctx, result, role, "job-1", server, host);
  }
  // Reads the entry from disk again, so it sees the counter that attach() stored in the file and
  // not a value held in memory.
  long long suggested(const std::string& id) {
    return read_kb_file(f, f.user / (id + ".md")).fields["times_suggested"].get<long long>();
  }

  // Has to stay ahead of `history`: members are built in declaration order, and the history is
  // opened with this directory's path. Destruction runs the other way, so the history goes first.
  testing_support::TempDir tmp;
  Folders f;
  reconcile::History history{tmp.path(), tenant::Tenant::local()};
};

// The server_id here is fixed, yet the check for repeated errors goes by the argument given to
// attach(): a test can pass srv-2 with this result and match the rows of srv-2.
json drift_result(const std::string& status, const json& items, const json& g = json::object()) {
  return {{"server_id", "srv-1"}, {"drift", {{"status", status}, {"items", items}}}, {"repair_guidance", g}};
}

TEST(RepairHookTables, TagsOfCodesTakeEveryTableCodeInsideThem) {
  // The full code contains the shorter table code version_mismatch, so that code's tags are added
  // to its own.
  EXPECT_EQ(tags_for_codes({"public_health_version_mismatch"}),
            (std::set<std::string>{"version", "health", "public", "update", "reconcile"}));
  // Spaces around a code don't stop it from matching the table.
  EXPECT_EQ(tags_for_codes({" health_local_failed ", "ssh_unreachable"}),
            (std::set<std::string>{"health", "install", "docker", "ssh", "connection", "host"}));
  // A code outside the table adds no tags, and neither does an empty one.
  EXPECT_EQ(tags_for_codes({"custom_thing", ""}), std::set<std::string>{});
  // A token needs at least two characters, so the lone x is dropped. The underscore can't start a
  // token, so _ab-c gives ab-c, and the dot splits example.com in two.
  EXPECT_EQ(word_tokens("Caddy site for example.com: x _ab-c 9z"),
            (std::vector<std::string>{"Caddy", "site", "for", "example", "com", "ab-c", "9z"}));
  std::string long_run(60, 'a');
  // One leading character plus at most 48 more makes 49, so a run of 60 is cut into 49 and the
  // remaining 11; the rest of a long run is not thrown away.
  EXPECT_EQ(word_tokens(long_run), (std::vector<std::string>{std::string(49, 'a'), std::string(11, 'a')}));
  EXPECT_EQ(role_knowledge_bias_note(""), std::nullopt);
  EXPECT_EQ(role_knowledge_bias_note("admin_agent"), std::nullopt);
  EXPECT_EQ(role_knowledge_bias_note("debug_agent"), "Prioritized for: Debug Agent (troubleshooting knowledge).");
  // A role without a text of its own is named by its id.
  EXPECT_EQ(role_knowledge_bias_note("release_agent"), "Prioritized for: release_agent.");
  EXPECT_EQ(role_category_weight("planner_agent", "Architecture"), 3);
  EXPECT_EQ(role_category_weight("release_agent", "Architecture"), 1);
  EXPECT_EQ(role_category_weight("debug_agent", "Uncategorized"), 1);
}

TEST_F(RepairHooks, NoFilesRecommendCaptureWithTheReasonOfTheRun) {
  json out =
      attach(drift_result("drift_detected", json::array({item("port_not_listening", "Port 8080 is not listening")})));
  EXPECT_EQ(out["knowledge_suggestions"]["items"], json::array());
  // The attached summary carries role_bias_note as null when there is no note, while the summary
  // straight from the ranking leaves the key out.
  EXPECT_EQ(out["knowledge_suggestions"]["summary"], json({{"count", 0},
                                                           {"has_known_fix", false},
                                                           {"primary_knowledge_id", nullptr},
                                                           {"weak_match_only", false},
                                                           {"role_bias_note", nullptr},
                                                           {"capture_recommended", true}}));
  EXPECT_EQ(out["kb_capture_candidate"], true);
  EXPECT_EQ(out["kb_capture_reason"], "Reconcile suggests capturing this outcome for future reference.");
  // With nothing suggested there are no top_final and base figures; the capture part follows the
  // formula directly. Booleans are spelled True and False in this text.
  EXPECT_EQ(out["knowledge_trace"]["scoring"],
            "base + usage + success + recency - penalty | n_suggestions=0;capture_recommended=True;"
            "drift_status=drift_detected;repeated_error=False");
  EXPECT_FALSE(out["knowledge_trace"].contains("top_reason"));

  // The shape of a run that failed before it found anything: no server, no drift items and no
  // actions.
  json stub = {{"server_id", nullptr},
               {"drift", {{"status", "scan_failed"}, {"items", json::array()}}},
               {"repair_guidance", guidance({})}};
  json failed = attach(stub);
  EXPECT_EQ(failed["kb_capture_candidate"], true);
  EXPECT_EQ(failed["kb_capture_reason"], "Reconcile scan failed; capture what you learned on the host.");
  // Without a drift item there is no code to name, so the placeholder takes its place in both the
  // code and the title.
  EXPECT_EQ(failed["kb_capture_prefill"]["primary_drift_code"], "unknown");
  EXPECT_EQ(failed["kb_capture_prefill"]["title"], "Issue: unknown");
}

TEST_F(RepairHooks, AFailedScanWithSuggestionsKeepsItsReasonButIsNoCandidate) {
  entry("kb-any", "General checks", "Troubleshooting", "", "Look at the logs.");
  json stub = {{"drift", {{"status", "scan_failed"}, {"items", json::array()}}}, {"repair_guidance", guidance({})}};
  json out = attach(stub, "debug_agent");
  EXPECT_EQ(out["knowledge_suggestions"]["summary"]["count"], 1);
  EXPECT_EQ(out["knowledge_suggestions"]["summary"]["role_bias_note"],
            "Prioritized for: Debug Agent (troubleshooting knowledge).");
  // The failed scan still explains itself in the reason, but a suggestion was found, so the flag
  // stays off. Callers can't take a non-empty reason as a sign that capture is wanted.
  EXPECT_EQ(out["kb_capture_candidate"], false);
  EXPECT_EQ(out["kb_capture_reason"], "Reconcile scan failed; capture what you learned on the host.");
  // debug_agent: 4 + 1 for Troubleshooting, medium without any match
  EXPECT_EQ(out["knowledge_trace"]["top_reason"], "strong text/tag match for this issue");
}

// The role bonus alone keeps an untagged Troubleshooting entry for every role (low; medium for the
// debug agent, whose 4 + 1 reach 5); an Architecture entry weighs nothing for the debug agent and goes.
TEST_F(RepairHooks, RoleBonusKeepsTroubleshootingAndDropsArchitectureForDebugging) {
  entry("kb-plain", "Something general", "Troubleshooting", "", "Nothing in common.");
  entry("kb-arch", "System layout", "Architecture", "", "Nothing in common.");
  // The message shares no word with either entry, which leaves the role's category weight to
  // decide the outcome.
  json items = json::array({item("port_not_listening", "xyz")});
  for (const char* role : {"", "debug_agent", "server_ops_agent", "deploy_agent", "admin_agent", "planner_agent",
                           "coder_agent", "someone_else"}) {
    json got = rank(items, json::object(), role);
    // Without this flag the loop would pass silently if the entry were missing from the list.
    bool plain = false;
    for (const auto& i : got["items"]) {
      if (i["knowledge_id"] == "kb-plain") {
        plain = true;
        EXPECT_EQ(i["relevance"], std::string(role) == "debug_agent" ? "medium" : "low") << role;
        // This text is also the fallback when neither a tag nor a code matched, so it doesn't
        // prove that a keyword was found.
        EXPECT_EQ(i["reason"], "Keyword overlap with drift messages or recommended actions.") << role;
        // The run's code is listed even though nothing in the entry matches it.
        EXPECT_EQ(i["related_drift_codes"], json({"port_not_listening"})) << role;
      }
      if (std::string(role) == "debug_agent") {
        EXPECT_NE(i["knowledge_id"], "kb-arch");
      }
    }
    EXPECT_TRUE(plain) << role;
  }
  // Planning gives Architecture a weight of 3, so the entry dropped for debugging is kept here
  // beside the Troubleshooting one.
  EXPECT_EQ(rank(items, json::object(), "planner_agent")["items"].size(), 2u) << "3 for planning";
}

TEST_F(RepairHooks, ScoresReasonsAndDebugFigures) {
  entry("kb-nginx", "Nginx upstream fix", "Troubleshooting", "nginx, proxy", "Reload nginx after editing the site.");
  entry("kb-penalised", "Caddy proxy", "Runbook", "caddy", "Restart caddy.", "times_suggested: 3\ntimes_used: 0\n");
  // The date is relative to the current time because the ranking uses the real clock here; a fixed
  // date would drop out of the recent period one day and lose its boost.
  entry("kb-helped", "Domain records", "Deployment", "domain", "Point the domain at the host.",
        "times_suggested: 2\ntimes_used: 2\nlast_used_at: " + days_ago(2) + "\n");
  json items = json::array({item("reverse_proxy_unknown", "Caddy site for example.com missing")});
  // repair_stack is given twice to show that a suggestion lists each action once, in order of
  // first appearance.
  json got = rank(items, guidance({"repair_stack", "reverify", "repair_stack"}), "", true);
  ASSERT_EQ(got["items"].size(), 3u) << got.dump(2);

  // keywords: proxy caddy nginx domain site example missing
  const json& nginx = got["items"][0];
  EXPECT_EQ(nginx["knowledge_id"], "kb-nginx");
  EXPECT_EQ(nginx["relevance"], "high");
  EXPECT_EQ(nginx["reason"],
            "Matched drift code(s) reverse_proxy_unknown with Knowledge Base tags or text. Overlapping tags with this "
            "issue context.");
  EXPECT_EQ(nginx["related_actions"], json({"repair_stack", "reverify"}));
  EXPECT_EQ(nginx["tags"], json({"nginx", "proxy"}));
  // tags 6 + keywords (proxy, nginx, site) 3 + admin Troubleshooting 3 + 1
  EXPECT_EQ(nginx["_rank_debug"], json({{"match_score", 13.0},
                                        {"usage_boost", 0.0},
                                        {"success_boost", 0.0},
                                        {"recency_boost", 0.0},
                                        {"penalty", 0.0},
                                        {"final_score", 13.0}}));

  // Looked up by id, so the figures below are checked without depending on the places of the
  // second and third entries.
  std::map<std::string, json> by_id;
  for (const auto& i : got["items"]) by_id[i["knowledge_id"]] = i;
  // tags 3 + keywords (caddy, proxy) 2 + admin Runbook 3 + 0.5, less the penalty of 3 suggestions unused
  EXPECT_EQ(by_id["kb-penalised"]["_rank_debug"]["match_score"], 8.5);
  EXPECT_EQ(by_id["kb-penalised"]["_rank_debug"]["penalty"], 0.5);
  // 8.5 - 0.5 = 8.0: the penalty is kept as a positive figure and subtracted.
  EXPECT_EQ(by_id["kb-penalised"]["_rank_debug"]["final_score"], 8.0);
  // tags 3 + keyword domain 1 + admin Deployment 2; used twice out of two: 0.1 + 0.5 + 0.1
  EXPECT_EQ(by_id["kb-helped"]["_rank_debug"], json({{"match_score", 6.0},
                                                     {"usage_boost", 0.1},
                                                     {"success_boost", 0.5},
                                                     {"recency_boost", 0.1},
                                                     {"penalty", 0.0},
                                                     {"final_score", 6.7}}));
  EXPECT_EQ(by_id["kb-helped"]["times_used"], 2);
  // Both figures belong to the first entry. They are equal here because it was never used or
  // suggested and so gets neither boost nor penalty.
  EXPECT_EQ(got["scoring_trace"], "base + usage + success + recency - penalty | top_final=13.00; base=13.00");
  EXPECT_EQ(got["top_reason"], "matches drift code: reverse_proxy_unknown; strong text/tag match for this issue");
  EXPECT_EQ(
      got["summary"],
      json({{"count", 3}, {"has_known_fix", true}, {"primary_knowledge_id", "kb-nginx"}, {"weak_match_only", false}}));

  // The same items ranked without debugging: keys with a leading underscore are internal and must
  // not reach callers.
  for (const auto& i : rank(items)["items"]) {
    EXPECT_FALSE(i.contains("_rank_debug")) << "only with the switch";
    for (const auto& [k, v] : i.items()) EXPECT_NE(k.front(), '_');
  }
}

// Primary order: a known fix before a weak one, a matched code before none, then the final score.
TEST_F(RepairHooks, PrimaryOrderPutsKnownFixesAndMatchedCodesFirst) {
  // Plenty of keywords, no table tag: medium without a matched code.
  entry("kb-words", "Disk quota notes", "Troubleshooting", "", "quota exceeded volume quota disk full");
  // A matched code through its text only, low.
  entry("kb-text", "Ports", "Uncategorized", "", "The port is closed.");
  entry("kb-tag", "Service port", "Troubleshooting", "port", "Start it.");
  json items = json::array({item("port_not_listening", "disk quota exceeded volume full")});
  json got = rank(items, json::object(), "", true);
  std::vector<std::string> order;
  for (const auto& i : got["items"]) order.push_back(i["knowledge_id"]);
  // kb-words comes before kb-text although only the latter matches the code: medium relevance
  // counts as a known fix, and that is compared before matched codes. Between kb-tag and kb-words,
  // both known fixes, the matched code decides.
  EXPECT_EQ(order, (std::vector<std::string>{"kb-tag", "kb-words", "kb-text"})) << got.dump(2);
  EXPECT_EQ(got["items"][1]["relevance"], "medium");
  EXPECT_EQ(got["items"][2]["relevance"], "low");
  EXPECT_EQ(got["items"][2]["related_drift_codes"], json({"port_not_listening"}));
  EXPECT_EQ(got["items"][2]["reason"], "Matched drift code(s) port_not_listening with Knowledge Base tags or text.");
}

// A note of the run (an "info" item) never makes an entry relevant when the run found errors: those decide.
TEST_F(RepairHooks, TheRunsErrorsDecideRelevanceNotItsNotes) {
  entry("kb-502", "502 Bad Gateway right after a deploy", "Troubleshooting", "proxy, nginx, caddy, domain",
        "The reverse proxy answers before the new upstream listens.");
  entry("kb-health", "Health endpoint failing", "Troubleshooting", "health", "Read the service log first.");
  // Its code fits the tags of kb-502 closely, so it would pull that entry to the top if notes
  // counted beside errors.
  json note = item("reverse_proxy_domain_missing", "shop.test not found in /etc/caddy or /etc/nginx", "info");
  json items = json::array({item("health_local_failed", "Local health check failing", "error"), note});
  json got = rank(items, json::object(), "", true);
  ASSERT_FALSE(got["items"].empty()) << got.dump(2);
  EXPECT_EQ(got["items"][0]["knowledge_id"], "kb-health") << got.dump(2);
  for (const auto& i : got["items"]) {
    // Searching the serialized list catches the note's code at any position.
    EXPECT_EQ(i["related_drift_codes"].dump().find("reverse_proxy_domain_missing"), std::string::npos) << i.dump();
    // The entry may still be listed, since its Troubleshooting category scores by itself; what it
    // must not get is high relevance from the note.
    if (i["knowledge_id"] == "kb-502") {
      EXPECT_NE(i["relevance"], "high") << i.dump();
    }
  }
  // A run with nothing but the note still gets the entry that fits it.
  got = rank(json::array({note}), json::object(), "", true);
  // Stops the test before the first element of an empty list is read.
  ASSERT_FALSE(got["items"].empty());
  EXPECT_EQ(got["items"][0]["knowledge_id"], "kb-502");
  EXPECT_EQ(got["items"][0]["related_drift_codes"], json({"reverse_proxy_domain_missing"}));
}

TEST_F(RepairHooks, AtMostEightSuggestionsInListingOrderAmongEquals) {
  // Starting at 10 keeps all ids two digits long, so the order of the file names is also the
  // numeric order. With equal content the scores tie, and the limit of 8 cuts off kb-18 to kb-20.
  for (int i = 0; i < 11; ++i) entry("kb-" + std::to_string(10 + i), "Entry", "Troubleshooting", "", "x");
  json got = rank(json::array({item("port_not_listening", "")}));
  ASSERT_EQ(got["items"].size(), 8u);
  EXPECT_EQ(got["items"][0]["knowledge_id"], "kb-10");
  EXPECT_EQ(got["items"][7]["knowledge_id"], "kb-17");
  // Each entry gets only 3 + 1 = 4 from its category for the admin role, short of the 5 that makes
  // an entry medium.
  EXPECT_EQ(got["summary"]["weak_match_only"], true);
}

TEST_F(RepairHooks, CaptureReasonsInTheirOrder) {
  entry("kb-nginx", "Nginx upstream fix", "Troubleshooting", "nginx, proxy", "Reload nginx.");
  // A strong match and two errors of any case: still flagged, for the errors.
  json two = attach(drift_result("drift_detected", {item("reverse_proxy_unknown", "nginx proxy", "ERROR"),
                                                    item("reverse_proxy_domain_missing", "nginx", "Error")}));
  EXPECT_EQ(two["knowledge_suggestions"]["summary"]["has_known_fix"], true);
  // The recommendation in the summary and the candidate flag are separate decisions: here only the
  // flag reacts to the two errors.
  EXPECT_EQ(two["knowledge_suggestions"]["summary"]["capture_recommended"], false);
  EXPECT_EQ(two["kb_capture_candidate"], true);
  EXPECT_EQ(two["kb_capture_reason"],
            "Multiple error-level drift items detected; consider documenting the resolution in the Knowledge Base.");

  // Health without a known fix (the untagged Troubleshooting entry is weak).
  json health = attach(drift_result("drift_detected", json::array({item("health_local_failed", "zzz", "warning")})));
  EXPECT_EQ(health["kb_capture_reason"],
            "Health check issues with no strong Knowledge Base match yet — capturing a fix may help next time.");
  // One weak suggestion is enough to keep the recommendation off, yet the health problem still
  // raises the flag.
  EXPECT_EQ(health["knowledge_suggestions"]["summary"]["capture_recommended"], false);
  EXPECT_EQ(health["kb_capture_candidate"], true);

  // A single error, so the reason for several errors doesn't apply, and the code isn't a health
  // one; that leaves the reason for high severity.
  json severe = attach(drift_result("drift_detected", json::array({item("compose_missing", "zzz", "error")})));
  EXPECT_EQ(severe["kb_capture_reason"], "High-severity reconcile issue with no confident Knowledge Base match.");
  EXPECT_EQ(severe["knowledge_suggestions"]["summary"]["capture_recommended"], true);
  EXPECT_EQ(severe["knowledge_trace"]["capture_candidate"], true);

  json calm =
      attach(drift_result("drift_detected", json::array({item("reverse_proxy_unknown", "nginx proxy", "warning")})));
  EXPECT_EQ(calm["kb_capture_candidate"], false);
  // When no reason applies the field is an empty string, not null.
  EXPECT_EQ(calm["kb_capture_reason"], "");
}

TEST_F(RepairHooks, RepeatedErrorsComeFromTheTenNewestRowsOfTheServer) {
  // Builds a history row with just the fields the check needs: server, host and the codes of the
  // drift items in the stored result.
  auto row = [](const std::string& id, const json& server, const std::string& host, const std::string& code) {
    return json{{"reconcile_id", id},
                {"server_id", server},
                {"host", host},
                {"result", {{"drift", {{"items", json::array({item(code, "")})}}}}}};
  };
  // Appended first, so the ten rows that follow make it the eleventh newest.
  history.append_entry(row("old", "srv-1", "a.example", "compose_missing"));
  for (int i = 0; i < 10; ++i)
    history.append_entry(row("r" + std::to_string(i), "srv-2", " b.example ", "ssh_unreachable"));
  // srv-1 has only this one row, and it is still not found: the ten newest rows are taken across
  // all servers, and only then is the server compared.
  EXPECT_FALSE(repeated_error_detected(history, "srv-1", "", {"compose_missing"})) << "the 11th row";
  // One shared code is enough; the unknown x does no harm.
  EXPECT_TRUE(repeated_error_detected(history, "srv-2", "", {"ssh_unreachable", "x"}));
  EXPECT_FALSE(repeated_error_detected(history, "srv-2", "", {"compose_missing"}));
  // The stored host has spaces around it and matches all the same.
  EXPECT_TRUE(repeated_error_detected(history, "", "b.example", {"ssh_unreachable"}));
  // The host fits the rows, but it is looked at only when no server id is given.
  EXPECT_FALSE(repeated_error_detected(history, "srv-9", "b.example", {"ssh_unreachable"})) << "the id decides";
  // A host of nothing but spaces counts as no host.
  EXPECT_FALSE(repeated_error_detected(history, "", "  ", {"ssh_unreachable"}));
  EXPECT_FALSE(repeated_error_detected(history, "srv-2", "", {}));

  entry("kb-ssh", "SSH keys", "Troubleshooting", "ssh", "Check the key.");
  json out =
      attach(drift_result("drift_detected", json::array({item("ssh_unreachable", "refused", "warning")})), "", "srv-2");
  EXPECT_EQ(out["kb_capture_reason"],
            "This drift pattern was seen recently on this server — capturing the fix may reduce repeat "
            "troubleshooting.");
  EXPECT_EQ(out["knowledge_trace"]["repeated_error_detected"], true);
  // The ssh entry matches this drift, and the repetition alone still turns the recommendation on.
  EXPECT_EQ(out["knowledge_suggestions"]["summary"]["capture_recommended"], true);
}

TEST_F(RepairHooks, PrefillOfTheFirstCode) {
  // Two objects in braces become an array; with just one, braces could be taken as a copy of the
  // object, which is why single items elsewhere use json::array. The second item has no message or
  // severity on purpose.
  json items = {item("version_mismatch", "Expected 1.2.0, found 1.1.0 (true) https"),
                {{"code", "reverse_proxy_unknown"}}};
  json p =
      build_kb_capture_prefill(items, guidance({"update_server_from_local", "reverify", "reverify"}, "reverify"), "");
  // The codes are sorted before the first is taken, so reverse_proxy_unknown wins although
  // version_mismatch comes first in the items.
  EXPECT_EQ(p["primary_drift_code"], "reverse_proxy_unknown");
  EXPECT_EQ(p["title"], "Reverse proxy configuration unclear or incomplete");
  EXPECT_EQ(p["category"], "Deployment");
  // The tags of both codes are merged with words from the message, lower-cased and sorted. The
  // version numbers, true and https don't become tags.
  EXPECT_EQ(p["tags"],
            json({"caddy", "domain", "expected", "found", "nginx", "proxy", "reconcile", "update", "version"}));
  // Repeats stay in the prefill, unlike in the related actions of a suggestion.
  EXPECT_EQ(p["related_actions"], json({"update_server_from_local", "reverify", "reverify"}));
  // The item without a message adds no line to the observed messages, and the empty role is
  // written out as admin_agent.
  EXPECT_EQ(p["draft_summary"],
            "## Issue summary\n\n- Drift code(s): reverse_proxy_unknown, version_mismatch\n"
            "- Primary recommended action: reverify\n\n## Observed messages\n\n"
            "Expected 1.2.0, found 1.1.0 (true) https\n\n## Suggested next steps\n\n"
            "- `update_server_from_local`\n- `reverify`\n- `reverify`\n\n"
            "_Captured from reconcile · role: admin_agent_\n");

  // With nothing to report, each part has its own placeholder, except the next steps, which stay
  // blank.
  json none = build_kb_capture_prefill(json::array(), json::object(), "debug_agent");
  EXPECT_EQ(none["draft_summary"],
            "## Issue summary\n\n- Drift code(s): (none)\n- Primary recommended action: —\n\n## Observed messages\n\n"
            "(no message)\n\n## Suggested next steps\n\n\n_Captured from reconcile · role: debug_agent_\n");
  EXPECT_EQ(none["category"], "Troubleshooting");
  std::string code(120, 'x');
  // Only the first 80 of the 120 characters are kept, and the dots are added on top of them.
  EXPECT_EQ(build_kb_capture_prefill(json::array({item(code, "")}), json::object(), "")["title"],
            "Issue: " + std::string(80, 'x') + "...");
}

TEST_F(RepairHooks, AttachedFieldsHaveOneShapeAndKeepEarlierFeedback) {
  entry("kb-a", "Compose service", "Troubleshooting", "compose", "Start it.");
  entry("kb-b", "Docker", "Runbook", "docker", "Restart docker.");
  entry("kb-c", "Service", "Troubleshooting", "service", "Check the unit.");
  json result =
      drift_result("drift_detected", json::array({item("compose_service_not_running", "web is exited", "warning")}));
  // Stands for feedback recorded by an earlier pass; attaching again must carry these two values
  // over and not reset them.
  result["knowledge_trace"] = {{"knowledge_used", true}, {"selected_knowledge_id", "kb-b"}};
  json out = attach(result, "", "srv-1", "h.example");
  EXPECT_EQ(out["server_id"], "srv-1") << "the result's own keys stay";
  const json& trace = out["knowledge_trace"];
  // The 9.00 is kb-a: 3 for the tag compose, 2 for the words compose and service, and 3 + 1 for
  // Troubleshooting under the admin role.
  EXPECT_EQ(trace["scoring"],
            "base + usage + success + recency - penalty | top_final=9.00; base=9.00 | n_suggestions=3;"
            "capture_recommended=False;drift_status=drift_detected;repeated_error=False");
  // The keys are compared in iteration order, so the order in which the trace is filled is part of
  // the expected shape.
  std::vector<std::string> keys;
  for (const auto& [k, v] : trace.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"matched_ids", "scoring", "top_reason", "knowledge_summary",
                                            "primary_knowledge_id", "knowledge_used", "capture_candidate",
                                            "kb_capture_reason", "saved_to_kb", "selected_knowledge_id",
                                            "repeated_error_detected"}));
  EXPECT_EQ(trace["matched_ids"].size(), 3u);
  EXPECT_EQ(trace["knowledge_used"], true);
  EXPECT_EQ(trace["selected_knowledge_id"], "kb-b");
  EXPECT_EQ(trace["saved_to_kb"], false);
  EXPECT_EQ(trace["knowledge_summary"], out["knowledge_suggestions"]["summary"]);
  EXPECT_EQ(out["kb_capture_prefill"]["reconcile_id"], "job-1");
  EXPECT_EQ(out["kb_capture_prefill"]["server_id"], "srv-1");
  EXPECT_EQ(out["kb_capture_candidate"], false);
  // The files start without a counter, so one run takes each to 1. This has to be checked before
  // the next attach(), which suggests the same three entries again.
  for (const char* id : {"kb-a", "kb-b", "kb-c"}) EXPECT_EQ(suggested(id), 1) << id;

  // Drift is a string and the guidance an array, where objects are expected. Both are treated as
  // empty, and the three entries still come back on their category weights alone.
  json odd = attach(json{{"drift", "broken"}, {"repair_guidance", json::array()}});
  EXPECT_EQ(odd["knowledge_suggestions"]["summary"]["count"], 3);
  EXPECT_EQ(odd["kb_capture_prefill"]["primary_drift_code"], "unknown");
  // Neither the result nor the argument names a server, so the key is left out.
  EXPECT_FALSE(odd["kb_capture_prefill"].contains("server_id"));
}

TEST_F(RepairHooks, ParallelRunsCountEverySuggestion) {
  entry("kb-one", "Port", "Troubleshooting", "port", "x", "times_suggested: 5\n");
  json result = drift_result("drift_detected", json::array({item("port_not_listening", "")}));
  // Both threads share the folders, the history and `result`, and update the same file. If reading
  // and writing the counter were not one step, both could read 5 and both store 6, losing a
  // suggestion.
  std::thread a([&] { attach(result); });
  std::thread b([&] { attach(result); });
  // Both threads have to end before the counter is read, and before `result`, which they hold by
  // reference, goes out of scope.
  a.join();
  b.join();
  EXPECT_EQ(suggested("kb-one"), 7);
}

}  // namespace
}  // namespace zom::knowledge
