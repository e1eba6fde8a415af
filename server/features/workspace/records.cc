// The steps the routes of every record kind share: finding a row by its path id, listing, creating,
// updating and deleting in the user's session, and the routes that serve them.
#include "base/json_access.h"
#include "db/tables.h"
#include "features/workspace/common.h"

namespace zom::workspace {

// A kind's own find function wins over the other two lookups. With an entity, the path id may also
// be a client id mapped to the row; without one it is matched against the id column as it stands,
// and no match is a 404 naming the kind.
json record_or_404(Services& s, db::Session& db, const RecordKind& kind, const std::string& path_id) {
  if (kind.find) return kind.find(s, db, path_id);
  const std::string& table = tables(s).*kind.table;
  if (kind.entity) return row_or_404(s, db, table, kind.entity, path_id, kind.name);
  auto row = find_row(db, table, path_id);
  if (!row) throw http::HttpError(404, std::string(kind.name) + " not found");
  return *row;
}

json all_records(Services& s, http::Request& req, const RecordKind& kind, bool archivable) {
  std::string key = caller_key(s, req);
  bool archived = req.valid_query().value("archived", false);
  auto db = user_read_session(s, key);
  // With archived=true no filter is added, so archived and live rows come together. COALESCE lets
  // a row whose is_archived is NULL count as live.
  std::string where = archivable && !archived ? " WHERE COALESCE(" + q("is_archived") + ", 0) = 0" : "";
  json out = json::array();
  for (const auto& r : db->query("SELECT * FROM " + q(tables(s).*kind.table) + where + " ORDER BY rowid"))
    out.push_back(kind.answer(r));
  return out;
}

http::Response create_record(Services& s, const std::string& key, const json& body, const RecordKind& kind,
                             const NewRow& new_row) {
  auto db = user_session(s, key);
  // The session is open before new_row runs, so it can check the rows that the body refers to. If
  // it throws, the commit below is not reached.
  json row = new_row(*db, body);
  // A missing or null id in the body becomes an empty string, which means that the client chose no
  // id.
  json r = insert_and_read(*db, tables(s).*kind.table, row, str_or_empty(body.value("id", json())), kind.name);
  db->commit();
  return http::Response::json_body(kind.answer(r));
}

http::Response update_record(Services& s, const http::Request& req, const std::string& key, const json& sent,
                             const RecordKind& kind, const Changes& changes) {
  auto db = user_session(s, key);
  json row = record_or_404(s, *db, kind, req.param(kind.param));
  // The update goes by the id of the row found, because the path may hold a client id. The changes
  // are worked out against the row as stored.
  json r = update_and_read(*db, tables(s).*kind.table, json_access::as_text(row["id"]), changes(*db, row, sent));
  db->commit();
  return http::Response::json_body(kind.answer(r));
}

http::Response delete_record(Services& s, http::Request& req, const RecordKind& kind) {
  std::string key = caller_key(s, req);
  std::set<StorageRef> refs;
  {
    auto db = user_session(s, key);
    json row = record_or_404(s, *db, kind, req.param(kind.param));
    // The file references must be read before the delete, while the row can still name its files.
    if (kind.stored_files) {
      std::vector<std::string> urls;
      kind.stored_files(row, urls);
      refs = collect_storage_references(urls, key);
    }
    delete_row(*db, tables(s).*kind.table, row["id"]);
    db->commit();
  }
  delete_referenced_files(s, refs, key);  // only once the row is gone
  return http::Response::json_body(json{{"message", std::string(kind.name) + " deleted successfully"}});
}

void add_record_routes(http::Router& r, RecordRoutes routes) {
  r.get(routes.path, std::move(routes.list))
      .query(std::move(routes.list_query))
      .describe(std::move(routes.listed))
      .guarded(http::Scope::Read);
  r.post(routes.path, std::move(routes.create))
      .body(std::move(routes.create_body))
      .describe(std::move(routes.created))
      .guarded(http::Scope::Write);
  // The parameter name must equal the kind.param that the handlers read: path "/notes" with param
  // "note_id" gives "/notes/{note_id}".
  std::string one = routes.path + "/{" + routes.param + "}";
  r.put(one, std::move(routes.update))
      .body(std::move(routes.update_body))
      .describe(std::move(routes.updated))
      .guarded(http::Scope::Write);
  r.del(one, std::move(routes.remove)).describe(std::move(routes.removed)).guarded(http::Scope::Write);
}

}  // namespace zom::workspace
