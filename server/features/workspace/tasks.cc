// Tasks of lists and projects, the priority vocabulary and the manual order within each list and
// category.
#include "base/json_access.h"
#include "base/local_time.h"
#include "base/log.h"
#include "base/redact.h"
#include "base/strings.h"
#include "db/tables.h"
#include "features/workspace/common.h"

namespace zom::workspace {

namespace ja = json_access;

namespace {

auto& logger() { return log::named<"zom.workspace">(); }

constexpr db::Dialect kSqlite = db::Dialect::kSqlite;

// A date, or a date and time of which the date is kept.
std::optional<std::string> check_due_date(json& v) {
  // A returned text is the refusal and `nullopt` means accepted. A null or other value that is no
  // string passes unchanged; a string is rewritten in place, so later code sees only the date.
  if (!v.is_string()) return std::nullopt;
  std::string s = str::trim(v.get<std::string>());
  try {
    local_time::parse_local_datetime(s);
  } catch (const std::exception&) {
    return "Input should be a valid datetime";
  }
  // Guards the cut below, which takes the first ten characters as the date: "2026-01-31T09:00:00"
  // becomes "2026-01-31". A shorter text is refused even if the parser took it.
  if (s.size() < 10) return "Input should be a valid datetime";
  v = s.substr(0, 10);
  return std::nullopt;
}

// One item of another type refuses the whole list; an empty list or a null passes.
std::optional<std::string> check_attachments(json& v) {
  if (!v.is_array()) return std::nullopt;
  for (const auto& item : v)
    if (!item.is_string() && !item.is_object()) return "Attachments must be texts or objects";
  return std::nullopt;
}

// Shared by creation and update, so none of these is required. The priority takes any type because
// `normalize_priority` maps what it does not know to null instead of refusing it.
std::vector<http::Field> common_fields() {
  return {text("description", kFree),
          http::any_field("priority"),
          text("due_date", 64).format("date-time").example("2026-01-31T09:00:00").check(check_due_date),
          http::arr_field("attachments").nullable().check(check_attachments),
          http::arr_field("tags").nullable().items(http::FieldType::String),
          text("notes", kFree),
          text("url", kFree),
          text("category_id", kName),
          text("member", kName),
          text("amount", kName)};
}

// Only a creation demands a list and a title. The client may send its own id, which has to pass
// `check_client_id`.
const http::SchemaPtr& create_schema() {
  static const http::SchemaPtr s = http::make_schema(
      "WorkspaceTaskCreate",
      joined({text("id", kName).check(check_client_id), http::str_field("list_id").required().max_len(kName),
              http::str_field("title").required().max_len(kFree)},
             common_fields()));
  return s;
}

// Nothing is required: `task_changes` reads an absent field as "leave the column alone". A null
// completed, is_archived or status is let through here and becomes a default there.
const http::SchemaPtr& update_schema() {
  static const http::SchemaPtr s = http::make_schema(
      "WorkspaceTaskUpdate",
      joined({http::str_field("title").max_len(kFree), http::bool_field("completed").nullable(), text("status", kName),
              http::bool_field("is_archived").nullable(), text("list_id", kName)},
             common_fields()));
  return s;
}

// The order of `task_ids` is the order to be stored. A section without a category stands for the
// tasks that have none.
const http::SchemaPtr& reorder_schema() {
  static const http::SchemaPtr section = http::make_schema(
      "WorkspaceReorderSection",
      {text("category_id", kName), http::arr_field("task_ids").required().items(http::FieldType::String)});
  static const http::SchemaPtr s = http::make_schema(
      "WorkspaceReorder", {http::arr_field("sections").required().items(http::FieldType::Object).object(section)});
  return s;
}

// The priority vocabulary: medium (med), low, high, focus, pin (pinned); anything else null.
json normalize_priority(const json& v) {
  if (v.is_null()) return nullptr;
  // Compared as trimmed lower-case text, so " MED " gives "medium", while "urgent" ends as null
  // without an error.
  std::string t = str::lower(str::trim(ja::as_text(v)));
  if (t == "medium" || t == "med") return "medium";
  if (t == "low" || t == "high" || t == "focus") return t;
  if (t == "pin" || t == "pinned") return "pin";
  return nullptr;
}

// A null category or one of blanks only is no category.
json clean_category(const json& v) {
  if (v.is_null()) return nullptr;
  if (v.is_string() && str::trim(v.get<std::string>()).empty()) return nullptr;
  // Trimming only decides whether the value is blank; a category with text comes back exactly as
  // given, outer blanks included.
  return v;
}

// Gives one more than the highest order within the list and category: stored orders 1, 2 and 5
// give 6, so gaps are not refilled. Callers hold the user key's lock, otherwise two creations
// could read the same maximum and take the same number.
long long next_manual_order(Services& services, db::Session& s, const std::string& list_id, const json& category) {
  std::string sql =
      "SELECT MAX(" + q("manual_order") + ") AS m FROM " + q(tables(services).tasks) + " WHERE list_id = :l AND ";
  json params = {{"l", list_id}};
  // In SQL, `=` never matches NULL, so having no category needs its own condition. It also counts
  // a stored empty string, in line with `clean_category`.
  if (category.is_null()) {
    sql += "(category_id IS NULL OR category_id = '')";
  } else {
    sql += "category_id = :c";
    params["c"] = category;
  }
  // An aggregate without GROUP BY gives exactly one row, so the index is valid even for an empty
  // group. The maximum is then null and the order starts at 1.
  json m = s.query(sql, params)[0]["m"];
  return m.is_number_integer() ? m.get<long long>() + 1 : 1;
}

// Moves a column's value out of a row read for one answer (one lookup, no copy); null when absent.
json take(json& row, const char* key) {
  // The moved-from value stays behind in the row, so each column can be taken just once.
  auto it = row.find(key);
  return it == row.end() ? json() : std::move(*it);
}

// Uses up the row it is given. The columns that need decoding or are answered twice are taken
// first, the rest as they are put.
json task_answer(json&& r) {
  json attachments = db::json_column(take(r, "attachments"));
  json tags = db::json_column(take(r, "tags"));
  json list_id = take(r, "list_id");
  // Members appended in answer order (the keys are distinct, so no search for an equal key).
  json out = json::object();
  auto& m = out.get_ref<json::object_t&>();
  // One slot for each of the 20 members put below; raise it when a member is added, so the storage
  // does not regrow for every task.
  m.reserve(20);
  auto put = [&m](const char* key, json value) { m.emplace_back(key, std::move(value)); };
  put("id", take(r, "id"));
  // Copied here and moved on the next line; in the opposite order `list_id` would be answered as
  // null.
  put("list_id", list_id);
  put("project_id", std::move(list_id));
  put("title", take(r, "title"));
  put("description", take(r, "description"));
  put("completed", flag(take(r, "completed")));
  put("priority", take(r, "priority"));
  put("status", take(r, "status"));
  put("due_date", take(r, "due_date"));
  // A stored null is answered as an empty list, here and for the tags, so a client need not tell
  // the two apart.
  put("attachments", attachments.is_null() ? json::array() : std::move(attachments));
  put("tags", tags.is_null() ? json::array() : std::move(tags));
  put("notes", take(r, "notes"));
  put("url", take(r, "url"));
  put("category_id", take(r, "category_id"));
  put("member", take(r, "member"));
  put("amount", take(r, "amount"));
  put("manual_order", take(r, "manual_order"));
  put("is_archived", flag(take(r, "is_archived")));
  put("created_at", iso_time(take(r, "created_at")));
  put("updated_at", iso_time(take(r, "updated_at")));
  return out;
}

// For callers that hold a row they may not change: a copy is made and used up instead.
json task_answer(const json& r) { return task_answer(json(r)); }

// Rows read at a time by the task list, and the name their rowid comes under.
constexpr size_t kTaskPage = 500;
// An alias that stands beside the columns of `SELECT *`, so the page position can be read without
// touching a task column.
constexpr const char* kPageKey = "zom_page_rowid";

// A `list_id` wins over a `project_id` when both are sent; with neither, the tasks of all lists
// are given. Setting `archived` adds the archived tasks to the others, it does not select them
// alone.
http::Response list_tasks(Services& s, http::Request& req) {
  std::string key = caller_key(s, req);
  json query = req.valid_query();
  bool archived = query.value("archived", false);
  auto db = user_read_session(s, key);
  const auto& t = tables(s);
  // COALESCE counts a null flag as not archived. The "1 = 1" keeps the clause non-empty, so the
  // conditions below can all start with AND.
  std::string where = archived ? "1 = 1" : "COALESCE(" + q("is_archived") + ", 0) = 0";
  json params = json::object();
  if (query.contains("list_id") && query["list_id"].is_string()) {
    where += " AND list_id = :l";
    params["l"] = resolve_server_id(s, *db, "project", query["list_id"].get<std::string>());
  } else if (query.contains("project_id") && query["project_id"].is_string()) {
    params["p"] = resolve_server_id(s, *db, "project", query["project_id"].get<std::string>());
    // A project without lists is answered at once with an empty array and no stream.
    if (db->query("SELECT id FROM " + q(t.lists) + " WHERE project_id = :p LIMIT 1", params).empty())
      return http::Response::json_body(json::array());
    where += " AND list_id IN (SELECT id FROM " + q(t.lists) + " WHERE project_id = :p)";
  }
  // Written as it is read, a page of rows at a time (the next page after the last row's rowid): a
  // user's 150,000 tasks are never in memory at once, as rows or as text.
  std::string sql = "SELECT *, rowid AS " + q(kPageKey) + " FROM " + q(t.tasks) + " WHERE " + where +
                    " AND rowid > :after ORDER BY rowid LIMIT " + std::to_string(kTaskPage);
  http::Response res;
  res.content_type = "application/json";
  // The closure owns the session, the statement and the parameters, because it must not depend on
  // this handler's locals once the handler has returned. It is mutable since each page moves the
  // `after` parameter forward.
  res.stream = [db = std::shared_ptr<db::Session>(std::move(db)), sql = std::move(sql),
                params = std::move(params)](const http::ChunkWriter& write) mutable {
    try {
      // A false from `write` stops the work, here and after each page, so no further rows are read
      // for an answer nobody takes.
      if (!write("[")) return;
      bool first = true;
      // SQLite numbers rows from 1 when it picks the rowid itself, so 0 lies before the first.
      params["after"] = 0;
      while (true) {
        json rows = db->query(sql, params);
        std::string piece;
        for (auto& r : rows) {
          // Read before the key is erased and the row is moved away; the last row of the page
          // leaves its rowid as the start of the next.
          params["after"] = r[kPageKey];
          r.erase(kPageKey);
          if (!first) piece += ',';
          first = false;
          // The replace handler turns invalid UTF-8 into the replacement character. By default
          // `dump` throws, and one bad text would cut the whole list short.
          piece += task_answer(std::move(r)).dump(-1, ' ', false, json::error_handler_t::replace);
        }
        if (!piece.empty() && !write(piece)) return;
        // A page that is not full is the last: 1200 tasks are read as 500, 500 and 200. With
        // exactly 1000, a third, empty page ends the loop and writes nothing.
        if (rows.size() < kTaskPage) break;
      }
      write("]");
    } catch (const std::exception& e) {
      // The answer has begun: it ends short (not valid JSON), never as a list that looks whole.
      logger()->error("Task list cut short: {}", redact::safe_error_message(e));
    }
  };
  return res;
}

// The files a task names: its attachments.
void task_files(const json& row, std::vector<std::string>& urls) {
  iter_attachment_urls(db::json_column(ja::member(row, "attachments")), urls);
}

// Tells the shared record functions what is special about tasks. The table is a pointer to member,
// so its name is picked from the table names in use at run time.
const RecordKind kTask = {.table = &storage::WorkspaceTableNames::tasks,
                          .name = "Task",
                          .entity = "task",
                          .param = "task_id",
                          .answer = task_answer,
                          .stored_files = task_files};

json new_task(Services& s, db::Session& db, const json& body) {
  // The schema requires a string here, so `get_ref` does not throw. The id as sent is kept beside
  // the resolved one because `require_list` takes both.
  const std::string& sent_list = body["list_id"].get_ref<const std::string&>();
  std::string list = resolve_server_id(s, db, "project", sent_list);
  require_list(s, db, list, sent_list);
  // Cleaned before the order is asked for, so the stored category and the group that was counted
  // are the same.
  json category = clean_category(body.value("category_id", json()));
  json row = {{"title", body["title"]},
              {"list_id", list},
              {"category_id", category},
              {"priority", normalize_priority(body.value("priority", json()))},
              {"manual_order", next_manual_order(s, db, list, category)}};
  // Category and priority are left out of this list because their cleaned values are already in
  // the row; copying them would put the raw ones back.
  copy_sent(row, body, {"description", "due_date", "attachments", "tags", "notes", "url", "member", "amount"});
  return row;
}

http::Response create_task(Services& s, http::Request& req) {
  std::string key = caller_key(s, req);
  json body = req.valid_body();
  auto lock = lock_user_key(s, key);  // the new task's manual order counts the stored ones
  return create_record(s, key, body, kTask, [&s](db::Session& db, const json& b) { return new_task(s, db, b); });
}

// Gives only the columns to write: a field that was not sent gets no entry and keeps its stored
// value. A null sent for a flag or the status stands for the default, false or "to-do".
json task_changes(Services& s, db::Session& db, const json& row, const json& body) {
  std::string old_list = str_or_empty(ja::member(row, "list_id"));
  json old_category = clean_category(ja::member(row, "category_id"));

  json changes = json::object();
  copy_sent(changes, body,
            {"title", "description", "due_date", "attachments", "tags", "notes", "url", "member", "amount"});
  if (body.contains("priority")) changes["priority"] = normalize_priority(body["priority"]);
  if (body.contains("category_id")) changes["category_id"] = clean_category(body["category_id"]);
  if (body.contains("completed")) changes["completed"] = body["completed"].is_null() ? json(false) : body["completed"];
  if (body.contains("is_archived"))
    changes["is_archived"] = body["is_archived"].is_null() ? json(false) : body["is_archived"];
  if (body.contains("status")) changes["status"] = body["status"].is_null() ? json("to-do") : body["status"];
  std::string list = old_list;
  if (body.contains("list_id")) {
    std::string sent = str_or_empty(body["list_id"]);
    // Reached only when the field was sent: a null or empty list is refused, while leaving the
    // field out keeps the task where it is.
    if (sent.empty()) throw http::HttpError(400, "Task must belong to a list");
    list = resolve_server_id(s, db, "project", sent);
    require_list(s, db, list, sent);
    changes["list_id"] = list;
  }
  // The category the task will have afterwards: the sent one, even if null, otherwise the stored
  // one.
  json category = changes.contains("category_id") ? changes["category_id"] : old_category;
  // Both sides are cleaned, so a stored empty string and a sent null count as equal and the order
  // stays. A real move puts the task last: where the highest order in the new group is 4, it gets
  // 5.
  if (list != old_list || category != old_category) changes["manual_order"] = next_manual_order(s, db, list, category);
  return changes;
}

http::Response update_task(Services& s, http::Request& req) {
  std::string key = caller_key(s, req);
  json sent = sent_fields(req);
  auto lock = lock_user_key(s, key);  // a move to another list or category takes the next manual order there
  return update_record(s, req, key, sent, kTask, [&s](db::Session& db, const json& row, const json& body) {
    return task_changes(s, db, row, body);
  });
}

http::Response delete_task(Services& s, http::Request& req) { return delete_record(s, req, kTask); }

http::Response reorder_tasks(Services& s, http::Request& req) {
  std::string key = caller_key(s, req);
  json body = req.valid_body();
  auto lock = lock_user_key(s, key);
  auto db = user_session(s, key);
  std::string list = resolve_server_id(s, *db, "project", req.param("list_id"));
  // Loaded once for the whole request; it answers both whether a task is in the list and whether
  // it has the section's category.
  std::map<std::string, json> tasks;  // id -> cleaned category
  for (const auto& r :
       db->query("SELECT id, category_id FROM " + q(tables(s).tasks) + " WHERE list_id = :l", {{"l", list}}))
    tasks[ja::as_text(r["id"])] = clean_category(ja::member(r, "category_id"));
  bool updated = false;
  for (const auto& section : body["sections"]) {
    json category = clean_category(ja::member(section, "category_id"));
    // Starts again for every section, as orders count within one category: the ids c, a, b get 1,
    // 2, 3. Tasks not named keep the order they had.
    long long order = 1;
    for (const auto& sent : section["task_ids"]) {
      const std::string& sent_id = sent.get_ref<const std::string&>();
      std::string id = resolve_server_id(s, *db, "task", sent_id);
      auto it = tasks.find(id);
      // The message gives the id as the client sent it, not the resolved one it may not know.
      if (it == tasks.end()) throw http::HttpError(404, "Task " + sent_id + " not found in list");
      // Reordering never moves a task between categories; that goes through an update, which also
      // assigns a new order.
      if (it->second != category)
        throw http::HttpError(400, "Task " + sent_id + " does not belong to the specified category");
      db::update_row(*db, kSqlite, tables(s).tasks, id, json{{"manual_order", order++}});
      // Stays false when there are no sections or all of them are empty; the answer is then still
      // a success.
      updated = true;
    }
  }
  db->commit();  // once: a refusal above leaves every order as it was
  return http::Response::json_body(json{{"success", true}, {"updated", updated}});
}

}  // namespace

// The list, create, update and delete routes come from the shared helper, with the path parameter
// taken from `kTask` so that both use the same name. Reordering is registered apart because it
// acts on one list as a whole.
void add_task_routes(http::Router& r, Services& s) {
  add_record_routes(
      r, {.path = "/tasks",
          .param = kTask.param,
          .list = with(s, list_tasks),
          .list_query = {http::str_field("project_id").max_len(kName), http::str_field("list_id").max_len(kName),
                         http::bool_field("archived").def(false)},
          .listed = "Tasks of a list, of a project's lists, or all",
          .create = with(s, create_task),
          .create_body = create_schema(),
          .created = "Create a task",
          .update = with(s, update_task),
          .update_body = update_schema(),
          .updated = "Update a task",
          .remove = with(s, delete_task),
          .removed = "Delete a task and its stored files"});
  r.post("/lists/{list_id}/tasks/reorder", with(s, reorder_tasks))
      .body(reorder_schema())
      .describe("Set the manual order of a list's tasks, section by section")
      .guarded(http::Scope::Write);
}

}  // namespace zom::workspace
