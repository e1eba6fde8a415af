// The MCP note tools: search, create and append to notes through the backend's own /api/notes routes,
// called in process with the caller's credentials (so the notes' scope and refusals are the routes').
#include "base/encoding.h"
#include "base/json_access.h"
#include "base/strings.h"
#include "features/mcp/tool.h"
#include "http/error_bodies.h"

namespace zom::mcp {

namespace ja = json_access;

namespace {

constexpr size_t kMaxContentReads = 20;

std::string note_target(const std::string& folder, const std::string& slug) {
  return "/api/notes/" + auth::percent_encode(folder) + "/" + auth::percent_encode(slug);
}

// Title matches first in list order; contents are read (at most until 20 matches are found) only for
// notes whose title does not match. A list or read that fails counts as nothing found.
json search_notes(const Call& c) {
  std::string query = c.args.value("query", "");
  std::string needle = str::lower(query);
  std::string target = "/api/notes/list";
  if (c.args.contains("folder") && c.args["folder"].is_string() && !c.args["folder"].get<std::string>().empty())
    target += "?folder=" + auth::percent_encode(c.args["folder"].get<std::string>());
  json listed = c.route("GET", target);
  if (json offline = offline_as_error(listed); offline.contains("_tool_error")) return offline;
  json notes =
      listed.is_object() && listed.contains("notes") && listed["notes"].is_array() ? listed["notes"] : json::array();
  json matches = json::array();
  for (const auto& n : notes) {
    if (str::lower(ja::text(n, "title").value_or("")).find(needle) != std::string::npos) {
      json m = n;
      m["match_in"] = "title";
      matches.push_back(std::move(m));
      continue;
    }
    if (matches.size() >= kMaxContentReads) continue;
    json read =
        c.route("GET", note_target(ja::text(n, "folder").value_or("General"), ja::text(n, "slug").value_or("")));
    if (!read.is_object() || !read.contains("note")) continue;
    if (str::lower(ja::text(read["note"], "content").value_or("")).find(needle) == std::string::npos) continue;
    json m = n;
    m["match_in"] = "content";
    matches.push_back(std::move(m));
  }
  return {{"status", "ok"}, {"query", query}, {"match_count", matches.size()}, {"matches", matches}};
}

json create_note(const Call& c) {
  return c.route("POST", "/api/notes/create",
                 json{{"title", c.args.value("title", "")},
                      {"content", c.args.value("content", "")},
                      {"folder", c.args.value("folder", "General")},
                      {"links", json::array()}});
}

// Reads, then writes without a lock: an edit landing between the two is overwritten.
json append_to_note(const Call& c) {
  std::string folder = c.args.value("folder", ""), slug = c.args.value("slug", "");
  json read = c.route("GET", note_target(folder, slug));
  if (!read.is_object() || !read.contains("note") || !read["note"].is_object())
    return http::status_error_body("Note not found: " + folder + "/" + slug);
  std::string content = ja::text(read["note"], "content").value_or("") + "\n\n" + c.args.value("content", "");
  return c.route("PUT", note_target(folder, slug), json{{"content", content}});
}

}  // namespace

std::vector<Tool> note_tools() {
  return {
      {.name = "notes.search",
       .description = "Search the notepad: notes whose title or content holds the query (case-insensitive).",
       .args = {{.name = "query", .required = true, .description = "Text to look for"},
                {.name = "folder", .default_value = nullptr, .description = "Only the notes of this folder"}},
       .read_only = true,
       .run = search_notes},
      {.name = "notes.create",
       .description = "Create a Markdown note in a folder; answers its slug and folder.",
       .args = {{.name = "title", .required = true, .description = "The note's title"},
                {.name = "content", .required = true, .description = "Markdown content"},
                {.name = "folder", .default_value = "General", .description = "Folder of the note"}},
       .run = create_note},
      {.name = "notes.append",
       .description = "Append Markdown to a note, after a blank line.",
       .args = {{.name = "folder", .required = true, .description = "Folder of the note"},
                {.name = "slug", .required = true, .description = "Slug of the note"},
                {.name = "content", .required = true, .description = "Markdown to append"}},
       .run = append_to_note},
  };
}

}  // namespace zom::mcp
