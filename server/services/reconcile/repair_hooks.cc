/*
 * Ranks knowledge base files against the drift items of a reconcile run, then writes the
 * suggestions, a capture decision and a draft article into the run's result.
 * attach_knowledge_to_reconcile_result drives it: read_query condenses the run into codes, tags
 * and keywords, score_entry rates a file against them, and the best entries are boosted by past
 * use, reordered and turned into JSON. The ids suggested go back to the folders as suggestion
 * counts, so one run's answer feeds the boosts of later ones. Findings must be filled from both
 * the drift items and the ranking before the summary and trace are built from it. A failure while
 * reading the history or ranking is logged and replaced by an empty answer.
 */
#include "services/reconcile/repair_hooks.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <map>
#include <regex>

#include "base/json_access.h"
#include "base/local_time.h"
#include "base/log.h"
#include "base/redact.h"
#include "base/strings.h"

namespace zom::knowledge {

namespace {

namespace ja = json_access;
using clock = std::chrono::system_clock;

auto& logger() { return log::named<"zom.knowledge.repair">(); }

// Lower bounds of the match score, both inclusive: 10.0 is already "high" and 5.0 already
// "medium", while 9.5 stays "medium". Usage boosts are never part of the score tested here.
constexpr double kHighFrom = 10.0;
constexpr double kMediumFrom = 5.0;
constexpr auto kRecent = std::chrono::hours(24 * 30);

// Used for a blank role. role_knowledge_bias_note also compares against it, so this role gets no
// note.
const char* kDefaultRole = "admin_agent";

std::string role_or_default(const std::string& role_id) {
  std::string r = str::trim(role_id);
  return r.empty() ? kDefaultRole : r;
}

// Finds the tags by exact code, unlike tags_for_codes, which also accepts a table code inside a
// longer one. The pointer leads into a function-local static table and so stays valid; null means
// the code has no row.
const std::vector<std::string>* table_tags(const std::string& code) {
  for (const auto& [c, tags] : drift_code_to_tags())
    if (c == code) return &tags;
  return nullptr;
}

// Lets hand-written fields of another type still be used: a numeric id 12 becomes "12", and null
// becomes empty text, which score_entry treats as absent.
std::string as_text(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return v.dump();
}

std::string fixed2(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

// Only the debug figures are rounded; sorting uses the full values, so two entries can show the
// same number and still have a definite order.
double round4(double v) { return std::round(v * 10000.0) / 10000.0; }

const char* relevance_of(double score) {
  if (score >= kHighFrom) return "high";
  if (score >= kMediumFrom) return "medium";
  return "low";
}

// Drift codes of the items: trimmed, empty ones dropped, each once, sorted.
std::vector<std::string> codes_of(const json& items) {
  // The set both removes duplicates and sorts. The order matters to callers:
  // build_kb_capture_prefill takes the first code as the primary one, and matched codes inherit
  // the sorting.
  std::set<std::string> out;
  if (items.is_array())
    for (const auto& i : items)
      if (std::string c = str::trim(ja::written_text(i, "code")); !c.empty()) out.insert(c);
  return {out.begin(), out.end()};
}

// The guidance items' recommended actions, trimmed, empty ones dropped, in order.
std::vector<std::string> actions_of(const json& guidance) {
  std::vector<std::string> out;
  json items = ja::member(guidance, "items");
  if (!items.is_array()) return out;
  for (const auto& i : items)
    if (std::string a = str::trim(ja::written_text(i, "recommended_action")); !a.empty()) out.push_back(a);
  return out;
}

// ISO 8601 as an instant: "Z" or an offset as written, no zone as UTC. None when unreadable.
std::optional<clock::time_point> instant_of(const std::string& raw) {
  std::string s = str::trim(raw);
  if (s.empty()) return std::nullopt;
  // Group 1 is the text before the zone, 2 a Z, 3 to 5 the sign, hours and minutes of an offset,
  // whose colon is optional.
  static const std::regex zone(R"(^(.*\d)(?:([Zz])|([+-])(\d{2}):?(\d{2}))$)");
  std::smatch m;
  std::chrono::minutes offset{0};
  std::string wall = s;
  // The part before the zone must hold a T or a space, so that the digits and dashes of a bare
  // date are not taken for an offset.
  if (std::regex_match(s, m, zone) && (m[2].matched || m[3].matched) &&
      m[1].str().find_first_of("Tt ") != std::string::npos) {
    wall = m[1].str();
    if (m[3].matched) {
      // For a time of 10:00 written with +02:00 this gives 120 minutes, and subtracting them below
      // yields 08:00 UTC. With -02:00 the offset is negated and the result is 12:00 UTC.
      offset = std::chrono::minutes(std::stoi(m[4]) * 60 + std::stoi(m[5]));
      if (m[3] == "-") offset = -offset;
    }
  }
  try {
    // Parsed without a zone, the value is its wall clock: read as UTC, then the offset taken off.
    local_time::local_us t = local_time::parse_local_datetime(wall);
    return clock::time_point(std::chrono::duration_cast<clock::duration>(t.time_since_epoch()) - offset);
  } catch (const std::exception&) {
    // An unreadable time only costs the entry its recency; the file is still scored.
    return std::nullopt;
  }
}

// Carries one suggestion through the ranking. score_entry fills everything except final_score and
// debug, which add_usage_boosts sets later, so primary_order must not run before that step.
struct Ranked {
  json item;  // the suggestion as answered
  double match_score = 0;
  double final_score = 0;
  double success_ratio = 0;
  long long times_used = 0;
  std::optional<clock::time_point> last_used;
  bool recent = false;
  std::vector<std::string> matched;  // sorted
  json debug;
};

// "Known" means a match score of at least 5. Sorting, has_known_fix and the top reason share this
// test, so a change here shifts all three.
bool known(const std::string& relevance) { return relevance == "high" || relevance == "medium"; }

// Builds the sentence from whichever signals hold, in fixed order, and falls back to a general one
// so the text is never empty. It reads the relevance from the item, which must therefore still be
// in place.
std::string top_reason_of(const Ranked& r) {
  std::vector<std::string> parts;
  long long tu = r.times_used;
  // More uses allow a lower ratio: 2 uses in 5 suggestions (0.4) give the first wording, 1 use in
  // 2 (0.5) the second, and 3 in 10 (0.3) neither.
  if (tu >= 2 && r.success_ratio >= 0.35) parts.emplace_back("high success rate among past suggestions");
  else if (tu >= 1 && r.success_ratio >= 0.5) parts.emplace_back("strong helpful signal from prior runs");
  if (!r.matched.empty()) parts.push_back("matches drift code: " + r.matched.front());
  if (known(r.item["relevance"].get<std::string>())) parts.emplace_back("strong text/tag match for this issue");
  if (r.recent && tu >= 1) parts.emplace_back("recently helped on a similar check");
  if (parts.empty()) parts.emplace_back("best-ranked match for this reconcile context");
  std::string out = str::join(parts, "; ");
  if (out.size() > 220) out = out.substr(0, 220);
  return out;
}

}  // namespace

// Exact codes are looked up here by table_tags, and tags_for_codes also searches for these codes
// inside longer ones. A new short code would therefore add its tags to every longer code that
// contains it.
const std::vector<std::pair<std::string, std::vector<std::string>>>& drift_code_to_tags() {
  static const std::vector<std::pair<std::string, std::vector<std::string>>> table = {
      {"health_check_failed", {"health", "install", "docker"}},
      {"health_local_failed", {"health", "install", "docker"}},
      {"health_public_failed", {"health", "public", "proxy", "docker"}},
      {"port_not_listening", {"port", "service", "docker", "proxy"}},
      {"reverse_proxy_domain_missing", {"proxy", "caddy", "nginx", "domain"}},
      {"reverse_proxy_upstream_mismatch", {"proxy", "caddy", "nginx", "domain"}},
      {"reverse_proxy_unknown", {"proxy", "caddy", "nginx", "domain"}},
      {"version_mismatch", {"version", "update", "reconcile"}},
      {"public_health_version_mismatch", {"version", "health", "public"}},
      {"build_mismatch", {"version", "build", "reconcile"}},
      {"ssh_unreachable", {"ssh", "connection", "host"}},
      {"install_dir_missing", {"install", "reinstall", "server"}},
      {"compose_missing", {"compose", "docker", "install"}},
      {"compose_service_not_running", {"docker", "compose", "service"}},
      {"scan_failed", {"ssh", "scan", "reconcile"}},
      {"scan_incomplete", {"reconcile", "scan"}},
      {"expected_state_incomplete", {"reconcile", "version"}},
      {"version_unknown", {"version", "reconcile"}},
  };
  return table;
}

// Titles for the capture draft. A code without a row, such as scan_failed, gets a title made from
// its own text in build_kb_capture_prefill.
const std::vector<std::pair<std::string, std::string>>& code_to_title_hint() {
  static const std::vector<std::pair<std::string, std::string>> table = {
      {"reverse_proxy_domain_missing", "Reverse proxy or domain routing issue on target host"},
      {"reverse_proxy_upstream_mismatch", "Reverse proxy upstream mismatch after deploy"},
      {"reverse_proxy_unknown", "Reverse proxy configuration unclear or incomplete"},
      {"health_local_failed", "Local health check failing on target host"},
      {"health_public_failed", "Public health endpoint failing behind proxy"},
      {"port_not_listening", "Expected port not listening on target host"},
      {"compose_service_not_running", "Docker Compose service not running"},
      {"version_mismatch", "Version mismatch between control plane and target"},
      {"public_health_version_mismatch", "Public health version differs from expected"},
      {"ssh_unreachable", "SSH unreachable — connection or host key issue"},
      {"install_dir_missing", "Install directory missing on target host"},
      {"compose_missing", "Compose file missing on target host"},
      {"build_mismatch", "Build ID mismatch between environments"},
  };
  return table;
}

// The base points an entry gets for its category before any match. The row values follow the order
// of the columns array, so both must change together. deploy_agent with "Deployment" gives 4; an
// unlisted role uses the general row, and an unlisted category gives 1 for any role.
double role_category_weight(const std::string& role_id, const std::string& category) {
  // Troubleshooting, Runbook, Deployment, Architecture
  static const std::map<std::string, std::array<double, 4>> table = {
      {"debug_agent", {4, 2, 1, 0}}, {"server_ops_agent", {3, 4, 2, 1}}, {"deploy_agent", {3, 2, 4, 1}},
      {"admin_agent", {3, 3, 2, 2}}, {"planner_agent", {2, 2, 3, 3}},    {"coder_agent", {3, 2, 3, 2}},
  };
  static const std::array<double, 4> other = {2, 2, 2, 1};
  static const std::array<const char*, 4> columns = {"Troubleshooting", "Runbook", "Deployment", "Architecture"};
  auto it = table.find(role_or_default(role_id));
  const auto& row = it == table.end() ? other : it->second;
  for (size_t i = 0; i < columns.size(); ++i)
    if (category == columns[i]) return row[i];
  return 1;
}

std::optional<std::string> role_knowledge_bias_note(const std::string& role_id) {
  static const std::map<std::string, std::string> notes = {
      {"debug_agent", "Prioritized for: Debug Agent (troubleshooting knowledge)."},
      {"server_ops_agent", "Prioritized for: Server Ops Agent (runbooks and troubleshooting)."},
      {"deploy_agent", "Prioritized for: Deploy Agent (deployment and troubleshooting)."},
      {"planner_agent", "Prioritized for: Planner Agent (scope, architecture, and deployment context)."},
      {"coder_agent", "Prioritized for: Coder Agent (implementation and troubleshooting knowledge)."},
  };
  std::string role = role_or_default(role_id);
  // The default role is treated as having no bias, which also covers a blank role id. Roles
  // without a prepared sentence get one built from the id itself.
  if (role == kDefaultRole) return std::nullopt;
  if (auto it = notes.find(role); it != notes.end()) return it->second;
  return "Prioritized for: " + role + ".";
}

std::set<std::string> tags_for_codes(const std::vector<std::string>& codes) {
  std::set<std::string> out;
  for (const std::string& raw : codes) {
    std::string code = str::trim(raw);
    if (code.empty()) continue;
    for (const auto& [other, tags] : drift_code_to_tags()) {
      // A code also collects the tags of each table code it contains:
      // public_health_version_mismatch takes its own three and those of version_mismatch, giving
      // health, public, reconcile, update and version.
      if (other != code && code.find(other) == std::string::npos) continue;
      for (const auto& t : tags) out.insert(str::lower(t));
    }
  }
  return out;
}

// Splits text into words of 2 to 49 characters that start with an ASCII letter or digit and may go
// on with underscores and dashes. "port-80: down" gives "port-80" and "down". Case is kept, so
// callers lower the text first.
std::vector<std::string> word_tokens(const std::string& text) {
  auto head = [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  auto tail = [&](unsigned char c) { return head(c) || c == '_' || c == '-'; };
  std::vector<std::string> out;
  size_t i = 0, n = text.size();
  while (i < n) {
    // The cast to unsigned char keeps bytes above 127 out of the negative range; they match no
    // class here and so separate words.
    if (!head(static_cast<unsigned char>(text[i]))) {
      ++i;
      continue;
    }
    size_t j = i + 1;
    while (j < n && j - i < 49 && tail(static_cast<unsigned char>(text[j]))) ++j;
    if (j - i < 2) {
      ++i;
      continue;
    }
    out.push_back(text.substr(i, j - i));
    i = j;
  }
  return out;
}

namespace {

// The drift items a match is judged on: the errors and warnings of the run; its notes ("info") only
// when it found nothing else, so a note never outweighs what actually failed.
json deciding_items(const json& drift_items) {
  // Anything but an array becomes an empty one, so the query then has no codes and no message
  // words, and entries are judged mostly by role and category.
  if (!drift_items.is_array()) return json::array();
  json found = json::array();
  for (const auto& i : drift_items)
    if (ja::written_text(i, "severity") != "info") found.push_back(i);
  // With one error and two notes only the error is returned; with two notes alone both are, so a
  // run that has only notes can still get suggestions.
  return found.empty() ? drift_items : found;
}

}  // namespace

namespace {

// What the run asks about: its deciding codes, their tags, the words of its messages and the actions
// its guidance recommends.
struct RepairQuery {
  std::vector<std::string> codes;
  std::set<std::string> code_tags;
  std::set<std::string> keywords;
  json related_actions = json::array();
  std::string role;
};

// The codes, tags and messages come from the deciding items only, so words in a note do not
// attract entries while there is an error or warning. Actions come from the guidance and are
// copied to each suggestion; they add nothing to the score.
RepairQuery read_query(const json& all_drift_items, const json& repair_guidance, const std::string& role_id) {
  RepairQuery q;
  const json drift_items = deciding_items(all_drift_items);
  q.codes = codes_of(drift_items);
  std::vector<std::string> messages;
  if (drift_items.is_array())
    for (const auto& i : drift_items)
      if (std::string m = ja::written_text(i, "message"); !m.empty()) messages.push_back(m);
  std::string message_text = str::lower(str::join(messages, " "));
  q.code_tags = tags_for_codes(q.codes);
  // The code tags are keywords too, so a tag shared by an entry and a drift code scores even when
  // no message mentions it.
  q.keywords = q.code_tags;
  for (const auto& t : word_tokens(message_text))
    if (t.size() >= 4) q.keywords.insert(t);
  std::set<std::string> seen;
  for (const auto& a : actions_of(repair_guidance))
    if (q.related_actions.size() < 8 && seen.insert(a).second) q.related_actions.push_back(a);
  q.role = role_or_default(role_id);
  return q;
}

// The codes an entry answers: by its tags first, else by its text.
std::vector<std::string> matched_codes(const std::vector<std::string>& codes, const std::set<std::string>& entry_tags,
                                       const std::string& entry_text) {
  std::vector<std::string> matched;
  for (const auto& c : codes) {
    const auto* own = table_tags(c);
    if (!own) continue;
    for (const auto& t : *own)
      if (entry_tags.count(str::lower(t))) {
        matched.push_back(c);
        break;
      }
  }
  // The text is searched only when no code matched by tag. One tag match therefore settles the
  // list, and codes that merely appear in the text are not added to it.
  if (!matched.empty()) return matched;
  for (const auto& c : codes) {
    const auto* own = table_tags(c);
    if (!own) continue;
    for (const auto& t : *own)
      if (entry_text.find(str::lower(t)) != std::string::npos) {
        matched.push_back(c);
        break;
      }
  }
  return matched;
}

// Words the "reason" field from the same match data as the score. The keyword sentence is the
// fallback when neither a code nor a tag links the entry to the run.
std::string reason_of(const std::vector<std::string>& matched, const std::set<std::string>& entry_tags,
                      const std::set<std::string>& code_tags) {
  std::vector<std::string> reason;
  if (!matched.empty()) {
    // Names at most four codes; the min keeps the end iterator inside the vector when fewer
    // matched.
    std::vector<std::string> first(matched.begin(), matched.begin() + std::min<size_t>(4, matched.size()));
    reason.push_back("Matched drift code(s) " + str::join(first, ", ") + " with Knowledge Base tags or text.");
  }
  bool overlap = false;
  for (const auto& t : entry_tags)
    if (code_tags.count(t)) overlap = true;
  if (overlap) reason.emplace_back("Overlapping tags with this issue context.");
  if (reason.empty()) reason.emplace_back("Keyword overlap with drift messages or recommended actions.");
  return str::join(reason, " ");
}

// One knowledge file scored against the query; none when it matches too little to suggest.
std::optional<Ranked> score_entry(const RepairQuery& q, const Entry& e, clock::time_point now) {
  std::string id = as_text(e.fields["id"]);
  // An entry without an id cannot be counted as suggested or selected later, so it is left out.
  if (str::trim(id).empty()) return std::nullopt;
  std::set<std::string> entry_tags;
  json tags_as_written = json::array();
  std::vector<std::string> tag_texts;
  if (e.fields["tags"].is_array()) {
    for (const auto& t : e.fields["tags"]) {
      std::string text = as_text(t);
      tag_texts.push_back(text);
      if (text.empty()) continue;
      entry_tags.insert(str::lower(text));
      // Only the answered list stops at 24 tags. Matching uses entry_tags, which takes every
      // non-empty tag.
      if (tags_as_written.size() < 24) tags_as_written.push_back(text);
    }
  }
  std::string title = as_text(e.fields["title"]);
  std::string category = e.fields["category"].is_string() ? e.fields["category"].get<std::string>() : "";
  if (category.empty()) category = "Troubleshooting";
  // Tags are part of the searched text, so a tag of three or more letters that is also a keyword
  // scores twice: 3 points as a tag and 1 as text, 4 in all.
  std::string entry_text = str::lower(title + "\n" + str::join(tag_texts, " ") + "\n" + e.content);

  double tag_score = 0;
  for (const auto& t : entry_tags)
    if (q.keywords.count(t)) tag_score += 3;
  double keyword_score = 0;
  for (const auto& k : q.keywords)
    if (k.size() >= 3 && entry_text.find(k) != std::string::npos) keyword_score += 1;
  double role_bonus = role_category_weight(q.role, category);
  // Added on top of the role's weight, so these categories win close calls: a Runbook entry for
  // server_ops_agent starts at 4 + 0.5 = 4.5.
  if (category == "Troubleshooting") role_bonus += 1.0;
  else if (category == "Runbook") role_bonus += 0.5;
  double total = tag_score + keyword_score + role_bonus;

  std::vector<std::string> matched = matched_codes(q.codes, entry_tags, entry_text);
  // The role points alone can fall short: a Runbook entry for planner_agent starts at 2 + 0.5 =
  // 2.5 and is dropped without a hit, while one keyword lifts it to 3.5 and keeps it. A matched
  // code keeps an entry at any total.
  if (total < 3.0 && matched.empty() && tag_score == 0) return std::nullopt;

  Ranked r;
  r.match_score = total;
  r.matched = matched;  // codes are sorted, so are these
  long long ts = ja::integer(e.fields, "times_suggested").value_or(0);
  long long tu = ja::integer(e.fields, "times_used").value_or(0);
  std::string last_used = e.fields["last_used_at"].is_string() ? e.fields["last_used_at"].get<std::string>() : "";
  r.times_used = tu;
  // A count of zero suggestions is taken as 1 to avoid dividing by zero.
  r.success_ratio = static_cast<double>(tu) / static_cast<double>(std::max<long long>(ts, 1));
  r.last_used = instant_of(last_used);
  r.recent = r.last_used && *r.last_used >= now - kRecent;

  json related_codes = json::array();
  if (!matched.empty()) {
    for (const auto& c : matched) related_codes.push_back(c);
  } else {
    // With no code matched, the first five codes of the run stand in, so the suggestion still
    // shows what it was offered for.
    for (size_t i = 0; i < q.codes.size() && i < 5; ++i) related_codes.push_back(q.codes[i]);
  }
  r.item = {{"knowledge_id", id},
            {"title", title.empty() ? "Untitled" : title},
            {"category", category},
            {"tags", tags_as_written},
            {"reason", reason_of(matched, entry_tags, q.code_tags)},
            {"relevance", relevance_of(total)},
            {"related_drift_codes", related_codes},
            {"related_actions", q.related_actions},
            {"times_used", tu},
            {"times_suggested", ts},
            {"last_used_at", last_used}};
  return r;
}

std::vector<Ranked> score_knowledge(const Folders& f, const RepairQuery& q, clock::time_point now) {
  std::vector<Ranked> ranked;
  for (const fs::path& p : list_kb_paths(f)) {
    Entry e;
    try {
      e = read_kb_file(f, p);
    } catch (const std::exception& ex) {
      logger()->debug("Knowledge file {} skipped: {}", p.filename().string(), redact::mask_sensitive_str(ex.what()));
      continue;
    }
    if (auto r = score_entry(q, e, now)) ranked.push_back(std::move(*r));
  }
  return ranked;
}

// Adds past usefulness to the match score. An entry at 9 that was used 4 times in 8 suggestions,
// and recently, gets 0.2 + 0.25 + 0.1 and ends at 9.55. One at 9 used once in 5, not recently,
// gets 0.05 + 0.1 - 0.5 and ends at 8.65.
void add_usage_boosts(std::vector<Ranked>& ranked) {
  for (Ranked& r : ranked) {
    long long ts = r.item["times_suggested"].get<long long>();
    // Reaches its cap of 0.5 at ten uses, so sheer age and popularity cannot outweigh a better
    // match.
    double usage = std::min(static_cast<double>(r.times_used) * 0.05, 0.5);
    double success = r.success_ratio * 0.5;
    double recency = r.recent ? 0.1 : 0.0;
    // Applies only from the third suggestion on, so a new entry is not marked down before it had a
    // chance to be used.
    double penalty = ts >= 3 && r.success_ratio < 0.3 ? 0.5 : 0.0;
    r.final_score = r.match_score + usage + success + recency - penalty;
    r.debug = {{"match_score", round4(r.match_score)}, {"usage_boost", round4(usage)},
               {"success_boost", round4(success)},     {"recency_boost", round4(recency)},
               {"penalty", round4(penalty)},           {"final_score", round4(r.final_score)}};
  }
}

// Known fixes first, then those matching a code, then by score, success, use and recency.
void primary_order(std::vector<Ranked>& ranked) {
  std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    bool ak = known(a.item["relevance"].get<std::string>()), bk = known(b.item["relevance"].get<std::string>());
    // Relevance goes before the boosted score: an entry matched at 4.9 and boosted to 5.5 still
    // sorts below one matched at 5.0. "high" and "medium" count as equal here and are separated by
    // the later tests.
    if (ak != bk) return ak;
    if (a.matched.empty() != b.matched.empty()) return !a.matched.empty();
    if (a.final_score != b.final_score) return a.final_score > b.final_score;
    if (a.success_ratio != b.success_ratio) return a.success_ratio > b.success_ratio;
    if (a.times_used != b.times_used) return a.times_used > b.times_used;
    // An empty optional compares less than any time, so entries never used, or with an unreadable
    // time, come last among equals.
    if (a.last_used != b.last_used) return a.last_used > b.last_used;  // none is the earliest
    return false;
  });
}

json answer_of(std::vector<Ranked>& ranked, const std::string& role_id, bool rank_debug) {
  // Must be taken before the loop below, which moves the items out of ranked and leaves nothing
  // for top_reason_of to read.
  std::string top_reason = ranked.empty() ? "" : top_reason_of(ranked.front());
  std::string scoring = "base + usage + success + recency - penalty";
  if (!ranked.empty())
    scoring += " | top_final=" + fixed2(ranked.front().final_score) + "; base=" + fixed2(ranked.front().match_score);
  json items = json::array();
  bool has_known_fix = false, all_low = true;
  for (Ranked& r : ranked) {
    // Added before the item is moved into the answer, and only on request, so ordinary answers
    // carry no scoring details.
    if (rank_debug) r.item["_rank_debug"] = r.debug;
    std::string relevance = r.item["relevance"];
    has_known_fix = has_known_fix || known(relevance);
    all_low = all_low && relevance == "low";
    items.push_back(std::move(r.item));
  }
  json summary = {{"count", items.size()},
                  {"has_known_fix", has_known_fix},
                  {"primary_knowledge_id", items.empty() ? json(nullptr) : items[0]["knowledge_id"]},
                  {"weak_match_only", !items.empty() && all_low}};
  if (auto note = role_knowledge_bias_note(role_id)) summary["role_bias_note"] = *note;
  return {{"summary", summary}, {"items", items}, {"top_reason", top_reason}, {"scoring_trace", scoring}};
}

}  // namespace

json find_relevant_knowledge_for_repair(const Folders& f, const json& all_drift_items, const json& repair_guidance,
                                        const std::string& role_id, bool rank_debug, clock::time_point now) {
  RepairQuery q = read_query(all_drift_items, repair_guidance, role_id);
  std::vector<Ranked> ranked = score_knowledge(f, q, now);
  // By match score, the listing order among equals; the first 8.
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const Ranked& a, const Ranked& b) { return a.match_score > b.match_score; });
  // The cut comes before the usage boosts, so past use can reorder the suggestions that remain but
  // cannot bring back an entry that was cut for its match score.
  if (ranked.size() > kMaxSuggestions) ranked.resize(kMaxSuggestions);
  add_usage_boosts(ranked);
  primary_order(ranked);
  return answer_of(ranked, role_id, rank_debug);
}

