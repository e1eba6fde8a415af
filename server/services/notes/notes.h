// The notepad: Markdown notes in folders, kept in the VEK node and addressed by folder and slug, with
// their attachments on local disk in the Library. Plain functions taking the tenant whose notes they are
// (the /api/notes routes, the knowledge promotion and the MCP note tools call them alike).
//
//   json made = create_note(s, tenant, {.folder = "Ops", .title = "Meeting Notes"});  // {status, slug, folder}
//   std::optional<json> note = resolve_note(s, tenant, "Ops", "meeting-notes");
//
// Folders have no record: the list is "General" and every folder a note names. Attachments live in
// `<Library>/attachments/notes/<folder>/` (self-host: `<Library>/attachments/notes/<org id>/<folder>/`),
// one directory per folder shared by its notes; a path outside it is never touched. Refusals of the
// notes rules are http::Refusal in the Message envelope ({status: "error", message}); the node's own
// errors pass as plain http::HttpError.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/paths.h"
#include "base/tenant.h"
#include "services/knowledge/names.h"

namespace zom::knowledge {

inline constexpr const char* kGeneralFolder = "General";

// Folder and attachment names: < > : " / \ | ? * and control characters removed, blanks trimmed, at most
// 100 characters; "Untitled" when nothing is left.
std::string sanitize_name(std::string_view name);
// Lower-cased and trimmed; only letters, digits and "_" of any script, blanks and "-" kept; runs of
// blanks and "_" become "-"; at most 80 characters; "untitled" when nothing is left.
std::string slugify(std::string_view text);
// `base`, or base-1, base-2, ... : the first slug no note of `folder` in `notes` has.
std::string unique_slug(const json& notes, const std::string& folder, const std::string& base);

// <Library>/attachments/notes (the Library of `dirs`, the context's s.paths), and in it the organisation's own folder
// when there is one. Throws Refusal 400 "Invalid path" for an organisation id that cannot be one folder name.
fs::path attachments_root(const Paths& dirs, const tenant::Tenant& tenant);
// The attachment directory of a folder (sanitised), when it lies directly in attachments_root (links
// resolved); none for a name such as "." or "..".
std::optional<fs::path> attachments_dir(const Paths& dirs, const tenant::Tenant& tenant, const std::string& folder);
// The file `name` directly in `dir` (links resolved); none for ".", "..", a name with a separator or a
// link leading elsewhere.
std::optional<fs::path> attachment_path(const fs::path& dir, const std::string& name);
// The names a note's attachment list holds, in order (an entry may be a plain text: its name).
std::vector<std::string> attachment_names(const json& note);

// The scope's notes; an unreachable node (503) reads as none, with `*reachable` (when given) false.
json list_notes(Services& s, const tenant::Tenant& tenant, bool* reachable = nullptr);
// The first note whose folder and slug equal the two texts exactly.
std::optional<json> resolve_note(Services& s, const tenant::Tenant& tenant, const std::string& folder,
                                 const std::string& slug);
// PUT of `patch` onto the note; answers the node's entry. 404 from the node: Refusal 404 "Note not found".
json update_note(Services& s, const tenant::Tenant& tenant, const json& note, const json& patch);

// {status, folders, vek_available[, warning]} (list_note_summaries alike): the warning
// (vek::client::kOfflineText) while the node cannot be reached; a note then answers 503 with it.
json note_folders(Services& s, const tenant::Tenant& tenant);
// {status, folder}: the starter note "Untitled Note" in the new folder.
json create_folder(Services& s, const tenant::Tenant& tenant, const std::string& name);
json rename_folder(Services& s, const tenant::Tenant& tenant, const std::string& old_name, const std::string& new_name);
json delete_folder(Services& s, const tenant::Tenant& tenant, const std::string& name);

// {status, notes, vek_available[, warning]}: summaries, newest `modified` first; only `folder`'s when given.
json list_note_summaries(Services& s, const tenant::Tenant& tenant, const std::optional<std::string>& folder);

struct NoteFields {
  std::string folder = kGeneralFolder;
  std::string title = "Untitled";
  std::string content;
  json links = json::array();
};
// {status, slug, folder}
json create_note(Services& s, const tenant::Tenant& tenant, const NoteFields& fields);
// {status, note}: the detail view.
json get_note(Services& s, const tenant::Tenant& tenant, const std::string& folder, const std::string& slug);
// {status, slug, modified}: only the given fields (title, content, links) change; the slug stays.
json change_note(Services& s, const tenant::Tenant& tenant, const std::string& folder, const std::string& slug,
                 const json& patch);
// {status, slug, folder}: into `target_folder` with a slug free there; its attachment files move along
// (a name taken there gets the upload's "_1" form, recorded in the note).
json move_note(Services& s, const tenant::Tenant& tenant, const std::string& folder, const std::string& slug,
               const std::string& target_folder);
// {status}
json delete_note(Services& s, const tenant::Tenant& tenant, const std::string& folder, const std::string& slug);

struct Upload {
  fs::path file;             // the bytes, copied into the folder's directory
  std::string filename;      // as the client sent it
  std::string content_type;  // as the client sent it; "application/octet-stream" when empty
};
// {status, added}: each file under a name free in the folder's directory, then the note's list once.
json upload_attachments(Services& s, const tenant::Tenant& tenant, const std::string& folder, const std::string& slug,
                        const std::vector<Upload>& uploads);
// {status}: the file removed (when it is there and inside), every list entry of that name dropped.
json delete_attachment(Services& s, const tenant::Tenant& tenant, const std::string& folder, const std::string& slug,
                       const std::string& filename);
// The file to offer for download; Refusal 404 "Attachment not found" when it is not there.
fs::path attachment_for_download(const Paths& dirs, const tenant::Tenant& tenant, const std::string& folder,
                                 const std::string& filename);

// The note's detail view and its summary.
json note_detail(const Paths& dirs, const tenant::Tenant& tenant, const json& note);
json note_summary(const json& note);

// Creates <Library>/attachments/notes when missing, in a Library that exists; never throws.
void ensure_attachments_root(const Paths& dirs);

}  // namespace zom::knowledge
