// The /api/projects release-notes routes: list, add, edit and delete a project's release notes and
// switch their publication on the deployed site (the operations live in services/release_notes/). Open
// in local mode; self-host: a signed-in member (Scope::SelfHostMember, 401 "Sign in required."), on the
// projects of the caller's organisation (another organisation's project answers as an unknown id).
#include "auth/current_user.h"
#include "http/http_error.h"
#include "services/feature_module.h"
#include "services/release_notes/release_notes.h"

namespace zom::release_notes {

namespace {

http::Response list_notes(Services& s, http::Request& req) {
  ProjectNotes notes = get_release_notes_for_project(s.projects, s.auth.tenant(req), req.param("project_id"));
  return http::Response::json_body(json{{"status", "ok"}, {"entries", notes.entries}, {"public", notes.is_public}});
}

http::Response add_note(Services& s, http::Request& req) {
  const json& body = req.valid_body();
  try {
    json entry = add_release_note_entry(s.projects, s.auth.tenant(req), req.param("project_id"),
                                        body.value("version", ""), body.value("title", ""), body.value("notes", ""));
    return http::Response::json_body(json{{"status", "ok"}, {"entry", entry}});
  } catch (const http::HttpError& e) {
    // Adding to an unknown project is answered as a value that does not fit: 400.
    if (e.code() != errors::Code::NotFound) throw;
    throw http::HttpError::invalid(e.detail());
  }
}

http::Response update_note(Services& s, http::Request& req) {
  json entry = update_release_note_entry(s.projects, s.auth.tenant(req), req.param("project_id"), req.param("note_id"),
                                         req.valid_body());
  return http::Response::json_body(json{{"status", "ok"}, {"entry", entry}});
}

http::Response delete_note(Services& s, http::Request& req) {
  delete_release_note_entry(s.projects, s.auth.tenant(req), req.param("project_id"), req.param("note_id"));
  return http::Response::json_body(json{{"status", "ok"}});
}

http::Response set_public(Services& s, http::Request& req) {
  bool value = set_release_notes_public(s.projects, s.auth.tenant(req), req.param("project_id"),
                                        req.valid_body().value("public", false));
  return http::Response::json_body(json{{"status", "ok"}, {"public", value}});
}

// Capped at the field's limit (notes: the byte limit, which no longer text can stay within).
http::Field note_text(const std::string& name) {
  size_t cap = name == "version" ? kMaxVersionChars : name == "title" ? kMaxTitleChars : kMaxNotesBytes;
  return http::str_field(name).max_len(cap).check([name](json& v) -> std::optional<std::string> {
    if (!v.is_string()) return std::nullopt;
    return text_problem(name, v.get<std::string>());
  });
}

void add_routes(http::Router& r, Services& s) {
  static http::SchemaPtr add_schema =
      http::make_schema("AddReleaseNoteRequest",
                        {note_text("version").required(), note_text("title").def(""), note_text("notes").def("")});
  static http::SchemaPtr update_schema = http::make_schema(
      "UpdateReleaseNoteRequest",
      {note_text("version").nullable(), note_text("title").nullable(), note_text("notes").nullable()});
  static http::SchemaPtr public_schema = http::make_schema("SetPublicRequest", {http::bool_field("public").required()});
  auto members = [](http::Route& route, const char* what) -> http::Route& {
    return route.describe(what).tag("release-notes").guarded(http::Scope::SelfHostMember);
  };
  members(r.get("/{project_id}/release-notes", with(s, list_notes)),
          "A project's release notes, newest first, and whether they are published");
  members(r.post("/{project_id}/release-notes", with(s, add_note)), "Add a release note for a confirmed version")
      .body(add_schema);
  members(r.put("/{project_id}/release-notes/{note_id}", with(s, update_note)), "Edit a release note")
      .body(update_schema);
  members(r.del("/{project_id}/release-notes/{note_id}", with(s, delete_note)), "Delete a release note");
  members(r.put("/{project_id}/release-notes-public", with(s, set_public)),
          "Publish the release notes on the site at the next deploy, or stop")
      .body(public_schema);
}

}  // namespace

FeatureModule module() {
  return {.name = "release_notes",
          .prefix = "/api/projects",
          .order = router_order::release_notes,
          .add_routes = add_routes};
}

}  // namespace zom::release_notes