// Drafts a knowledge article from the run. Unlike read_query it uses all the drift items, notes
// included, because it records what was seen rather than ranking entries.
json build_kb_capture_prefill(const json& drift_items, const json& repair_guidance, const std::string& role_id) {
  std::vector<std::string> codes = codes_of(drift_items);
  // The codes are sorted, so the primary is the alphabetically first, not the most severe: of
  // port_not_listening and health_local_failed it is the latter.
  std::string primary = codes.empty() ? "unknown" : codes.front();
  std::vector<std::string> messages;
  if (drift_items.is_array())
    for (const auto& i : drift_items) messages.push_back(ja::written_text(i, "message"));
  std::string message_text = str::join(messages, " ");

  std::string title;
  for (const auto& [code, hint] : code_to_title_hint())
    if (code == primary) title = hint;
  // A code without a prepared title is spelled out, so scan_failed becomes "Issue: scan failed".
  if (title.empty()) {
    std::string spaced = primary;
    std::replace(spaced.begin(), spaced.end(), '_', ' ');
    title = "Issue: " + spaced;
  }
  // Keeps 87 bytes and adds three dots, which gives exactly the limit of 90.
  if (title.size() > 90) title = title.substr(0, 87) + "...";

  std::string category = "Troubleshooting";
  for (const auto& c : codes)
    if (str::starts_with(c, "reverse_proxy")) category = "Deployment";

  std::set<std::string> tags = tags_for_codes(codes);
  // Words that turn up in many messages but say nothing about the problem. They are filtered only
  // from message words, not from the tags of a code.
  static const std::set<std::string> stop = {"true", "false", "null", "http", "https"};
  for (const auto& t : word_tokens(str::lower(message_text)))
    if (t.size() >= 4 && !stop.count(t)) tags.insert(t);
  json tag_list = json::array();
  for (const auto& t : tags)
    if (tag_list.size() < 16) tag_list.push_back(t);

  std::vector<std::string> actions = actions_of(repair_guidance);
  std::string primary_action;
  json summary = ja::member(repair_guidance, "summary");
  if (summary.is_object()) primary_action = ja::written_text(summary, "primary_recommended_action");

  std::vector<std::string> lines = {
      "## Issue summary",
      "",
      "- Drift code(s): " + (codes.empty() ? std::string("(none)") : str::join(codes, ", ")),
      "- Primary recommended action: " + (primary_action.empty() ? "—" : primary_action),
      "",
      "## Observed messages",
      ""};
  // Messages are joined even when empty, which can leave nothing but spaces; trimming first lets
  // the placeholder appear in that case.
  std::string observed = str::trim(message_text);
  lines.push_back(observed.empty() ? "(no message)" : observed);
  lines.insert(lines.end(), {"", "## Suggested next steps", ""});
  // The readable draft lists up to 6 actions, while related_actions below keeps up to 12 for use
  // as data.
  for (size_t i = 0; i < actions.size() && i < 6; ++i) lines.push_back("- `" + actions[i] + "`");
  lines.push_back("");
  lines.push_back("_Captured from reconcile · role: " + role_or_default(role_id) + "_");
  lines.push_back("");

  json related = json::array();
  for (size_t i = 0; i < actions.size() && i < 12; ++i) related.push_back(actions[i]);
  return {{"title", title},
          {"category", category},
          {"tags", tag_list},
          {"related_actions", related},
          {"draft_summary", str::join(lines, "\n")},
          {"primary_drift_code", primary}};
}

