// The release-notes page: one static HTML file with inline styles, release-notes.html in a deployed
// site's web root, written when the project's notes are public and removed when they are not.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "services/remote/ssh_executor.h"

namespace zom::release_notes {

using json = nlohmann::ordered_json;

inline constexpr const char* kReleaseNotesFileName = "release-notes.html";

// &, <, >, " and ' as entities.
std::string escape_html(const std::string& text);

// "2026-03-02T09:00:00Z" gives "March 2, 2026"; text that is no such date comes back as it is.
std::string display_date(const std::string& iso);

// The page for the entries (newest first); entries without a version are left out.
std::string render_release_notes_html(const std::string& project_name, const json& entries);

// <web root>/release-notes.html: written (0644, through sudo where the login user may not write) when
// public, else removed with sudo. An empty web root does nothing. Never throws: a failure is logged.
void publish_or_unpublish_release_notes(remote::Session& session, const std::string& web_root, bool is_public,
                                        const std::string& project_name, const json& entries);

}  // namespace zom::release_notes
