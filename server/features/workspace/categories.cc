// Categories of a list's tasks and staff entries: plain record routes over the user's database.
// Their ids take no part in the client id mapping.
#include "base/json_access.h"
#include "db/tables.h"
#include "features/workspace/common.h"

namespace zom::workspace {

namespace ja = json_access;

namespace {

// Needed because the two creates here call insert_row themselves instead of going through
// create_record.
constexpr db::Dialect kSqlite = db::Dialect::kSqlite;

// Both fields are required and neither is nullable, so a category cannot be created without a
// list.
const http::SchemaPtr& category_create() {
  static const http::SchemaPtr s = http::make_schema(
      "WorkspaceCategoryCreate",
      {http::str_field("list_id").required().max_len(kName), http::str_field("name").required().max_len(kName)});
  return s;
}
// Either field may be left out, but neither may be null: a category can move to another list and
// cannot be detached from one. update_category relies on this when it reads list_id as text
// without a test.
const http::SchemaPtr& category_update() {
  static const http::SchemaPtr s = http::make_schema(
      "WorkspaceCategoryUpdate", {http::str_field("name").max_len(kName), http::str_field("list_id").max_len(kName)});
  return s;
}
// Unlike a category, a staff entry may have no list: list_id can be absent or null. The default
// for is_global lets create_staff read that member without testing for it.
const http::SchemaPtr& staff_create() {
  static const http::SchemaPtr s = http::make_schema(
      "WorkspaceStaffCreate", {text("list_id", kName), http::str_field("name").required().max_len(kName),
                               http::bool_field("is_global").def(false)});
  return s;
}
// is_global has no default here, since an update must leave the stored flag alone when the client
// does not send one.
const http::SchemaPtr& staff_update() {
  static const http::SchemaPtr s = http::make_schema(
      "WorkspaceStaffUpdate",
      {text("list_id", kName), http::str_field("name").max_len(kName), http::bool_field("is_global")});
  return s;
}

json category_answer(const json& r) {
  return json{{"id", ja::member(r, "id")},
              {"list_id", ja::member(r, "list_id")},
              {"name", ja::member(r, "name")},
              {"created_at", iso_time(ja::member(r, "created_at"))},
              {"updated_at", iso_time(ja::member(r, "updated_at"))}};
}

json staff_answer(const json& r) {
  return json{{"id", ja::member(r, "id")},
              {"list_id", ja::member(r, "list_id")},
              {"name", ja::member(r, "name")},
              {"is_global", flag(ja::member(r, "is_global"))},
              {"created_at", iso_time(ja::member(r, "created_at"))},
              {"updated_at", iso_time(ja::member(r, "updated_at"))}};
}

// The null entity keeps categories out of the client id mapping, so a path names a row by its own
// id. The optional hooks stay null too: rows name no stored files, and any row of the table can be
// found.
const RecordKind kCategory = {.table = &storage::WorkspaceTableNames::categories,
                              .name = "Category",
                              .entity = nullptr,
                              .param = "category_id",
                              .answer = category_answer};

// Set up like kCategory. Only the table, the names and the answer function differ, which is what
// lets list_filtered serve both.
const RecordKind kStaff = {.table = &storage::WorkspaceTableNames::staff,
                           .name = "Staff",
                           .entity = nullptr,
                           .param = "staff_id",
                           .answer = staff_answer};

// The list a body names, resolved as a project and required to exist.
std::string checked_list(Services& s, db::Session& db, const std::string& sent) {
  std::string list = resolve_server_id(s, db, "project", sent);
  require_list(s, db, list, sent);
  return list;
}

json list_filtered(Services& s, http::Request& req, const RecordKind& kind) {
  // The kind holds a pointer to a member of the table names, so this picks the table of whichever
  // kind was passed.
  const std::string& table = tables(s).*kind.table;
  std::string key = caller_key(s, req);
  json query = req.valid_query();
  auto db = user_read_session(s, key);
  json rows;
  // Without a list_id in the query the rows of all lists come back, staff entries without a list
  // among them. With one, only exact matches do, so those entries are left out.
  if (query.contains("list_id") && query["list_id"].is_string())
    rows = db->query("SELECT * FROM " + q(table) + " WHERE list_id = :l ORDER BY rowid",
                     {{"l", resolve_server_id(s, *db, "project", query["list_id"].get<std::string>())}});
  else rows = db->query("SELECT * FROM " + q(table) + " ORDER BY rowid");
  json out = json::array();
  for (const auto& r : rows) out.push_back(kind.answer(r));
  return out;
}

http::Response list_categories(Services& s, http::Request& req) {
  return http::Response::json_body(list_filtered(s, req, kCategory));
}

http::Response create_category(Services& s, http::Request& req) {
  std::string key = caller_key(s, req);
  json body = req.valid_body();
  auto db = user_session(s, key);
  // Checked in the same session and before the insert, so an unknown list ends the request with
  // nothing written.
  std::string list = checked_list(s, *db, body["list_id"].get<std::string>());
  json stored = db::insert_row(*db, kSqlite, tables(s).categories, json{{"list_id", list}, {"name", body["name"]}});
  // The commit comes before the answer is built, so a client is told of a new category only once
  // it is stored. The answer uses the row insert_row returned, without another read.
  db->commit();
  return http::Response::json_body(category_answer(stored));
}

http::Response update_category(Services& s, http::Request& req) {
  std::string key = caller_key(s, req);
  return update_record(s, req, key, sent_fields(req), kCategory, [&s](db::Session& db, const json&, const json& body) {
    // Only fields the client sent become changes; a column that is not named here keeps its stored
    // value.
    json changes = json::object();
    if (body.contains("name")) changes["name"] = body["name"];
    // Runs inside the callback so that the list is looked up in the session that also writes the
    // update.
    if (body.contains("list_id")) changes["list_id"] = checked_list(s, db, body["list_id"].get<std::string>());
    return changes;
  });
}

http::Response delete_category(Services& s, http::Request& req) { return delete_record(s, req, kCategory); }

http::Response list_staff(Services& s, http::Request& req) {
  return http::Response::json_body(list_filtered(s, req, kStaff));
}

http::Response create_staff(Services& s, http::Request& req) {
  std::string key = caller_key(s, req);
  json body = req.valid_body();
  auto db = user_session(s, key);
  json list = body.value("list_id", json());
  // Only a text is resolved and checked. An absent or null list_id stays null and is stored that
  // way, giving an entry that belongs to no list. The code does not tie this to is_global: either
  // can be set without the other.
  if (list.is_string()) list = checked_list(s, *db, list.get<std::string>());
  json stored = db::insert_row(*db, kSqlite, tables(s).staff,
                               json{{"list_id", list}, {"name", body["name"]}, {"is_global", flag(body["is_global"])}});
  db->commit();
  return http::Response::json_body(staff_answer(stored));
}

http::Response update_staff(Services& s, http::Request& req) {
  std::string key = caller_key(s, req);
  return update_record(s, req, key, sent_fields(req), kStaff, [&s](db::Session& db, const json&, const json& body) {
    // An absent list_id leaves the entry where it is, a null detaches it from its list, and a text
    // moves it to that list once the list is known to exist. Detaching matters to list deletion,
    // since refuse_staffed_list answers 409 while a staff row names the list.
    json changes = json::object();
    if (body.contains("name")) changes["name"] = body["name"];
    if (body.contains("is_global")) changes["is_global"] = flag(body["is_global"]);
    if (body.contains("list_id"))
      changes["list_id"] =
          body["list_id"].is_string() ? json(checked_list(s, db, body["list_id"].get<std::string>())) : json();
    return changes;
  });
}

http::Response delete_staff(Services& s, http::Request& req) { return delete_record(s, req, kStaff); }

}  // namespace

void add_category_routes(http::Router& r, Services& s) {
  // Both families use the standard record routes, and each takes its path parameter name from its
  // kind, so the route and the lookup agree on it. The optional list_id of the list query is the
  // filter that list_filtered reads.
  add_record_routes(r, {.path = "/categories",
                        .param = kCategory.param,
                        .list = with(s, list_categories),
                        .list_query = {http::str_field("list_id").max_len(kName)},
                        .listed = "Categories of a list, or all",
                        .create = with(s, create_category),
                        .create_body = category_create(),
                        .created = "Create a category",
                        .update = with(s, update_category),
                        .update_body = category_update(),
                        .updated = "Update a category",
                        .remove = with(s, delete_category),
                        .removed = "Delete a category"});
  add_record_routes(r, {.path = "/staff",
                        .param = kStaff.param,
                        .list = with(s, list_staff),
                        .list_query = {http::str_field("list_id").max_len(kName)},
                        .listed = "Staff of a list, or all",
                        .create = with(s, create_staff),
                        .create_body = staff_create(),
                        .created = "Create a staff entry",
                        .update = with(s, update_staff),
                        .update_body = staff_update(),
                        .updated = "Update a staff entry",
                        .remove = with(s, delete_staff),
                        .removed = "Delete a staff entry"});
}

}  // namespace zom::workspace