// Tells whether a recent run on the same server shared at least one drift code with this one.
// Without codes, or without both a server id and a host, there is nothing to compare and the
// answer is false.
bool repeated_error_detected(const reconcile::History& history, const std::string& server_id, const std::string& host,
                             const std::vector<std::string>& codes) {
  if (codes.empty()) return false;
  std::string wanted_host = str::trim(host);
  if (server_id.empty() && wanted_host.empty()) return false;
  std::set<std::string> current(codes.begin(), codes.end());
  for (const auto& row : history.list_history(10)) {
    // A given server id decides alone; the host is compared only when there is none. A row with
    // the same host but another id therefore does not count.
    bool counts = !server_id.empty() ? ja::written_text(row, "server_id") == server_id
                                     : str::trim(ja::written_text(row, "host")) == wanted_host;
    if (!counts) continue;
    for (const auto& c : codes_of(ja::member(ja::member(ja::member(row, "result"), "drift"), "items")))
      if (current.count(c)) return true;
  }
  return false;
}

namespace {

// Wraps the check so that an absent or failing history reads as "not repeated" and the result is
// still completed.
bool repeated_error(const RepairContext& ctx, const std::string& server_id, const std::string& host,
                    const std::vector<std::string>& codes) {
  if (!ctx.history) return false;
  try {
    return repeated_error_detected(*ctx.history, str::trim(server_id), host, codes);
  } catch (const std::exception& e) {
    logger()->warn("Reconcile history not read for guided repair: {}", redact::mask_sensitive_str(e.what()));
    return false;
  }
}

// The ranking; every suggested entry counts one more suggestion.
json ranking_for(const RepairContext& ctx, const json& items, const json& guidance, const std::string& role_id,
                 std::vector<std::string>& ids) {
  json ranking;
  try {
    ranking = find_relevant_knowledge_for_repair(ctx.folders, items, guidance, role_id, ctx.rank_debug);
  } catch (const std::exception& e) {
    logger()->warn("Knowledge ranking skipped: {}", redact::mask_sensitive_str(e.what()));
    // Has the same keys as a real ranking, so callers can read the summary and items without
    // checking. The empty items also leave ids empty, and the run then counts as having no
    // suggestions.
    ranking = {{"summary", json::object()}, {"items", json::array()}, {"top_reason", ""}, {"scoring_trace", ""}};
  }
  for (const auto& i : ranking["items"]) ids.push_back(ja::written_text(i, "knowledge_id"));
  increment_times_suggested_for_ids(ctx.folders, ids);
  return ranking;
}

// What the run found, as the capture decision reads it.
struct Findings {
  std::string status;
  long long errors = 0;
  bool repeated = false;
  bool health = false;
  bool has_known_fix = false;
  bool no_suggestions = false;

