// Shared by the workspace route files: the module's settings, the guards with the user key, row
// helpers and the referential checks.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>

#include "http/http_error.h"
#include "http/router.h"
#include "services/feature_module.h"
#include "services/workspace/workspace.h"

namespace zom::workspace {

// Text caps of request fields: names and ids, free text, and the texts that may carry metadata or an
// inline image (list descriptions, header and banner images).
inline constexpr size_t kName = http::kMaxNameChars;
inline constexpr size_t kFree = http::kMaxFreeTextChars;
inline constexpr size_t kLarge = 4u << 20;

// A nullable text field with a cap.
inline http::Field text(const char* name, size_t cap) { return http::str_field(name).nullable().max_len(cap); }

// `own` followed by `shared`: the fields of a create or update body that adds its own to a record's common ones.
inline std::vector<http::Field> joined(std::vector<http::Field> own, std::vector<http::Field> shared) {
  for (auto& f : shared) own.push_back(std::move(f));
  return own;
}

// The module's settings are Settings::from(s.env): the context's environment, checked when the routes
// were added (a bad value stops start-up there).

// The user key of the request for the caller the route admitted (its routes declare Scope::Read or
// Scope::Write); 403 for another user's workspace.
std::string caller_key(Services& s, http::Request& req);

// The request's body checked against the route's schema, holding only the fields the client sent
// (updates tell an absent field from a null one).
json sent_fields(const http::Request& req);

// at and flag (values of stored rows) come from services/workspace; ids as text through json_access::as_text.
// "" for null.
std::string str_or_empty(const json& v);

// The row with this id, or nullopt.
std::optional<json> find_row(db::Session& s, const std::string& table, const std::string& id);
// 400 "List not found: <id>" unless the list table has the row `resolved`.
void require_list(Services& services, db::Session& s, const std::string& resolved, const std::string& as_sent);
// The project row a path id names (client ids resolved), or 404 "Project not found".
json project_or_404(Services& s, db::Session& db, const std::string& path_id);
// 409 "<Kind> with this id already exists" when `table` has a row with the client id.
void refuse_taken_id(db::Session& s, const std::string& table, const std::string& id, const std::string& kind);
// Inserts `row` into `table`, under `client_id` when the client chose one (409 as refuse_taken_id
// when it is taken); the stored row as db::insert_row answers it.
json insert_under_client_id(db::Session& s, const std::string& table, json row, const std::string& client_id,
                            const std::string& kind);
// The same, the new row then read back whole (the columns the insert left to their defaults too).
json insert_and_read(db::Session& s, const std::string& table, json row, const std::string& client_id,
                     const std::string& kind);
// `changes` written to the row `id` of `table` (none: nothing is written), then the row read back whole.
json update_and_read(db::Session& s, const std::string& table, const std::string& id, const json& changes);
// Deletes the row `id` of `table`; how many rows went (0 or 1).
long long delete_row(db::Session& s, const std::string& table, const json& id);
// The members of `body` named in `names` that the client sent, copied into `row`.
void copy_sent(json& row, const json& body, std::initializer_list<const char*> names);
// The row of `table` a path id names (client ids of `entity` resolved), or 404 "<Kind> not found".
json row_or_404(Services& services, db::Session& s, const std::string& table, const std::string& entity,
                const std::string& path_id, const std::string& kind);
// 409 "List has staff entries" when a staff row names the list.
void refuse_staffed_list(Services& services, db::Session& s, const std::string& list_id);
// Deletes the tasks, notes and categories of a list-table row, then the row.
void delete_list_row(Services& services, db::Session& s, const std::string& list_id);

// ---- record kinds ----

// A kind of record of the user's database as its routes handle it. The steps every kind runs are in
// record_or_404, create_record, update_record and delete_record; what a kind does besides them stays
// in its own handlers and in the functions it hands them.
struct RecordKind {
  std::string storage::WorkspaceTableNames::*table;
  // Its name in answers: "<name> not found", "<name> deleted successfully", "<name> with this id
  // already exists".
  const char* name;
  // The resource type its client ids are mapped under; nullptr for a kind whose ids take no part in
  // the mapping (a path names a row by its own id).
  const char* entity;
  // The path parameter that names one.
  const char* param;
  json (*answer)(const json& row);
  // The stored-file addresses a row names, deleted with it once the row is gone; nullptr for a kind
  // whose rows name none.
  void (*stored_files)(const json& row, std::vector<std::string>& urls) = nullptr;
  // The row a path id names, or 404, where the table alone does not tell (plain lists and projects
  // share one); nullptr: any row of the table.
  json (*find)(Services& s, db::Session& db, const std::string& path_id) = nullptr;
};

// The row `path_id` names, or 404 "<name> not found".
json record_or_404(Services& s, db::Session& db, const RecordKind& kind, const std::string& path_id);

// Every row of the kind in stored order, answered; of an `archivable` kind the archived ones only
// when the query asks with archived=true.
json all_records(Services& s, http::Request& req, const RecordKind& kind, bool archivable);

// The row a create stores, made from the checked body in the user's session.
using NewRow = std::function<json(db::Session& db, const json& body)>;
// A create in the key's session: the row `new_row` makes, inserted under the client's id when the
// body has one (409 when taken), committed; the row read back, answered.
http::Response create_record(Services& s, const std::string& key, const json& body, const RecordKind& kind,
                             const NewRow& new_row);

// The columns an update writes, made from the stored row and the fields the client sent.
using Changes = std::function<json(db::Session& db, const json& row, const json& sent)>;
// An update in the key's session: the row the request's path names (404), the columns `changes` makes
// written, committed; the row read back, answered.
http::Response update_record(Services& s, const http::Request& req, const std::string& key, const json& sent,
                             const RecordKind& kind, const Changes& changes);

// A delete: the row the request's path names (404), deleted and committed, then the files it named;
// {"message": "<name> deleted successfully"}.
http::Response delete_record(Services& s, http::Request& req, const RecordKind& kind);

// The standard routes of a record kind: at `path` its list (GET, for readers) and a create (POST), at
// `path`/{`param`} an update (PUT) and a delete (DELETE), those three for writers. Each with what the
// API document says it does.
struct RecordRoutes {
  std::string path, param;
  http::Handler list;
  std::vector<http::Field> list_query;
  std::string listed;
  http::Handler create;
  http::SchemaPtr create_body;
  std::string created;
  http::Handler update;
  http::SchemaPtr update_body;
  std::string updated;
  http::Handler remove;
  std::string removed;
};
void add_record_routes(http::Router& r, RecordRoutes routes);

// Route registration of each family.
void add_list_routes(http::Router& r, Services& s);
void add_task_routes(http::Router& r, Services& s);
void add_category_routes(http::Router& r, Services& s);
void add_id_mapping_routes(http::Router& r, Services& s);
void add_note_routes(http::Router& r, Services& s);
void add_calendar_routes(http::Router& r, Services& s);
void add_settings_routes(http::Router& r, Services& s);
void add_sharing_routes(http::Router& r, Services& s);

// A "data:image/..." URL stored as the user's avatar (upright square, at most 512 px) or background
// file; the file's absolute path, or nullopt when it could not be stored.
std::optional<std::string> save_avatar_image(const std::string& key, const std::string& data_url);
std::optional<std::string> save_background_image(const std::string& key, const std::string& data_url);

// Schema check of an ISO date text (YYYY-MM-DD, a real day); blanks around it are dropped.
std::optional<std::string> check_date(json& v);

}  // namespace zom::workspace
