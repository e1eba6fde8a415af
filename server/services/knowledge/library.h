// The local Knowledge Base files: the factory seed (read-only articles shipped with the product) and
// local user entries, read while the VEK node is down, ranked by guided repair, counted when suggested,
// and the marked export blocks that carry an entry (or a chunk) into a project file.
//
//   Folders f = folders(s.env, s.paths);                 // <data>/knowledge, its factory/ and user/
//   for (const auto& p : list_kb_paths(f)) json view = meta_public(read_kb_file(f, p));
//
// Knowledge files are `<id>.md` front-matter files (front_matter.h) directly in their folder.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/environment.h"
#include "base/paths.h"
#include "services/knowledge/names.h"

namespace zom::knowledge {

inline constexpr std::array<const char*, 5> kCategories = {"Troubleshooting", "Deployment", "Runbook", "Architecture",
                                                           "Uncategorized"};

struct Folders {
  fs::path root;     // TESSARYN_KNOWLEDGE_DIR, else <data>/knowledge (the data folder of `dirs`: s.paths)
  fs::path factory;  // <root>/factory: the seed, never changed by the routes
  fs::path user;     // <root>/user: local user entries
};
Folders folders(const Environment& env, const Paths& dirs);
// Creates the factory and user folders when missing.
void ensure_folders(const Folders& f);

// A knowledge entry read from a file: the fields of the file entry view plus `content`, and the file's
// path and whole front matter (kept for rewriting, never shown).
struct Entry {
  json fields;
  std::string content;
  fs::path path;
  json front_matter;
};

// A file's whole text; throws std::runtime_error when it cannot be read.
std::string read_text(const fs::path& p);
// A member's value (json_access::member of a front matter or node record), or `fallback` when it is
// null (missing), or not a list, boolean or text where the fallback is one.
json kind_or(const json& value, json fallback);
// The same, taking the value instead of copying it.
json kind_or(json&& value, json fallback);

// Throws when the file cannot be read or a counter is not a whole number.
Entry read_kb_file(const Folders& f, const fs::path& path);

// The file entry view: id, title, category, source, tags, created_at, updated_at, created_from,
// origin_note_id, extends, exported_to, version, status ("verified" for a factory entry without one,
// else "unverified"); the counters only when set.
json meta_public(const Entry& entry);

// Knowledge files of one folder, by file name: regular files ending ".md", not starting with ".".
std::vector<fs::path> kb_files_in(const fs::path& folder);
// The user folder's, then the factory folder's, then those directly in the knowledge folder.
std::vector<fs::path> list_kb_paths(const Folders& f);
// The first existing <id>.md of the user, factory and knowledge folders; none for an id that cannot be
// a file name.
std::optional<fs::path> find_kb_path(const Folders& f, const std::string& id);
// The factory file of that id, when there is one.
std::optional<fs::path> find_factory_path(const Folders& f, const std::string& id);

// An id may name a file: not empty, no "/", "\", NUL or control characters, no leading ".", at most 200
// bytes.
bool is_file_name_id(const std::string& id);

// The product filter on the node's knowledge entries: a "user" entry, or a "factory" entry of this
// product ("tessaryn"). The node's own factory entries (no product) and other products' never show.
bool is_tessaryns(const json& node_entry);

// For each id: adds 1 to times_suggested, sets last_suggested_at (and id and updated_at when missing)
// and writes the file again, under the knowledge-folder lock. A file that cannot be read, or whose
// header would not survive a rewrite (front_matter.h safe_to_rewrite), is skipped unchanged.
void increment_times_suggested_for_ids(const Folders& f, const std::vector<std::string>& ids);

// The marked export block of an entry (no line break after the end marker).
std::string render_chunk_block(const json& entry);
std::string block_start_marker(const std::string& id);
std::string block_end_marker(const std::string& id);

// Replaces the block of `id` in `text` (from its start marker up to the end marker that follows it),
// or appends it after a "---" separator when the text holds anything. Throws std::runtime_error when
// the start marker has no end marker after it.
std::string upsert_block_in_text(const std::string& text, const std::string& id, const std::string& block);

// The path rule (projects::path_refusal) for the registered project folder an export writes into:
// its refusal text ("Project folder is inside a system folder", in self-host mode a folder outside the
// allowed roots), or none. Made by the route with export_folder_rule (services/knowledge/operations.h).
using ExportFolderRule = std::function<std::optional<std::string>(const fs::path& project_folder)>;

// The destination of an export: `dest_file` ("~" expanded to `home`) under the project folder, resolved
// with its links. Throws http::HttpError 400 "Invalid path" when it lies outside the resolved project
// folder.
fs::path export_destination(const fs::path& project_folder, const std::string& dest_file, const fs::path& home);

// Upserts the block into the file, through the user-file writer (links resolved, containment checked)
// as one read-change-write under the file's own lock. Throws http::HttpError 400 "Invalid path" for a destination
// outside the project folder, std::runtime_error for a start marker without end (file unchanged).
void upsert_chunk_in_file(const fs::path& project_folder, const fs::path& destination, const std::string& id,
                          const std::string& block);

// Pushes every readable factory file to the node (/v1/knowledge/factory, product "tessaryn"); never throws.
void sync_factory_knowledge_to_vek(Services& s);

// Copies the shipped seed (<seed_root>/knowledge, chunks, commands) into the factory folders
// (<knowledge>/factory, <data>/chunks/factory, <data>/commands/factory) when a folder's .seed-version
// is not `version`. Files of the seed replace those of the same name; others stay. Never throws.
void install_seed(const Environment& env, const Paths& dirs, const fs::path& seed_root, const std::string& version);
// <backend root>/seed, else the source tree's server/seed.
fs::path shipped_seed_root(const fs::path& backend_root);

}  // namespace zom::knowledge
