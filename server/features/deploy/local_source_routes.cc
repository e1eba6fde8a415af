#include "features/deploy/local_source_routes.h"

#include <ctime>
#include <mutex>
#include <random>
#include <variant>

#include "base/log.h"
#include "base/redact.h"
#include "base/strings.h"
#include "http/error_bodies.h"
#include "http/http_error.h"
#include "lockwyn/lockwyn.h"
#include "platform/state_file.h"
#include "services/archive/snapshot_tar.h"
#include "services/deploy/job_flow.h"
#include "services/deploy/team_source.h"
#include "services/feature_module.h"
#include "services/git/git.h"
#include "services/projects/allowed_roots.h"
#include "services/projects/registry.h"

namespace zom::deploy {

namespace fs = std::filesystem;
using http::HttpError;
using json = nlohmann::ordered_json;

namespace {

auto& logger() {
  static auto l = log::get("zom.deploy.local_source");
  return l;
}

std::mutex& store_lock() {
  static std::mutex m;
  return m;
}

fs::path store(const Services& s) { return s.paths.deploy_data / "local-source"; }

// An id that names one entry of its folder: not empty, no leading "." (".upload-session" is the
// store's own), no "/", "\" or NUL.
std::string checked_id(const std::string& raw, const char* what) {
  std::string id = str::trim(raw);
  if (id.empty() || id.front() == '.' || id.find_first_of(std::string("/\\\0", 3)) != std::string::npos)
    throw HttpError(400, std::string("Invalid ") + what);
  return id;
}

std::string new_snapshot_id() {
  std::random_device rd;
  std::string hex;
  static const char* digits = "0123456789abcdef";
  for (int i = 0; i < 10; ++i) hex += digits[rd() % 16];
  return utc_stamp("%Y%m%dT%H%M%SZ") + "-" + hex;
}

bool same_text(const std::string& a, const std::string& b) {
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i % std::max<size_t>(1, b.size())]);
  return diff == 0;
}

json body_error(int status, const std::string& text) { return json{{"status", "error"}, {"error", text}}; }

http::Response publish_snapshot(Services& s, http::Request& req) {
  json body = req.valid_body();
  std::string folder_text = body.value("project_folder", std::string());
  fs::path folder = git::resolve_path(folder_text);
  std::error_code ec;
  if (str::trim(folder_text).empty() || !fs::is_directory(folder, ec))
    return http::Response::json_body(body_error(400, "Local folder not found: " + folder.string()), 400);
  if (projects::project_folder_refusal(s, folder.string(), projects::FolderCaller{std::nullopt, true}))
    throw HttpError(403, "Project folder is outside the allowed project roots");
  if (str::trim(body.value("project_id", std::string())).empty())
    return http::Response::json_body(body_error(400, "project_id is required"), 400);
  std::string project = checked_id(body.value("project_id", std::string()), "project_id");
  fs::path dir = store(s) / project;
  fs::create_directories(dir);
  std::string id = new_snapshot_id();
  fs::path tgz = archive::build_snapshot_tar(folder, dir);
  fs::rename(tgz, dir / (id + ".tgz"));
  std::string token = body.contains("token") && body["token"].is_string() ? body["token"].get<std::string>() : "";
  json latest = {{"latest_snapshot_id", id},
                 {"latest_snapshot_file", id + ".tgz"},
                 {"updated_at", utc_stamp("%Y-%m-%dT%H:%M:%S")},
                 {"token", token.empty() ? json("") : lockwyn::encrypt_secret(token)}};
  {
    std::lock_guard<std::mutex> lock(store_lock());
    state_file::write(dir / "latest.json", latest, {.secret = true});
  }
  return http::Response::json_body(json{{"status", "ok"},
                                        {"project_id", project},
                                        {"snapshot_id", id},
                                        {"download_url", "/api/deploy/local-source/download/" + project + "/" + id}});
}

