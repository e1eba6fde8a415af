/*
 * Turns the arguments of a tool call into the fields that the Knowledge Base and release-notes
 * operations take, and refuses missing ids, missing texts and unknown statuses before an operation
 * runs. The knowledge tools hand their work to in_scope, which supplies the tenant and turns an
 * http::HttpError into an answer. The release-note tools take the tenant from the call and catch
 * errors::StatusError themselves. In the updates, an argument that was not given stays unset, so
 * the operation can tell it from a new value. Nothing is kept between calls.
 */
#include "features/mcp/content_knowledge.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>

#include "base/json_access.h"
#include "base/strings.h"
#include "features/mcp/caller_scope.h"
#include "services/knowledge/operations.h"
#include "services/release_notes/release_notes.h"

namespace zom::mcp {

namespace {

namespace ja = json_access;
namespace kb = knowledge;

// Serves both as the default declared to the agent and as the fallback in search_limit, so the two
// cannot drift apart.
constexpr long long kDefaultSearchLimit = 20;
constexpr long long kMaxSearchLimit = 50;
constexpr const char* kDefaultCategory = "Troubleshooting";
// The refusal text in status_refusal and the tool descriptions spell these values out again, so a
// change here has to be made there as well.
constexpr const char* kStatuses[] = {"unverified", "pending_verification", "verified"};

// A limit as a whole number, whatever form it came in (20 when it is none), held between 1 and 50.
long long search_limit(const json& value) {
  // Stays at the default for null, lists, objects and unreadable text. Other forms set n and the
  // clamp at the end bounds it: true gives 1, false gives 0 and so 1, 7.9 gives 7, "+5" gives 5,
  // "abc" gives 20.
  long long n = kDefaultSearchLimit;
  if (value.is_boolean()) {
    n = value.get<bool>() ? 1 : 0;
  } else if (value.is_number_integer()) {
    // is_number_integer also holds for unsigned values. Those are capped at INT64_MAX before the
    // cast, because a larger one could turn negative and be clamped to 1 instead of 50.
    n = value.is_number_unsigned() ? static_cast<long long>(std::min<uint64_t>(value.get<uint64_t>(), INT64_MAX))
                                   : value.get<long long>();
  } else if (value.is_number_float()) {
    double d = value.get<double>();
    // Converting a double outside the range of long long is undefined behaviour, so anything from
    // 1e18 up or from -1e18 down is decided without a cast. The rest is cut toward zero: 0.5
    // becomes 0 and then 1. NaN and the infinities keep the default of 20.
    if (std::isfinite(d)) n = d >= 1e18 ? kMaxSearchLimit : d <= -1e18 ? 1 : static_cast<long long>(d);
  } else if (value.is_string()) {
    std::string text = str::trim(value.get<std::string>());
    // A view into text, which lives until the end of this branch; taking off the sign therefore
    // copies nothing.
    std::string_view digits = text;
    bool negative = !digits.empty() && digits.front() == '-';
    // One sign is removed by hand because std::from_chars does not accept a leading plus. A second
    // sign, as in "--5", fails the digit check below.
    if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
    // from_chars would stop at the first other character and read "10x" as 10, so the text must be
    // digits throughout. "10x", "1.5" and a lone "-" keep the default.
    if (!digits.empty() && std::all_of(digits.begin(), digits.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
      long long parsed = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
      // With digits only, the one possible failure is a number too large for long long. It goes to
      // the end its sign points to: twenty nines give 50, the same with a minus give 1. Negating
      // parsed cannot overflow, as it is never below zero.
      n = ec == std::errc() ? (negative ? -parsed : parsed) : (negative ? 1 : kMaxSearchLimit);
    }
  }
  // The only place where the bounds are applied, so each branch above may leave n outside them: a
  // limit of 500 becomes 50, and -3 becomes 1.
  return std::clamp(n, 1LL, kMaxSearchLimit);
}

// Tags as texts: each value written as text, trimmed, blanks dropped.
std::vector<std::string> clean_tags(const json& list) {
  std::vector<std::string> tags;
  if (!list.is_array()) return tags;
  for (const json& v : list) {
    // Nulls are skipped before the conversion to text, so they cannot turn into a tag: [" a ",
    // null, "", 3] gives "a" and "3".
    if (v.is_null()) continue;
    std::string t = str::trim(ja::as_text(v));
    if (!t.empty()) tags.push_back(std::move(t));
  }
  return tags;
}

std::optional<std::string> trimmed_arg(const Call& c, const char* name) {
  // Only real text counts: a title given as the number 5 is none here, whereas the chunk tools
  // would write it as "5". Blank text gives "" and not none, and the updates rely on that
  // difference.
  std::optional<std::string> v = text_arg(c, name);
  if (v) return str::trim(*v);
  return std::nullopt;
}

// The refusal of a status outside the three, or none.
std::optional<json> status_refusal(const std::optional<std::string>& status) {
  // No status passes, since an update may leave it out. The comparison is exact, so "Verified" is
  // refused, and so is "", which create replaces by its default before it gets here.
  if (!status || std::find(std::begin(kStatuses), std::end(kStatuses), *status) != std::end(kStatuses))
    return std::nullopt;
  return error_answer("Invalid status '" + *status + "'. Use one of: unverified, pending_verification, verified");
}

json search(const Call& c) {
  // The query goes on as written, untrimmed, and as "" when it is missing.
  std::string query = text_arg(c, "query").value_or("");
  std::optional<std::string> category = trimmed_arg(c, "category");
  // A blank category means no filter; left in place it would ask for entries whose category is "".
  if (category && category->empty()) category.reset();
  // Read with arg and not text_arg, because a limit may come as a number or as text and
  // search_limit sorts out the form.
  long long limit = search_limit(arg(c, "limit"));
  return in_scope(c, [&](const tenant::Tenant& t) { return kb::search_knowledge(c.s, t, query, category, limit); });
}

json read(const Call& c) {
  std::string id = trimmed_arg(c, "entry_id").value_or("");
  // Checked before in_scope, so a missing id is reported even to a caller without an organisation.
  if (id.empty()) return error_answer("entry_id is required");
  return in_scope(c, [&](const tenant::Tenant& t) { return kb::get_knowledge(c.s, t, id); });
}

json create(const Call& c) {
  kb::EntryFields fields;
  fields.title = trimmed_arg(c, "title").value_or("");
  fields.content = trimmed_arg(c, "content").value_or("");
  // Both fields were set through value_or above, so the dereference holds; absent and blank texts
  // end in the same refusal.
  if (fields.title->empty() || fields.content->empty()) return error_answer("title and content are required.");
  // arg gives null for missing tags and clean_tags makes that an empty list, so a new entry has
  // its tags field set in any case.
  fields.tags = clean_tags(arg(c, "tags"));
  fields.status = trimmed_arg(c, "status");
  // A new entry is unverified unless the call says otherwise, as the tool's description promises.
  if (!fields.status || fields.status->empty()) fields.status = "unverified";
  // Runs after the default is filled in, so only a status the call itself gave can be refused.
  if (auto refused = status_refusal(fields.status)) return *refused;
  std::string category = trimmed_arg(c, "category").value_or("");
  // An absent and a blank category both become "Troubleshooting", the default that the tool also
  // declares.
  fields.category = category.empty() ? kDefaultCategory : category;
  return in_scope(c, [&](const tenant::Tenant& t) { return kb::create_knowledge(c.s, t, fields); });
}

json update(const Call& c) {
  std::string id = trimmed_arg(c, "entry_id").value_or("");
  if (id.empty()) return error_answer("entry_id is required.");
  kb::EntryFields fields;
  // Kept as optionals, unlike in create: none leaves the stored value alone, while a blank title
  // is passed on as "".
  fields.title = trimmed_arg(c, "title");
  fields.content = trimmed_arg(c, "content");
  fields.category = trimmed_arg(c, "category");
  fields.status = trimmed_arg(c, "status");
  // Only an array counts as given. [] sets an empty list, while null or a plain text leaves the
  // field unset and the stored tags as they are.
  if (arg(c, "tags").is_array()) fields.tags = clean_tags(arg(c, "tags"));
  // Comes before the check for an empty change, so {"status": "done"} is answered with the list of
  // valid statuses.
  if (auto refused = status_refusal(fields.status)) return *refused;
  // Asks whether anything was given at all; a field set to "" or to an empty list is enough to go
  // on.
  if (!fields.title && !fields.content && !fields.category && !fields.status && !fields.tags)
    return error_answer("At least one field must be provided.");
  return in_scope(c, [&](const tenant::Tenant& t) { return kb::update_knowledge(c.s, t, id, fields); });
}

json data_location(const Call& c) {
  return in_scope(c, [&](const tenant::Tenant& t) { return kb::data_location(c.s, t); });
}

json add_note(const Call& c) {
  std::string project = trimmed_arg(c, "project_id").value_or("");
  if (project.empty()) return error_answer("project_id is required.");
  try {
    json entry =
        release_notes::add_release_note_entry(c.s.projects, c.tenant(), project, text_arg(c, "version").value_or(""),
                                              text_arg(c, "title").value_or(""), text_arg(c, "notes").value_or(""));
    return {{"status", "ok"}, {"entry", entry}};
  } catch (const errors::StatusError& e) {
    // A missing project or invalid input is something the agent can correct, so it becomes an
    // answer. Any other code is rethrown unchanged for the caller of the tool to handle.
    if (e.code() != errors::Code::NotFound && e.code() != errors::Code::Invalid) throw;
    return error_answer(e.what());
  }
}

json update_note(const Call& c) {
  std::string project = trimmed_arg(c, "project_id").value_or("");
  std::string note = trimmed_arg(c, "note_id").value_or("");
  if (project.empty() || note.empty()) return error_answer("project_id and note_id are required.");
  // Holds only the fields that were given: a call with just notes sends {"notes": ...}, and title
  // and version are not mentioned. An empty text is still a given value and is sent.
  json updates = json::object();
  for (const char* field : {"title", "notes", "version"})
    if (std::optional<std::string> v = text_arg(c, field)) updates[field] = *v;
  try {
    return {{"status", "ok"},
            {"entry", release_notes::update_release_note_entry(c.s.projects, c.tenant(), project, note, updates)}};
  } catch (const errors::StatusError& e) {
    // The same split as in add_note: not found and invalid are answered, other errors travel on.
    if (e.code() != errors::Code::NotFound && e.code() != errors::Code::Invalid) throw;
    return error_answer(e.what());
  }
}

// The default value is what the tool declares to the agent. The functions above still handle a
// missing argument themselves, as create does for category and status.
Arg text(const std::string& name, bool required, json default_value, const std::string& description) {
  return Arg{.name = name,
             .type = ArgType::kString,
             .required = required,
             .default_value = std::move(default_value),
             .description = description};
}

Arg tags_arg(const std::string& description) {
  return Arg{.name = "tags", .type = ArgType::kArray, .default_value = nullptr, .description = description};
}

// Appended to the descriptions of create and update alike, so both give one rule for the status;
// the texts before it end with a space.
const char* const kStatusText =
    "Set status only here: 'unverified' (the default), 'pending_verification' for a fix the user has not yet "
    "confirmed in the running app, 'verified' only after the user confirmed it.";

}  // namespace

// The long descriptions start as std::string because two character pointers cannot be added.
// `limit` is accepted as any type but declared as an integer in the schema, so a value such as
// "10" can still reach search_limit. Tools that write leave read_only unset.
std::vector<Tool> knowledge_tools() {
  return {
      Tool{.name = "knowledge.search",
           .description = "Search the Knowledge Base (runbooks, setup procedures, fixes, diagnostic findings). "
                          "Search it before guessing at deployment, server, setup, framework, browser or "
                          "operational problems. `limit` 1-50 (default 20).",
           .args = {text("query", true, nullptr, "What to look for."),
                    text("category", false, nullptr, "Only entries of this category."),
                    Arg{.name = "limit",
                        .type = ArgType::kAny,
                        .default_value = kDefaultSearchLimit,
                        .description = "Most results (1-50).",
                        .schema_type = ArgType::kInteger}},
           .read_only = true,
           .run = search},
      Tool{.name = "knowledge.read",
           .description = "One Knowledge Base entry with its content. Read and update an existing entry rather "
                          "than create a duplicate.",
           .args = {text("entry_id", true, nullptr, "The entry's id, from knowledge.search.")},
           .read_only = true,
           .run = read},
      Tool{.name = "knowledge.create",
           .description = std::string("Save a durable runbook, setup procedure, non-obvious fix or diagnostic "
                                      "finding in the Knowledge Base (category 'Runbook' for procedures). Never "
                                      "write knowledge files directly; search first and update an existing "
                                      "entry rather than create a duplicate. ") +
                          kStatusText,
           .args = {text("title", true, nullptr, "The entry's title."),
                    text("content", true, nullptr, "The entry's text (Markdown)."),
                    text("category", false, kDefaultCategory, "Its category."), tags_arg("Tags."),
                    text("status", false, "unverified", "unverified, pending_verification or verified.")},
           .run = create},
      Tool{.name = "knowledge.update",
           .description = std::string("Change an existing Knowledge Base entry; fields not given stay as they "
                                      "are. Factory entries cannot be changed. ") +
                          kStatusText,
           .args = {text("entry_id", true, nullptr, "The entry's id."), text("title", false, nullptr, "New title."),
                    text("content", false, nullptr, "New text."), text("category", false, nullptr, "New category."),
                    tags_arg("New tags."),
                    text("status", false, nullptr, "unverified, pending_verification or verified.")},
           .run = update},
      Tool{.name = "knowledge.dataLocation",
           .description = "Where the Knowledge Base keeps the user's and the factory entries.",
           .read_only = true,
           .run = data_location},
  };
}

std::vector<Tool> release_note_tools() {
  // Begins with a space because it is added straight after each description; sharing it keeps both
  // tools under the same condition.
  const std::string when =
      " Add release notes only when the user asks, with a version confirmed by deploy.history, "
      "written for the app's users.";
  return {
      Tool{.name = "release_notes.add",
           .description = "Add a curated release note to a project (newest first)." + when,
           .args = {text("project_id", true, nullptr, "The project's id."),
                    text("version", true, nullptr, "The version it describes, as deploy.history shows it."),
                    text("title", false, "", "A short title."), text("notes", false, "", "The notes (Markdown).")},
           .run = add_note},
      Tool{.name = "release_notes.update",
           .description = "Change a release note of a project; fields not given stay as they are." + when,
           .args = {text("project_id", true, nullptr, "The project's id."),
                    text("note_id", true, nullptr, "The note's id."), text("title", false, nullptr, "New title."),
                    text("notes", false, nullptr, "New notes."), text("version", false, nullptr, "New version.")},
           .run = update_note},
  };
}

}  // namespace zom::mcp
