// Where the image attachments of a chunk live on disk: `<user chunk folder>/images/<slug>--<chunk id>/`,
// each image stored as `<attachment id><suffix>`; folders left behind by earlier titles (same id after
// "--") and the older `<Library>/attachments/chunks/<chunk id>/` are still searched.
//
//   ChunkFolders f = chunk_folders(s.paths, tenant);
//   for (const fs::path& dir : chunk_image_folders(f, id, title)) ...   // existing, contained folders
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/paths.h"
#include "base/tenant.h"

namespace zom::knowledge {

namespace fs = std::filesystem;

struct ChunkFolders {
  fs::path factory;             // <data>/chunks/factory: the seed files
  fs::path user;                // <Library>/chunks, or <Library>/chunks/<org id>: the node's user chunks
  fs::path images;              // <user>/images
  fs::path legacy_attachments;  // <Library>/attachments/chunks
};
// The folders of the tenant's chunks in the context's data folder and Library (`dirs`: s.paths).
ChunkFolders chunk_folders(const Paths& dirs, const tenant::Tenant& tenant);

// The title as a folder name: lower case, runs of other characters than a-z and 0-9 as "-", at most 80
// characters, "chunk" when nothing is left.
std::string chunk_slug(const std::string& title);

// Whether a chunk id may name a folder: not empty, no "/", "\", NUL or control characters, not "." or
// "..", no leading ".". Other ids have no image folders.
bool is_folder_safe_chunk_id(const std::string& id);

// `images/<slug>--<id>`; none for an id that may not name a folder.
std::optional<fs::path> preferred_image_folder(const ChunkFolders& f, const std::string& chunk_id,
                                               const std::string& title);

// The existing folders of the chunk's images, in search order: the preferred one, other `*--<id>`
// folders of `images` (by name), the older attachment folder. Each is a real folder (no link) inside
// its parent, checked with links resolved.
std::vector<fs::path> chunk_image_folders(const ChunkFolders& f, const std::string& chunk_id, const std::string& title);

// The first regular file of those folders whose name without its last suffix is `att_id`.
std::optional<fs::path> find_chunk_image(const ChunkFolders& f, const std::string& chunk_id, const std::string& title,
                                         const std::string& att_id);

// The folder new images of the chunk go into, created: the preferred folder, into which the older
// attachment folder is first moved when only that one exists. Throws http::HttpError 400 "Invalid path"
// for an id that may not name a folder or a preferred folder that is a link or lies outside `images`.
fs::path image_folder_for_upload(const ChunkFolders& f, const std::string& chunk_id, const std::string& title);

}  // namespace zom::knowledge
