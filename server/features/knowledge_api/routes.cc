// The Knowledge Base routes under /api/knowledge: list, search, read, create, update and delete of
// entries (kept in the VEK node, the local factory seed answering while it cannot), where they are
// stored, opening that folder, the promotion of a note into an entry, and the export of entries into a
// project file. The operations are the plain functions of services/knowledge/operations.h and
// note_promotion.h; this module adds the request's tenant.
#include "auth/instance_mode.h"
#include "base/json_access.h"
#include "base/version.h"
#include "http/http_error.h"
#include "http/message_error.h"
#include "services/feature_module.h"
#include "services/knowledge/content_routes.h"
#include "services/knowledge/library.h"
#include "services/knowledge/operations.h"
#include "services/notes/note_promotion.h"
#include "services/projects/local_tool.h"
#include "services/vek/supervise.h"

namespace zom::knowledge_api {

namespace ja = json_access;

namespace {

using json = nlohmann::ordered_json;
namespace kb = knowledge;

// The route test compares this sentence word for word.
constexpr const char* kSignIn = "Sign in required to use the Knowledge Base.";

// Shared by create and update; the schema of the route makes the difference. For create the
// defaults are already in the validated body, while for update a field that was left out stays
// out.
kb::EntryFields fields_of(const json& body) {
  kb::EntryFields f;
  f.title = ja::text(body, "title");
  f.category = ja::text(body, "category");
  f.content = ja::text(body, "content");
  f.status = ja::text(body, "status");
  f.tags = ja::text_list(body, "tags");
  return f;
}

// Like the handlers below, this one takes the tenant from the request's sign-in and hands it to
// the operation, so no body or query field can choose whose entries are used.
http::Response data_location(Services& s, http::Request& req) {
  return http::Response::json_body(kb::data_location(s, s.auth.tenant(req)));
}

// The folder is worked out for the tenant first and opened second, so an unknown source is a
// matter for reveal_path: the schema limits only the length of the name. A failure to open answers
// 500 with the problem's own message.
http::Response reveal(Services& s, http::Request& req) {
  json body = req.valid_body();
  std::string source = body.value("source", "user");
  std::string path = kb::reveal_path(s, s.auth.tenant(req), source);
  // A self-hosted server has no desktop: the path is answered, nothing is opened there.
  if (auto problem = projects::open_in_file_manager(s.launcher, s.instance_mode, path))
    return http::message_error(500, *problem);
  return http::Response::json_body({{"status", "ok"}, {"path", path}});
}

http::Response search(Services& s, http::Request& req) {
  json q = req.valid_query();
  std::optional<std::string> category;
  // The schema lets category be null, and value() with a text default would throw on a null. Null
  // and absent therefore both end as "no category".
  if (q.contains("category") && q["category"].is_string()) category = q["category"].get<std::string>();
  // The type of the default decides the type that value() reads, so 25LL takes the limit as a
  // 64-bit integer.
  return http::Response::json_body(
      kb::search_knowledge(s, s.auth.tenant(req), q.value("q", ""), category, q.value("limit", 25LL)));
}

http::Response list(Services& s, http::Request& req) {
  return http::Response::json_body(kb::list_knowledge(s, s.auth.tenant(req)));
}

http::Response create(Services& s, http::Request& req) {
  return http::Response::json_body(kb::create_knowledge(s, s.auth.tenant(req), fields_of(req.valid_body())));
}

// The id may hold slashes: for /api/knowledge/a/b the parameter is "a/b".
http::Response get_one(Services& s, http::Request& req) {
  return http::Response::json_body(kb::get_knowledge(s, s.auth.tenant(req), req.param("entry_id")));
}

http::Response update(Services& s, http::Request& req) {
  return http::Response::json_body(
      kb::update_knowledge(s, s.auth.tenant(req), req.param("entry_id"), fields_of(req.valid_body())));
}

http::Response remove(Services& s, http::Request& req) {
  return http::Response::json_body(kb::delete_knowledge(s, s.auth.tenant(req), req.param("entry_id")));
}

// The ids keep the order of the request, duplicates included, and items that are not text are
// passed over.
http::Response export_to_project(Services& s, http::Request& req) {
  json body = req.valid_body();
  std::vector<std::string> ids;
  for (const auto& id : body["entry_ids"])
    if (id.is_string()) ids.push_back(id.get<std::string>());
  // Looked up once and used twice, so the export and the rule for the folders it may write to
  // speak of the same tenant.
  const tenant::Tenant tenant = s.auth.tenant(req);
  return http::Response::json_body(kb::export_to_project(s, tenant, ids, body["project_id"].get<std::string>(),
                                                         body.value("dest_file", ".tessaryn/chunks.md"),
                                                         kb::export_folder_rule(s, tenant)));
}

http::Response promote(Services& s, http::Request& req) {
  json body = req.valid_body();
  // These fields are converted straight from the body, which throws on null. That holds only
  // because the schema requires folder, slug and title and fills in the category.
  kb::Promotion p{body["folder"], body["slug"], body["title"], body["category"], ja::texts(body, "tags")};
  return http::Response::json_body(kb::promote_note(s, s.auth.tenant(req), p));
}

// One definition for create and update, so both accept the same three values or null. Another
// value, such as "approved", is refused with 422 before the handler runs.
http::Field status_field() {
  return http::str_field("status").nullable().one_of({"unverified", "pending_verification", "verified"});
}

void add_routes(http::Router& r, Services& s) {
  // The schemas are static: they are built on the first call and shared after that. This one gives
  // a default to every field but the status, so a post with only a title still reaches the handler
  // with a category, tags and content.
  static http::SchemaPtr create_schema = http::make_schema(
      "KnowledgeCreateRequest", {http::str_field("title").def("Untitled").max_len(http::kMaxNameChars * 4),
                                 http::str_field("category").def("Uncategorized").max_len(http::kMaxNameChars),
                                 http::arr_field("tags").items(http::FieldType::String).def(json::array()),
                                 http::str_field("content").def("").max_len(4 * 1024 * 1024), status_field()});
  // No field has a default here, and none may get one. With the defaults of create, a PUT of just
  // {"title": "x"} would arrive with an empty content and the category "Uncategorized" as if the
  // user had sent them.
  static http::SchemaPtr update_schema = http::make_schema(
      "KnowledgeUpdateRequest", {http::str_field("title").nullable().max_len(http::kMaxNameChars * 4),
                                 http::str_field("category").nullable().max_len(http::kMaxNameChars),
                                 http::arr_field("tags").items(http::FieldType::String).nullable(),
                                 http::str_field("content").nullable().max_len(4 * 1024 * 1024), status_field()});
  // The category is checked here for its length only. A name outside the known categories passes
  // the schema and is refused by the promotion itself, with 400 instead of 422. The title must be
  // present but may be blank, in which case the note's own title is used.
  static http::SchemaPtr promote_schema = http::make_schema(
      "KnowledgePromoteRequest", {http::str_field("folder").required().max_len(http::kMaxNameChars * 4),
                                  http::str_field("slug").required().max_len(http::kMaxNameChars * 4),
                                  http::str_field("title").required().max_len(http::kMaxNameChars * 4),
                                  http::str_field("category").def("Troubleshooting").max_len(http::kMaxNameChars),
                                  http::arr_field("tags").items(http::FieldType::String).def(json::array()),
                                  http::str_field("note_id").nullable().max_len(http::kMaxNameChars)});
  static http::SchemaPtr reveal_schema =
      http::make_schema("KnowledgeRevealRequest", {http::str_field("source").def("user").max_len(32)});
  // The default path is repeated in the handler's value() call; change both together.
  static http::SchemaPtr export_schema = http::make_schema(
      "ExportToProjectRequest", {http::arr_field("entry_ids").items(http::FieldType::String).required(),
                                 http::str_field("project_id").required().max_len(http::kMaxNameChars),
                                 http::str_field("dest_file").def(".tessaryn/chunks.md").max_len(4096)});

  // Every route below is registered through this helper, which is what puts the sign-in guard on
  // it: one added directly to the router would lack the guard and the refusal text. It returns the
  // route so that body, query and excluding can be chained.
  auto route = [](http::Route& rt, const char* summary) -> http::Route& {
    return rt.describe(summary).tag("knowledge").guarded(http::Scope::SelfHostSignedIn).refusals(kSignIn);
  };
  // An id may hold "/" (sent as %2F): the rest of the path is the id. Fixed paths of this prefix, here
  // and in the capture module added after this one, are never an entry id.
  const std::vector<std::string> fixed = {"data-location",     "search", "capture-candidates", "reveal",
                                          "export-to-project", "promote"};

  route(r.get("/data-location", with(s, data_location)), "Where Knowledge Base entries are stored");
  route(r.post("/reveal", with(s, reveal)), "Open the user or factory knowledge folder").body(reveal_schema);
  route(r.get("/search", with(s, search)), "Search the Knowledge Base")
      .query({http::str_field("q").def("").max_len(http::kMaxFreeTextChars),
              http::str_field("category").nullable().max_len(http::kMaxNameChars), http::int_field("limit").def(25)});
  // The empty path is the module's prefix itself, /api/knowledge.
  route(r.get("", with(s, list)), "Knowledge Base entries");
  route(r.post("", with(s, create)), "Create a Knowledge Base entry").body(create_schema);
  route(r.post("/promote", with(s, promote)), "Turn a note into a Knowledge Base entry").body(promote_schema);
  route(r.post("/export-to-project", with(s, export_to_project)), "Export entries into a project file")
      .body(export_schema);
  // The parameter takes the whole rest of the path, so without the exclusion it would also match
  // /capture-candidates, whose route is added later. All three entry routes need the list,
  // otherwise a DELETE of /search would be read as deleting an entry called "search". A new fixed
  // path belongs in the list too.
  route(r.get("/{entry_id:path}", with(s, get_one)), "One Knowledge Base entry with its content")
      .excluding("entry_id", fixed);
  route(r.put("/{entry_id:path}", with(s, update)), "Change a Knowledge Base entry")
      .body(update_schema)
      .excluding("entry_id", fixed);
  route(r.del("/{entry_id:path}", with(s, remove)), "Delete a Knowledge Base entry").excluding("entry_id", fixed);
}

// The seed goes into the factory folders once per product version; its push to the node runs on the
// VEK supervision thread at start and again whenever the node comes up after being down.
void on_start(Services& s) {
  // The seed is installed before the hook is added, so the factory files are in place by the time
  // this hook can push them.
  kb::install_seed(s.env, s.paths, kb::shipped_seed_root(s.paths.backend_root), s.product.version());
  // The hook holds the services by reference and runs long after this function has returned, so
  // they must outlive the supervision.
  s.vek.add_came_up_hook("knowledge factory", [&s] { kb::sync_factory_knowledge_to_vek(s); });
}

}  // namespace

// Its order value settles its place among the modules. The capture module has to come later than
// this one, and the fixed paths above are written with that in mind.
FeatureModule module() {
  return {.name = "knowledge_api",
          .prefix = "/api/knowledge",
          .order = router_order::knowledge,
          .add_routes = add_routes,
          .on_start = on_start};
}

}  // namespace zom::knowledge_api
