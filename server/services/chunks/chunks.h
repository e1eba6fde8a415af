// The chunk operations behind /api/chunks, as plain functions that the routes, the MCP chunk tools and
// the my-data transfer call alike. `tenant` says whose chunks they are (vek::client::with_scope).
//
// User chunks live in the VEK node (services/vek/client.h); the factory chunks ship as seed files in
// <data>/chunks/factory, pushed into the node at start and read from there while the node cannot be
// reached. References are numbered here (chunk_refs.h), images kept on disk (chunk_images.h).
//
//   json made = create_chunk(s, s.auth.tenant(req), {.title = "Nginx site", .extends = "chk-0003"});
//   // {status: "ok", chunk: {id, ref: "chk-0003a", ...}}
//
// Refusals of the operation itself (not found, read-only, not an image) are http::Refusal in the Message
// envelope ({status: "error", message}); errors met on the way (a parent not found, the fail-fast check,
// the node's own errors) are plain http::HttpError.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/tenant.h"
#include "http/http_error.h"
#include "services/chunks/chunk_images.h"
#include "services/knowledge/library.h"
#include "services/knowledge/names.h"

namespace zom::knowledge {

inline constexpr int kChunkSchemaVersion = 1;
inline constexpr const char* kOnlyImages = "Only image files (JPEG, PNG, WebP, GIF) are allowed.";

struct ChunkFields {
  std::optional<std::string> title, content;
  std::optional<std::vector<std::string>> tags;
  // Id or reference of the parent; empty text: none (update: the parent is removed).
  std::optional<std::string> extends;
};

// The public shape of a chunk (no content).
json chunk_public(const json& record);
// The marked export block of a chunk.
std::string render_chunk_export_block(const json& chunk);

// {status, chunks, vek_available[, warning]}: the public shapes of the scope's chunks, their references
// as stored (a read writes nothing). While the node cannot be reached: the factory chunks with the
// warning (vek::client::kOfflineText), and any other chunk answers 503 with that text.
json list_chunks(Services& s, const tenant::Tenant& tenant);
// {status, chunk (with content)}; 404 "Chunk not found".
json get_chunk(Services& s, const tenant::Tenant& tenant, const std::string& ref_or_id);
// The scope's own chunks (no factory ones), with content, from one read of the set (after the
// reference backfill): what a backup of the user's data takes.
std::vector<json> own_chunks_with_content(Services& s, const tenant::Tenant& tenant);

// One chunk of a bundle to recreate: its fields, and its id and its parent's where it came from, by
// which a parent that came in the same bundle is found again.
struct BundledChunk {
  ChunkFields fields;  // `extends` is not read: parents are given by `old_parent`
  std::string old_id, old_parent;
};
struct BundleOutcome {
  int created = 0, failed = 0;
  std::vector<std::string> errors;  // one per failed chunk, then one per parent that could not be set
};
// Recreates the chunks of a bundle in time linear in their number: one read of the scope's set, then
// each chunk made with a new id, a root number after the highest (in the bundle's order) and, when its
// parent came in the bundle too, that parent's new id and the next letters of its reference, all in the
// node's batches (vek::client::batch_write). A parent outside the bundle leaves the chunk a root; a
// parent that would close a cycle is refused as update_chunk refuses it; an extension of a chunk that
// failed is set right afterwards as a root of its own number. A chunk that fails is counted with
// `error_text` of its refusal and the others go on.
BundleOutcome import_bundled_chunks(Services& s, const tenant::Tenant& tenant, const std::vector<BundledChunk>& chunks,
                                    const std::function<std::string(const std::exception&)>& error_text);
// {status, chunk}; the caller answers 201.
json create_chunk(Services& s, const tenant::Tenant& tenant, const ChunkFields& fields);
// {status, chunk}: only the given fields; 403 for a factory chunk; 400 for a parent that is the chunk or
// one of its extensions.
json update_chunk(Services& s, const tenant::Tenant& tenant, const std::string& ref_or_id, const ChunkFields& fields);
// {status}; the chunk's image folders go with it.
json delete_chunk(Services& s, const tenant::Tenant& tenant, const std::string& ref_or_id);
// {status, chunk}: "<title> (fork)", a sibling of the source; the caller answers 201.
json fork_chunk(Services& s, const tenant::Tenant& tenant, const std::string& ref_or_id);

// {status, attachment (with url)}: `file` must hold an image of the declared type.
json upload_chunk_attachment(Services& s, const tenant::Tenant& tenant, const std::string& ref_or_id,
                             const fs::path& file, const std::string& filename, const std::string& content_type);
struct ChunkAttachmentFile {
  fs::path path;
  std::string content_type;  // the image type, or application/octet-stream
  bool image = false;        // its bytes are the image its suffix names: may be shown inline
};
// The stored file of an attachment; 404 "Attachment not found".
ChunkAttachmentFile find_chunk_attachment(Services& s, const tenant::Tenant& tenant, const std::string& ref_or_id,
                                          const std::string& att_id);
// {status, deleted (file name or null)}.
json delete_chunk_attachment(Services& s, const tenant::Tenant& tenant, const std::string& ref_or_id,
                             const std::string& att_id);

// {status, exported, missing, dest, project}; refusals as export_to_project's (http::Refusal).
json export_chunks(Services& s, const tenant::Tenant& tenant, const std::vector<std::string>& ids,
                   const std::string& project_id, const std::string& dest_file = ".tessaryn/chunks.md",
                   const ExportFolderRule& folder_rule = {});

// {status, user {path, display_path}, factory {path, display_path}}.
json chunks_data_location(const Paths& dirs, const tenant::Tenant& tenant);

// At start, before serving: the chunk folders, the older chunk files of <data>/knowledge (category
// "Chunk") into the seed folder, those of <data>/chunks into the seed or user folder. Never throws.
void migrate_chunk_files(const Paths& dirs);
// Pushes every seed file to the node (/v1/chunks/factory, product "tessaryn"); never throws.
void sync_factory_chunks_to_vek(Services& s);

}  // namespace zom::knowledge
