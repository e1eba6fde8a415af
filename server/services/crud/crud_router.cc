/*
 * Serves list, get, create, update and delete over HTTP for one database table picked at
 * registration. add_crud_routes turns the table name and options into a CrudTable that the five
 * handlers share, and each handler first opens a scoped context from the request. Reads go through
 * that context. Writes use statements that carry no scope of their own, so a handler stamps
 * ownership on the row or looks it up through the context beforehand, then commits before it
 * answers.
 */
#include "services/crud/crud_router.h"

#include <set>

#include "auth/current_user.h"
#include "base/json_access.h"
#include "db/tables.h"
#include "http/http_error.h"
#include "services/rls/rls.h"

namespace zom::crud {

using json = nlohmann::ordered_json;

namespace {

// Trims the ends only: "/a/b/" gives "a/b", while "" and "//" both give "".
std::string strip_slashes(const std::string& p) {
  size_t b = p.find_first_not_of('/');
  if (b == std::string::npos) return "";
  size_t e = p.find_last_not_of('/');
  return p.substr(b, e - b + 1);
}

struct CrudTable {
  db::Table table;
  bool user_scoped;
  std::set<std::string> writeable;
};

// Checks the caller and the adapter; gives the caller's tenant's rows, limited to the caller's own
// when the table is user scoped.
std::unique_ptr<rls::ScopedContext> open_ctx(Services& s, http::Request& req, const CrudTable& crud) {
  // A table without a user_id column takes the tenant path below even when user_scoped is set, as
  // there is no column to limit rows by.
  if (crud.user_scoped && crud.table.has_column("user_id")) return rls::user_context(s, req);
  rls::caller_user_id(s.auth.get_current_user(req));
  return rls::tenant_context(s, req);
}

json body_object(http::Request& req) {
  json body = req.json_body();
  if (!body.is_object()) throw http::ValidationError("body", "Input should be a valid dictionary");
  return body;
}

http::Response list_rows(Services& s, const CrudTable& crud, http::Request& req) {
  auto ctx = open_ctx(s, req, crud);
  // The bounds and defaults declared in add_crud_routes are already applied, so both values are
  // present and in range.
  auto q = req.valid_query();
  rls::QueryOptions o;
  o.limit = q["limit"].get<long long>();
  o.offset = q["offset"].get<long long>();
  return http::Response::json_body(ctx->query(crud.table, o));
}

http::Response get_row(Services& s, const CrudTable& crud, http::Request& req) {
  auto ctx = open_ctx(s, req, crud);
  return http::Response::json_body(ctx->get_or_404(crud.table, req.param("item_id")));
}

// A new row of the writeable fields sent, owned as the caller's; a missing id is made.
http::Response create_row(Services& s, const CrudTable& crud, http::Request& req) {
  auto ctx = open_ctx(s, req, crud);
  json body = body_object(req);
  json row = json::object();
  // Fields outside the writeable set are dropped silently, not refused.
  for (const auto& [k, v] : body.items())
    if (crud.writeable.count(k)) row[k] = v;
  // By default id is not writeable, so an id in the body never reaches the row and a new one is
  // made. Only a writeable_fields list that names id lets the caller choose it.
  if (!row.contains("id") || row["id"].is_null()) row["id"] = db::new_uuid();
  row = ctx->owned(crud.table, std::move(row));
  // The insert and the read-back must use the same text for the id, so the converted value is put
  // back into the row.
  std::string id = json_access::as_text(row["id"]);
  row["id"] = id;
  db::insert_row(ctx->session(), ctx->dialect(), crud.table.name, row);
  ctx->session().commit();
  return http::Response::json_body(ctx->get_or_404(crud.table, id), 201);
}

// The writeable fields sent, never the id, and the organisation only for a caller of the whole instance.
http::Response change_row(Services& s, const CrudTable& crud, http::Request& req) {
  auto ctx = open_ctx(s, req, crud);
  json body = body_object(req);
  const std::string& id = req.param("item_id");
  // update_row is given only the id, so this lookup is what keeps a caller off rows outside their
  // scope: it ends the request with 404 before anything is written.
  ctx->get_or_404(crud.table, id);
  json changes = json::object();
  for (const auto& [k, v] : body.items())
    if (crud.writeable.count(k) && k != "id" && (k != "org_id" || ctx->tenant().whole_instance())) changes[k] = v;
  db::update_row(ctx->session(), ctx->dialect(), crud.table.name, id, changes);
  ctx->session().commit();
  return http::Response::json_body(ctx->get_or_404(crud.table, id));
}

http::Response delete_row(Services& s, const CrudTable& crud, http::Request& req) {
  auto ctx = open_ctx(s, req, crud);
  const std::string& id = req.param("item_id");
  ctx->get_or_404(crud.table, id);
  // The id travels as a bound parameter. Table and column names cannot be bound, so they are
  // quoted for the dialect instead.
  ctx->session().execute("DELETE FROM " + db::quote_ident(crud.table.name, ctx->dialect()) + " WHERE " +
                             db::quote_ident("id", ctx->dialect()) + " = :item_id",
                         json{{"item_id", id}});
  ctx->session().commit();
  return http::Response::no_content();
}

std::shared_ptr<CrudTable> crud_table_of(const std::string& table, const CrudOptions& options) {
  auto crud = std::make_shared<CrudTable>();
  crud->table = rls::table_of(table);
  crud->user_scoped = options.user_scoped;
  if (options.writeable_fields) {
    // A listed name that the table does not have is left out without an error.
    for (const auto& f : *options.writeable_fields)
      if (crud->table.has_column(f)) crud->writeable.insert(f);
  } else {
    for (const auto& c : crud->table.columns)
      if (c.name != "id" && c.name != "created_at" && c.name != "updated_at") crud->writeable.insert(c.name);
  }
  // Done after both branches, so an explicit list cannot make user_id writeable either.
  crud->writeable.erase("user_id");
  return crud;
}

}  // namespace

void add_crud_routes(http::Router& r, Services& s, const std::string& table, const std::string& prefix,
                     const CrudOptions& options) {
  std::shared_ptr<CrudTable> crud = crud_table_of(table, options);
  std::vector<std::string> route_tags = options.tags ? *options.tags : std::vector<std::string>{strip_slashes(prefix)};
  std::string base = "/" + strip_slashes(prefix);
  // A prefix of "/" or "" would otherwise give routes starting with "//".
  if (base == "/") base = "";

  // Every route of the table carries its tags and needs a signed-in caller.
  auto tag_all = [&](http::Route& route) -> http::Route& {
    for (const auto& t : route_tags) route.tag(t);
    return route.guarded(http::Scope::SignedIn);
  };
  // Each route holds its own share of the CrudTable, which therefore outlives this call. Services
  // is held by reference and must outlive the router.
  auto with = [crud, &s](http::Response (*handler)(Services&, const CrudTable&, http::Request&)) {
    return [crud, &s, handler](http::Request& req) { return handler(s, *crud, req); };
  };
  tag_all(r.get(base + "/", with(list_rows)))
      .query(
          {http::int_field("offset").min(0).def(0), http::int_field("limit").min(1).max(1000).def(options.page_size)})
      .describe("List " + table);
  tag_all(r.get(base + "/{item_id}", with(get_row))).describe("Get one row of " + table);
  tag_all(r.post(base + "/", with(create_row))).status(201).describe("Create a row of " + table);
  tag_all(r.put(base + "/{item_id}", with(change_row))).describe("Update a row of " + table);
  tag_all(r.del(base + "/{item_id}", with(delete_row))).status(204).describe("Delete a row of " + table);
}

}  // namespace zom::crud
