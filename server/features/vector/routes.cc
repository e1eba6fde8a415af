// The /api/vector routes: collections of embeddings with nearest-neighbour search.
#include "auth/instance_mode.h"
#include "db/vector_store.h"
#include "http/http_error.h"
#include "services/feature_module.h"
#include "services/rls/rls.h"

namespace zom::vector {

using db::sqlite_vec_available;
using db::sqlite_vec_error;
using db::valid_collection_name;
using db::VectorStore;

using json = nlohmann::ordered_json;

namespace {

// The collection named in the path; 400 for a name that is not allowed.
const std::string& checked_collection(http::Request& req) {
  // The name comes straight from the URL path and is put into the error text as it was sent, so a
  // caller sees which name was refused.
  const std::string& collection = req.param("collection");
  if (!valid_collection_name(collection))
    throw http::HttpError(400, "Invalid collection name '" + collection +
                                   "': use ASCII letters, digits and underscores only (not starting with 'map_')");
  // The result is a reference, not a copy, so it must not be used once the request's parameter is
  // gone. scoped_call copies it into a string of its own.
  return collection;
}

// The main adapter, or the 503 answers.
std::shared_ptr<db::Adapter> engine(Services& s) {
  auto a = s.database.require();
  // The type is checked before the vector extension is asked about, so sqlite_vec_available only
  // ever gets a SQLite adapter.
  if (a->type() != "sqlite") throw http::HttpError(503, "Vector search requires a SQLite engine");
  if (!sqlite_vec_available(*a)) throw http::HttpError(503, sqlite_vec_error());
  return a;
}

// The tenant's collection of that name; 404 when the tenant has none of that name.
VectorStore existing(Services& s, const tenant::Tenant& tenant, const std::string& collection) {
  // The length is passed as 0 because a caller of an existing collection doesn't set it.
  // check_dims later reads the real one from the store.
  VectorStore store(engine(s), tenant, collection, 0);
  if (!store.exists()) throw http::HttpError(404, "Collection '" + collection + "' not found");
  // Runs only once the collection is known to exist. upsert_embedding does the same for a
  // collection it finds.
  store.ensure_owner_column();
  return store;
}

// 422 when the collection holds embeddings of another length than `given`.
void check_dims(const VectorStore& store, size_t given) {
  int stored = store.stored_dims();
  // A stored length of 0 or less lets any embedding through. Testing for that first also keeps a
  // negative value from turning into a huge size_t. With 768 stored and 384 given, the answer is
  // "Expected 768 dimensions, got 384".
  if (stored > 0 && static_cast<size_t>(stored) != given)
    throw http::ValidationError("embedding",
                                "Expected " + std::to_string(stored) + " dimensions, got " + std::to_string(given));
}

std::vector<double> to_vector(const json& arr) {
  std::vector<double> v;
  // get<double> throws on an element that is not a number, so the routes' schemas must keep
  // demanding numeric items.
  for (const auto& x : arr) v.push_back(x.get<double>());
  return v;
}

// Without user scoping the result is nullopt, which names no user. Otherwise it is the caller's
// own id.
std::optional<std::string> scope_of(const auth::CurrentUser& user, bool user_scoped) {
  if (!user_scoped) return std::nullopt;
  return rls::caller_user_id(user);
}

// An upsert's or search's body, collection and row scope, checked in that order after the caller. The
// records are the caller's tenant's (base/tenant.h): a self-hosted instance keeps organisations apart,
// records of another organisation are absent to the caller (also where any signed-in caller may change
// a record by its id), and a caller without an organisation has none.
struct ScopedCall {
  // The handlers unpack this struct by position, so the field order must match their `auto [body,
  // collection, user_id, tenant]`.
  json body;
  std::string collection;
  std::optional<std::string> user_id;
  tenant::Tenant tenant;
};

ScopedCall scoped_call(Services& s, http::Request& req) {
  auto user = s.auth.get_current_user(req);
  json body = req.valid_body();
  std::string collection = checked_collection(req);
  // Reads user_scoped without checking that it is there, which relies on the schema's default of
  // true. It must also run before body is moved from below.
  auto user_id = scope_of(user, body["user_scoped"].get<bool>());
  return ScopedCall{std::move(body), std::move(collection), std::move(user_id), s.auth.tenant(req)};
}

http::Response list_collections(Services& s, http::Request& req) {
  // Starts as an array so that a tenant without collections gets [] and not null.
  json out = json::array();
  for (const auto& n : VectorStore::list_collections(*engine(s), s.auth.tenant(req))) out.push_back(n);
  return http::Response::json_body(out);
}

http::Response ensure_collection(Services& s, http::Request& req) {
  json body = req.valid_body();
  const std::string& collection = checked_collection(req);
  int dims = body["dims"].get<int>();
  // The requested length goes into the store here, unlike in `existing`, because ensure_table may
  // have to create the collection.
  VectorStore(engine(s), s.auth.tenant(req), collection, dims).ensure_table();
  return http::Response::json_body(json{{"collection", collection}, {"dims", dims}, {"status", "ready"}}, 201);
}

http::Response upsert_embedding(Services& s, http::Request& req) {
  auto [body, collection, user_id, tenant] = scoped_call(s, req);
  auto embedding = to_vector(body["embedding"]);
  // The cast loses nothing as long as the schema caps the embedding at 65536 numbers.
  int dims = static_cast<int>(embedding.size());
  VectorStore store(engine(s), tenant, collection, dims);
  // The first upsert creates a missing collection with its own embedding's length, so no earlier
  // call to the ensure route is needed.
  if (!store.exists()) store.ensure_table();
  else store.ensure_owner_column();
  // Comes after the creation step, so that there is a table whose length can be compared, and
  // before the write.
  check_dims(store, embedding.size());
  std::string record_id = body["record_id"].get<std::string>();
  // Another organisation's id is told as a taken id, nothing more.
  if (!store.upsert(tenant, record_id, embedding, user_id,
                    body.contains("metadata") ? body["metadata"] : json(nullptr)))
    throw http::HttpError(409, "Record id " + record_id + " is already taken");
  return http::Response::json_body(json{{"record_id", record_id}, {"dims", dims}, {"collection", collection}});
}

http::Response search_embeddings(Services& s, http::Request& req) {
  auto [body, collection, user_id, tenant] = scoped_call(s, req);
  // A search never creates a collection. A missing one ends here with 404, before the embedding is
  // converted or its length compared.
  auto store = existing(s, tenant, collection);
  auto query = to_vector(body["embedding"]);
  check_dims(store, query.size());
  json out = json::array();
  for (const auto& h : store.search(tenant, query, body["k"].get<int>(), user_id))
    out.push_back(json{{"record_id", h.record_id}, {"distance", h.distance}, {"metadata", h.metadata}});
  return http::Response::json_body(out);
}

http::Response delete_embedding(Services& s, http::Request& req) {
  tenant::Tenant tenant = s.auth.tenant(req);
  const std::string& collection = checked_collection(req);
  auto store = existing(s, tenant, collection);
  // A 404 has two sources here, told apart by their text: `existing` found no collection, or
  // remove reported that it deleted nothing.
  if (!store.remove(tenant, req.param("record_id"))) throw http::HttpError(404, "Embedding not found");
  return http::Response::no_content();
}

http::Response collection_info(Services& s, http::Request& req) {
  auto user = s.auth.get_current_user(req);
  const std::string& collection = checked_collection(req);
  // There is no user_scoped switch on this route. The caller's id is always worked out, for the
  // second of the two counts.
  std::string user_id = rls::caller_user_id(user);
  tenant::Tenant tenant = s.auth.tenant(req);
  auto store = existing(s, tenant, collection);
  return http::Response::json_body(json{{"collection", collection},
                                        {"total", store.count(tenant, std::nullopt)},
                                        {"user_count", store.count(tenant, user_id)}});
}

void add_routes(http::Router& r, Services& s) {
  using namespace http;
  // This path has a single segment, so it can't be confused with the two-segment
  // "/{collection}/info", even for a collection called "collections".
  r.get("/collections", with(s, list_collections))
      .describe("List vector collections")
      .tag("vector")
      .guarded(Scope::Admin);
  r.post("/{collection}/ensure", with(s, ensure_collection))
      .body(make_schema("EnsureRequest", {int_field("dims").required().min(1).max(65536)}))
      .status(201)
      .describe("Create a collection when missing")
      .tag("vector")
      .guarded(Scope::Admin);
  // The minimum of one number keeps a new collection from being created with length 0, and the
  // maximum equals the largest dims the ensure route accepts.
  r.post("/{collection}/upsert", with(s, upsert_embedding))
      .body(make_schema("UpsertRequest",
                        {str_field("record_id").required().max_len(kMaxNameChars),
                         arr_field("embedding").required().items(FieldType::Number).min_len(1).max_len(65536),
                         obj_field("metadata").nullable(), bool_field("user_scoped").def(true)}))
      .describe("Insert or replace one embedding")
      .tag("vector")
      .guarded(Scope::SignedIn);
  // The default gives k a value when the body omits it, as search_embeddings reads it
  // unconditionally.
  r.post("/{collection}/search", with(s, search_embeddings))
      .body(make_schema("SearchRequest", {arr_field("embedding").required().items(FieldType::Number).min_len(1),
                                          int_field("k").min(1).max(200).def(10), bool_field("user_scoped").def(true)}))
      .describe("Nearest embeddings, nearest first")
      .tag("vector")
      .guarded(Scope::SignedIn);
  r.del("/{collection}/{record_id}", with(s, delete_embedding))
      .status(204)
      .describe("Delete one embedding")
      .tag("vector")
      .guarded(Scope::SignedIn);
  r.get("/{collection}/info", with(s, collection_info))
      .describe("Number of embeddings, all and the caller's")
      .tag("vector")
      .guarded(Scope::SignedIn);
}

}  // namespace

FeatureModule module() {
  // The route paths above are relative to this prefix. No start hook is set, so this module only
  // contributes routes.
  return {.name = "vector", .prefix = "/api/vector", .order = router_order::vector, .add_routes = add_routes};
}

}  // namespace zom::vector
