// The notes routes under /api/notes: folders (implicit, "General" always there), notes addressed by
// folder and slug, their move, and the attachments kept on local disk. The operations are the plain
// functions of services/notes/notes.h; this module adds the request's tenant.
#include "auth/instance_mode.h"
#include "http/static_files.h"
#include "services/feature_module.h"
#include "services/knowledge/content_routes.h"
#include "services/notes/notes.h"

namespace zom::notes_api {

namespace {

using json = nlohmann::ordered_json;
namespace kb = knowledge;

// The tests compare this text exactly with the error field of the 401 answer, so a new wording has
// to change there too.
constexpr const char* kSignIn = "Sign in required.";
// 4u << 20 is 4,194,304. Both the create and the update schema use it for content, so a note that
// could be created can also be saved again at the same length.
constexpr size_t kMaxContentChars = 4u << 20;
// 100u << 20 is 104,857,600. It caps the whole multipart body, so all files sent in one upload
// share it.
constexpr size_t kAttachmentBodyCap = 100u << 20;

// The handlers built on kb::answer share this form: it supplies the tenant, and the lambda only
// names the operation. The lambda borrows s and req by reference, so it must have run by the time
// kb::answer returns.
http::Response list_folders(Services& s, http::Request& req) {
  return kb::answer(s, req, [&](const tenant::Tenant& t) { return kb::note_folders(s, t); });
}

http::Response create_folder(Services& s, http::Request& req) {
  // The route's schema marks name as required. Without that, b["name"] on this non-const json
  // would insert a null instead of reporting a missing key.
  json b = req.valid_body();
  return kb::answer(s, req, [&](const tenant::Tenant& t) { return kb::create_folder(s, t, b["name"]); });
}

http::Response rename_folder(Services& s, http::Request& req) {
  json b = req.valid_body();
  return kb::answer(s, req,
                    [&](const tenant::Tenant& t) { return kb::rename_folder(s, t, b["old_name"], b["new_name"]); });
}

http::Response delete_folder(Services& s, http::Request& req) {
  return kb::answer(s, req, [&](const tenant::Tenant& t) { return kb::delete_folder(s, t, req.param("folder_name")); });
}

http::Response list_notes(Services& s, http::Request& req) {
  json q = req.valid_query();
  // The query field is nullable, so the value is checked for being text before it is read. Absent
  // or null leaves nullopt, meaning no folder filter, while an empty string would still be passed
  // on as a folder.
  std::optional<std::string> folder;
  if (q.contains("folder") && q["folder"].is_string()) folder = q["folder"].get<std::string>();
  return kb::answer(s, req, [&](const tenant::Tenant& t) { return kb::list_note_summaries(s, t, folder); });
}

http::Response create_note(Services& s, http::Request& req) {
  json b = req.valid_body();
  // The fields are filled by position, so this order must match NoteFields; two swapped texts
  // would still compile. The schema's defaults stand in for what the client leaves out: a body
  // with only a title gets the General folder, empty content and an empty list of links.
  kb::NoteFields f{b["folder"], b["title"], b["content"], b["links"]};
  return kb::answer(s, req, [&](const tenant::Tenant& t) { return kb::create_note(s, t, f); });
}

// The result is a file and not json, so this handler bypasses kb::answer and asks s.auth for the
// tenant itself. It makes no check of its own on the two names: whatever path
// kb::attachment_for_download returns is sent. The client sees the name it asked for, while the
// MIME type comes from the resolved path.
http::Response download_attachment(Services& s, http::Request& req) {
  std::filesystem::path file =
      kb::attachment_for_download(s.paths, s.auth.tenant(req), req.param("folder_name"), req.param("filename"));
  return http::Response::download(file, req.param("filename"), http::mime_type_for(file));
}

http::Response read_note(Services& s, http::Request& req) {
  return kb::answer(
      s, req, [&](const tenant::Tenant& t) { return kb::get_note(s, t, req.param("folder_name"), req.param("slug")); });
}

http::Response change_note(Services& s, http::Request& req) {
  // The body goes on whole instead of field by field, so the operation can still tell which of
  // title, content and links were sent.
  json b = req.valid_body();
  return kb::answer(s, req, [&](const tenant::Tenant& t) {
    return kb::change_note(s, t, req.param("folder_name"), req.param("slug"), b);
  });
}

// The URL names the note as it is now and the body names where it goes. Clients must take the slug
// from the answer, because it can change: in the tests, moving meeting-notes into its own folder,
// where meeting-notes-1 also exists, yields meeting-notes-2.
http::Response move_note(Services& s, http::Request& req) {
  json b = req.valid_body();
  return kb::answer(s, req, [&](const tenant::Tenant& t) {
    return kb::move_note(s, t, req.param("folder_name"), req.param("slug"), b["target_folder"]);
  });
}

http::Response delete_note(Services& s, http::Request& req) {
  return kb::answer(s, req, [&](const tenant::Tenant& t) {
    return kb::delete_note(s, t, req.param("folder_name"), req.param("slug"));
  });
}

http::Response upload_attachments(Services& s, http::Request& req) {
  std::vector<kb::Upload> uploads;
  // The part name must be the one declared by file_part in add_routes. Only the path of the
  // received file, the client's name and its content type are collected, not the bytes. A missing
  // client name stays empty here; the tests expect such a file to be stored under a name starting
  // with "file_".
  for (const auto& f : req.files_named("files")) uploads.push_back({f.path, f.filename, f.content_type});
  return kb::answer(s, req, [&](const tenant::Tenant& t) {
    return kb::upload_attachments(s, t, req.param("folder_name"), req.param("slug"), uploads);
  });
}

http::Response delete_attachment(Services& s, http::Request& req) {
  return kb::answer(s, req, [&](const tenant::Tenant& t) {
    // The slug is needed besides the file name because an attachment is both a file in the
    // folder's directory and an entry in its note, and both have to go.
    return kb::delete_attachment(s, t, req.param("folder_name"), req.param("slug"), req.param("filename"));
  });
}

// The schemas are static, so they are built on the first call and reused after it. Folder names
// have the same limit in each schema and in the list query; raising it in one place alone would
// let in names that the other routes refuse.
void add_routes(http::Router& r, Services& s) {
  static http::SchemaPtr folder_create =
      http::make_schema("FolderCreateRequest", {http::str_field("name").required().max_len(http::kMaxNameChars * 4)});
  static http::SchemaPtr folder_rename = http::make_schema(
      "FolderRenameRequest", {http::str_field("old_name").required().max_len(http::kMaxNameChars * 4),
                              http::str_field("new_name").required().max_len(http::kMaxNameChars * 4)});
  static http::SchemaPtr note_create = http::make_schema(
      "NoteCreateRequest", {http::str_field("folder").def(kb::kGeneralFolder).max_len(http::kMaxNameChars * 4),
                            http::str_field("title").def("Untitled").max_len(http::kMaxNameChars * 4),
                            http::str_field("content").def("").max_len(kMaxContentChars),
                            http::arr_field("links").items(http::FieldType::Object).def(json::array())});
  // The fields are nullable and have no defaults, unlike those for creating a note. A default here
  // would make a change of title alone look like a request to empty the content and links.
  static http::SchemaPtr note_update =
      http::make_schema("NoteUpdateRequest", {http::str_field("title").nullable().max_len(http::kMaxNameChars * 4),
                                              http::str_field("content").nullable().max_len(kMaxContentChars),
                                              http::arr_field("links").items(http::FieldType::Object).nullable()});
  static http::SchemaPtr note_move = http::make_schema(
      "NoteMoveRequest", {http::str_field("target_folder").required().max_len(http::kMaxNameChars * 4)});

  // Each route below is registered through this helper, which attaches the sign-in guard and its
  // refusal text. A route added straight on r would lack both. It returns the route so that body,
  // query or upload limits can be chained on.
  auto route = [](http::Route& rt, const char* summary) -> http::Route& {
    return rt.describe(summary).tag("notes").guarded(http::Scope::SelfHostSignedIn).refusals(kSignIn);
  };
  route(r.get("/folders", with(s, list_folders)), "Note folders");
  route(r.post("/folders", with(s, create_folder)), "Create a note folder").body(folder_create);
  route(r.post("/folders/rename", with(s, rename_folder)), "Rename a note folder").body(folder_rename);
  // Before the note delete: DELETE /folders/<name> is always the folder's.
  route(r.del("/folders/{folder_name}", with(s, delete_folder)), "Delete a note folder with its notes");
  route(r.get("/list", with(s, list_notes)), "Notes, newest first")
      .query({http::str_field("folder").nullable().max_len(http::kMaxNameChars * 4)});
  route(r.post("/create", with(s, create_note)), "Create a note").body(note_create);
  route(r.get("/{folder_name}/attachments/{filename}", with(s, download_attachment)), "Download a note attachment");
  route(r.get("/{folder_name}/{slug}", with(s, read_note)), "One note");
  route(r.put("/{folder_name}/{slug}", with(s, change_note)), "Change a note").body(note_update);
  route(r.post("/{folder_name}/{slug}/move", with(s, move_note)), "Move a note into another folder").body(note_move);
  route(r.del("/{folder_name}/{slug}", with(s, delete_note)), "Delete a note with its attachment files");
  route(r.post("/{folder_name}/{slug}/attachments", with(s, upload_attachments)), "Attach files to a note")
      .multipart({http::file_part("files").repeated().required().describe("Files to attach")})
      .max_body(kAttachmentBodyCap);
  route(r.del("/{folder_name}/{slug}/attachments/{filename}", with(s, delete_attachment)), "Remove a note attachment");
}

// It needs only the paths, so the directory can be prepared without asking the knowledge node.
void on_start(Services& s) { kb::ensure_attachments_root(s.paths); }

}  // namespace

// The paths in add_routes are relative to the prefix: "/folders" there is reached as
// /api/notes/folders.
FeatureModule module() {
  return {.name = "notes_api",
          .prefix = "/api/notes",
          .order = router_order::notes,
          .add_routes = add_routes,
          .on_start = on_start};
}

}  // namespace zom::notes_api
