/*
 * Builds a Knowledge Base entry as JSON from a confirmed reconcile capture. Each main value is
 * taken from the submitted body if it is filled there, else from the prefill, and for title and
 * category else from a fixed text. Tags that belong to the drift code are added, and the user's
 * notes, drift message and chosen action are appended to the content. Nothing is stored here: the
 * id and the time come from the caller, who gets the finished object back.
 */
#include "features/knowledge_capture_api/capture.h"

#include <algorithm>
#include <set>

#include "base/json_access.h"
#include "base/strings.h"
#include "services/knowledge/library.h"
#include "services/reconcile/repair_hooks.h"

namespace zom::knowledge_capture_api {

namespace {

namespace ja = json_access;

// The first of the texts that is not blank, trimmed; `fallback` when none is.
std::string first_filled(std::initializer_list<std::optional<std::string>> texts, const std::string& fallback) {
  // The order of the list is the order of preference, and a text of blanks counts as missing.
  for (const auto& t : texts)
    if (t && !str::trim(*t).empty()) return str::trim(*t);
  return fallback;
}

// Trimmed, empty ones dropped, at most `max`.
json trimmed_list(const std::vector<std::string>& items, size_t max) {
  json out = json::array();
  for (const auto& i : items) {
    std::string t = str::trim(i);
    // The limit counts the items kept, not those read: with a limit of 2, " a ", "", "b", "c"
    // gives "a" and "b".
    if (!t.empty() && out.size() < max) out.push_back(t);
  }
  return out;
}

}  // namespace

json captured_entry(const json& body, const json& prefill, const std::string& id, const std::string& now) {
  std::string title = first_filled({ja::text(body, "title"), ja::text(prefill, "title")}, "Reconcile capture");
  std::string category = first_filled({ja::text(body, "category"), ja::text(prefill, "category")}, "Uncategorized");
  // The comparison is exact, case included. It judges the text already chosen, so an unknown
  // category in the body becomes "Uncategorized" even when the prefill holds a valid one.
  if (std::find(knowledge::kCategories.begin(), knowledge::kCategories.end(), category) == knowledge::kCategories.end())
    category = "Uncategorized";

  std::vector<std::string> tags = ja::texts(body, "tags");
  // The lists are not merged: a single tag in the body sets the prefill's tags aside.
  if (tags.empty()) tags = ja::texts(prefill, "tags");
  if (std::string code = str::trim(ja::text(body, "drift_code").value_or("")); !code.empty()) {
    // Compared in lower case, so a tag "Nginx" keeps "nginx" from being added again. The added
    // tags go to the end, and are the first to fall to the limit applied below.
    std::set<std::string> have;
    for (const auto& t : tags) have.insert(str::lower(t));
    for (const auto& t : knowledge::tags_for_codes({code}))
      if (have.insert(str::lower(t)).second) tags.push_back(t);
  }
  std::vector<std::string> actions = ja::texts(body, "related_actions");
  if (actions.empty()) actions = ja::texts(prefill, "related_actions");

  std::string content = first_filled({ja::text(body, "body"), ja::text(prefill, "draft_summary")}, "");
  // For the body "x" and the notes "y" the content becomes "x", a blank line, the heading, a blank
  // line and "y".
  if (auto notes = ja::filled_text(body, "user_notes")) content += "\n\n## Notes\n\n" + str::trim(*notes);
  if (auto message = ja::filled_text(body, "message")) content += "\n\n## Drift message\n\n" + str::trim(*message);
  if (auto action = ja::nonempty_text(body, "selected_action")) content += "\n\n_Selected action: `" + *action + "`_\n";

  return {{"id", id},
          {"title", title},
          {"category", category},
          {"source", "reconcile_capture"},
          {"tags", trimmed_list(tags, kMaxCapturedTags)},
          {"created_at", now},
          {"updated_at", now},
          {"created_from", nullptr},
          {"origin_note_id", nullptr},
          {"extends", nullptr},
          {"exported_to", json::array()},
          {"version", 1},
          {"status", "unverified"},
          {"times_suggested", 0},
          {"times_used", 0},
          {"times_feedback", 0},
          {"success_rate", 0.0},
          {"related_actions", trimmed_list(actions, kMaxCapturedActions)},
          {"confidence", "user_confirmed"},
          {"content", content}};
}

}  // namespace zom::knowledge_capture_api
