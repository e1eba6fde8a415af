// Client id mapping: pairs of a client's id and the server's id per resource type.
#include "base/strings.h"
#include "features/workspace/common.h"

namespace zom::workspace {

namespace {

// The static is built on the first call and the same schema is handed out afterwards. Both ids
// pass through check_client_id, so a server id has to meet the same form as a client id.
const http::SchemaPtr& mapping_schema() {
  static const http::SchemaPtr s = http::make_schema(
      "WorkspaceIdMapping", {http::str_field("resource_type").required().max_len(http::kMaxNameChars),
                             http::str_field("client_id").required().max_len(kName).check(check_client_id),
                             http::str_field("server_id").required().max_len(kName).check(check_client_id)});
  return s;
}

http::Response create_mapping(Services& s, http::Request& req) {
  std::string key = caller_key(s, req);
  json body = req.valid_body();
  std::string type = normalize_resource_type(body["resource_type"].get<std::string>());
  std::string client = str::trim(body["client_id"].get<std::string>());
  std::string server = str::trim(body["server_id"].get<std::string>());
  // Emptiness is tested on the trimmed texts, since a value sent as "  " becomes "" here. The 400
  // is thrown before a session is opened.
  if (client.empty() || server.empty()) throw http::HttpError(400, "client_id and server_id are required");
  auto db = user_session(s, key);
  record_id_mapping(s, *db, type, client, server);
  // The mapping is written through this session, so a throw in record_id_mapping leaves the commit
  // unreached and no success is answered.
  db->commit();
  return http::Response::json_body(
      json{{"success", true}, {"data", {{"resource_type", type}, {"client_id", client}, {"server_id", server}}}});
}

http::Response get_mapping(Services& s, http::Request& req) {
  std::string key = caller_key(s, req);
  json query = req.valid_query();
  // The type goes through the same normalization as in create_mapping, so the comparison below
  // uses the form that was stored.
  std::string type = normalize_resource_type(query["resource_type"].get<std::string>());
  const std::string& client = req.param("client_id");
  auto db = user_read_session(s, key);
  json rows =
      db->query("SELECT server_id FROM " + q(tables(s).id_mappings) + " WHERE resource_type = :t AND client_id = :c",
                {{"t", type}, {"c", client}});
  // A pair that was not recorded is answered with 404. This test also has to stand before rows[0]
  // is read below.
  if (rows.empty()) throw http::HttpError(404, "Mapping not found");
  return http::Response::json_body(
      json{{"success", true},
           {"data", {{"resource_type", type}, {"client_id", client}, {"server_id", rows[0]["server_id"]}}}});
}

}  // namespace

// Recording needs the write scope, looking up the read scope. The {client_id} in the path is the
// name get_mapping reads with req.param.
void add_id_mapping_routes(http::Router& r, Services& s) {
  r.post("/id-mapping", with(s, create_mapping))
      .body(mapping_schema())
      .describe("Record a client id")
      .guarded(http::Scope::Write);
  r.get("/id-mapping/{client_id}", with(s, get_mapping))
      .query({http::str_field("resource_type").required().max_len(kName)})
      .describe("Look up a client id")
      .guarded(http::Scope::Read);
}

}  // namespace zom::workspace
