/*
 * Builds an OpenAPI document by walking the route table, and serves it together with two HTML
 * pages that render it in the browser. Each included route becomes one operation, put together
 * from its id, path, parameters and security, while body schemas are gathered separately and
 * referred to by $ref. The document is built anew for each request to /openapi.json, so it follows
 * the route table as it is then. The HTML pages are composed once, when add_docs_routes runs.
 */
#include "http/openapi.h"

#include <fstream>
#include <sstream>

#include "base/strings.h"
#include "http/static_files.h"

namespace zom::http {

namespace fs = std::filesystem;

namespace {

// Replaces each character of the path that is not a letter or digit with an underscore: POST
// /auth/login becomes post_auth_login.
std::string operation_id(const Route& r) {
  std::string id = str::lower(r.method);
  for (char c : r.path) id += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return id;
}

json path_parameters(const Route& r) {
  json params = json::array();
  for (const auto& seg : r.segments) {
    if (!seg.param) continue;
    // OpenAPI demands that path parameters are required, and they are described as plain strings;
    // query fields below bring their own schema and may be optional.
    params.push_back({{"name", seg.text}, {"in", "path"}, {"required", true}, {"schema", {{"type", "string"}}}});
  }
  for (const auto& f : r.query_fields) {
    params.push_back({{"name", f.name}, {"in", "query"}, {"required", f.required_}, {"schema", field_openapi(f)}});
  }
  return params;
}

// Used both in the operations' requirements and as the key under securitySchemes; the two must be
// equal for the requirement to resolve.
constexpr const char* kBearerScheme = "bearerAuth";

// The security requirement of an operation, from the scope the route declares: none for an open route,
// the bearer scheme or nothing for one that lets anyone in, else the bearer scheme (also where only a
// self-host instance asks for it). An open route that names a sign-in refusal checks a bearer token
// itself (a team pairing token, which is no sign-in): the bearer scheme too.
json security_of(const Route& r) {
  json bearer = json::object({{kBearerScheme, json::array()}});
  // The entries of the array are alternatives, so the empty object beside the bearer entry admits
  // a call without a token. The null of an open route makes build_openapi leave the security key
  // out.
  switch (r.access) {
    case Scope::Open: return r.sign_in_refusal.empty() ? json(nullptr) : json::array({bearer});
    case Scope::SignInOptional: return json::array({bearer, json::object()});
    default: return json::array({bearer});
  }
}

std::string openapi_path(const Route& r) {
  std::string out;
  // A parameter is put in braces with its suffix outside them: the segments "files" and parameter
  // "id" with suffix ".pdf" give /files/{id}.pdf. A route without segments gives "/".
  for (const auto& seg : r.segments) out += "/" + (seg.param ? "{" + seg.text + "}" + seg.suffix : seg.text);
  return out.empty() ? "/" : out;
}

// A page of the API docs titled "<title> - <name>", with `head` at the end of its head and `body` as its body.
void add_docs_page(Router& router, const std::string& path, const std::string& title, const char* name,
                   const char* head, const char* body) {
  std::string html = std::string(R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>)") +
                     title + " - " + name + "</title>\n" + head + "</head>\n<body>" + body + "</body></html>";
  // The handler captures its own copy of the page, because it runs after the local string is gone.
  router.get(path, [html](Request&) { return Response::text(html, "text/html; charset=utf-8"); }).hidden();
}

}  // namespace

json build_openapi(const App& app) {
  json doc = json::object();
  doc["openapi"] = "3.1.0";
  doc["info"] = {{"title", app.info().title}, {"description", app.info().description}, {"version", app.info().version}};
  json paths = json::object();
  json schemas = json::object();
  for (const auto& r : app.router().routes()) {
    if (!r->include_in_schema) continue;
    std::string p = openapi_path(*r);
    std::string m = str::lower(r->method);
    // Skipping here, before any schema is stored, also keeps the body schema of a shadowed route
    // out of the components.
    if (paths.contains(p) && paths[p].contains(m)) continue;  // first match wins
    json op = json::object();
    if (!r->tags.empty()) op["tags"] = r->tags;
    op["summary"] = r->summary.empty() ? r->method + " " + p : r->summary;
    op["operationId"] = operation_id(*r);
    if (json security = security_of(*r); !security.is_null()) op["security"] = security;
    json params = path_parameters(*r);
    if (!params.empty()) op["parameters"] = params;
    if (!r->form_parts.empty()) {
      // One required part makes the whole body required; a form made up of optional parts may be
      // left out entirely.
      bool required = false;
      for (const auto& part : r->form_parts) required = required || part.required_;
      op["requestBody"] = {{"required", required},
                           {"content", {{"multipart/form-data", {{"schema", form_parts_openapi(r->form_parts)}}}}}};
    } else if (r->body_schema) {
      // A schema without a name gets one from its operation, such as post_auth_login_body. Routes
      // that use the same name share one entry and the last one written stays, so a name must
      // stand for a single shape.
      std::string name = r->body_schema->name.empty() ? operation_id(*r) + "_body" : r->body_schema->name;
      schemas[name] = r->body_schema->openapi();
      op["requestBody"] = {
          {"required", true},
          {"content", {{"application/json", {{"schema", {{"$ref", "#/components/schemas/" + name}}}}}}}};
    }
    op["responses"] = {{std::to_string(r->success_status), {{"description", "Successful Response"}}}};
    // Covers every kind of declared input, path parameters included; an operation without input
    // lists its success response alone.
    if (r->body_schema || !r->form_parts.empty() || !r->query_fields.empty() || !params.empty())
      op["responses"]["422"] = {{"description", "Validation Error"}};
    paths[p][m] = op;
  }
  doc["paths"] = paths;
  json components = json::object();
  if (!schemas.empty()) components["schemas"] = schemas;
  components["securitySchemes"] = {
      {kBearerScheme,
       {{"type", "http"},
        {"scheme", "bearer"},
        {"description",
         "A sign-in token (the access_token of /auth/login) or an agent key. Needed once the instance runs "
         "in self-host mode; a local instance answers without one."}}}};
  doc["components"] = components;
  return doc;
}

void add_docs_routes(App& app, const fs::path& assets_dir) {
  // The handler keeps this pointer and no copy, so app must stay at the same address for as long
  // as the route can be called.
  App* a = &app;
  app.router().get("/openapi.json", [a](Request&) { return Response::json_body(build_openapi(*a)); }).hidden();
  // Read once for both pages: a title changed later appears in /openapi.json but not in their
  // HTML.
  const std::string title = app.info().title;
  add_docs_page(app.router(), "/docs", title, "Swagger UI",
                R"(<link rel="stylesheet" href="/docs/assets/swagger-ui.css">)",
                R"(<div id="swagger-ui"></div>
<script src="/docs/assets/swagger-ui-bundle.js"></script>
<script src="/docs/assets/swagger-init.js"></script>
)");
  // This path lies under the prefix that mount_static takes below, so the script is registered
  // first; the first matching route wins.
  app.router()
      .get("/docs/assets/swagger-init.js",
           [](Request&) {
             // A null validatorUrl keeps Swagger UI from handing the document to an online
             // validator.
             return Response::text(
                 "window.ui = SwaggerUIBundle({url: '/openapi.json', dom_id: '#swagger-ui', validatorUrl: null,"
                 " deepLinking: true, presets: [SwaggerUIBundle.presets.apis, "
                 "SwaggerUIBundle.SwaggerUIStandalonePreset],"
                 " layout: 'BaseLayout'});\n",
                 "text/javascript; charset=utf-8");
           })
      .hidden();
  add_docs_page(app.router(), "/redoc", title, "ReDoc",
                R"(<meta name="viewport" content="width=device-width, initial-scale=1">
<style>body{margin:0;padding:0}</style>)",
                R"(<redoc spec-url="/openapi.json" hide-download-button></redoc>
<script src="/docs/assets/redoc.standalone.js"></script>
)");
  mount_static(app.router(), "/docs/assets", assets_dir);
}

}  // namespace zom::http
