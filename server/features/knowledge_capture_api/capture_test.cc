// The entry made from a reconcile run: which of the person's fields, the prefill and the fallbacks win,
// the drift code's tags, the sections of the text and the caps.
#include "features/knowledge_capture_api/capture.h"

#include <gtest/gtest.h>

namespace zom::knowledge_capture_api {
namespace {

// Takes the place of what knowledge::build_kb_capture_prefill returns for a run whose local health
// check failed, so these tests need neither a stored run nor the node.
json prefill() {
  return {{"title", "Local health check failing on target host"},
          {"category", "Troubleshooting"},
          {"tags", {"health", "docker"}},
          {"related_actions", {"repair_stack"}},
          {"draft_summary", "## Issue summary\n\n"},
          {"primary_drift_code", "health_local_failed"}};
}

// Each case names the one rule it checks, and json::object() stands for a request or a prefill
// that offers nothing. In the last case the drift code brings docker, health and install. Docker
// is already there under another case, so the person's spelling and place stay and only health and
// install are appended.
TEST(CapturedEntry, ThePersonsFieldsThenThePrefillThenTheFallbacks) {
  struct Case {
    const char* what;
    json body;
    json prefill;
    const char* title;
    const char* category;
    json tags;
  } cases[] = {
      {"prefill",
       json::object(),
       prefill(),
       "Local health check failing on target host",
       "Troubleshooting",
       {"health", "docker"}},
      {"own",
       {{"title", "  Fixed it  "}, {"category", "Runbook"}, {"tags", {" a ", "", "b"}}},
       prefill(),
       "Fixed it",
       "Runbook",
       {"a", "b"}},
      {"no title anywhere", {{"title", "   "}}, json::object(), "Reconcile capture", "Uncategorized", json::array()},
      {"a category outside the five",
       {{"category", "Notes"}},
       prefill(),
       "Local health check failing on target host",
       "Uncategorized",
       {"health", "docker"}},
      {"empty tags take the prefill's",
       {{"tags", json::array()}},
       prefill(),
       "Local health check failing on target host",
       "Troubleshooting",
       {"health", "docker"}},
      {"the drift code's tags added once",
       {{"drift_code", "health_local_failed"}, {"tags", {"Docker", "custom"}}},
       prefill(),
       "Local health check failing on target host",
       "Troubleshooting",
       {"Docker", "custom", "health", "install"}},
  };
  for (const auto& c : cases) {
    json e = captured_entry(c.body, c.prefill, "id-1", "2026-12-19T10:00:00.000000");
    EXPECT_EQ(e["title"], c.title) << c.what;
    EXPECT_EQ(e["category"], c.category) << c.what;
    EXPECT_EQ(e["tags"], c.tags) << c.what;
  }
}

TEST(CapturedEntry, TextSectionsAndTheRecordsFields) {
  json body = {{"body", "  My fix.  "},
               {"user_notes", " restarted docker "},
               {"message", "  "},
               {"selected_action", "repair_stack"},
               {"drift_code", "health_local_failed"}};
  json e = captured_entry(body, prefill(), "id-1", "2026-12-19T10:00:00.000000");
  // Every part is trimmed before joining, and the blank message leaves no heading behind. The text
  // ends in a newline only because the selected action closes it.
  EXPECT_EQ(e["content"], "My fix.\n\n## Notes\n\nrestarted docker\n\n_Selected action: `repair_stack`_\n");
  body["message"] = "port closed";
  body.erase("body");
  body.erase("selected_action");
  // Without a body the prefill's draft_summary opens the text, its trailing blank lines reduced to
  // the one separator between sections. The drift message follows the notes.
  EXPECT_EQ(captured_entry(body, prefill(), "i", "t")["content"],
            "## Issue summary\n\n## Notes\n\nrestarted docker\n\n## Drift message\n\nport closed");
  EXPECT_EQ(captured_entry(json::object(), json::object(), "i", "t")["content"], "");

  std::vector<std::string> keys;
  for (const auto& [k, v] : e.items()) keys.push_back(k);
  // The comparison covers the order of the fields too. It can hold only because json is
  // nlohmann::ordered_json, since the default json type sorts its keys.
  EXPECT_EQ(keys,
            (std::vector<std::string>{
                "id",         "title",           "category",       "source",         "tags",         "created_at",
                "updated_at", "created_from",    "origin_note_id", "extends",        "exported_to",  "version",
                "status",     "times_suggested", "times_used",     "times_feedback", "success_rate", "related_actions",
                "confidence", "content"}));
  EXPECT_EQ(e["id"], "id-1");
  EXPECT_EQ(e["source"], "reconcile_capture");
  EXPECT_EQ(e["created_at"], "2026-12-19T10:00:00.000000");
  EXPECT_EQ(e["updated_at"], e["created_at"]);
  EXPECT_EQ(e["status"], "unverified");
  EXPECT_EQ(e["version"], 1);
  EXPECT_EQ(e["success_rate"], 0.0);
  EXPECT_EQ(e["confidence"], "user_confirmed");
  EXPECT_EQ(e["related_actions"], json({"repair_stack"}));

  // push_back on a key that does not exist yet works because nlohmann turns the null value into an
  // array.
  json many = json::object();
  for (int i = 0; i < 30; ++i) {
    many["tags"].push_back("t" + std::to_string(i));
    many["related_actions"].push_back("a" + std::to_string(i));
  }
  json capped = captured_entry(many, prefill(), "i", "t");
  // 30 items go in, and kMaxCapturedTags and kMaxCapturedActions cut them to 24 and 16. The last
  // kept action is a15, so the cut takes the tail and the first ones win.
  EXPECT_EQ(capped["tags"].size(), 24u);
  EXPECT_EQ(capped["related_actions"].size(), 16u);
  EXPECT_EQ(capped["related_actions"][15], "a15");
}

}  // namespace
}  // namespace zom::knowledge_capture_api