  // Needs has_known_fix and no_suggestions, which are known only after the ranking. A run with
  // errors and a known fix is not recommended unless the drift is repeated.
  bool capture_recommended() const { return no_suggestions || repeated || (errors > 0 && !has_known_fix); }
  // Returns the first reason that applies, so the order is the priority: several errors, then
  // repetition, then health, then a single unexplained error. Empty means nothing stands out.
  std::string flag_reason() const {
    if (errors >= 2 && status == "drift_detected")
      return "Multiple error-level drift items detected; consider documenting the resolution in the Knowledge Base.";
    if (repeated)
      return "This drift pattern was seen recently on this server — capturing the fix may reduce repeat "
             "troubleshooting.";
    if (health && !has_known_fix)
      return "Health check issues with no strong Knowledge Base match yet — capturing a fix may help next time.";
    if (errors > 0 && !has_known_fix) return "High-severity reconcile issue with no confident Knowledge Base match.";
    return "";
  }
  // Prefers the specific reason and then falls back to more general ones. A run without errors and
  // without suggestions, for instance, gets the last sentence.
  std::string capture_reason() const {
    std::string reason = str::trim(flag_reason());
    if (!reason.empty()) return reason;
    if (status == "scan_failed") return "Reconcile scan failed; capture what you learned on the host.";
    if (capture_recommended()) return "Reconcile suggests capturing this outcome for future reference.";
    return "";
  }
};

json capture_prefill(const json& items, const json& guidance, const std::string& role_id,
                     const std::string& reconcile_job_id, const std::string& server_id) {
  json prefill = build_kb_capture_prefill(items, guidance, role_id);
  // The ids are set only when given, so a missing key means the run had none.
  if (!reconcile_job_id.empty()) prefill["reconcile_id"] = reconcile_job_id;
  if (!server_id.empty()) prefill["server_id"] = server_id;
  if (!prefill.contains("title")) prefill["title"] = "";
  if (!prefill.contains("category")) prefill["category"] = "Uncategorized";
  if (!prefill["tags"].is_array()) prefill["tags"] = json::array();
  if (!prefill["related_actions"].is_array()) prefill["related_actions"] = json::array();
  if (!prefill.contains("draft_summary")) prefill["draft_summary"] = "";
  return prefill;
}

json primary_id(const json& summary) {
  json primary = ja::member(summary, "primary_knowledge_id");
  // Turns an empty id into null, so readers have a single form of "no entry" to test for.
  if (primary.is_string() && primary.get<std::string>().empty()) primary = nullptr;
  return primary;
}

// The suggestions' summary in its one shape.
json normal_summary(const json& summary, size_t count, const Findings& found) {
  // The note is left out of the ranking for the default role; here it becomes an explicit null so
  // the summary has the same keys in every case.
  json note = ja::member(summary, "role_bias_note");
  if (!note.is_string() || note.get<std::string>().empty()) note = nullptr;
  return {{"count", count},
          {"has_known_fix", found.has_known_fix},
          {"primary_knowledge_id", primary_id(summary)},
          {"weak_match_only", ja::boolean(summary, "weak_match_only").value_or(false)},
          {"role_bias_note", note},
          {"capture_recommended", found.capture_recommended()}};
}

// The trace of what was matched and decided; what an earlier pass recorded of use and saving stays.
json knowledge_trace(const json& earlier, const json& ranking, const std::vector<std::string>& ids, const json& normal,
                     const Findings& found) {
  json matched_ids = json::array();
  for (const auto& id : ids) matched_ids.push_back(id);
  auto flag_word = [](bool b) { return b ? "True" : "False"; };
  size_t n = ranking["items"].size();
  json trace = {{"matched_ids", matched_ids},
                {"scoring", ja::written_text(ranking, "scoring_trace") + " | n_suggestions=" + std::to_string(n) +
                                ";capture_recommended=" + flag_word(found.capture_recommended()) +
                                ";drift_status=" + found.status + ";repeated_error=" + flag_word(found.repeated)}};
  if (std::string top = ja::written_text(ranking, "top_reason"); !top.empty()) trace["top_reason"] = top;
  trace["knowledge_summary"] = normal;
  trace["primary_knowledge_id"] = primary_id(ranking["summary"]);
  // Takes the value from the earlier trace when the key is there, so attaching again does not
  // reset what was recorded about use and saving. On a first pass the fallback is stored.
  auto kept = [&](const char* key, json fallback) {
    return earlier.is_object() && earlier.contains(key) ? earlier[key] : std::move(fallback);
  };
  trace["knowledge_used"] = kept("knowledge_used", false);
  // Both tests are needed: two errors with status drift_detected and a known fix give a flag
  // reason although capture_recommended is false, and the run is still a candidate.
  trace["capture_candidate"] = !found.flag_reason().empty() || found.capture_recommended();
  trace["kb_capture_reason"] = found.capture_reason();
  trace["saved_to_kb"] = kept("saved_to_kb", false);
  trace["selected_knowledge_id"] = kept("selected_knowledge_id", nullptr);
  trace["repeated_error_detected"] = found.repeated;
  return trace;
}

}  // namespace

