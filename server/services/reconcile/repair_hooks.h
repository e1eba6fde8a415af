// Guided repair: the Knowledge Base articles that may fix the drift of a reconcile run, ranked from the
// local knowledge files (services/knowledge/library.h) by tags, keywords, the role that started the run
// and recorded usage; whether capturing the fix is recommended; the prefill of the capture form; and the
// knowledge fields every reconcile result carries, in one shape. Deterministic: the same files and
// history give the same answer.
//
//   RepairContext ctx{folders(s.env, s.paths), &s.reconcile.history(), s.env.kb_rank_debug};
//   json decorated = attach_knowledge_to_reconcile_result(ctx, result, role_id, job_id, server_id, host);
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "services/knowledge/library.h"
#include "services/reconcile/history.h"

namespace zom::knowledge {

// Drift code → Knowledge Base tags.
const std::vector<std::pair<std::string, std::vector<std::string>>>& drift_code_to_tags();
// Drift code → the title of a captured fix.
const std::vector<std::pair<std::string, std::string>>& code_to_title_hint();
// The weight of an entry's category for a role ("" counts as "admin_agent"); 1 for a category outside
// the table ("Uncategorized").
double role_category_weight(const std::string& role_id, const std::string& category);
// "Prioritized for: …" for the role, none for admin_agent (and an empty role).
std::optional<std::string> role_knowledge_bias_note(const std::string& role_id);

// Every code's own tags plus the tags of each other table code found inside it, lower-cased.
std::set<std::string> tags_for_codes(const std::vector<std::string>& codes);
// Runs of [a-z0-9][a-z0-9_-]{1,48} (either case) in `text`, in order, repeats kept.
std::vector<std::string> word_tokens(const std::string& text);

inline constexpr size_t kMaxSuggestions = 8;

// {summary {count, has_known_fix, primary_knowledge_id, weak_match_only[, role_bias_note]}, items,
// top_reason, scoring_trace}. `now` decides what counts as recently used. The errors and warnings
// among `drift_items` decide the match; its "info" items only when there is nothing else.
json find_relevant_knowledge_for_repair(const Folders& f, const json& drift_items, const json& repair_guidance,
                                        const std::string& role_id, bool rank_debug = false,
                                        std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// {title, category, tags, related_actions, draft_summary, primary_drift_code}
json build_kb_capture_prefill(const json& drift_items, const json& repair_guidance, const std::string& role_id);

// Whether one of the history's 10 newest rows of this server (by id, else by host) shares a drift code
// with `codes`. False without codes, or without both a server id and a host.
bool repeated_error_detected(const reconcile::History& history, const std::string& server_id, const std::string& host,
                             const std::vector<std::string>& codes);

struct RepairContext {
  Folders folders;
  const reconcile::History* history = nullptr;  // none: the error never counts as repeated
  bool rank_debug = false;
};

// A copy of `result` (a reconcile result or the failure stub) with knowledge_suggestions,
// kb_capture_candidate, kb_capture_reason, kb_capture_prefill and knowledge_trace; each suggested
// entry's file counts one more suggestion. Never throws for a result of odd shape.
json attach_knowledge_to_reconcile_result(const RepairContext& ctx, const json& result, const std::string& role_id,
                                          const std::string& reconcile_job_id, const std::string& server_id,
                                          const std::string& host);

}  // namespace zom::knowledge