// The project's latest.json after the token check; an error answer otherwise.
std::variant<json, http::Response> checked_latest(Services& s, http::Request& req, const std::string& project) {
  auto read = state_file::read_checked(store(s) / project / "latest.json");
  if (read.status == state_file::ReadStatus::kMissing)
    return http::Response::json_body(body_error(404, "No snapshot metadata found"), 404);
  if (!read.ok() || !read.value.is_object())
    return http::Response::json_body(body_error(500, "Invalid snapshot metadata"), 500);
  std::string stored;
  try {
    stored = lockwyn::decrypt_secret(read.value.value("token", json("")));
  } catch (const std::exception& e) {
    // A token that cannot be opened (another secrets key) guards as strictly as one that does not match.
    logger()->warn("Stored snapshot token of {} cannot be opened: {}", project, redact::mask_sensitive_str(e.what()));
    return http::Response::json_body(body_error(403, "Unauthorized snapshot token"), 403);
  }
  if (!stored.empty() && !same_text(req.query_value("token").value_or(""), stored))
    return http::Response::json_body(body_error(403, "Unauthorized snapshot token"), 403);
  return read.value;
}

http::Response download(Services& s, http::Request& req) {
  std::string project = checked_id(req.param("project_id"), "project_id");
  std::string id = checked_id(req.param("snapshot_id"), "snapshot_id");
  auto latest = checked_latest(s, req, project);
  if (auto* r = std::get_if<http::Response>(&latest)) return std::move(*r);
  fs::path file = store(s) / project / (id + ".tgz");
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return http::Response::json_body(body_error(404, "Snapshot not found"), 404);
  return http::Response::download(file, id + ".tgz", "application/gzip");
}

http::Response latest(Services& s, http::Request& req) {
  std::string project = checked_id(req.param("project_id"), "project_id");
  auto latest = checked_latest(s, req, project);
  if (auto* r = std::get_if<http::Response>(&latest)) return std::move(*r);
  const json& l = std::get<json>(latest);
  return http::Response::json_body(json{{"status", "ok"},
                                        {"project_id", project},
                                        {"snapshot_id", l.value("latest_snapshot_id", json(nullptr))},
                                        {"updated_at", l.value("updated_at", json(nullptr))}});
}

http::Response projects(Services& s, http::Request&) {
  (void)s;
  json out = json::array();
  try {
    json list = state_file::read(projects::registry_file(), json::array());
    if (list.is_array())
      for (const auto& p : list) {
        if (!p.is_object() || !p.contains("id") || !p["id"].is_string() ||
            str::trim(p["id"].get<std::string>()).empty())
          continue;
        auto text = [&](const char* k) {
          return p.contains(k) && p[k].is_string() ? str::trim(p[k].get<std::string>()) : std::string();
        };
        out.push_back(json{{"id", text("id")},
                           {"name", text("name")},
                           {"slug", text("slug")},
                           {"project_folder", text("projectFolder")}});
      }
  } catch (const std::exception& e) {
    return http::Response::json_body(body_error(500, std::string("Could not read local projects: ") + e.what()), 500);
  }
  return http::Response::json_body(json{{"status", "ok"}, {"projects", out}});
}

const http::SchemaPtr& publish_schema() {
  static const http::SchemaPtr s =
      http::make_schema("LocalSourcePublishRequest", {http::str_field("project_id").required().max_len(255),
                                                      http::str_field("project_folder").required().max_len(4096),
                                                      http::str_field("token").nullable().max_len(4096)});
  return s;
}

}  // namespace

void add_local_source_routes(http::Router& r, Services& s) {
  r.post("/local-source/publish-snapshot", with(s, publish_snapshot))
      .body(publish_schema())
      .describe("Publish a snapshot of a project folder on this instance")
      .tag("deploy")
      .guarded(http::Scope::SelfHostAdmin)
      .refusals("Sign in required.", "Administrator access required")
      .sensitive();
  r.get("/local-source/download/{project_id}/{snapshot_id}", with(s, download))
      .describe("A published snapshot (the snapshot token when one was given)")
      .tag("deploy");
  r.get("/local-source/latest/{project_id}", with(s, latest))
      .describe("The latest published snapshot of a project")
      .tag("deploy");
  r.get("/local-source/projects", with(s, projects))
      .describe("The projects of this instance's registry")
      .tag("deploy")
      .guarded(http::Scope::SelfHostMember);
}

}  // namespace zom::deploy
