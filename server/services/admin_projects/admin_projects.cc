/*
 * Finds and lists admin project and server rows for one tenant, and keeps project rows in one
 * normal form. Every lookup goes through tenant_row or tenant_rows, which answer nothing for a
 * tenant that owns nothing and filter by org_id unless the tenant is the whole instance.
 * stored_slug and shown_slug turn a caller's slug into the stored one and back. post_process does
 * the normalising and may create a storage folder on disk while doing so;
 * synchronize_project_configurations runs it over the whole table and commits once.
 */
#include "services/admin_projects/admin_projects.h"

#include <vector>

#include "base/log.h"
#include "base/strings.h"
#include "db/tables.h"
#include "http/http_error.h"
#include "platform/app_paths.h"
#include "services/roots/allowed_roots.h"

namespace zom::admin_projects {

namespace fs = std::filesystem;

namespace {

// Null and other non-text values count as empty text, so callers need no separate null check.
std::string text_of(const json& v) { return v.is_string() ? v.get<std::string>() : ""; }

// The tenant's row of `table` with that slug.
std::optional<json> tenant_row(db::Session& s, db::Dialect d, const tenant::Tenant& t, const char* table,
                               const std::string& slug) {
  // This comes before stored_slug, which demands an organisation: a tenant that owns nothing gets
  // "not found" here, not an error.
  if (t.owns_nothing()) return std::nullopt;
  std::string sql = "SELECT * FROM " + db::quote_ident(table, d) + " WHERE slug = :slug";
  // For organisation "o1" and slug "web" this looks for "o1/web"; the org_id condition below must
  // hold as well.
  json params = {{"slug", stored_slug(t, slug)}};
  if (!t.whole_instance()) {
    sql += " AND org_id = :org";
    params["org"] = t.org_id();
  }
  json rows = s.query(sql, params);
  if (rows.empty()) return std::nullopt;
  return rows[0];
}

// An organisation gets its own rows and the whole instance all of them. `table` and `order` go
// into the SQL as identifiers, so pass column and table names from the code, not request text.
json tenant_rows(db::Session& s, db::Dialect d, const tenant::Tenant& t, const char* table, const char* order) {
  if (t.owns_nothing()) return json::array();
  std::string sql = "SELECT * FROM " + db::quote_ident(table, d);
  json params = json::object();
  if (!t.whole_instance()) {
    sql += " WHERE org_id = :org";
    params["org"] = t.org_id();
  }
  return s.query(sql + " ORDER BY " + db::quote_ident(order, d), params);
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
  // "2024-05-01 10:20:30" has its blank at index 10 and becomes "2024-05-01T10:20:30"; a bare date
  // is too short and stays as it is.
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

fs::path storage_base(const Environment& env, const fs::path& home) {
  const std::string& base = env.storage_base;
  fs::path p =
      base.empty() ? roots::host_project_root(env, home) / "storage" : fs::path(app_paths::expand_user(base, home));
  // With the error code, a failure does not throw. The normalising works on the text alone, so the
  // folder need not exist yet.
  std::error_code ec;
  return fs::absolute(p, ec).lexically_normal();
}

std::optional<std::string> slug_problem(const std::string& slug) {
  if (slug.empty()) return "Slug must not be empty";
  if (slug == "." || slug == "..") return "Slug must not be '.' or '..'";
  // Unsigned, so that the bytes of UTF-8 letters (0x80 and up) do not turn negative and count as
  // control characters.
  for (unsigned char c : slug) {
    if (c == '/' || c == '\\') return "Slug must be one path segment (no '/' or '\\')";
    if (c < 0x20 || c == 0x7f) return "Slug must not contain control characters";
  }
  return std::nullopt;
}

std::optional<fs::path> default_storage_folder(const fs::path& storage_base, const std::string& stored_slug) {
  // The whole instance's slug is one part; an organisation's two: its id, then the slug.
  auto slash = stored_slug.find('/');
  // Only the first slash splits: "web" gives one part, "o1/web" gives two, and "o1/a/b" gives "o1"
  // and "a/b", which slug_problem refuses below.
  std::vector<std::string> parts = {stored_slug.substr(0, slash)};
  if (slash != std::string::npos) parts.push_back(stored_slug.substr(slash + 1));
  fs::path folder = storage_base;
  for (const auto& part : parts) {
    if (slug_problem(part)) return std::nullopt;
    folder /= part;
  }
  return folder;
}

std::optional<std::string> default_storage_root(const fs::path& storage_base, const std::string& stored_slug) {
  auto folder = default_storage_folder(storage_base, stored_slug);
  if (!folder) return std::nullopt;
  const fs::path& root = *folder;
  std::error_code ec;
  fs::create_directories(root, ec);
  // The path is answered even when the folder could not be made, so the project row still gets its
  // root.
  if (ec) log::get("zom.admin")->warn("Could not create the default storage root {}: {}", root.string(), ec.message());
  return root.string();
}

bool post_process(json& project, const fs::path& storage_base) {
  // A missing member is read as null, so a row without the column and one holding null compare
  // alike at the end.
  json before = json{{"database_scope", project.value("database_scope", json())},
                     {"storage_root", project.value("storage_root", json())},
                     {"external_database_provider", project.value("external_database_provider", json())}};
  std::string scope = normalize_scope(before["database_scope"]);
  project["database_scope"] = scope;
  // A root already set is kept, and other scopes get none.
  if (scope == "zom-managed" && text_of(project.value("storage_root", json())).empty()) {
    if (auto root = default_storage_root(storage_base, text_of(project.value("slug", json()))))
      project["storage_root"] = *root;
  }
  std::string provider = str::trim(text_of(project.value("external_database_provider", json())));
  // " pg " becomes "pg" under the scope "external" and null under "internal".
  project["external_database_provider"] = provider.empty() || scope != "external" ? json(nullptr) : json(provider);
  return before["database_scope"] != project["database_scope"] || before["storage_root"] != project["storage_root"] ||
         before["external_database_provider"] != project["external_database_provider"];
}

std::string stored_slug(const tenant::Tenant& t, const std::string& slug) {
  if (t.whole_instance()) return slug;
  return t.require_org() + "/" + slug;
}

std::string shown_slug(const tenant::Tenant& t, const std::string& stored) {
  if (t.whole_instance()) return stored;
  // The slash belongs to the prefix: organisation "o1" must not shorten "o12/web".
  const std::string prefix = t.org_id() + "/";
  return str::starts_with(stored, prefix) ? stored.substr(prefix.size()) : stored;
}

json owner_of_new_row(const tenant::Tenant& t) {
  auto owner = t.owner();
  return owner ? json(*owner) : json(nullptr);
}

std::optional<json> find_project(db::Session& s, db::Dialect d, const tenant::Tenant& t, const std::string& slug) {
  return tenant_row(s, d, t, "admin_projects", slug);
}

std::optional<json> find_server(db::Session& s, db::Dialect d, const tenant::Tenant& t, const std::string& slug) {
  return tenant_row(s, d, t, "admin_servers", slug);
}

json list_projects(db::Session& s, db::Dialect d, const tenant::Tenant& t) {
  return tenant_rows(s, d, t, "admin_projects", "name");
}

json list_servers(db::Session& s, db::Dialect d, const tenant::Tenant& t) {
  return tenant_rows(s, d, t, "admin_servers", "display_name");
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
  // One commit after the loop: an exception on the way leaves before it. A second run finds the
  // rows already normal and writes nothing.
  if (changed) s.commit();
}

}  // namespace zom::admin_projects
