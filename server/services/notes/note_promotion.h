// Promoting a note into a Knowledge Base entry: the entry is made from the note's content, then the
// note becomes a stub that links to it and its attachment files go.
//
//   json out = promote_note(s, tenant, {.folder = "Ops", .slug = "502-fix", .title = "502 after deploy"});
//   // {status, entry (node entry view), stub {folder, slug}}
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "base/tenant.h"
#include "services/knowledge/names.h"

namespace zom::knowledge {

struct Promotion {
  std::string folder, slug, title;
  std::string category = "Troubleshooting";
  std::vector<std::string> tags;
};

// The knowledge content of a note: its text trimmed, taken as it is when it already has the sections
// of an entry, else wrapped in them.
std::string promoted_content(const std::string& note_content);

// Throws http::HttpError: 503 while the node is known down, 400 "Invalid category. Use one of: (...)",
// 404 "Note not found", the node's own refusals. The note is replaced by the stub before its files
// are deleted; a failed replace leaves note and files as they were.
json promote_note(Services& s, const tenant::Tenant& tenant, const Promotion& p);

}  // namespace zom::knowledge
