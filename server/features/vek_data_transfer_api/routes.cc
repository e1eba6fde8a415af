// The my-data transfer under /api/vek-data: the user's own knowledge entries, chunks and custom agent
// roles as one JSON bundle, and back, each item recreated through the same operations the user
// interface uses (services/knowledge/, services/chunks/, the role store), so their rules apply. Factory
// content and built-in roles never travel; files of the shared Library are not copied.
#include "auth/instance_mode.h"
#include "base/json_access.h"
#include "http/bulk_gate.h"
#include "services/agent_tools/roles.h"
#include "services/chunks/chunks.h"
#include "services/feature_module.h"
#include "services/knowledge/operations.h"
#include "services/vek/client.h"

namespace zom::vek_data_transfer_api {

namespace ja = json_access;

namespace {

using json = nlohmann::ordered_json;
namespace kb = knowledge;

constexpr const char* kSignIn = "Sign in required to use Chunks.";
constexpr const char* kRolesAdminOnly = "Administrator access required to manage agent roles.";

// Whose data travels: the request's tenant (a self-host caller without an organisation is refused
// with 401 before anything is read or written), and whether its roles go along.
struct Caller {
  tenant::Tenant tenant;
  bool may_manage_roles = true;
};

Caller caller_of(Services& s, http::Request& req) {
  Caller c{s.auth.tenant(req)};
  if (s.instance_mode.self_host()) c.may_manage_roles = s.auth.is_administrator(s.auth.get_current_user(req));
  return c;
}

json or_fallback(const json& v, json fallback) { return v.is_null() ? fallback : v; }

// The text an import error is counted with: "<status>: <detail>" for a refusal of an operation.
std::string error_text(const std::exception& e) {
  if (auto* h = dynamic_cast<const http::HttpError*>(&e)) return std::to_string(h->status()) + ": " + h->what();
  return e.what();
}

struct Tally {
  int created = 0, failed = 0;
  json errors = json::array();
  void fail(const std::string& text) {
    ++failed;
    errors.push_back(text);
  }
  json view() const { return {{"created", created}, {"failed", failed}, {"errors", errors}}; }
};

http::Response export_bundle(Services& s, http::Request& req) {
  Caller c = caller_of(s, req);
  // A backup without the user's content would look complete: refuse it while the node is down.
  json knowledge = json::array();
  for (const json& entry : kb::own_knowledge_with_content(s, c.tenant)) {
    knowledge.push_back({{"id", or_fallback(ja::member(entry, "id"), nullptr)},
                         {"title", or_fallback(ja::member(entry, "title"), nullptr)},
                         {"category", or_fallback(ja::member(entry, "category"), nullptr)},
                         {"tags", ja::list(entry, "tags")},
                         {"content", or_fallback(ja::member(entry, "content"), "")}});
  }
  json chunks = json::array();
  for (json& chunk : kb::own_chunks_with_content(s, c.tenant)) {
    chunks.push_back({{"id", std::move(chunk["id"])},
                      {"title", std::move(chunk["title"])},
                      {"tags", ja::list(chunk, "tags")},
                      {"content", or_fallback(ja::member(chunk, "content"), "")},
                      {"extends", std::move(chunk["extends"])},
                      {"forked_from", std::move(chunk["forked_from"])}});
  }
  json roles = json::array();
  if (c.may_manage_roles) {
    for (const auto& role : agent_tools::RoleStore(s).list_roles_for_api(c.tenant)) {
      if (role.value("built_in", false)) continue;
      json item = {{"id", or_fallback(ja::member(role, "role_id"), "")}};
      for (const char* key : {"label", "description", "scope", "allowed_tools", "confirmation_policy", "model_config",
                              "system_instructions", "notes"})
        item[key] = or_fallback(ja::member(role, key), nullptr);
      if (!item["allowed_tools"].is_array()) item["allowed_tools"] = json::array();
      roles.push_back(std::move(item));
    }
  }
  json bundle = {{"schema_version", "1"},       {"exported_at", agent_tools::utc_now_seconds()},
                 {"source", "tessaryn"},        {"knowledge", std::move(knowledge)},
                 {"chunks", std::move(chunks)}, {"agent_roles", std::move(roles)}};
  http::Response res = http::Response::json_body(bundle);
  res.set_header("Content-Disposition", "attachment; filename=\"tessaryn-data-export.json\"");
  return res;
}

// A bundle's items of each kind, at most: the import runs in time linear in them, in one of the
// server's places for bulk work (http/bulk_gate.h), and this bounds that time (and the memory of the
// parsed bundle).
constexpr size_t kMaxBundleItems = 10000;
// Values of a bundle's JSON: its items, their fields and tags, with room for long tag lists.
constexpr size_t kMaxBundleValues = 3 * kMaxBundleItems * 32;

http::Response import_bundle(Services& s, http::Request& req) {
  Caller c = caller_of(s, req);
  json body = req.valid_body();
  for (const char* kind : {"knowledge", "chunks", "agent_roles"})
    if (body[kind].size() > kMaxBundleItems)
      throw http::HttpError(413, "The bundle's " + std::string(kind) + " list holds " +
                                     std::to_string(body[kind].size()) + " items; an import takes at most " +
                                     std::to_string(kMaxBundleItems) + " of each kind: split the bundle");
  Tally knowledge, chunks, roles;

  std::vector<kb::EntryFields> entries;
  entries.reserve(body["knowledge"].size());
  for (const auto& item : body["knowledge"]) {
    kb::EntryFields f;
    f.title = ja::text(item, "title").value_or("Untitled");
    f.category = ja::text(item, "category").value_or("Uncategorized");
    f.tags = ja::texts(item, "tags");
    f.content = ja::text(item, "content").value_or("");
    entries.push_back(std::move(f));
  }
  for (const auto& made : kb::create_knowledge_many(s, c.tenant, entries)) {
    if (made.entry) ++knowledge.created;
    else knowledge.fail(error_text(http::HttpError(made.status, made.error)));
  }

  std::vector<kb::BundledChunk> bundled;
  bundled.reserve(body["chunks"].size());
  for (const auto& item : body["chunks"]) {
    kb::BundledChunk b;
    b.fields.title = ja::text(item, "title").value_or("Untitled Chunk");
    b.fields.tags = ja::texts(item, "tags");
    b.fields.content = ja::text(item, "content").value_or("");
    b.old_id = ja::text(item, "id").value_or("");
    b.old_parent = ja::text(item, "extends").value_or("");
    bundled.push_back(std::move(b));
  }
  kb::BundleOutcome made = kb::import_bundled_chunks(s, c.tenant, bundled, error_text);
  chunks.created = made.created;
  chunks.failed = made.failed;
  for (auto& e : made.errors) chunks.errors.push_back(std::move(e));

  for (const auto& item : body["agent_roles"]) {
    if (!c.may_manage_roles) {
      roles.fail(kRolesAdminOnly);
      continue;
    }
    try {
      json record = {{"role_id", ja::text(item, "id").value_or("")},
                     {"label", ja::text(item, "label").value_or("Imported Role")},
                     {"description", ja::text(item, "description").value_or("")},
                     {"scope", ja::text(item, "scope").value_or("both")},
                     {"allowed_tools", ja::list(item, "allowed_tools")},
                     {"confirmation_policy", or_fallback(ja::member(item, "confirmation_policy"), json::object())},
                     {"model_config", or_fallback(ja::member(item, "model_config"), json::object())},
                     {"system_instructions", ja::text(item, "system_instructions").value_or("")},
                     {"notes", ja::text(item, "notes").value_or("")}};
      agent_tools::RoleStore(s).create_role(c.tenant, record);
      ++roles.created;
    } catch (const std::exception& e) {
      roles.fail(e.what());
    }
  }
  return http::Response::json_body(
      {{"status", "ok"},
       {"result", {{"knowledge", knowledge.view()}, {"chunks", chunks.view()}, {"agent_roles", roles.view()}}}});
}

void add_routes(http::Router& r, Services& s) {
  static http::SchemaPtr import_schema = http::make_schema(
      "ImportBundle",
      {http::str_field("schema_version").def("1").max_len(32), http::str_field("exported_at").nullable().max_len(64),
       http::arr_field("knowledge").items(http::FieldType::Object).def(json::array()),
       http::arr_field("chunks").items(http::FieldType::Object).def(json::array()),
       http::arr_field("agent_roles").items(http::FieldType::Object).def(json::array())});
  r.get("/export", http::bulk(s.bulk_places, with(s, export_bundle)))
      .describe("The user's knowledge entries, chunks and custom agent roles as one bundle")
      .tag("vek-data")
      .guarded(http::Scope::SelfHostSignedIn)
      .refusals(kSignIn);
  r.post("/import", http::bulk(s.bulk_places, with(s, import_bundle)))
      .describe("Recreate the items of a bundle")
      .tag("vek-data")
      .body(import_schema)
      .json_budget(kMaxBundleValues)
      .guarded(http::Scope::SelfHostSignedIn)
      .refusals(kSignIn);
}

}  // namespace

FeatureModule module() {
  return {.name = "vek_data_transfer_api",
          .prefix = "/api/vek-data",
          .order = router_order::vek_data,
          .add_routes = add_routes};
}

}  // namespace zom::vek_data_transfer_api
