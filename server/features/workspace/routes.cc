// The personal workspace routes: lists and projects, tasks, categories, staff and client id
// mapping over each user's own database and folder, under ZOM_APP_ROUTE_PREFIX.
#include "features/workspace/common.h"

#include "base/json_access.h"
#include "db/tables.h"

namespace zom::workspace {

namespace ja = json_access;

namespace {

// The tags are set after the last add call because the loop reaches just the routes registered by
// then. It replaces the tags a route already had.
void add_routes(http::Router& r, Services& s) {
  const Settings settings = Settings::from(s.env);  // a bad setting stops start-up here
  add_id_mapping_routes(r, s);
  add_list_routes(r, s);
  add_task_routes(r, s);
  add_category_routes(r, s);
  add_note_routes(r, s);
  add_calendar_routes(r, s);
  add_settings_routes(r, s);
  add_sharing_routes(r, s);
  // Every route of the module carries the configured tag.
  for (const auto& route : r.routes()) route->tags = {settings.tag};
}

}  // namespace

// The caller is authenticated first; the user found then decides, with the request and the default
// user, whose workspace is opened.
std::string caller_key(Services& s, http::Request& req) {
  return user_key_of(s, req, s.auth.get_current_user(req), Settings::from(s.env).default_user);
}

// Keeps the validated value of a field but only if the client sent that field. If the valid body
// holds title and a null color while the raw body holds title alone, the result is title alone, so
// an update leaves color as it was.
json sent_fields(const http::Request& req) {
  json raw = req.json_body();
  json valid = req.valid_body();
  json out = json::object();
  for (const auto& [k, v] : valid.items())
    if (raw.is_object() && raw.contains(k)) out[k] = v;
  return out;
}

std::string str_or_empty(const json& v) { return v.is_null() ? "" : ja::as_text(v); }

std::optional<json> find_row(db::Session& s, const std::string& table, const std::string& id) {
  json rows = s.query("SELECT * FROM " + q(table) + " WHERE id = :id", {{"id", id}});
  if (rows.empty()) return std::nullopt;
  return rows[0];
}

// The lookup uses the resolved id, while the message repeats the id as the client sent it, which
// may be a client id.
void require_list(Services& services, db::Session& s, const std::string& resolved, const std::string& as_sent) {
  if (s.query("SELECT id FROM " + q(tables(services).lists) + " WHERE id = :id", {{"id", resolved}}).empty())
    throw http::HttpError(400, "List not found: " + as_sent);
}

// Lists and projects share one table and differ by is_project, so the id of an ordinary list is a
// 404 here.
json project_or_404(Services& s, db::Session& db, const std::string& path_id) {
  std::string id = resolve_server_id(s, db, "project", path_id);
  auto row = find_row(db, tables(s).lists, id);
  if (!row || !flag(ja::member(*row, "is_project"))) throw http::HttpError(404, "Project not found");
  return *row;
}

void refuse_taken_id(db::Session& s, const std::string& table, const std::string& id, const std::string& kind) {
  if (!s.query("SELECT id FROM " + q(table) + " WHERE id = :id", {{"id", id}}).empty())
    throw http::HttpError(409, kind + " with this id already exists");
}

// An empty client id leaves the row as it was passed. The check for a taken id comes before the
// insert, so the client gets a 409 that names the kind.
json insert_under_client_id(db::Session& s, const std::string& table, json row, const std::string& client_id,
                            const std::string& kind) {
  if (!client_id.empty()) {
    refuse_taken_id(s, table, client_id, kind);
    row["id"] = client_id;
  }
  return db::insert_row(s, db::Dialect::kSqlite, table, row);
}

// Reads the row back in the same session, so the answer shows the columns as stored and not as
// sent.
json insert_and_read(db::Session& s, const std::string& table, json row, const std::string& client_id,
                     const std::string& kind) {
  json stored = insert_under_client_id(s, table, std::move(row), client_id, kind);
  return *find_row(s, table, ja::as_text(stored["id"]));
}

// The id must name an existing row, since the result is dereferenced directly; update_record gets
// it from record_or_404. Without changes the UPDATE is skipped and the row is just read.
json update_and_read(db::Session& s, const std::string& table, const std::string& id, const json& changes) {
  if (!changes.empty()) db::update_row(s, db::Dialect::kSqlite, table, id, changes);
  return *find_row(s, table, id);
}

long long delete_row(db::Session& s, const std::string& table, const json& id) {
  return s.execute("DELETE FROM " + q(table) + " WHERE id = :id", {{"id", id}});
}

// A name that was sent as null is copied too, which lets a client clear a column; a name not sent
// leaves the row's value alone.
void copy_sent(json& row, const json& body, std::initializer_list<const char*> names) {
  for (const char* k : names)
    if (body.contains(k)) row[k] = body[k];
}

json row_or_404(Services& services, db::Session& s, const std::string& table, const std::string& entity,
                const std::string& path_id, const std::string& kind) {
  auto row = find_row(s, table, resolve_server_id(services, s, entity, path_id));
  if (!row) throw http::HttpError(404, kind + " not found");
  return *row;
}

// Belongs before delete_list_row, which does not look at staff rows. One match is enough, hence
// the LIMIT.
void refuse_staffed_list(Services& services, db::Session& s, const std::string& list_id) {
  if (!s.query("SELECT id FROM " + q(tables(services).staff) + " WHERE list_id = :id LIMIT 1", {{"id", list_id}})
           .empty())
    throw http::HttpError(409, "List has staff entries");
}

// Rows that point to the list go first and the list itself last. Nothing is committed here: the
// caller's commit makes the deletes final together.
void delete_list_row(Services& services, db::Session& s, const std::string& list_id) {
  const auto& t = tables(services);
  for (const auto* table : {&t.tasks, &t.notes, &t.categories})
    s.execute("DELETE FROM " + q(*table) + " WHERE list_id = :id", {{"id", list_id}});
  s.execute("DELETE FROM " + q(t.lists) + " WHERE id = :id", {{"id", list_id}});
}

// The prefix given here is the one that holds without a setting; route_prefix supplies the
// configured one.
FeatureModule module() {
  return {.name = "workspace",
          .prefix = normalize_prefix(std::nullopt),
          .order = router_order::workspace,
          .add_routes = add_routes,
          .prefix_from_settings = route_prefix};
}

}  // namespace zom::workspace
