/*
 * Turns free text into task titles, list names, search terms and an intent, using substring tests,
 * regular expressions and byte scans. parse_intent ties the pieces together: the model's reply
 * picks the kind of intent, and the details come from the reply, the user's message or both,
 * through the extractors above it. On the search side, normalize_search_terms strips the command
 * words, and stem_search_term then shortens single words for prepare_search_term and
 * build_search_candidates. Calls share nothing but constant regular expressions, each built on
 * first use.
 */
#include "features/workspace_assistant/text_tools.h"

#include <regex>
#include <sstream>

#include "base/strings.h"

namespace zom::workspace_assistant {

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

bool contains_any(const std::string& text, std::initializer_list<const char*> parts) {
  for (const char* p : parts)
    if (contains(text, p)) return true;
  return false;
}

// The search resumes where the last match was cut out, so a match that starts before the cut is
// missed: taking "ab" from "aabb" leaves "ab". The part must not be empty, or the loop would not
// end.
std::string remove_all(std::string text, const std::string& part) {
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at)) text.erase(at, part.size());
  return text;
}

const std::regex& bullet() {
  // The bullet sign is three UTF-8 bytes and the pattern works on bytes, so it is an alternative
  // of its own; in a bracket class each byte would match alone.
  static const std::regex r("^(?:-|\\*|\xE2\x80\xA2)\\s*");
  return r;
}
const std::regex& number() {
  static const std::regex r("^[0-9]+[.)]\\s*");
  return r;
}
const std::regex& check_box() {
  static const std::regex r("^\\[[ xX]\\]\\s*");
  return r;
}

std::string drop_prefix(const std::string& s, const std::regex& r) {
  return std::regex_replace(s, r, "", std::regex_constants::format_first_only);
}

std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

}  // namespace

std::string lower(const std::string& s) { return str::lower(s); }

size_t char_count(const std::string& s) {
  size_t n = 0;
  // Bytes of the form 10xxxxxx continue a character, so counting the others counts characters.
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string first_chars(const std::string& s, size_t n) {
  size_t seen = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      // The cut falls on the lead byte of character n + 1, so no multi-byte character is split.
      if (seen == n) return s.substr(0, i);
      ++seen;
    }
  }
  return s;
}

std::vector<std::string> extract_tasks(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    line = str::trim(line);
    if (line.empty()) continue;
    // Each kind of marker goes at most once and in this order: "* [ ] plums" becomes "plums", but
    // "1. - milk" keeps its dash.
    line = drop_prefix(drop_prefix(drop_prefix(line, bullet()), number()), check_box());
    if (char_count(line) > 2) out.push_back(line);
  }
  // The result is never empty: a blank text gives one entry, the text itself, untrimmed.
  if (out.empty()) out.push_back(text);
  return out;
}

std::string list_name_from_text(const std::string& text) {
  std::string line = str::trim(text.substr(0, text.find('\n')));
  if (char_count(line) > 50) {
    std::string cut = first_chars(line, 50);
    // Drops the last, possibly halved, word; a cut without a blank stays at 50 characters.
    auto blank = cut.rfind(' ');
    if (blank != std::string::npos) cut.erase(blank);
    line = cut + "...";
  }
  line = drop_prefix(drop_prefix(line, bullet()), number());
  return line.empty() ? "New List" : line;
}

std::optional<std::string> find_name(const std::string& lowered, const std::vector<std::string>& keywords) {
  std::string alternatives;
  for (const auto& k : keywords) alternatives += (alternatives.empty() ? "" : "|") + k;
  // Keywords enter the pattern unescaped. The leftmost hit in the text wins, whatever the keyword
  // order, and a keyword may be the tail of a longer word. An apostrophe ends the name too: "list
  // bob's things" gives "bob".
  const std::regex r("(?:" + alternatives + ")\\s+[\"']?([^\"']+)");
  std::smatch m;
  if (!std::regex_search(lowered, m, r)) return std::nullopt;
  std::string name = str::trim(m[1].str());
  if (name.empty()) return std::nullopt;
  return name;
}

std::optional<ReminderParts> find_reminder(const std::string& message, bool also_remind_user) {
  // The lazy group stops at the first date-like word, and any word ending in "day" is one: "remind
  // me to buy birthday cake" gives "buy" and "birthday".
  static const std::regex with_user(
      "remind (?:me|user) (?:to|about|that)?\\s*(.+?)(?:\\s+(?:on|due|by))?\\s*"
      "([0-9]{1,2}[/-][0-9]{1,2}[/-][0-9]{2,4}|\\w+day|tomorrow|today)",
      std::regex::icase);
  static const std::regex me_only(
      "remind me (?:to|about|that)?\\s*(.+?)(?:\\s+(?:on|due|by))?\\s*"
      "([0-9]{1,2}[/-][0-9]{1,2}[/-][0-9]{2,4}|\\w+day|tomorrow|today)",
      std::regex::icase);
  std::string lowered = lower(message);
  std::smatch m;
  if (!std::regex_search(lowered, m, also_remind_user ? with_user : me_only)) return std::nullopt;
  return ReminderParts{str::trim(m[1].str()), m[2].str()};
}

