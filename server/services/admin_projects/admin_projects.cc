#include "services/admin_projects/admin_projects.h"

#include "base/log.h"
#include "base/strings.h"
#include "db/tables.h"
#include "http/http_error.h"
#include "platform/app_paths.h"
#include "services/roots/allowed_roots.h"

namespace zom::admin_projects {

namespace fs = std::filesystem;

namespace {

std::string text_of(const json& v) { return v.is_string() ? v.get<std::string>() : ""; }

std::optional<json> first_row(db::Session& s, db::Dialect d, const char* table, const std::string& slug) {
  json rows = s.query("SELECT * FROM " + db::quote_ident(table, d) + " WHERE slug = :slug", {{"slug", slug}});
  if (rows.empty()) return std::nullopt;
  return rows[0];
}

}  // namespace

std::shared_ptr<db::Adapter> require_ready(const db::MainDatabase& database) {
  auto adapter = database.get();
  if (!adapter) throw http::HttpError(503, "Admin services not ready");
  return adapter;
}

json iso_time(const json& stored) {
  if (!stored.is_string()) return stored.is_null() ? json(nullptr) : json(stored.dump());
  std::string s = stored.get<std::string>();
  if (s.empty()) return nullptr;
  if (s.size() > 10 && s[10] == ' ') s[10] = 'T';
  return s;
}

std::string normalize_scope(const json& value) {
  if (!value.is_string()) return "zom-managed";
  std::string v = str::lower(str::trim(value.get<std::string>()));
  if (v == "dedicated" || v == "internal") return "internal";
  if (v == "external") return "external";
  return "zom-managed";
}

fs::path storage_base(const Environment& env) {
  const std::string& base = env.storage_base;
  fs::path p = base.empty() ? roots::host_project_root(env) / "storage" : fs::path(app_paths::expand_user(base));
  std::error_code ec;
  return fs::absolute(p, ec).lexically_normal();
}

std::optional<std::string> slug_problem(const std::string& slug) {
  if (slug.empty()) return "Slug must not be empty";
  if (slug == "." || slug == "..") return "Slug must not be '.' or '..'";
  for (unsigned char c : slug) {
    if (c == '/' || c == '\\') return "Slug must be one path segment (no '/' or '\\')";
    if (c < 0x20 || c == 0x7f) return "Slug must not contain control characters";
  }
  return std::nullopt;
}

std::optional<std::string> default_storage_root(const fs::path& storage_base, const std::string& slug) {
  if (slug_problem(slug)) return std::nullopt;
  fs::path root = storage_base / slug;
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) log::get("zom.admin")->warn("Could not create the default storage root {}: {}", root.string(), ec.message());
  return root.string();
}

bool post_process(json& project, const fs::path& storage_base) {
  json before = json{{"database_scope", project.value("database_scope", json())},
                     {"storage_root", project.value("storage_root", json())},
                     {"external_database_provider", project.value("external_database_provider", json())}};
  std::string scope = normalize_scope(before["database_scope"]);
  project["database_scope"] = scope;
  if (scope == "zom-managed" && text_of(project.value("storage_root", json())).empty()) {
    if (auto root = default_storage_root(storage_base, text_of(project.value("slug", json()))))
      project["storage_root"] = *root;
  }
  std::string provider = str::trim(text_of(project.value("external_database_provider", json())));
  project["external_database_provider"] = provider.empty() || scope != "external" ? json(nullptr) : json(provider);
  return before["database_scope"] != project["database_scope"] || before["storage_root"] != project["storage_root"] ||
         before["external_database_provider"] != project["external_database_provider"];
}

std::optional<json> find_project(db::Session& s, db::Dialect d, const std::string& slug) {
  return first_row(s, d, "admin_projects", slug);
}

std::optional<json> find_server(db::Session& s, db::Dialect d, const std::string& slug) {
  return first_row(s, d, "admin_servers", slug);
}

void synchronize_project_configurations(db::Session& s, db::Dialect d, const fs::path& storage_base) {
  json rows = s.query("SELECT * FROM " + db::quote_ident("admin_projects", d));
  bool changed = false;
  for (auto& row : rows) {
    if (!post_process(row, storage_base)) continue;
    db::update_row(s, d, "admin_projects", text_of(row["id"]),
                   {{"database_scope", row["database_scope"]},
                    {"storage_root", row["storage_root"]},
                    {"external_database_provider", row["external_database_provider"]}});
    changed = true;
  }
  if (changed) s.commit();
}

}  // namespace zom::admin_projects
