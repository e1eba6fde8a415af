// The assistant's text tools: task titles and list names from pasted text, search terms and their
// candidates, and the intent read from a model reply. Pure functions; none fails on any text.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace zom::workspace_assistant {

struct Intent {
  // "create_list", "create_project", "create_reminder", "create_task", "search"; empty for none.
  std::string type;
  std::optional<std::string> list_name, project_name, reminder_text, reminder_date, search_terms, task_text;
  std::vector<std::string> tasks;
};

// ASCII lower case (the model's and the user's keywords are ASCII).
std::string lower(const std::string& s);
// Characters, not bytes, of UTF-8 text.
size_t char_count(const std::string& s);
// The first n characters of UTF-8 text.
std::string first_chars(const std::string& s, size_t n);

// One title per kept line (bullets, numbers and check boxes removed, longer than two characters);
// the whole text when no line is kept.
std::vector<std::string> extract_tasks(const std::string& text);
// The first line, cut at a blank to 50 characters plus "..." when longer, bullet and number removed;
// "New List" when nothing is left.
std::string list_name_from_text(const std::string& text);

// The name after the first keyword (or "named") followed by blanks, up to the next quote mark.
std::optional<std::string> find_name(const std::string& lowered, const std::vector<std::string>& keywords);
// Reminder text and date text of a message ("remind me to X on Y"); nullopt when the form is absent.
struct ReminderParts {
  std::string text;
  std::optional<std::string> date;
};
std::optional<ReminderParts> find_reminder(const std::string& message, bool also_remind_user);

std::string normalize_search_terms(const std::string& message);
std::string stem_search_term(const std::string& term);
std::string prepare_search_term(const std::string& message);
std::set<std::string> build_search_candidates(const std::string& text);

Intent parse_intent(const std::string& reply, const std::string& message);

}  // namespace zom::workspace_assistant