std::string normalize_search_terms(const std::string& message) {
  if (message.empty()) return "";
  std::string t = str::trim(lower(message));
  if (str::starts_with(t, "search:")) {
    t = str::trim(t.substr(t.find("search:") + 7));
  } else if (str::starts_with(t, "search ")) {
    t = str::trim(t.substr(6));
  }
  for (const char* word : {"find", "search", "where is", "show me", "look for"}) t = remove_all(t, word);
  size_t i = 0;
  // The cast matters because isspace is undefined for negative values, which UTF-8 bytes are where
  // char is signed.
  while (i < t.size() && (std::isspace(static_cast<unsigned char>(t[i])) ||
                          std::string_view(":;,'\"-").find(t[i]) != std::string_view::npos))
    ++i;
  return str::trim(t.substr(i));
}

std::string stem_search_term(const std::string& term) {
  std::string word = str::trim(lower(term));
  if (word.find(' ') != std::string::npos) return word;
  // The first ending that fits decides, so longer ones stand before "s": "boxes" loses "es". A
  // stem need not be a word: "cakes" gives "cak".
  for (const char* ending : {"ing", "ers", "ies", "ed", "es", "s"}) {
    std::string e = ending;
    if (word.size() <= 3 || !str::ends_with(word, e)) continue;
    std::string stem = word.substr(0, word.size() - e.size());
    // "flies" becomes "fl" and then "fly", just long enough to keep; "ties" gets no "y", and its
    // stem "t" is too short, so the word comes back whole.
    if (e == "ies" && word.size() > 4) stem += "y";
    return stem.size() < 3 ? word : stem;
  }
  return word;
}

std::string prepare_search_term(const std::string& message) {
  std::string terms = normalize_search_terms(message);
  auto words = words_of(terms);
  return words.size() == 1 ? stem_search_term(words[0]) : terms;
}

std::set<std::string> build_search_candidates(const std::string& text) {
  std::set<std::string> out;
  // The raw text is a source as well, so command words stay searchable: "search: cracks" gives
  // itself, "search:", "cracks" and "crack".
  for (const std::string& source : {lower(text), normalize_search_terms(text)}) {
    std::string whole = str::trim(source);
    if (whole.empty()) continue;
    out.insert(whole);
    for (const auto& w : words_of(whole)) {
      if (char_count(w) < 3) continue;
      out.insert(w);
      std::string stem = stem_search_term(w);
      if (char_count(stem) >= 3) out.insert(stem);
    }
  }
  return out;
}

Intent parse_intent(const std::string& reply, const std::string& message) {
  Intent intent;
  std::string r = lower(reply), m = lower(message);
  // The order of the branches is the priority: a reply with both "new list" and "remind" creates a
  // list.
  if (contains_any(r, {"create list", "make list", "new list", "generate list", "list called"})) {
    intent.type = "create_list";
    auto name = find_name(r, {"list", "named", "create"});
    if (!name) name = find_name(m, {"list", "named"});
    intent.list_name = name.value_or("New List");
    intent.tasks = extract_tasks(reply);
    // A single title usually means that the reply was one sentence and not a list, so the
    // message's lines replace it.
    if (intent.tasks.size() == 1) intent.tasks = extract_tasks(message);
  } else if (contains_any(r, {"create project", "make project", "new project"})) {
    intent.type = "create_project";
    auto name = find_name(r, {"project", "named"});
    if (!name) name = find_name(m, {"project", "named"});
    intent.project_name = name.value_or("New Project");
  } else if (contains(r, "remind")) {
    intent.type = "create_reminder";
    if (auto found = find_reminder(message, true)) {
      intent.reminder_text = found->text;
      intent.reminder_date = found->date;
    } else {
      // "remind me" has to go before "remind", or a stray "me" would stay in the text. The date
      // stays unset.
      intent.reminder_text = str::trim(remove_all(remove_all(m, "remind me"), "remind"));
    }
  } else if (contains_any(r, {"create a task", "add a task", "new task", "todo:"})) {
    intent.type = "create_task";
    static const std::regex opener("^(?:hey|hi|wendrin|please)\\s+");
    std::string t = str::trim(std::regex_replace(m, opener, "", std::regex_constants::format_first_only));
    t = str::trim(remove_all(remove_all(remove_all(t, "create a task"), "add a task"), "new task"));
    t = str::trim(remove_all(t, "todo:"));
    // The task text is lower case, except when nothing is left of it and the message itself is
    // used.
    intent.task_text = t.empty() ? str::trim(message) : t;
  } else if (contains_any(r, {"find", "search", "where is", "show me", "look for"})) {
    intent.type = "search";
    intent.search_terms = normalize_search_terms(message);
  }
  return intent;
}

}  // namespace zom::workspace_assistant
