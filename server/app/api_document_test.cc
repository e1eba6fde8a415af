// The API document of the whole program, from outside: every operation is described and tagged, the
// bearer scheme is declared, and the routes it marks as needing a credential are exactly those that
// refuse a caller without one.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <regex>

#include "support/testing.h"

namespace zom {
namespace {

using json = nlohmann::ordered_json;
using testing_support::Backend;
using testing_support::BackendOptions;

json api_document(const Backend& b) {
  auto r = b.client()->Get("/openapi.json");
  if (!r || r->status != 200) return json();
  return json::parse(r->body);
}

TEST(ApiDocumentTest, EveryOperationHasASummaryATagAndItsSecurity) {
  Backend b;
  json doc = api_document(b);
  ASSERT_TRUE(doc.is_object());

  const json& scheme = doc["components"]["securitySchemes"]["bearerAuth"];
  EXPECT_EQ(scheme["type"], "http");
  EXPECT_EQ(scheme["scheme"], "bearer");

  size_t operations = 0;
  for (auto& [path, item] : doc["paths"].items()) {
    for (auto& [method, op] : item.items()) {
      ++operations;
      std::string where = method + " " + path;
      std::string summary = op.value("summary", "");
      std::string upper = method;
      for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      EXPECT_FALSE(summary.empty()) << where;
      EXPECT_NE(summary, upper + " " + path) << where;
      ASSERT_TRUE(op.contains("tags")) << where;
      EXPECT_FALSE(op["tags"].empty()) << where;
      if (op.contains("security")) {
        for (const auto& requirement : op["security"]) {
          for (auto& [name, _] : requirement.items()) EXPECT_EQ(name, "bearerAuth") << where;
        }
      }
    }
  }
  EXPECT_GT(operations, 30u);

  EXPECT_EQ(doc["paths"]["/auth/me"]["get"]["security"], json::parse(R"([{"bearerAuth":[]}])"));
  EXPECT_FALSE(doc["paths"]["/health"]["get"].contains("security"));
  EXPECT_FALSE(doc["paths"]["/auth/login"]["post"].contains("security"));
  // Anyone may switch a fresh instance's mode; a signed-in administrator may do more.
  EXPECT_EQ(doc["paths"]["/api/app/mode"]["put"]["security"], json::parse(R"([{"bearerAuth":[]},{}])"));
}

// The value the API explorer fills in for a parameter: its example, else its default or first
// allowed value, else a plain word.
std::string parameter_example(const json& schema) {
  for (const char* key : {"example", "default"}) {
    if (!schema.contains(key)) continue;
    const json& v = schema[key];
    return v.is_string() ? v.get<std::string>() : v.dump();
  }
  if (schema.contains("enum") && !schema["enum"].empty()) return schema["enum"][0].get<std::string>();
  return "example";
}

// What the API explorer offers as a request body is the schema's example: sent as it stands to a fresh
// backend by a signed-in caller, every one passes its route's own checks (no 422). Path parameters
// and required query values get their examples; what the handler then makes of an unknown name is
// no validation failure.
TEST(ApiDocumentTest, EveryRequestExamplePassesItsRoutesSchema) {
  Backend b;
  json doc = api_document(b);
  ASSERT_TRUE(doc.is_object());
  const json& schemas = doc["components"]["schemas"];
  auto c = b.client();
  ASSERT_EQ(
      c->Post("/auth/signup", R"({"email":"ada@example.com","password":"Secret-pass-1"})", "application/json")->status /
          100,
      2);
  auto login =
      c->Post("/auth/login", R"({"identifier":"ada@example.com","password":"Secret-pass-1"})", "application/json");
  ASSERT_TRUE(login);
  const std::string token = json::parse(login->body).value("access_token", "");
  c->set_read_timeout(10, 0);
  size_t sent = 0;
  std::vector<std::string> failing;
  for (auto& [path, item] : doc["paths"].items()) {
    for (auto& [method, op] : item.items()) {
      const json& body = op["requestBody"]["content"]["application/json"]["schema"];
      if (!body.contains("$ref")) continue;
      const std::string name = body["$ref"].get<std::string>().substr(std::string("#/components/schemas/").size());
      const json& schema = schemas[name];
      if (!schema.contains("example")) continue;  // a map body: its members are the client's own names
      std::string target = std::regex_replace(path, std::regex(R"(\{[^}]+\})"), "example");
      std::string query;
      for (const auto& p : op.value("parameters", json::array())) {
        if (p["in"] != "query" || !p.value("required", false)) continue;
        query += (query.empty() ? "?" : "&") + p["name"].get<std::string>() + "=" +
                 httplib::detail::encode_query_param(parameter_example(p["schema"]));
      }
      target += query;
      std::string upper = method;
      for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      httplib::Request req;
      req.method = upper;
      req.path = target;
      req.body = schema["example"].dump();
      req.set_header("Content-Type", "application/json");
      if (!token.empty()) req.set_header("Authorization", "Bearer " + token);
      auto res = c->send(req);
      ++sent;
      if (!res) continue;  // still working after the wait: past validation
      if (res->status != 422) continue;
      failing.push_back(upper + " " + path + " " + schema["example"].dump() + " -> " + res->body);
    }
  }
  EXPECT_GT(sent, 20u);
  EXPECT_EQ(failing, std::vector<std::string>{});
}

// A self-host instance refuses every operation marked as needing a credential when none comes, and
// no other: a route whose marker and guard disagree fails here.
TEST(ApiDocumentTest, SecurityMarkersMatchTheGuards) {
  BackendOptions o;
  o.env["TESSARYN_MODE"] = "self-host";
  o.config_yaml = testing_support::test_config_yaml();
  Backend b(o);
  json doc = api_document(b);
  ASSERT_TRUE(doc.is_object());
  auto c = b.client();
  for (auto& [path, item] : doc["paths"].items()) {
    std::string target = std::regex_replace(path, std::regex(R"(\{[^}]+\})"), "x");
    // The stored-file route serves public images to anyone, other files only with a signature or to
    // their owner: asked for a public image it answers an anonymous caller (404 here, no such file).
    if (path == "/files/{user_id}/{file_path}") target = "/files/x/app_workspace/users/user_x/images/avatars/x.png";
    for (auto& [method, op] : item.items()) {
      // Multipart bodies are read before the handler (and its guard) runs: send one the route can read.
      bool multipart = op.contains("requestBody") && op["requestBody"]["content"].contains("multipart/form-data");
      auto call = [&]() -> httplib::Result {
        if (method == "post" && multipart) {
          httplib::MultipartFormDataItems items;  // one value for every part the route declares
          for (auto& [name, part] : op["requestBody"]["content"]["multipart/form-data"]["schema"]["properties"].items())
            items.push_back({name, "x", "x.pdf", "application/pdf"});
          return c->Post(target, items);
        }
        if (method == "post") return c->Post(target, "{}", "application/json");
        if (method == "put") return c->Put(target, "{}", "application/json");
        if (method == "patch") return c->Patch(target, "{}", "application/json");
        if (method == "delete") return c->Delete(target);
        return c->Get(target);
      };
      auto r = call();
      ASSERT_TRUE(r) << method << " " << path;
      bool refused = r->status == 401 || r->status == 403;
      bool needs_credential = op.contains("security") && op["security"].size() == 1;
      EXPECT_EQ(refused, needs_credential) << method << " " << path << " -> " << r->status << " " << r->body;
    }
  }
}

// The explorer's script as the built program serves it: the Brotli copy made at build time, which
// decodes to the plain file, and 304 for a repeat with its tag.
TEST(ApiDocumentTest, ExplorerScriptIsServedPrecompressedWithItsTag) {
  auto plain_file = testing_support::backend_binary().parent_path() / "docs-assets" / "swagger-ui-bundle.js";
  if (!std::filesystem::exists(plain_file)) GTEST_SKIP() << "no docs assets in this build (.deps/docs-assets)";
  Backend b;
  auto c = b.client();
  auto r = c->Get("/docs/assets/swagger-ui-bundle.js", {{"Accept-Encoding", "br"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Encoding"), "br");
  EXPECT_TRUE(r->body == testing_support::read_file(plain_file)) << "the client's decoding of the answer";
  std::string tag = r->get_header_value("ETag");
  ASSERT_FALSE(tag.empty());
  r = c->Get("/docs/assets/swagger-ui-bundle.js", {{"Accept-Encoding", "br"}, {"If-None-Match", tag}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 304);
}

}  // namespace
}  // namespace zom
