// The /api/library routes: where the Library is and who owns what, opening it in the file manager,
// exporting it as one .olvlib archive and importing one (preview, conflict check, staged replace),
// and the services catalogue. Open in local mode; self-host: a signed-in caller, and an administrator
// for export, preview and import, since the Library holds every organisation's node records. The
// services catalogue is the tenant's own: <Library>/services/catalog.json in local mode, each
// organisation's <Library>/services/<org id>/catalog.json in self-host mode.
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "auth/instance_mode.h"
#include "base/log.h"
#include "features/library_api/library.h"
#include "features/library_api/olvlib.h"
#include "http/bulk_gate.h"
#include "http/http_error.h"
#include "http/message_error.h"
#include "platform/app_paths.h"
#include "platform/state_file.h"
#include "platform/subprocess.h"
#include "services/feature_module.h"
#include "services/projects/local_tool.h"
#include "services/vek/client.h"

namespace zom::library_api {

namespace {

namespace fs = std::filesystem;

auto logger() { return log::get("zom.library"); }

constexpr const char* kArchiveType = "application/vnd.olvanor.library+zip";
constexpr const char* kArchiveName = "tovin-library.olvlib";
// The upload's own limit and a little room for the form around it.
constexpr size_t kImportBodyCap = kMaxArchiveBytes + 64 * 1024;

fs::path library_root(const Services& s) { return s.paths.library; }

// The catalogue file of the tenant; a self-host caller without an organisation has none (401 "Could not
// resolve organization membership").
fs::path catalog_path(const fs::path& root, const tenant::Tenant& tenant) {
  std::optional<std::string> org = vek::client::scope_of(tenant);
  if (!org) return root / "services" / "catalog.json";
  fs::path name(*org);
  if (*org == "." || *org == ".." || name.has_parent_path() || name.filename() != name)
    throw http::HttpError(400, "Invalid path");
  return root / "services" / name / "catalog.json";
}

// Opens `folder` in the file manager of this machine and does not wait for it. A self-hosted server
// has no desktop of its caller's: the path is answered and nothing runs.
http::Response reveal_folder(Services& s, const fs::path& folder) {
  if (auto problem = projects::open_in_file_manager(s.launcher, s.instance_mode, folder))
    return http::message_error(500, *problem);
  return http::Response::json_body(json{{"status", "ok"}, {"path", folder.string()}});
}

http::Response get_overview(Services& s, http::Request&) {
  fs::path root = library_root(s);
  ensure_library(root);
  return http::Response::json_body(overview(root, s.paths.factory_library, s.paths.home));
}

http::Response reveal_root(Services& s, http::Request&) {
  fs::path root = library_root(s);
  try {
    ensure_library(root);
  } catch (const std::exception& e) {
    return http::message_error(500, e.what());
  }
  return reveal_folder(s, root);
}

http::Response reveal_category(Services& s, http::Request& req) {
  const std::string& category = req.param("category");
  if (!is_category(category)) return http::message_error(404, "Unknown Library category");
  fs::path root = library_root(s);
  try {
    ensure_library(root);
  } catch (const std::exception& e) {
    return http::message_error(500, e.what());
  }
  return reveal_folder(s, root / category);
}

// The archive goes to a 0600 temporary file and is streamed from there; the download's clean-up
// removes it.
http::Response export_library(Services& s, http::Request&) {
  fs::path root = library_root(s);
  ensure_library(root);
  std::error_code made;
  app_paths::create_private_dirs(s.paths.temp, made);
  std::string pattern = (s.paths.temp / "tessaryn-library-XXXXXX.olvlib").string();
  int fd = ::mkstemps(pattern.data(), 7);
  if (fd < 0) throw std::runtime_error(std::string("Cannot create the export file: ") + std::strerror(errno));
  ::close(fd);
  fs::path file = pattern;
  auto remove = [file] {
    std::error_code ec;
    fs::remove(file, ec);
  };
  try {
    json manifest = write_library_archive(root, file);
    logger()->info("Library export: {} files", manifest["files"].size());
  } catch (...) {
    remove();
    throw;
  }
  return http::Response::download(file, kArchiveName, kArchiveType, remove);
}

const http::UploadedFile& upload_of(const http::Request& req) {
  const http::UploadedFile* f = req.file("file");
  if (!f) throw http::ValidationError("file", "Field required");
  return *f;
}

http::Response preview_import(Services& s, http::Request& req) {
  fs::path root = library_root(s);
  try {
    StagedArchive staged(root);
    Inspection found = inspect_archive(upload_of(req).path, root, staged);
    return http::Response::json_body(json{{"status", "ok"},
                                          {"valid", true},
                                          {"categories", found.categories},
                                          {"files", found.files_json()},
                                          {"conflicts", found.conflicts},
                                          {"manifest", found.manifest}});
  } catch (const ArchiveProblem& e) {
    return http::message_error(e.status(), e.what());
  }
}

http::Response import_library(Services& s, http::Request& req) {
  bool overwrite = req.valid_query().value("overwrite", false);
  fs::path root = library_root(s);
  try {
    StagedArchive staged(root);
    Inspection found = inspect_archive(upload_of(req).path, root, staged);
    // As the preview says: files whose content differs are kept as they are and skipped, unless the
    // caller asked to overwrite them; every other new file is imported.
    ImportOutcome done = import_inspected(found, staged, root, overwrite);
    logger()->info("Library import: {} imported, {} skipped", done.imported, done.skipped);
    return http::Response::json_body(json{{"status", "ok"},
                                          {"imported", done.imported},
                                          {"skipped", done.skipped},
                                          {"conflicts", overwrite ? json::array() : json(found.conflicts)},
                                          {"categories", found.categories}});
  } catch (const ArchiveProblem& e) {
    return http::message_error(e.status(), e.what());
  }
}

// `catalog`: the module's lock of the services catalogue, whose reads and writes go one at a time.
http::Response get_services(Services& s, std::mutex& catalog, http::Request& req) {
  fs::path root = library_root(s);
  fs::path file = catalog_path(root, s.auth.tenant(req));
  ensure_library(root);
  json stored;
  {
    std::lock_guard<std::mutex> lock(catalog);
    stored = state_file::read(file, json::object());
  }
  auto list = [&](const char* key) {
    return stored.is_object() && stored.contains(key) && stored[key].is_array() ? stored[key] : json::array();
  };
  return http::Response::json_body(
      json{{"status", "ok"}, {"services", list("services")}, {"categories", list("categories")}});
}

http::Response patch_services(Services& s, std::mutex& catalog, http::Request& req) {
  fs::path file = catalog_path(library_root(s), s.auth.tenant(req));
  json body = req.valid_body();
  auto listed = [&](const char* key) {
    return body.contains(key) && !body[key].is_null() ? body[key] : json::array();  // left out: emptied
  };
  json services = listed("services"), cats = listed("categories");
  if (!services.is_array() || !cats.is_array()) return http::message_error(400, "Invalid services catalog");
  fs::path root = library_root(s);
  ensure_library(root);
  {
    std::lock_guard<std::mutex> lock(catalog);
    fs::create_directories(file.parent_path());
    state_file::write(file,
                      json{{"schemaVersion", 1}, {"services", std::move(services)}, {"categories", std::move(cats)}},
                      {.final_newline = true});
  }
  return http::Response::json_body(json{{"status", "ok"}});
}

http::Route& signed_in(http::Route& r) {
  return r.tag("library").guarded(http::Scope::SelfHostSignedIn).refusals("Sign in required.");
}
http::Route& administrator(http::Route& r) {
  return r.tag("library").guarded(http::Scope::SelfHostAdmin).refusals("Sign in required.", "Administrators only.");
}

void add_routes(http::Router& r, Services& s) {
  static const http::SchemaPtr catalog_schema = http::make_schema(
      "ServicesCatalog", {http::any_field("services").describe("The catalogue's services (items kept as sent)"),
                          http::any_field("categories").describe("The catalogue's categories (items kept as sent)")});
  static const std::vector<http::FormPart> archive_part = {
      http::file_part("file").required().describe("A Library archive (.olvlib)")};
  signed_in(r.get("", with(s, get_overview))).describe("Where the Library is, its categories and who owns what");
  signed_in(r.post("/reveal", with(s, reveal_root))).describe("Open the Library folder in the file manager");
  signed_in(r.post("/reveal/{category}", with(s, reveal_category)))
      .describe("Open a Library category folder in the file manager");
  administrator(r.post("/export", http::bulk(s.bulk_places, with(s, export_library))))
      .describe("The Library as one .olvlib archive");
  administrator(r.post("/import/preview", http::bulk(s.bulk_places, with(s, preview_import))))
      .multipart(archive_part)
      .max_body(kImportBodyCap)
      .describe("Check a Library archive and show each file's state");
  administrator(r.post("/import", http::bulk(s.bulk_places, with(s, import_library))))
      .multipart(archive_part)
      .max_body(kImportBodyCap)
      .query({http::bool_field("overwrite").def(false).describe("Replace files whose content differs")})
      .describe("Import a Library archive");
  auto catalog = std::make_shared<std::mutex>();
  signed_in(r.get("/services", [&s, catalog](http::Request& req) {
    return get_services(s, *catalog, req);
  })).describe("The services catalogue");
  signed_in(r.patch("/services", [&s, catalog](http::Request& req) { return patch_services(s, *catalog, req); }))
      .body(catalog_schema)
      .describe("Replace the services catalogue");
}

}  // namespace

FeatureModule module() {
  return {.name = "library_api", .prefix = "/api/library", .order = router_order::library, .add_routes = add_routes};
}

}  // namespace zom::library_api
