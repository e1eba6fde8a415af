// Release notes of a project: a hand-curated list of entries (`versionNotes`, newest first) and the
// publication switch (`releaseNotesPublic`) in the project's registry record. Every change is one
// load-change-save of the registry under its lock, so a sync from the web UI alongside neither loses
// nor duplicates an entry.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>
#include <string>

#include "base/errors.h"
#include "base/tenant.h"
#include "services/projects/registry.h"

namespace zom::release_notes {

using json = nlohmann::ordered_json;

// The operations refuse with an errors::StatusError: not found (an unknown project or note) or
// invalid (a missing or unfit value); its text is the message the routes and agent tools answer.

inline constexpr size_t kMaxVersionChars = 64;
inline constexpr size_t kMaxTitleChars = 255;
inline constexpr size_t kMaxNotesBytes = 64 * 1024;

// Why a value cannot be stored as this field ("version", "title", "notes"), or none: too long, or a
// control character (notes may hold line feeds).
std::optional<std::string> text_problem(const std::string& field, const std::string& value);

struct ProjectNotes {
  json entries = json::array();
  bool is_public = false;
  std::string name;  // the project's name, else its id; empty for an unknown project
};

// Every operation acts on the projects the tenant sees (projects::tenant_owns): another organisation's
// project is answered exactly like a project id that names no project.

// {entries: [], public: false} for a project id that names no project the tenant sees.
ProjectNotes get_release_notes_for_project(projects::Registry& registry, const tenant::Tenant& tenant,
                                           const std::string& project_id);
// The same over the whole registry: for a deploy, whose project was resolved for its caller already.
ProjectNotes get_release_notes_for_project(projects::Registry& registry, const std::string& project_id);

// Refuses: "Project not found: <id>", "version is required", "title or notes is
// required", or a text_problem.
json add_release_note_entry(projects::Registry& registry, const tenant::Tenant& tenant, const std::string& project_id,
                            const std::string& version, const std::string& title, const std::string& notes);
// `updates` may hold version, title and notes; present non-null values replace the entry's, trimmed.
// Throws "Project not found: <id>", "Release note not found: <note id>".
json update_release_note_entry(projects::Registry& registry, const tenant::Tenant& tenant,
                               const std::string& project_id, const std::string& note_id, const json& updates);
void delete_release_note_entry(projects::Registry& registry, const tenant::Tenant& tenant,
                               const std::string& project_id, const std::string& note_id);
bool set_release_notes_public(projects::Registry& registry, const tenant::Tenant& tenant, const std::string& project_id,
                              bool is_public);

}  // namespace zom::release_notes
