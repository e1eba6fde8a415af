// The workspace assistant: a chat that searches the user's workspace and creates lists, projects,
// reminders and tasks (asking the model server first when enabled, else by fixed rules), and two
// routes that make a list from an uploaded file or pasted text. Rows go into the user key's own
// database through the workspace's shared session and table names.
#include <array>
#include <memory>

#include "base/encoding.h"
#include "base/local_time.h"
#include "base/log.h"
#include "base/redact.h"
#include "base/strings.h"
#include "db/tables.h"
#include "features/workspace_assistant/model_client.h"
#include "features/workspace_assistant/text_tools.h"
#include "http/http_error.h"
#include "http/router.h"
#include "services/feature_module.h"
#include "services/workspace/workspace.h"

namespace zom::workspace_assistant {

using json = nlohmann::ordered_json;
using workspace::q;
using workspace::tables;

namespace {

// Every insert and update here goes through db::insert_row and db::update_row with this dialect.
// The hand-written queries also order by rowid, which is SQLite's own, so another database would
// need both changed.
constexpr db::Dialect kSqlite = db::Dialect::kSqlite;
// Cap on the tasks one new list takes; make_list drops the rest without an error. A pasted text of
// 60 lines gives a list of 50, and the task count reported to the client is 50 as well.
constexpr size_t kMaxTasks = 50;

auto& logger() { return log::named<"zom.workspace.assistant">(); }

// The module's settings, read from the context when its routes are made.
struct AssistantSettings {
  // Gives the default user for working out the workspace key and the tag shown on the routes.
  workspace::Settings workspace;
  ModelSettings model;
};

// Who is asking, worked out once per request by caller_of and passed down to the reply functions.
// The settings are held by reference, so a Caller must not outlive the request; the handler's
// shared pointer keeps them alive until then.
struct Caller {
  std::string key;
  std::string username;
  const AssistantSettings& settings;
};

// The caller the route admitted (Scope::Write) and its workspace key.
Caller caller_of(Services& s, const AssistantSettings& m, http::Request& req) {
  // The user must come first: the workspace key is derived from the request together with this
  // user and the configured default user.
  auto user = s.auth.get_current_user(req);
  return {workspace::user_key_of(s, req, user, m.workspace.default_user), user.username, m};
}

// The text of a failure that may go to the client: what the workspace itself wrote, else a fixed
// text; the raw text goes to the log, masked.
std::string error_text(const std::exception& e) {
  // An HttpError carries text meant for the client and passes unchanged. Any other exception, such
  // as a database error, may hold SQL or paths, so the client gets only the fixed text.
  if (const auto* h = dynamic_cast<const http::HttpError*>(&e)) return h->what();
  logger()->error("Assistant failure: {}", redact::safe_error_message(e));
  return "internal error";
}

// Reads a JSON value that may be null or of another type, as a nullable column or an optional body
// field can be. Calling get<std::string>() on such a value would throw; here it gives the
// fallback.
std::string text_or(const json& v, const std::string& fallback = "") {
  return v.is_string() ? v.get<std::string>() : fallback;
}

// ---- rows ----

struct MadeList {
  // The id is the one insert_row hands back. An empty id means the returned row had no text id.
  std::string id, name;
  size_t task_count = 0;
};

// Adds the row to the caller's session and does not commit, so that a caller can put more rows in
// the same commit. A null project_id makes a list that belongs to no project, which is what inbox
// looks for.
std::string insert_list(Services& s, db::Session& db, const std::string& name, const std::string& description,
                        const json& project_id) {
  json row = {{"name", name}, {"description", description}, {"is_project", false}, {"project_id", project_id}};
  return text_or(db::insert_row(db, kSqlite, tables(s).lists, row)["id"]);
}

// Does not commit either. The title is cut to 200 characters, so a long line of pasted text still
// becomes a task; status "0" and a null priority are the starting values that the workspace's task
// routes show.
std::string insert_task(Services& s, db::Session& db, const std::string& list_id, const std::string& title) {
  json row = {{"title", first_chars(title, 200)},
              {"list_id", list_id},
              {"status", "0"},
              {"priority", nullptr},
              {"manual_order", 0}};
  return text_or(db::insert_row(db, kSqlite, tables(s).tasks, row)["id"]);
}

// A list and its first 50 tasks in one commit.
MadeList make_list(Services& s, const std::string& key, const std::string& name, const std::string& description,
                   const json& project_id, const std::vector<std::string>& tasks) {
  auto db = workspace::user_session(s, key);
  MadeList out{insert_list(s, *db, name, description, project_id), name, 0};
  for (const auto& t : tasks) {
    // Tested before the insert, so exactly 50 rows go in at most and task_count equals the number
    // of rows written.
    if (out.task_count == kMaxTasks) break;
    insert_task(s, *db, out.id, t);
    ++out.task_count;
  }
  db->commit();
  return out;
}

// The entry for the chat's actions array, told apart by its type field; list_answer builds the
// same data without a type for the two list routes.
json list_action(const MadeList& l) {
  return {{"type", "created_list"}, {"id", l.id}, {"name", l.name}, {"taskCount", l.task_count}};
}

// Projects live in the lists table and differ from lists by is_project alone. The queries here
// treat a null flag as false, so the flag has to be set for store_reminder to find the project.
std::pair<std::string, std::string> make_project(Services& s, const std::string& key, const std::string& name) {
  auto db = workspace::user_session(s, key);
  json row = {{"name", name}, {"description", ""}, {"is_project", true}, {"color", "#0f172a"}};
  std::string id = text_or(db::insert_row(*db, kSqlite, tables(s).lists, row)["id"]);
  db->commit();
  return {id, name};
}

// The user's inbox list, made (and committed) on first use.
std::pair<std::string, std::string> inbox(Services& s, const ModelSettings& model, const std::string& key) {
  // Held from the lookup to the commit. Without it two first tasks arriving together could both
  // find no inbox and make two. It is declared before the session, so the session is closed before
  // the lock is released.
  auto lock = workspace::lock_user_key(s, key);
  auto db = workspace::user_session(s, key);
  // Matches the exact name among lists that are neither projects nor inside one. The oldest row
  // wins if there are several, so tasks keep going to the same list. After a rename, of the list
  // or of the setting, nothing matches and a new inbox is made.
  json found =
      db->query("SELECT id FROM " + q(tables(s).lists) + " WHERE name = :n AND project_id IS NULL AND COALESCE(" +
                    q("is_project") + ", 0) = 0 ORDER BY rowid LIMIT 1",
                {{"n", model.inbox_name}});
  if (!found.empty()) return {text_or(found[0]["id"]), model.inbox_name};
  std::string created = local_time::format(local_time::now_utc(), "%Y-%m-%dT%H:%M:%S");
  // The microseconds within the current second, added as six digits and left out when zero: 42
  // gives "...05.000042Z", 0 gives "...05Z".
  auto us =
      std::chrono::duration_cast<std::chrono::microseconds>(local_time::now_utc().time_since_epoch()).count() % 1000000;
  if (us != 0) created += fmt::format(".{:06d}", us);
  json meta = {{"wendrinInbox", true}, {"createdBy", "wendrin"}, {"createdAt", created + "Z"}};
  // The metadata is stored as text in the description column, the same place where store_reminder
  // keeps a project's reminders.
  std::string id = insert_list(s, *db, model.inbox_name, workspace::dump_metadata(meta), nullptr);
  // Committed here because act_on_reply adds the task through a second session, which must be able
  // to see this list.
  db->commit();
  return {id, model.inbox_name};
}

// ---- reminders ----

struct StoredReminder {
  // The title and due time as stored, so that the answer and the action can show them without
  // reading the project again.
  std::string title;
  local_time::local_us due;
};

// Appends a reminder to the project's metadata; nullopt (nothing stored) when the user has no project.
std::optional<StoredReminder> store_reminder(Services& s, const std::string& key, const std::string& title,
                                             const std::optional<std::string>& date_text, const json& project_id) {
  auto now = local_time::now_local();
  // A due time is always set: 24 hours from now, or the present moment when the date text contains
  // "today". Other date texts, and none at all, get the 24 hours.
  auto due = now + std::chrono::hours(24);
  if (date_text && date_text->find("today") != std::string::npos) due = now;
  // The reminders sit in one JSON text that is read, extended and written back whole. The lock
  // covers all three steps; without it, of two reminders added at once the later write would wipe
  // out the earlier.
  auto lock = workspace::lock_user_key(s, key);
  auto db = workspace::user_session(s, key);
  // Common start of both lookups below; each adds its own ending, which is why it stops after the
  // WHERE condition.
  const std::string projects =
      "SELECT * FROM " + q(tables(s).lists) + " WHERE COALESCE(" + q("is_project") + ", 0) = 1";
  json rows;
  // Only a non-empty string can be a project id; the schema lets any JSON type through. An id that
  // matches no project, or the id of a plain list, leaves rows empty and falls through to the
  // user's oldest project.
  if (project_id.is_string() && !project_id.get<std::string>().empty())
    rows = db->query(projects + " AND id = :id", {{"id", project_id}});
  if (rows.empty()) rows = db->query(projects + " ORDER BY rowid LIMIT 1");
  if (rows.empty()) return std::nullopt;
  // The description may be null, prose or metadata. metadata_for_update turns it into the object
  // that is extended here and dumped back into the same column.
  json meta = workspace::metadata_for_update(rows[0].value("description", json()));
  // push_back needs an array, so a missing value or one of another type is replaced by an empty
  // array first.
  if (!meta.contains("reminders") || !meta["reminders"].is_array()) meta["reminders"] = json::array();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(local_time::now_utc().time_since_epoch()).count();
  meta["reminders"].push_back({{"id", "reminder-" + std::to_string(ms)},
                               {"title", title},
                               {"dueDate", local_time::iso(due)},
                               {"note", ""},
                               {"completed", false}});
  db::update_row(*db, kSqlite, tables(s).lists, text_or(rows[0]["id"]),
                 {{"description", workspace::dump_metadata(meta)}});
  db->commit();
  return StoredReminder{title, due};
}

// Shows the date only, for example "2025-03-09", while the stored dueDate keeps the time as well.
json reminder_action(const StoredReminder& r) {
  return {{"type", "created_reminder"}, {"title", r.title}, {"dueDate", local_time::format(r.due, "%Y-%m-%d")}};
}

const char* kNoProjectForReminder = "I couldn't set the reminder: create a project first.";

// ---- search ----

bool is_project(const json& row) {
  // The flag may arrive as a boolean or as a number, since SQLite has no boolean type of its own.
  // Null, a missing column and text count as no project.
  json v = row.value("is_project", json());
  return v.is_boolean() ? v.get<bool>() : (v.is_number() && v.get<double>() != 0);
}

// Lower-cased because it is compared with LOWER(column). The percent signs on both sides make it
// match anywhere in the text.
std::string like_pattern(const std::string& text) { return "%" + lower(text) + "%"; }

// What both searches hand back. The action is set only when something was found, so callers can
// add it to the actions whenever it is present; the message also covers no match and failure.
struct SearchOutcome {
  std::string message;
  std::optional<json> action;
  bool found = false;
};

// Looks through lists and projects, then tasks, then notes, and puts the hits in one array in that
// order. Lists and notes are matched in SQL by a single term, tasks in memory by any of the
// candidates. A failure does not leave this function: it is logged and becomes the message.
SearchOutcome structured_search(Services& s, const std::string& key, const std::string& raw) {
  std::string term = prepare_search_term(raw);
  auto candidates = build_search_candidates(raw);
  SearchOutcome out;
  try {
    // Nothing to look for takes the same way out as a failed query, through the catch below. It
    // also guards the next line, which dereferences begin().
    if (candidates.empty()) throw std::runtime_error("no search candidates");
    // The cleaned term can be empty while candidates remain; then the first candidate serves for
    // the SQL lookups. An empty term would give the pattern "%%", which matches every row with a
    // name.
    std::string lookup = term.empty() ? *candidates.begin() : term;
    const auto& t = tables(s);
    auto db = workspace::user_session(s, key);
    json results = json::array();
    for (const auto& r : db->query(
             "SELECT id, name, is_project FROM " + q(t.lists) + " WHERE LOWER(name) LIKE :p ORDER BY rowid LIMIT 10",
             {{"p", like_pattern(lookup)}}))
      results.push_back({{"type", is_project(r) ? "project" : "list"}, {"id", r["id"]}, {"name", r["name"]}});
    // Reads the 500 oldest unarchived tasks and matches them here, because each has to be tried
    // against several candidates over three columns. Tasks beyond those 500 are not looked at.
    for (const auto& r : db->query("SELECT id, title, description, notes, list_id FROM " + q(t.tasks) +
                                   " WHERE COALESCE(" + q("is_archived") + ", 0) = 0 ORDER BY rowid LIMIT 500")) {
      // The three columns are joined with spaces, so that the end of one and the start of the next
      // do not run together into a word. Null columns count as empty.
      std::string hay = lower(text_or(r["title"]) + " " + text_or(r["description"]) + " " + text_or(r["notes"]));
      for (const auto& c : candidates)
        if (hay.find(c) != std::string::npos) {
          results.push_back({{"type", "task"}, {"id", r["id"]}, {"name", r["title"]}, {"listId", r["list_id"]}});
          // One matching candidate is enough; going on would list the same task once for each
          // candidate it contains.
          break;
        }
    }
    for (const auto& r : db->query("SELECT id, title, list_id FROM " + q(t.notes) +
                                       " WHERE LOWER(title) LIKE :p OR LOWER(content) LIKE :p ORDER BY rowid LIMIT 10",
                                   {{"p", like_pattern(lookup)}}))
      results.push_back({{"type", "note"}, {"id", r["id"]}, {"name", r["title"]}, {"listId", r["list_id"]}});
    if (results.empty()) {
      out.message = "I couldn't find anything matching '" + term + "'. Try different search terms.";
    } else {
      out.found = true;
      out.message = fmt::format("I found {} items related to '{}'.", results.size(), term);
      out.action = json{{"type", "found_info"},
                        {"summary", fmt::format("Found {} matching items", results.size())},
                        {"results", results},
                        {"query", lookup}};
    }
  } catch (const std::exception& e) {
    // The client gets a plain sentence in a normal answer, not an error status, so the chat goes
    // on; the masked cause is in the log.
    logger()->warn("Assistant search failed: {}", redact::safe_error_message(e));
    out.message = "I encountered an error searching. Please try again.";
  }
  return out;
}

// The search of the fixed rules. It covers names of lists and projects only, and its results are
// ready-made text lines rather than the objects with ids that structured_search returns.
SearchOutcome simple_search(Services& s, const std::string& key, const std::string& message) {
  std::string term = prepare_search_term(message);
  SearchOutcome out;
  try {
    const auto& t = tables(s);
    auto db = workspace::user_session(s, key);
    std::vector<std::string> lines;
    for (const auto& r :
         db->query("SELECT name FROM " + q(t.lists) + " WHERE LOWER(name) LIKE :p ORDER BY rowid LIMIT 5",
                   {{"p", like_pattern(term)}}))
      lines.push_back("List: " + text_or(r["name"]));
    for (const auto& r : db->query("SELECT name FROM " + q(t.lists) + " WHERE COALESCE(" + q("is_project") +
                                       ", 0) = 1 AND LOWER(name) LIKE :p ORDER BY rowid LIMIT 5",
                                   {{"p", like_pattern(term)}}))
      lines.push_back("Project: " + text_or(r["name"]));
    if (lines.empty()) {
      out.message = "I couldn't find anything matching '" + term + "'. Try different search terms.";
    } else {
      out.found = true;
      std::string shown;
      // Two queries of at most 5 rows give at most 10 lines, so the bound here agrees with the
      // count in the message as long as those limits stay.
      for (size_t i = 0; i < lines.size() && i < 10; ++i) shown += (i ? "\n" : "") + lines[i];
      out.message = fmt::format("I found {} items:\n{}", lines.size(), shown);
      out.action = json{{"type", "found_info"},
                        {"summary", fmt::format("Found {} matching items", lines.size())},
                        {"results", lines}};
    }
  } catch (const std::exception& e) {
    logger()->warn("Assistant search failed: {}", redact::safe_error_message(e));
    out.message = "I encountered an error searching. Please try again.";
  }
  return out;
}

// ---- chat ----

struct Template {
  // Searched for in the lower-cased message, so it must be lower case itself; title_case makes the
  // list's name from it.
  const char* key;
  // Each template must fill all ten places. A shorter list would compile, but leave null pointers
  // at the end, and template_reply builds a std::string from every entry.
  std::array<const char*, 10> tasks;
};

// Tried in this order by rule_reply, and the first key found in the message wins.
const std::array<Template, 4> kTemplates = {{
    {"family budget",
     {"Set monthly income goal", "Track housing expenses", "Track utilities (electric, water, gas)",
      "Track groceries and food", "Track transportation costs", "Track insurance payments",
      "Track entertainment expenses", "Track savings contributions", "Review budget monthly",
      "Adjust spending as needed"}},
    {"home renovation",
     {"Get quotes from contractors", "Set renovation budget", "Choose materials and finishes", "Schedule inspections",
      "Order supplies", "Coordinate with contractors", "Track progress", "Final inspection", "Pay contractors",
      "Clean up and organize"}},
    {"wedding planning",
     {"Set wedding date", "Choose venue", "Create guest list", "Send save-the-dates", "Book photographer",
      "Book caterer", "Choose wedding dress", "Order invitations", "Plan ceremony details", "Plan reception details"}},
    {"vacation planning",
     {"Choose destination", "Set travel dates", "Book flights", "Book accommodations", "Research activities",
      "Create itinerary", "Pack luggage", "Arrange pet care", "Set up travel alerts", "Confirm reservations"}},
}};

// Raises the first letter after each non-letter and leaves the others as they are: "family budget"
// becomes "Family Budget". It works byte by byte, hence the casts: std::isalpha and std::toupper
// are undefined for negative char values.
std::string title_case(const std::string& text) {
  std::string out = text;
  bool start = true;
  for (char& c : out) {
    if (std::isalpha(static_cast<unsigned char>(c))) {
      if (start) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      start = false;
    } else {
      start = true;
    }
  }
  return out;
}

// Plain substring tests, case-sensitive and without regard to word limits. Callers pass
// lower-cased text and put spaces in the parts where a whole word is meant.
bool has_any(const std::string& text, std::initializer_list<const char*> parts) {
  for (const char* p : parts)
    if (text.find(p) != std::string::npos) return true;
  return false;
}

std::string month_day_year(local_time::local_us t) {
  static const char* kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                  "July",    "August",   "September", "October", "November", "December"};
  // Month names come from the table, so they stay English under any locale. "%m" gives 01 to 12
  // and std::stoi reads it as decimal, so "08" is 8 and picks kMonths[7], August.
  int month = std::stoi(local_time::format(t, "%m"));
  return std::string(kMonths[month - 1]) + " " + local_time::format(t, "%d, %Y");
}

const http::SchemaPtr& chat_schema() {
  // Built on the first call and shared from then on. project_id takes any type here; the code that
  // uses it has to check, as store_reminder does.
  static const http::SchemaPtr s = http::make_schema(
      "AssistantChat", {http::str_field("message").required().max_len(http::kMaxFreeTextChars),
                        http::any_field("project_id").nullable(), http::obj_field("context").nullable()});
  return s;
}

const http::SchemaPtr& text_schema() {
  static const http::SchemaPtr s = http::make_schema(
      "AssistantListFromText",
      {http::str_field("text").nullable().max_len(http::kMaxFreeTextChars), http::any_field("project_id").nullable()});
  return s;
}

// The model stage: acts on the intent of the model's reply. Gives the reply text to answer (unset
// when the rules should answer).
std::optional<std::string> act_on_reply(Services& s, const Caller& c, const std::string& reply,
                                        const std::string& message, const json& project_id, json& actions) {
  // Reads both texts: the reply decides whether there is something to do, and the user's message
  // can supply the details. Every path below returns a text, so once the model has answered,
  // rule_reply does not run and nothing is made twice.
  Intent intent = parse_intent(reply, message);
  if (intent.type == "create_list") {
    try {
      // When the reply names no tasks, they are taken from what the user wrote.
      std::vector<std::string> tasks = intent.tasks.empty() ? extract_tasks(message) : intent.tasks;
      MadeList l = make_list(s, c.key, intent.list_name.value_or("New List"), "", project_id, tasks);
      actions.push_back(list_action(l));
    } catch (const std::exception& e) {
      // Called for its log line only; the client gets the sentence below with the model's own
      // reply after it.
      error_text(e);
      return "I tried to create the list but encountered an error. " + reply;
    }
  } else if (intent.type == "create_project") {
    try {
      auto [id, name] = make_project(s, c.key, intent.project_name.value_or("New Project"));
      actions.push_back({{"type", "created_project"}, {"id", id}, {"name", name}});
    } catch (const std::exception& e) {
      error_text(e);
      return "I tried to create the project but encountered an error. " + reply;
    }
  } else if (intent.type == "create_reminder") {
    try {
      std::string text = intent.reminder_text.value_or("");
      if (text.empty()) {
        std::string m = message;
        // Removes every "remind me" (9 characters) from the message. The search resumes at the
        // same position because the erase moves the following text there.
        for (size_t at = m.find("remind me"); at != std::string::npos; at = m.find("remind me", at)) m.erase(at, 9);
        text = str::trim(m);
      }
      auto stored = store_reminder(s, c.key, text, intent.reminder_date, project_id);
      if (!stored) return kNoProjectForReminder;
      actions.push_back(reminder_action(*stored));
    } catch (const std::exception& e) {
      error_text(e);
      return "I tried to set the reminder but encountered an error. " + reply;
    }
  } else if (intent.type == "create_task") {
    try {
      // Without a task text from the intent the whole message becomes the title.
      std::string title = str::trim(intent.task_text.value_or(message));
      // Has committed and released its lock by the time it returns, so the task goes in through a
      // new session and a commit of its own.
      auto [list_id, list_name] = inbox(s, c.settings.model, c.key);
      auto db = workspace::user_session(s, c.key);
      std::string id = insert_task(s, *db, list_id, title);
      db->commit();
      actions.push_back(
          {{"type", "created_task"}, {"id", id}, {"title", title}, {"listId", list_id}, {"listName", list_name}});
    } catch (const std::exception& e) {
      error_text(e);
    }
  } else if (intent.type == "search") {
    // Only the hits are used: they go to the actions, while the text stays the model's reply. A
    // search that finds nothing therefore leaves no trace in the answer.
    SearchOutcome found = structured_search(s, c.key, intent.search_terms.value_or(message));
    if (found.found && found.action) actions.push_back(*found.action);
  }
  return reply;
}

// The list a template names, made with its tasks.
std::string template_reply(Services& s, const Caller& c, const Template& tmpl, const json& project_id, json& actions) {
  try {
    std::vector<std::string> tasks(tmpl.tasks.begin(), tmpl.tasks.end());
    MadeList l = make_list(s, c.key, title_case(tmpl.key) + " Checklist",
                           std::string("Generated from ") + tmpl.key + " template", project_id, tasks);
    actions.push_back(list_action(l));
    return fmt::format("I've created a '{}' with {} tasks to help you get started!", l.name, l.task_count);
  } catch (const std::exception& e) {
    // Any failure becomes a 500 for the whole chat request, unlike the model stage, which answers
    // with an apology.
    throw http::HttpError(500, "Failed to create template list: " + error_text(e));
  }
}

// A list named in the message, with the tasks after its first ':' or line break.
std::string list_reply(Services& s, const Caller& c, const std::string& message, const std::string& lowered,
                       const json& project_id, json& actions) {
  try {
    // Looked up in the lower-cased message so that the keywords match however they were typed; the
    // name therefore comes out in lower case too. The tasks are cut from the original message and
    // keep their capitals.
    std::string name = find_name(lowered, {"list", "named"}).value_or("New List");
    std::string task_text = message;
    // For 'create list "groceries": milk', then eggs and bread on their own lines, the cut is at
    // the colon, the blank after it is skipped, and the three lines left become three tasks. With
    // neither a colon nor a line break, extract_tasks gets the whole message.
    size_t cut = message.find_first_of(":\n");
    if (cut != std::string::npos) {
      size_t from = cut + 1;
      if (message[cut] == ':')
        while (from < message.size() && (message[from] == ' ' || message[from] == '\t')) ++from;
      task_text = message.substr(from);
    }
    MadeList l = make_list(s, c.key, name, "", project_id, extract_tasks(task_text));
    actions.push_back(list_action(l));
    return fmt::format("I've created a list called '{}' with {} tasks.", l.name, l.task_count);
  } catch (const std::exception& e) {
    throw http::HttpError(500, "Failed to create list: " + error_text(e));
  }
}

std::string project_reply(Services& s, const Caller& c, const std::string& lowered, json& actions) {
  try {
    // The name is taken from the lower-cased message, as in list_reply, and so is lower case.
    auto [id, name] = make_project(s, c.key, find_name(lowered, {"project", "named"}).value_or("New Project"));
    actions.push_back({{"type", "created_project"}, {"id", id}, {"name", name}});
    return "I've created a project called '" + name + "'.";
  } catch (const std::exception& e) {
    throw http::HttpError(500, "Failed to create project: " + error_text(e));
  }
}

std::string reminder_reply(Services& s, const Caller& c, const std::string& message, const json& project_id,
                           json& actions) {
  // Gets the message as typed, so the stored title keeps its capitals. Without a recognisable
  // reminder the user gets a hint, and nothing is stored.
  auto parts = find_reminder(message, false);
  if (!parts) return "I can help you set reminders. Try saying 'Remind me to [task] on [date]'.";
  try {
    auto stored = store_reminder(s, c.key, parts->text, parts->date, project_id);
    if (!stored) return kNoProjectForReminder;
    actions.push_back(reminder_action(*stored));
    return "I've set a reminder: '" + stored->title + "' for " + month_day_year(stored->due) + ".";
  } catch (const std::exception& e) {
    throw http::HttpError(500, "Failed to create reminder: " + error_text(e));
  }
}

// The answer without a model's: a template's list, a list, a project or a reminder the message asks
// for, a search, or what the assistant can do.
std::string rule_reply(Services& s, const Caller& c, const std::string& message, const std::string& lowered,
                       const json& project_id, json& actions) {
  // Templates come before all other rules and need no verb: "create list for wedding planning"
  // gives the ready-made checklist, not an empty list of that name.
  for (const auto& t : kTemplates)
    if (lowered.find(t.key) != std::string::npos) return template_reply(s, c, t, project_id, actions);
  if (has_any(lowered, {"create list", "make list", "new list", "generate list"}))
    return list_reply(s, c, message, lowered, project_id, actions);
  if (has_any(lowered, {"create project", "make project", "new project"})) return project_reply(s, c, lowered, actions);
  if (has_any(lowered, {"remind me", "set reminder", "create reminder"}))
    return reminder_reply(s, c, message, project_id, actions);
  if (has_any(lowered, {"find", "search", "where is", "show me"})) {
    // Reached by messages that chat did not take as a structured search. "Where is my passport" is
    // one: chat looks for " where is " with a blank before it, and here the phrase has none.
    SearchOutcome found = simple_search(s, c.key, message);
    if (found.action) actions.push_back(*found.action);
    return found.message;
  }
  return "I can help you:\n\n• Create lists and projects\n• Set reminders\n• Find information in your workspace\n"
         "• Process files and text\n\nTry asking me to 'create a list for [project name]' or 'remind me to [task] on "
         "[date]'.";
}

// Settles each message in a fixed order: structured search, then the model if enabled, then the
// greeting, then the fixed rules. The first returns at once; the rules run only if neither model
// nor greeting gave a text. All stages add to the same actions array, which the client gets with
// the text.
http::Response chat(Services& s, const AssistantSettings& m, http::Request& req) {
  Caller c = caller_of(s, m, req);
  json body = req.valid_body();
  // The schema has made sure there is a message, but one of blanks only passes it; trimming first
  // makes that a 400.
  std::string message = str::trim(text_or(body["message"]));
  if (message.empty()) throw http::HttpError(400, "Message is required");
  std::string lowered = lower(message);
  json project_id = body.value("project_id", json());
  json actions = json::array();

  // Structured search answers at once, without `response`.
  bool search_form = str::starts_with(lowered, "search:") || str::starts_with(lowered, "search ") ||
                     str::starts_with(lowered, "find ") ||
                     has_any(lowered, {" find ", " where is ", " show me ", " look for "});
  if (search_form) {
    // Gets the message with its "search:" or "find" still in front; prepare_search_term takes care
    // of that.
    SearchOutcome found = structured_search(s, c.key, message);
    if (found.action) actions.push_back(*found.action);
    return http::Response::json_body(json{{"success", true}, {"message", found.message}, {"actions", actions}});
  }

  std::optional<std::string> reply_text;
  if (m.model.enabled) {
    json context = body.value("context", json());
    // Anything but an object is replaced, since the next line sets a key in it. The body's own
    // project_id then overrides one sent inside the context.
    if (!context.is_object()) context = json::object();
    context["project_id"] = project_id;
    // The wait for the model holds no lock and no session: other requests of this user go on.
    if (auto reply = call_model(m.model, message, context); reply && !reply->empty())
      reply_text = act_on_reply(s, c, *reply, message, project_id, actions);
  }

  // Runs after the model stage on purpose of order: a greeting replaces the model's text, while
  // actions already added stay in the answer.
  for (const char* greeting : {"hi", "hello", "hey", "hola"})
    if (str::starts_with(lowered, greeting)) {
      reply_text = "Hi " + (c.username.empty() ? std::string("there") : c.username) +
                   "! I can search your workspace, create lists or projects, and set reminders. What would you like "
                   "me to do?";
      break;
    }

  if (!reply_text) reply_text = rule_reply(s, c, message, lowered, project_id, actions);
  return http::Response::json_body(
      json{{"success", true}, {"message", *reply_text}, {"response", *reply_text}, {"actions", actions}});
}

json list_answer(const MadeList& l) { return {{"id", l.id}, {"name", l.name}, {"taskCount", l.task_count}}; }

http::Response process_file(Services& s, const AssistantSettings& m, http::Request& req) {
  // Signs the caller in before the upload is looked at. The checks that follow stand outside the
  // try block, so their 400 and 422 reach the client instead of being turned into a 500.
  Caller c = caller_of(s, m, req);
  const http::UploadedFile* file = req.file("file");
  if (!file) throw http::HttpError(422, "file is required");
  if (file->content_type.empty()) throw http::HttpError(400, "Invalid file type");
  static const std::set<std::string> kAllowed = {"application/pdf", "image/jpeg", "image/png", "image/jpg",
                                                 "image/webp"};
  if (!kAllowed.count(file->content_type))
    throw http::HttpError(400, "File type " + file->content_type + " not supported. Please upload PDF or image files.");
  std::string instructions = str::trim(req.form("instructions").value_or(""));
  std::vector<std::string> tasks;
  std::string name;
  if (!instructions.empty()) {
    // With instructions, both the tasks and the name come from them; the file then gives only its
    // name for the description and the message.
    tasks = extract_tasks(instructions);
    name = list_name_from_text(instructions);
  } else {
    // Drops the last extension only: "receipt.v2.png" gives "receipt.v2". A file name without a
    // dot gives "Imported List".
    auto dot = file->filename.rfind('.');
    name = dot == std::string::npos ? "Imported List" : file->filename.substr(0, dot);
  }
  // Makes sure the list has at least one task, with or without instructions.
  if (tasks.empty()) tasks.push_back("Review imported content");
  auto project = req.form("project_id");
  try {
    MadeList l =
        make_list(s, c.key, name, "Created from file: " + file->filename, project ? json(*project) : json(), tasks);
    return http::Response::json_body(
        json{{"success", true},
             {"message", "Processed " + file->filename + " and created list '" + l.name + "'"},
             {"list", list_answer(l)}});
  } catch (const std::exception& e) {
    throw http::HttpError(500, "Failed to process file: " + error_text(e));
  }
}

http::Response list_from_text(Services& s, const AssistantSettings& m, http::Request& req) {
  Caller c = caller_of(s, m, req);
  json body = req.valid_body();
  // The schema allows null or no text at all; text_or turns both into "", and the next line
  // refuses that together with blank text.
  std::string text = str::trim(text_or(body.value("text", json())));
  if (text.empty()) throw http::HttpError(400, "Text is required");
  try {
    MadeList l =
        make_list(s, c.key, list_name_from_text(text), "", body.value("project_id", json()), extract_tasks(text));
    return http::Response::json_body(
        json{{"success", true},
             {"message", fmt::format("Created list '{}' with {} tasks", l.name, l.task_count)},
             {"list", list_answer(l)}});
  } catch (const std::exception& e) {
    throw http::HttpError(500, "Failed to create list: " + error_text(e));
  }
}

// A handler with the context and the module's settings.
template <class Fn>
http::Handler with_settings(Services& s, const std::shared_ptr<const AssistantSettings>& m, Fn fn) {
  // Each handler holds its own copy of the shared pointer, so the settings live as long as any
  // route does. The services are held by reference and must outlive the router.
  return [&s, m, fn](http::Request& req) { return fn(s, *m, req); };
}

void add_routes(http::Router& r, Services& s) {
  auto m = std::make_shared<const AssistantSettings>(AssistantSettings{
      workspace::Settings::from(s.env), ModelSettings::from(s.env)});  // a bad OLLAMA_TIMEOUT stops start-up here
  r.post("/ai/chat", with_settings(s, m, chat))
      .body(chat_schema())
      .describe("Chat with the workspace assistant")
      .guarded(http::Scope::Write);
  r.post("/ai/process-file", with_settings(s, m, process_file))
      .multipart({http::file_part("file").required(), http::text_part("project_id"), http::text_part("instructions")})
      .describe("Make a list from an uploaded file and its instructions")
      .guarded(http::Scope::Write);
  r.post("/ai/create-list-from-text", with_settings(s, m, list_from_text))
      .body(text_schema())
      .describe("Make a list from pasted text")
      .guarded(http::Scope::Write);
  // Has to come after the three posts, because it tags the routes the router holds at that moment.
  for (const auto& route : r.routes()) route->tags = {m->workspace.tag + " AI"};
}

}  // namespace

// Only describes the module; settings are read and routes made when add_routes is called. The
// prefix given here is the one for no configured value, and route_prefix is the hook that takes it
// from the settings.
FeatureModule module() {
  return {.name = "workspace_assistant",
          .prefix = workspace::normalize_prefix(std::nullopt),
          .order = router_order::workspace_assistant,
          .add_routes = add_routes,
          .prefix_from_settings = workspace::route_prefix};
}

}  // namespace zom::workspace_assistant
