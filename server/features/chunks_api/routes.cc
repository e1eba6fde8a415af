// The chunk routes under /api/chunks: list, read, create, change, delete and fork chunks, their image
// attachments, the export into a project file, and where chunks are kept. The operations are the plain
// functions of services/chunks/chunks.h; this module adds the request's tenant and the answers.
#include "auth/instance_mode.h"
#include "base/json_access.h"
#include "http/error_bodies.h"
#include "http/message_error.h"
#include "services/chunks/chunks.h"
#include "services/feature_module.h"
#include "services/knowledge/operations.h"
#include "services/projects/local_tool.h"
#include "services/vek/supervise.h"

namespace zom::chunks_api {

namespace ja = json_access;

namespace {

using json = nlohmann::ordered_json;
namespace kb = knowledge;
using errors::Code;

// Turns each request into one call on the chunk functions: the tenant comes from the sign-in, the
// id from the path and the fields from the body, and the result goes out as JSON. add_routes ties
// the handlers to their paths, limits and schemas and puts the same sign-in guard on every route.
// module() hands add_routes and on_start to the server; on_start moves older files first and then
// registers the push of the factory chunks. The handlers keep no state between requests.
constexpr const char* kSignIn = "Sign in required to use Chunks.";
// 25 × 1024 × 1024 = 26,214,400 bytes, set as the body limit of the attachment route.
constexpr size_t kMaxImageBytes = 25u * 1024 * 1024;
// 64 × 1024 = 65,536, the length limit for content in both the create and the update schema, so a
// chunk cannot grow past it by a later change.
constexpr size_t kMaxContentChars = 64 * 1024;

// Serves create and update alike and adds no defaults of its own. The schemas make the difference:
// create fills in what is left out, update does not.
kb::ChunkFields fields_of(const json& body) {
  kb::ChunkFields f;
  f.title = ja::text(body, "title");
  f.content = ja::text(body, "content");
  f.extends = ja::text(body, "extends");
  f.tags = ja::text_list(body, "tags");
  return f;
}

http::Response reveal_folder(Services& s, const std::filesystem::path& folder) {
  // The error_code form reports a failure without throwing, and a folder that already exists is
  // not an error. Creating it first means that a folder nobody has written to yet can still be
  // opened.
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return http::message_error(500, ec.message());
  // A self-hosted server has no desktop: the path is answered, nothing is opened there.
  if (auto problem = projects::open_in_file_manager(s.launcher, s.instance_mode, folder))
    return http::message_error(500, *problem);
  return http::Response::json_body({{"status", "ok"}, {"path", folder.string()}});
}

// The tenant is resolved before any path is worked out, so a caller without an organisation gets a
// refusal and no folder name.
http::Response data_location(Services& s, http::Request& req) {
  return http::Response::json_body(kb::chunks_data_location(s.paths, s.auth.tenant(req)));
}

// The user folder depends on the tenant: the library's chunks folder in local mode, and a folder
// named after the organisation below it in self-host mode.
http::Response reveal_user(Services& s, http::Request& req) {
  return reveal_folder(s, kb::chunk_folders(s.paths, s.auth.tenant(req)).user);
}

// The factory folder is every tenant's; a caller without an organisation is refused.
http::Response reveal_factory(Services& s, http::Request& req) {
  return reveal_folder(s, kb::chunk_folders(s.paths, s.auth.tenant(req)).factory);
}

http::Response export_to_project(Services& s, http::Request& req) {
  json body = req.valid_body();
  // get<std::string>() throws on any other JSON type, so only strings are taken over.
  std::vector<std::string> ids;
  for (const auto& id : body["chunk_ids"])
    if (id.is_string()) ids.push_back(id.get<std::string>());
  // Resolved once and used for both the export and its folder rule, so the chunks, the project and
  // the target path are judged for the same organisation.
  const tenant::Tenant tenant = s.auth.tenant(req);
  // project_id is required by the schema and dest_file has a default there, so both are present as
  // strings here.
  return http::Response::json_body(kb::export_chunks(s, tenant, ids, body["project_id"].get<std::string>(),
                                                     body["dest_file"].get<std::string>(),
                                                     kb::export_folder_rule(s, tenant)));
}

http::Response list_chunks(Services& s, http::Request& req) {
  return http::Response::json_body(kb::list_chunks(s, s.auth.tenant(req)));
}

http::Response create_chunk(Services& s, http::Request& req) {
  // Taken in a statement of its own so that it comes before the body is read: C++ leaves the order
  // open in which the arguments of one call are evaluated.
  const tenant::Tenant t = s.auth.tenant(req);
  return http::Response::json_body(kb::create_chunk(s, t, fields_of(req.valid_body())), 201);
}

http::Response read_chunk(Services& s, http::Request& req) {
  // The path may carry the chunk's id or its reference, in upper or lower case, such as CHK-0002A;
  // the chunk functions resolve it.
  return http::Response::json_body(kb::get_chunk(s, s.auth.tenant(req), req.param("chunk_id")));
}

http::Response change_chunk(Services& s, http::Request& req) {
  // A separate statement for the same reason as in create_chunk: the tenant is settled before the
  // body is read.
  const tenant::Tenant t = s.auth.tenant(req);
  return http::Response::json_body(kb::update_chunk(s, t, req.param("chunk_id"), fields_of(req.valid_body())));
}

http::Response remove_chunk(Services& s, http::Request& req) {
  return http::Response::json_body(kb::delete_chunk(s, s.auth.tenant(req), req.param("chunk_id")));
}

http::Response fork_chunk(Services& s, http::Request& req) {
  return http::Response::json_body(kb::fork_chunk(s, s.auth.tenant(req), req.param("chunk_id")), 201);
}

http::Response attach(Services& s, http::Request& req) {
  const tenant::Tenant t = s.auth.tenant(req);
  const http::UploadedFile* file = req.file("file");
  // file() gives null when the part is missing, so this must stay ahead of the first use of the
  // pointer.
  if (!file) throw http::Refusal::message(Code::Invalid, kb::kOnlyImages);
  // The name and type are what the client claims, and they are handed over together with the
  // stored bytes so that the claim can be checked against them: a GIF sent as image/png is refused
  // with 400.
  return http::Response::json_body(
      kb::upload_chunk_attachment(s, t, req.param("chunk_id"), file->path, file->filename, file->content_type), 201);
}

http::Response read_attachment(Services& s, http::Request& req) {
  kb::ChunkAttachmentFile f =
      kb::find_chunk_attachment(s, s.auth.tenant(req), req.param("chunk_id"), req.param("att_id"));
  // Images inline with their own type; anything else only ever as a download.
  if (!f.image) return http::Response::download(f.path, f.path.filename().string(), f.content_type);
  // No Content-Disposition is set on this path, so a browser shows the image in the page instead
  // of saving it.
  http::Response res;
  res.file = std::make_shared<http::FileBody>(f.path, std::function<void()>{});
  res.content_type = f.content_type;
  // Keeps a browser from guessing another type from the bytes than the one declared.
  res.set_header("X-Content-Type-Options", "nosniff");
  return res;
}

http::Response remove_attachment(Services& s, http::Request& req) {
  return http::Response::json_body(
      kb::delete_chunk_attachment(s, s.auth.tenant(req), req.param("chunk_id"), req.param("att_id")));
}

void add_routes(http::Router& r, Services& s) {
  // The schemas are static, so they are built on the first call and shared from then on. A body
  // with nothing in it still makes a chunk: title "Untitled Chunk", no tags and empty content.
  static http::SchemaPtr create_schema = http::make_schema(
      "CreateChunkRequest", {http::str_field("title").def("Untitled Chunk").max_len(http::kMaxNameChars * 4),
                             http::arr_field("tags").items(http::FieldType::String).def(json::array()),
                             http::str_field("content").def("").max_len(kMaxContentChars),
                             http::str_field("extends").nullable().max_len(http::kMaxNameChars)});
  // Nullable and without defaults. A default here would overwrite fields the caller did not send:
  // changing only the tags would reset the title to "Untitled Chunk".
  static http::SchemaPtr update_schema =
      http::make_schema("UpdateChunkRequest", {http::str_field("title").nullable().max_len(http::kMaxNameChars * 4),
                                               http::arr_field("tags").items(http::FieldType::String).nullable(),
                                               http::str_field("content").nullable().max_len(kMaxContentChars),
                                               http::str_field("extends").nullable().max_len(http::kMaxNameChars)});
  static http::SchemaPtr export_schema =
      http::make_schema("ExportChunksRequest", {http::arr_field("chunk_ids").items(http::FieldType::String).required(),
                                                http::str_field("project_id").required().max_len(http::kMaxNameChars),
                                                http::str_field("dest_file").def(".tessaryn/chunks.md").max_len(4096)});

  // Gives the route its summary, tag, sign-in guard and refusal text and returns the same route,
  // so the calls below can go on with body, status or excluding. A route added without it would
  // lack the guard.
  auto route = [](http::Route& rt, const char* summary) -> http::Route& {
    return rt.describe(summary).tag("chunks").guarded(http::Scope::SelfHostSignedIn).refusals(kSignIn);
  };
  // Names that the one-segment {chunk_id} routes must not take for an id: without the list, GET
  // /api/chunks/reveal, which exists only as POST, would look for a chunk called "reveal". A new
  // fixed path belongs in here too.
  const std::vector<std::string> fixed = {"data-location", "reveal", "reveal-factory", "export"};

  route(r.get("/data-location", with(s, data_location)), "Where chunks are kept");
  route(r.post("/reveal", with(s, reveal_user)), "Open the user chunk folder");
  route(r.post("/reveal-factory", with(s, reveal_factory)), "Open the factory chunk folder");
  route(r.post("/export", with(s, export_to_project)), "Export chunks into a project file").body(export_schema);
  route(r.get("", with(s, list_chunks)), "Chunks");
  route(r.post("", with(s, create_chunk)), "Create a chunk").body(create_schema).status(201);
  route(r.get("/{chunk_id}", with(s, read_chunk)), "One chunk with its content").excluding("chunk_id", fixed);
  route(r.put("/{chunk_id}", with(s, change_chunk)), "Change a chunk").body(update_schema).excluding("chunk_id", fixed);
  route(r.del("/{chunk_id}", with(s, remove_chunk)), "Delete a chunk and its images").excluding("chunk_id", fixed);
  route(r.post("/{chunk_id}/fork", with(s, fork_chunk)), "Fork a chunk").status(201);
  // The part is named "file", the same name attach() asks for; the two have to change together.
  route(r.post("/{chunk_id}/attachments", with(s, attach)), "Attach an image to a chunk")
      .multipart({http::file_part("file").required().describe("The image (PNG, JPEG, GIF or WebP)")})
      .max_body(kMaxImageBytes)
      .status(201);
  route(r.get("/{chunk_id}/attachments/{att_id}", with(s, read_attachment)), "An attachment of a chunk");
  route(r.del("/{chunk_id}/attachments/{att_id}", with(s, remove_attachment)), "Delete an attachment of a chunk");
}

// Before serving: the older chunk files move into their folders; the seed is pushed to the node on the
// VEK supervision thread at start and whenever the node comes up after being down.
void on_start(Services& s) {
  // Comes before the hook is registered, so that loose factory files already lie in the factory
  // folder when the push runs.
  kb::migrate_chunk_files(s.paths);
  // The hook holds s by reference and can run at any later time on another thread, so the Services
  // object must outlive it.
  s.vek.add_came_up_hook("chunk factory", [&s] { kb::sync_factory_chunks_to_vek(s); });
}

}  // namespace

// Stands outside the unnamed namespace so that other source files can link to it; the route tests
// declare it by hand.
FeatureModule module() {
  return {.name = "chunks_api",
          .prefix = "/api/chunks",
          .order = router_order::chunks,
          .add_routes = add_routes,
          .on_start = on_start};
}

}  // namespace zom::chunks_api
