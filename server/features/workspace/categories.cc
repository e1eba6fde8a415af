// Categories of a list's tasks and staff entries: plain record routes over the user's database.
// Their ids take no part in the client id mapping.
#include "base/json_access.h"
#include "db/tables.h"
#include "features/workspace/common.h"

namespace zom::workspace {

namespace ja = json_access;

namespace {

constexpr db::Dialect kSqlite = db::Dialect::kSqlite;

const http::SchemaPtr& category_create() {
  static const http::SchemaPtr s = http::make_schema(
      "WorkspaceCategoryCreate",
      {http::str_field("list_id").required().max_len(kName), http::str_field("name").required().max_len(kName)});
  return s;
}
const http::SchemaPtr& category_update() {
  static const http::SchemaPtr s = http::make_schema(
      "WorkspaceCategoryUpdate", {http::str_field("name").max_len(kName), http::str_field("list_id").max_len(kName)});
  return s;
}
const http::SchemaPtr& staff_create() {
  static const http::SchemaPtr s = http::make_schema(
      "WorkspaceStaffCreate", {text("list_id", kName), http::str_field("name").required().max_len(kName),
                               http::bool_field("is_global").def(false)});
  return s;
}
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

// The list a body names, resolved as a project and required to exist.
std::string checked_list(Services& s, db::Session& db, const std::string& sent) {
  std::string list = resolve_server_id(s, db, "project", sent);
  require_list(s, db, list, sent);
  return list;
}

json list_filtered(Services& s, http::Request& req, const std::string& table, json (*answer)(const json&)) {
  std::string key = caller_key(s, req);
  json query = req.valid_query();
  auto db = user_read_session(s, key);
  json rows;
  if (query.contains("list_id") && query["list_id"].is_string())
    rows = db->query("SELECT * FROM " + q(table) + " WHERE list_id = :l ORDER BY rowid",
                     {{"l", resolve_server_id(s, *db, "project", query["list_id"].get<std::string>())}});
  else rows = db->query("SELECT * FROM " + q(table) + " ORDER BY rowid");
  json out = json::array();
  for (const auto& r : rows) out.push_back(answer(r));
  return out;
}

http::Response list_categories(Services& s, http::Request& req) {
  return http::Response::json_body(list_filtered(s, req, tables(s).categories, category_answer));
}

http::Response create_category(Services& s, http::Request& req) {
  std::string key = caller_key(s, req);
  json body = req.valid_body();
  auto db = user_session(s, key);
  std::string list = checked_list(s, *db, body["list_id"].get<std::string>());
  json stored = db::insert_row(*db, kSqlite, tables(s).categories, json{{"list_id", list}, {"name", body["name"]}});
  db->commit();
  return http::Response::json_body(category_answer(stored));
}

http::Response update_category(Services& s, http::Request& req) {
  std::string key = caller_key(s, req);
  json body = sent_fields(req);
  auto db = user_session(s, key);
  const std::string& id = req.param("category_id");
  if (!find_row(*db, tables(s).categories, id)) throw http::HttpError(404, "Category not found");
  json changes = json::object();
  if (body.contains("name")) changes["name"] = body["name"];
  if (body.contains("list_id")) changes["list_id"] = checked_list(s, *db, body["list_id"].get<std::string>());
  json r = update_and_read(*db, tables(s).categories, id, changes);
  db->commit();
  return http::Response::json_body(category_answer(r));
}

http::Response delete_category(Services& s, http::Request& req) {
  std::string key = caller_key(s, req);
  auto db = user_session(s, key);
  if (delete_row(*db, tables(s).categories, req.param("category_id")) == 0)
    throw http::HttpError(404, "Category not found");
  db->commit();
  return http::Response::json_body(json{{"message", "Category deleted successfully"}});
}

http::Response list_staff(Services& s, http::Request& req) {
  return http::Response::json_body(list_filtered(s, req, tables(s).staff, staff_answer));
}

http::Response create_staff(Services& s, http::Request& req) {
  std::string key = caller_key(s, req);
  json body = req.valid_body();
  auto db = user_session(s, key);
  json list = body.value("list_id", json());
  if (list.is_string()) list = checked_list(s, *db, list.get<std::string>());
  json stored = db::insert_row(*db, kSqlite, tables(s).staff,
                               json{{"list_id", list}, {"name", body["name"]}, {"is_global", flag(body["is_global"])}});
  db->commit();
  return http::Response::json_body(staff_answer(stored));
}

http::Response update_staff(Services& s, http::Request& req) {
  std::string key = caller_key(s, req);
  json body = sent_fields(req);
  auto db = user_session(s, key);
  const std::string& id = req.param("staff_id");
  if (!find_row(*db, tables(s).staff, id)) throw http::HttpError(404, "Staff not found");
  json changes = json::object();
  if (body.contains("name")) changes["name"] = body["name"];
  if (body.contains("is_global")) changes["is_global"] = flag(body["is_global"]);
  if (body.contains("list_id"))
    changes["list_id"] =
        body["list_id"].is_string() ? json(checked_list(s, *db, body["list_id"].get<std::string>())) : json();
  json r = update_and_read(*db, tables(s).staff, id, changes);
  db->commit();
  return http::Response::json_body(staff_answer(r));
}

http::Response delete_staff(Services& s, http::Request& req) {
  std::string key = caller_key(s, req);
  auto db = user_session(s, key);
  if (delete_row(*db, tables(s).staff, req.param("staff_id")) == 0) throw http::HttpError(404, "Staff not found");
  db->commit();
  return http::Response::json_body(json{{"message", "Staff deleted successfully"}});
}

}  // namespace

void add_category_routes(http::Router& r, Services& s) {
  r.get("/categories", with(s, list_categories))
      .query({http::str_field("list_id").max_len(kName)})
      .describe("Categories of a list, or all")
      .guarded(http::Scope::Read);
  r.post("/categories", with(s, create_category))
      .body(category_create())
      .describe("Create a category")
      .guarded(http::Scope::Write);
  r.put("/categories/{category_id}", with(s, update_category))
      .body(category_update())
      .describe("Update a category")
      .guarded(http::Scope::Write);
  r.del("/categories/{category_id}", with(s, delete_category))
      .describe("Delete a category")
      .guarded(http::Scope::Write);
  r.get("/staff", with(s, list_staff))
      .query({http::str_field("list_id").max_len(kName)})
      .describe("Staff of a list, or all")
      .guarded(http::Scope::Read);
  r.post("/staff", with(s, create_staff))
      .body(staff_create())
      .describe("Create a staff entry")
      .guarded(http::Scope::Write);
  r.put("/staff/{staff_id}", with(s, update_staff))
      .body(staff_update())
      .describe("Update a staff entry")
      .guarded(http::Scope::Write);
  r.del("/staff/{staff_id}", with(s, delete_staff)).describe("Delete a staff entry").guarded(http::Scope::Write);
}

}  // namespace zom::workspace