json attach_knowledge_to_reconcile_result(const RepairContext& ctx, const json& result, const std::string& role_id,
                                          const std::string& reconcile_job_id, const std::string& server_id,
                                          const std::string& host) {
  // Input of the wrong shape is replaced by empty objects and arrays, here and in the next lines,
  // so the steps below can run and the answer carries the same added keys.
  json out = result.is_object() ? result : json::object();
  json drift = ja::member(out, "drift").is_object() ? ja::member(out, "drift") : json::object();
  json items = ja::member(drift, "items").is_array() ? ja::member(drift, "items") : json::array();
  json guidance = ja::member(out, "repair_guidance").is_object() ? ja::member(out, "repair_guidance") : json::object();
  std::vector<std::string> codes = codes_of(items);

  Findings found;
  found.status = ja::written_text(drift, "status");
  // Compares all the codes of the run, notes included, and not just the deciding ones used for
  // ranking.
  found.repeated = repeated_error(ctx, server_id, host, codes);
  for (const auto& i : items)
    if (str::lower(ja::written_text(i, "severity")) == "error") ++found.errors;
  found.health = std::any_of(codes.begin(), codes.end(), [](const std::string& c) {
    return c == "health_local_failed" || c == "health_public_failed";
  });
  std::vector<std::string> ids;
  // From here on the order matters: the ranking supplies the last two fields of Findings, and
  // normal_summary and knowledge_trace both derive the capture decision from them.
  json ranking = ranking_for(ctx, items, guidance, role_id, ids);
  found.has_known_fix = ja::boolean(ranking["summary"], "has_known_fix").value_or(false);
  found.no_suggestions = ranking["items"].empty();

  json normal = normal_summary(ranking["summary"], ranking["items"].size(), found);
  // Reads the earlier trace out of the result before the key is overwritten further down;
  // otherwise the recorded use and saving would be lost.
  json trace = knowledge_trace(ja::member(out, "knowledge_trace"), ranking, ids, normal, found);
  out["knowledge_suggestions"] = {{"summary", normal}, {"items", ranking["items"]}};
  // Copied from the trace rather than worked out again, so the top-level fields and the trace
  // cannot disagree.
  out["kb_capture_candidate"] = trace["capture_candidate"];
  out["kb_capture_reason"] = trace["kb_capture_reason"];
  out["kb_capture_prefill"] = capture_prefill(items, guidance, role_id, reconcile_job_id, server_id);
  out["knowledge_trace"] = trace;
  return out;
}

}  // namespace zom::knowledge
