/*
 * Keeps a project's release notes and their public switch inside the project's own registry
 * record. Changes run through change_project, which looks the record up and edits it inside one
 * update_projects call; a refusal thrown during the edit leaves the stored file as it was. Reads
 * load the projects and copy the values out through notes_in, so a result has no tie to the
 * registry. Text is trimmed and its length and characters are checked before the registry is
 * touched, while checks that should give way to an unknown project run inside the edit.
 */
#include "services/release_notes/release_notes.h"

#include <algorithm>

#include "base/local_time.h"
#include "base/strings.h"
#include "db/tables.h"
#include "services/projects/registry.h"

namespace zom::release_notes {

namespace {

std::string now_text() { return local_time::utc_iso_seconds(local_time::now_utc()); }

// The project of that id, else of that slug (in any case), as every other project route finds one.
json* find_record(json& projects, const std::string& project_id) {
  // Without the check for an empty id, the slug pass below could pick a record whose slug is
  // empty.
  if (!projects.is_array() || project_id.empty()) return nullptr;
  // All ids are tried before any slug, so an exact id wins even when an earlier record has the
  // same text as its slug.
  for (auto& p : projects)
    if (p.is_object() && projects::project_id_of(p) == project_id) return &p;
  std::string slug = str::lower(project_id);
  for (auto& p : projects)
    if (p.is_object() && p.contains("slug") && p["slug"].is_string() &&
        str::lower(p["slug"].get<std::string>()) == slug)
      return &p;
  return nullptr;
}

// Creates the list when it is absent and replaces a value of any other type. The reference points
// into the record: an ordered_json object keeps its members in a vector, so adding another key to
// the record may move them and leave the reference dangling.
json& notes_of(json& record) {
  json& notes = record["versionNotes"];
  if (!notes.is_array()) notes = json::array();
  return notes;
}

// Values that are no strings become their JSON text, so the number 7 reads as "7" and can be
// compared with an id given as text.
std::string text_of(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return v.dump();
}

std::string id_of(const json& entry) {
  if (!entry.is_object()) return "";
  auto id = entry.find("id");
  return id == entry.end() ? "" : text_of(*id);
}

void check_text(const std::string& field, const std::string& value) {
  if (auto problem = text_problem(field, value)) throw errors::StatusError::invalid(*problem);
}

// Runs `change` on the project's record under the registry lock and saves; throws "Project not found".
void change_project(projects::Registry& registry, const tenant::Tenant& tenant, const std::string& project_id,
                    const std::function<void(json& record)>& change) {
  // Carries the outcome out of the callback, so that the unknown project is reported after
  // update_projects has returned. An exception from `change` passes straight through instead, and
  // then the callback does not reach the `return true` that marks a change.
  bool found = false;
  projects::update_projects(registry, tenant, [&](json& projects) {
    json* record = find_record(projects, project_id);
    if (!record) return false;
    found = true;
    change(*record);
    return true;
  });
  if (!found) throw errors::StatusError::not_found("Project not found: " + project_id);
}

}  // namespace

std::optional<std::string> text_problem(const std::string& field, const std::string& value) {
  // Any name other than "version" and "title" gets the limit for notes.
  size_t limit = field == "version" ? kMaxVersionChars : field == "title" ? kMaxTitleChars : kMaxNotesBytes;
  size_t length = value.size();
  // Continuation bytes have the form 10xxxxxx, so counting the others counts code points. "é" is
  // two bytes and counts as one: a title of 255 of them is 510 bytes and fits. Notes are measured
  // in bytes.
  if (field != "notes")  // characters: bytes that do not continue a UTF-8 sequence
    length = static_cast<size_t>(std::count_if(value.begin(), value.end(),
                                               [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
  if (length > limit)
    return field + " is too long (at most " + std::to_string(limit) + (field == "notes" ? " bytes)" : " characters)");
  // The loop variable must be unsigned: where char is signed, the bytes of non-ASCII characters
  // would be negative, fall below 0x20 and be refused. Tabs and carriage returns are refused even
  // in notes.
  for (unsigned char c : value)
    if ((c < 0x20 && !(field == "notes" && c == '\n')) || c == 0x7f) return field + " holds a control character";
  return std::nullopt;
}

namespace {

// Takes the projects by value because find_record needs a list it may hand out pointers into; what
// is returned is copied from it.
ProjectNotes notes_in(json projects, const std::string& project_id) {
  ProjectNotes out;
  json* record = find_record(projects, str::trim(project_id));
  if (!record) return out;
  // A value of the wrong type counts as absent and leaves the default, so a switch stored as the
  // text "true" does not make the notes public.
  if (auto n = record->find("versionNotes"); n != record->end() && n->is_array()) out.entries = *n;
  if (auto p = record->find("releaseNotesPublic"); p != record->end() && p->is_boolean())
    out.is_public = p->get<bool>();
  // A missing or null name reads as empty and gives way to the project's id, so a record holding
  // only the id 7 is named "7".
  std::string name = str::trim(text_of(record->value("name", json(nullptr))));
  out.name = name.empty() ? projects::project_id_of(*record) : name;
  return out;
}

}  // namespace

ProjectNotes get_release_notes_for_project(projects::Registry& registry, const tenant::Tenant& tenant,
                                           const std::string& project_id) {
  return notes_in(projects::read_projects(registry, tenant), project_id);
}

ProjectNotes get_release_notes_for_project(projects::Registry& registry, const std::string& project_id) {
  return notes_in(projects::read_projects(registry), project_id);
}

json add_release_note_entry(projects::Registry& registry, const tenant::Tenant& tenant, const std::string& project_id,
                            const std::string& version, const std::string& title, const std::string& notes) {
  // Trimming comes first so that the limits apply to what is stored: a version of 64 characters
  // with spaces around it still fits.
  std::string v = str::trim(version), t = str::trim(title), n = str::trim(notes);
  check_text("version", v);
  check_text("title", t);
  check_text("notes", n);
  json entry;
  change_project(registry, tenant, project_id, [&](json& record) {
    // These two checks sit inside the callback so that an unknown project is reported before a
    // missing value.
    if (v.empty()) throw errors::StatusError::invalid("version is required");
    if (t.empty() && n.empty()) throw errors::StatusError::invalid("title or notes is required");
    entry = json{{"id", db::new_uuid()}, {"version", v}, {"title", t}, {"notes", n}, {"date", now_text()}};
    json& list = notes_of(record);
    // Insertion at the front is what keeps the list newest first; nothing sorts it later.
    list.insert(list.begin(), entry);
  });
  return entry;
}

json update_release_note_entry(projects::Registry& registry, const tenant::Tenant& tenant,
                               const std::string& project_id, const std::string& note_id, const json& updates) {
  // All fields are checked before the registry is opened, so one unfit value refuses the whole
  // edit. The condition must match the one in the callback below, or a value could be stored
  // unchecked.
  for (const char* field : {"version", "title", "notes"})
    if (updates.is_object() && updates.contains(field) && !updates[field].is_null())
      check_text(field, str::trim(text_of(updates[field])));
  json changed;
  change_project(registry, tenant, project_id, [&](json& record) {
    for (auto& entry : notes_of(record)) {
      if (id_of(entry) != note_id) continue;
      // Unlike an addition, an edit may store an empty text; with an empty version the entry is
      // left off the page. Absent and null fields keep their old value.
      for (const char* field : {"version", "title", "notes"})
        if (updates.is_object() && updates.contains(field) && !updates[field].is_null())
          entry[field] = str::trim(text_of(updates[field]));
      // Set even when no field was given. The entry's `date` stays, so the page goes on showing
      // the day it was added.
      entry["updated_at"] = now_text();
      changed = entry;
      // Leaves the callback at the first match, before the throw that follows the loop.
      return;
    }
    throw errors::StatusError::not_found("Release note not found: " + note_id);
  });
  return changed;
}

void delete_release_note_entry(projects::Registry& registry, const tenant::Tenant& tenant,
                               const std::string& project_id, const std::string& note_id) {
  change_project(registry, tenant, project_id, [&](json& record) {
    // The entries that stay are moved into a new list in their old order. When the note is not
    // found, the record's own list has already been emptied by those moves, so the throw must
    // leave without a save.
    json kept = json::array();
    bool removed = false;
    for (auto& entry : notes_of(record)) {
      if (id_of(entry) == note_id) removed = true;
      else kept.push_back(std::move(entry));
    }
    if (!removed) throw errors::StatusError::not_found("Release note not found: " + note_id);
    record["versionNotes"] = std::move(kept);
  });
}

bool set_release_notes_public(projects::Registry& registry, const tenant::Tenant& tenant, const std::string& project_id,
                              bool is_public) {
  // Only the switch in the record changes here; the page on the host is written or removed by
  // publish_or_unpublish_release_notes.
  change_project(registry, tenant, project_id, [&](json& record) { record["releaseNotesPublic"] = is_public; });
  return is_public;
}

}  // namespace zom::release_notes
