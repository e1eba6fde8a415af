// The /api/pdf-tools routes: a text-based PDF on this machine converted into a .txt file, so that its
// text can serve as a knowledge source. Open in local mode; self-host: an administrator, on folders
// that pass the project-folder rule of the allowed roots.
#include "features/pdf_tools_api/convert.h"
#include "http/message_error.h"
#include "services/feature_module.h"
#include "services/projects/allowed_roots.h"

namespace zom::pdf_tools_api {

namespace {

namespace fs = std::filesystem;

http::Response convert_to_text(Services& s, http::Request& req) {
  const json& body = req.valid_body();
  std::optional<std::string> output;
  if (body.contains("output_path") && body["output_path"].is_string()) output = body["output_path"].get<std::string>();
  ConvertPaths paths = resolve_paths(body.value("pdf_path", ""), output, s.paths.home);
  // The route admits administrators only; the output is written, the PDF read.
  const tenant::Tenant tenant = s.auth.tenant(req);
  if (auto why = projects::path_refusal(s, paths.pdf.string(), tenant, {.what = "PDF path", .administrator = true}))
    return http::message_error(403, *why);
  if (auto why = projects::path_refusal(s, paths.output.string(), tenant,
                                        {.what = "Output path", .writes = true, .administrator = true}))
    return http::message_error(403, *why);
  ConvertAnswer answer = convert_resolved(s.launcher, s.paths.temp, paths, body.value("overwrite", false));
  return http::Response::json_body(answer.body, answer.status);
}

void add_routes(http::Router& r, Services& s) {
  static const http::SchemaPtr schema = http::make_schema(
      "PdfConvertRequest",
      {http::str_field("pdf_path").required().max_len(4096).describe("The PDF file on this machine"),
       http::str_field("output_path").nullable().max_len(4096).describe("The .txt file (default: beside the PDF)"),
       http::bool_field("overwrite").def(false).describe("Replace an existing output file")});
  r.post("/convert-to-text", with(s, convert_to_text))
      .body(schema)
      .describe("Convert a text-based PDF into a .txt file")
      .tag("pdf-tools")
      .guarded(http::Scope::SelfHostAdmin)
      .refusals("Sign in required.", "Administrators only.");
}

}  // namespace

FeatureModule module() {
  return {
      .name = "pdf_tools_api", .prefix = "/api/pdf-tools", .order = router_order::pdf_tools, .add_routes = add_routes};
}

}  // namespace zom::pdf_tools_api
