// Project sharing: a share token and a list of collaborators kept in the project's metadata for the
// user's clients. Nothing reads the token as a credential and collaborators gain no access: the
// project stays in its owner's own database.
#include "base/encoding.h"
#include "base/json_access.h"
#include "base/local_time.h"
#include "base/strings.h"
#include "db/tables.h"
#include "features/workspace/common.h"

namespace zom::workspace {

namespace ja = json_access;

namespace {

constexpr db::Dialect kSqlite = db::Dialect::kSqlite;

// Built on the first call and shared by later ones. A blank address still passes it;
// `add_collaborator` refuses that itself.
const http::SchemaPtr& collaborator_schema() {
  static const http::SchemaPtr s =
      http::make_schema("WorkspaceCollaboratorAdd", {http::str_field("email").required().max_len(http::kMaxNameChars)});
  return s;
}

// Reads the project's metadata for update, lets `change` edit it, writes it back and commits. The
// caller holds the user key's lock, so two changes of one user never lose each other's entries.
json change_metadata(Services& s, const std::string& key, const std::string& path_id,
                     const std::function<void(json&)>& change) {
  // One session covers the read, the edit and the write. If `project_or_404` or `change` throws,
  // the function leaves before `update_row`, so a refused change stores nothing.
  auto db = user_session(s, key);
  json row = project_or_404(s, *db, path_id);
  json meta = metadata_for_update(ja::member(row, "description"));
  change(meta);
  // The update uses the id of the row that was found and writes only the description column, where
  // the metadata lives as text.
  db::update_row(*db, kSqlite, tables(s).lists, ja::as_text(row["id"]), {{"description", dump_metadata(meta)}});
  db->commit();
  return meta;
}

// Gives an empty array when the key is absent or holds something other than a list, so callers can
// loop and append without a type check.
json collaborators_of(const json& meta) {
  json c = ja::member(meta, "collaborators");
  return c.is_array() ? c : json::array();
}

// Each call draws a new token and overwrites the stored one; the collaborators stay. Sharing twice
// therefore leaves only the second token in the metadata.
http::Response share_project(Services& s, http::Request& req) {
  std::string key = caller_key(s, req);
  std::string token = auth::token_urlsafe(32);
  // Taken before `change_metadata` reads the row and held until the handler returns, so the read
  // and the write both fall under it.
  auto lock = lock_user_key(s, key);
  change_metadata(s, key, req.param("project_id"), [&](json& meta) {
    meta["share_token"] = token;
    meta["shared"] = true;
  });
  return http::Response::json_body(json{{"shareToken", token}, {"shared", true}});
}

// Erasing an absent key does nothing, so stopping twice, or stopping a project that was never
// shared, gives the same answer.
http::Response stop_sharing(Services& s, http::Request& req) {
  std::string key = caller_key(s, req);
  auto lock = lock_user_key(s, key);
  change_metadata(s, key, req.param("project_id"), [](json& meta) {
    meta.erase("share_token");
    meta.erase("collaborators");
    meta["shared"] = false;
  });
  return http::Response::json_body(json{{"shared", false}});
}

http::Response share_info(Services& s, http::Request& req) {
  std::string key = caller_key(s, req);
  auto db = user_read_session(s, key);
  json meta = safe_parse_metadata(ja::member(project_or_404(s, *db, req.param("project_id")), "description"));
  json token = ja::member(meta, "share_token");
  // Derived from the token, not from the stored `shared` flag: null or an empty string gives
  // false, a non-empty string gives true.
  bool shared = token.is_string() ? !token.get<std::string>().empty() : !token.is_null();
  return http::Response::json_body(
      json{{"shareToken", token}, {"collaborators", collaborators_of(meta)}, {"shared", shared}});
}

http::Response add_collaborator(Services& s, http::Request& req) {
  std::string key = caller_key(s, req);
  std::string email = str::lower(str::trim(req.valid_body()["email"].get<std::string>()));
  // Tested after trimming, since blanks alone have a length. It comes before the project lookup,
  // so a blank address gets 400 even for an unknown project.
  if (email.empty()) throw http::HttpError(400, "Email is required");
  // The same entry is stored and answered, which gives the client the id it can later remove the
  // collaborator by.
  json entry = {{"id", db::new_uuid()}, {"email", email}, {"added_at", local_time::iso(local_time::now_local())}};
  auto lock = lock_user_key(s, key);
  change_metadata(s, key, req.param("project_id"), [&](json& meta) {
    json list = collaborators_of(meta);
    // The stored address is lowered as well, so an entry kept in mixed case still counts as a
    // duplicate. The throw passes through `change_metadata` before its write.
    for (const auto& c : list)
      if (str::lower(str_or_empty(ja::member(c, "email"))) == email)
        throw http::HttpError(400, "Collaborator already added");
    list.push_back(entry);
    meta["collaborators"] = list;
  });
  return http::Response::json_body(json{{"success", true}, {"collaborator", entry}});
}

http::Response remove_collaborator(Services& s, http::Request& req) {
  std::string key = caller_key(s, req);
  // One path parameter serves both ways of removal: an id must match exactly, an address matches
  // in either case. When nothing matches, the list is written back unchanged and the answer is
  // still a success.
  std::string wanted = req.param("collaborator_id");
  std::string wanted_lower = str::lower(wanted);
  auto lock = lock_user_key(s, key);
  change_metadata(s, key, req.param("project_id"), [&](json& meta) {
    json kept = json::array();
    for (const auto& c : collaborators_of(meta)) {
      bool by_id = ja::member(c, "id").is_string() && c["id"].get<std::string>() == wanted;
      bool by_email = str::lower(str_or_empty(ja::member(c, "email"))) == wanted_lower;
      if (!by_id && !by_email) kept.push_back(c);
    }
    // Metadata without the key stays without it; a removal never creates an empty list.
    if (meta.contains("collaborators")) meta["collaborators"] = kept;
  });
  return http::Response::json_body(json{{"success", true}});
}

}  // namespace

// The routes that rewrite the metadata need the Write scope; reading the sharing state needs only
// Read.
void add_sharing_routes(http::Router& r, Services& s) {
  r.post("/projects/{project_id}/share", with(s, share_project))
      .describe("Share a project (new token)")
      .guarded(http::Scope::Write);
  r.del("/projects/{project_id}/share", with(s, stop_sharing))
      .describe("Stop sharing a project")
      .guarded(http::Scope::Write);
  r.get("/projects/{project_id}/share", with(s, share_info))
      .describe("Sharing state of a project")
      .guarded(http::Scope::Read);
  r.post("/projects/{project_id}/share/collaborators", with(s, add_collaborator))
      .body(collaborator_schema())
      .describe("Add a collaborator by e-mail")
      .guarded(http::Scope::Write);
  r.del("/projects/{project_id}/share/collaborators/{collaborator_id}", with(s, remove_collaborator))
      .describe("Remove a collaborator by id or e-mail")
      .guarded(http::Scope::Write);
}

}  // namespace zom::workspace
