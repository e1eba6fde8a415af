// The /api/plugins routes: list and describe script plugins, serve their icons, run them with upload
// sessions for their files, install them from archives, export and remove them.
#include <fstream>
#include <memory>
#include <sstream>

#include "auth/instance_mode.h"
#include "base/log.h"
#include "features/plugins_api/discovery.h"
#include "features/plugins_api/operations.h"
#include "features/plugins_api/uploads.h"
#include "http/error_bodies.h"
#include "services/feature_module.h"

namespace zom::plugins_api {

namespace {

namespace fs = std::filesystem;

auto& logger() { return log::named<"zom.plugins">(); }

constexpr size_t kMaxPathChars = 4096;
// An icon is read into memory as a whole, so this bounds what one request can take: 8,388,608
// bytes.
constexpr size_t kMaxIconBytes = 8 * 1024 * 1024;
constexpr const char* kAdminsOnly = "Only administrators can run or manage script plugins.";
constexpr const char* kUploadsUnusable = "The plugin uploads folder cannot be used.";

http::Response answer(const Outcome& o) { return http::Response::json_body(o.body, o.status); }

// Self-host mode: running and managing plugins is for administrators (the frame admitted a signed-in
// caller). Local mode: everyone.
std::optional<http::Response> refuse_non_administrator(Services& s, http::Request& req) {
  // In local mode the check ends here, without looking up a user.
  if (!s.instance_mode.self_host()) return std::nullopt;
  auth::CurrentUser u = s.auth.get_current_user(req);
  if (s.auth.is_administrator(u)) return std::nullopt;
  return http::status_error(403, kAdminsOnly);
}

// Turns the exception into an empty result: the reason goes to the log, and the caller answers
// with a general message that does not show it.
std::optional<fs::path> usable_uploads_folder(const Services& s) {
  try {
    return uploads_folder(s.paths.temp);
  } catch (const UploadsFolderError& e) {
    logger()->error("Plugin uploads folder unusable: {}", e.what());
    return std::nullopt;
  }
}

http::Response list(Services& s, http::Request&) {
  return http::Response::json_body({{"status", "ok"}, {"plugins", list_plugins(s)}});
}

http::Response detail(Services& s, http::Request& req) {
  const std::string& id = req.param("plugin_id");
  std::optional<Plugin> p = find_plugin(s, id);
  if (!p) return http::status_error(404, "Plugin '" + id + "' not found.");
  json plugin = listed_manifest(*p);
  std::optional<std::string> readme = readme_text(*p);
  // The key is present in either case: null means that no instructions file was found, while an
  // empty string means that one was found but had no text or could not be read.
  plugin["_readmeContent"] = readme ? json(*readme) : json(nullptr);
  return http::Response::json_body({{"status", "ok"}, {"plugin", plugin}});
}

http::Response icon(Services& s, http::Request& req) {
  std::optional<Plugin> p = find_plugin(s, req.param("plugin_id"));
  if (!p) return http::status_error(404, "Plugin not found.");
  std::optional<fs::path> file = icon_file(*p);
  std::error_code ec;
  // On an error file_size returns the largest possible value, so the size test already refuses the
  // file; the check of `ec` after it makes that explicit and relies on the call having run first.
  if (!file || fs::file_size(*file, ec) > kMaxIconBytes || ec) return http::status_error(404, "No icon.");
  std::ifstream in(*file, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  std::string type = icon_media_type(*file);
  http::Response res = http::Response::text(bytes.str(), type);
  // Keeps browsers to the declared type, so that a file with an unknown extension, sent as
  // application/octet-stream, is not taken for a page because of its content.
  res.set_header("X-Content-Type-Options", "nosniff");
  // An SVG served from the backend's own origin could run script there.
  if (type == "image/svg+xml")
    res.set_header("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'; sandbox");
  return res;
}

http::Response export_zip(Services& s, http::Request& req) {
  const std::string& id = req.param("plugin_id");
  std::optional<Plugin> p = find_plugin(s, id);
  if (!p) return http::status_error(404, "Plugin not found.");
  ExportFile out = export_plugin(s.paths.temp, p->dir, id);
  // The zip has to outlive this handler, so its folder is removed by the callback and not here.
  // The path is captured by value because `out` is gone by then, and a failed removal is ignored.
  return http::Response::download(out.zip, id + ".zip", "application/zip", [folder = out.folder] {
    std::error_code ec;
    fs::remove_all(folder, ec);
  });
}

http::Response upload_files(Services& s, http::Request& req) {
  if (auto refused = refuse_non_administrator(s, req)) return *refused;
  std::optional<fs::path> uploads = usable_uploads_folder(s);
  if (!uploads) return http::status_error(500, kUploadsUnusable);
  // Each upload request gets a session folder of its own. The client hands `session_dir` back to
  // /run, which gathers the outputs from it, and passes the returned paths as values of a "files"
  // input.
  fs::path session = new_session(*uploads, s.clock);
  json paths = json::array();
  try {
    for (const http::UploadedFile& f : req.files_named("files")) paths.push_back(store_upload(session, f).string());
  } catch (...) {
    std::error_code ec;
    fs::remove_all(session, ec);
    throw;
  }
  return http::Response::json_body({{"status", "ok"}, {"paths", paths}, {"session_dir", session.string()}});
}

http::Response download_output(Services& s, http::Request& req) {
  if (auto refused = refuse_non_administrator(s, req)) return *refused;
  std::optional<fs::path> uploads = usable_uploads_folder(s);
  if (!uploads) return http::status_error(500, kUploadsUnusable);
  std::optional<OutputFile> out = resolve_output(*uploads, req.param("path"));
  if (!out) return http::Response::json_body({{"error", "File not found"}}, 404);
  // The callback removes the whole session and not just the file sent, so uploads and other
  // outputs in the same session go with it.
  return http::Response::download(out->file, out->file.filename().string(), "application/octet-stream",
                                  [session = out->session] {
                                    std::error_code ec;
                                    fs::remove_all(session, ec);
                                  });
}

http::Response run(Services& s, http::Request& req) {
  if (auto refused = refuse_non_administrator(s, req)) return *refused;
  // The body has passed run_schema by now, which is what run_plugin expects. The tenant is needed
  // for the path rule on project and session folders.
  return answer(run_plugin(s, req.valid_body(), s.auth.tenant(req)));
}

http::Response install(Services& s, http::Request& req) {
  if (auto refused = refuse_non_administrator(s, req)) return *refused;
  // The dereference relies on the route declaring "file" as a required part; if that were made
  // optional, a missing file would have to be handled here.
  return answer(install_plugin(s, *req.file("file")));
}

http::Response remove(Services& s, http::Request& req) {
  if (auto refused = refuse_non_administrator(s, req)) return *refused;
  // Removal goes by the folder that find_plugin resolves, not by a path built from the request. If
  // a later root holds a folder of the same name, that plugin becomes the visible one afterwards.
  const std::string& id = req.param("plugin_id");
  std::optional<Plugin> p = find_plugin(s, id);
  if (!p) return http::status_error(404, "Plugin '" + id + "' not found.");
  // This overload throws on failure, so the log line and the 200 below are reached only once the
  // folder is gone.
  fs::remove_all(p->dir);
  logger()->info("Removed script plugin {} ({})", id, p->dir.string());
  return http::Response::json_body({{"status", "ok"}, {"removed", id}});
}

http::SchemaPtr run_schema() {
  // Built on the first call and shared from then on; the language guarantees that a static local
  // is initialised once, even with several threads.
  static const http::SchemaPtr schema = [] {
    // The names must match the keys in kContextVariables, through which a run reads them. zomPort
    // takes any type, so both 8080 and "8080" reach the script as the text 8080.
    auto context = http::make_schema(
        "PluginProjectContext",
        {http::str_field("projectFolder").nullable().max_len(kMaxPathChars),
         http::str_field("projectName").nullable().max_len(http::kMaxNameChars),
         http::str_field("domain").nullable().max_len(http::kMaxNameChars),
         http::str_field("serverHost").nullable().max_len(http::kMaxNameChars),
         http::str_field("serverUser").nullable().max_len(http::kMaxNameChars), http::any_field("zomPort")});
    return http::make_schema(
        "PluginRunRequest",
        {http::str_field("plugin_id").required().max_len(http::kMaxNameChars),
         http::obj_field("inputs").def(json::object()).describe("Input id -> value"),
         http::obj_field("project_context").nullable().object(context),
         http::str_field("session_dir").nullable().max_len(kMaxPathChars).describe("An upload session folder")});
  }();
  return schema;
}

// The module's sweeper of upload sessions, made when the module starts (with the context's clock) and
// stopped with it.
using Sweeper = std::shared_ptr<std::optional<SessionSweeper>>;

void start(Services& s, const Sweeper& sweeper) {
  // Clears old sessions once at start, before the sweeper takes over. An unusable uploads folder
  // skips this step but does not keep the module from starting.
  if (std::optional<fs::path> uploads = usable_uploads_folder(s))
    remove_sessions(*uploads, kSessionLife, s.clock, true);
  // On a second start the earlier sweeper is stopped first, because emplace destroys it to build
  // the new one in its place.
  if (*sweeper) (*sweeper)->stop();
  sweeper->emplace(s.clock, s.paths.temp);
  (*sweeper)->start();
}

// The guard on these routes asks for a signed-in caller in self-host mode and no more. The
// narrower rule for administrators is applied inside the handlers by refuse_non_administrator, so
// a new route that changes something has to call it as well.
void add_routes(http::Router& r, Services& s) {
  using http::Scope;
  const std::string tag = "plugins";
  r.get("/list", with(s, list)).describe("Script plugins").tag(tag).guarded(Scope::SelfHostSignedIn);
  r.post("/upload-files", with(s, upload_files))
      .multipart({http::file_part("files").repeated().required().describe("Files for a plugin run")})
      .describe("Upload files for a plugin run")
      .tag(tag)
      .guarded(Scope::SelfHostSignedIn);
  // The parameter takes a whole path, since the addresses made by new_outputs hold the session and
  // the file name with a slash between them.
  r.get("/download-output/{path:path}", with(s, download_output))
      .describe("Download a file a plugin run produced")
      .tag(tag)
      .guarded(Scope::SelfHostSignedIn);
  r.post("/run", with(s, run))
      .body(run_schema())
      .describe("Run a script plugin")
      .tag(tag)
      .guarded(Scope::SelfHostSignedIn);
  r.post("/install", with(s, install))
      .multipart({http::file_part("file").required().describe("A plugin archive (.zip, .tgz or .tar.gz)")})
      .describe("Install a script plugin")
      .tag(tag)
      .guarded(Scope::SelfHostSignedIn);
  r.get("/{plugin_id}", with(s, detail)).describe("One script plugin").tag(tag).guarded(Scope::SelfHostSignedIn);
  r.get("/{plugin_id}/icon", with(s, icon)).describe("A plugin's icon").tag(tag).guarded(Scope::SelfHostSignedIn);
  r.get("/{plugin_id}/export", with(s, export_zip))
      .describe("A plugin as a zip")
      .tag(tag)
      .guarded(Scope::SelfHostSignedIn);
  r.del("/{plugin_id}", with(s, remove)).describe("Remove a script plugin").tag(tag).guarded(Scope::SelfHostSignedIn);
}

}  // namespace

FeatureModule module() {
  // Shared by both callbacks below, so that on_stop reaches the sweeper on_start made. The
  // optional stays empty until then, because the sweeper needs the clock and the temporary folder
  // of the context.
  auto sweeper = std::make_shared<std::optional<SessionSweeper>>();
  return {.name = "plugins_api",
          .prefix = "/api/plugins",
          .order = router_order::script_plugins,
          .add_routes = add_routes,
          .on_start = [sweeper](Services& s) { start(s, sweeper); },
          .on_stop =
              [sweeper] {
                // Does nothing if the module is stopped without ever having started.
                if (*sweeper) (*sweeper)->stop();
              }};
}

}  // namespace zom::plugins_api
