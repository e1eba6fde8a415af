// The administration console's registry of projects, servers and deployment targets. Projects are
// answered and written in their normal form (services/admin_projects); references between projects,
// targets and servers are kept sound here, as the tables have no foreign keys.
#include <algorithm>
#include <set>

#include "base/log.h"
#include "base/strings.h"
#include "db/tables.h"
#include "features/admin/handlers.h"
#include "features/admin/requests.h"
#include "http/http_error.h"
#include "services/admin_projects/admin_projects.h"

namespace zom::admin {

namespace ap = admin_projects;

namespace {

// How a stored column is answered.
enum class Shape {
  kPlain,     // as stored
  kFlag,      // boolean
  kTime,      // ISO 8601 or null
  kList,      // array; a single value wrapped; null
  kTags,      // array; a single text wrapped; null for anything else
  kObject,    // object or null
  kJsonAsIs,  // the JSON value as read
};

// A column answered as stored names no shape.
struct Col {
  const char* name;
  // Lets an entry that gives only a name, such as {"slug"}, stand for a column answered as stored.
  Shape shape = Shape::kPlain;
};

// The order of the entries is the order of the members in the answer, as the JSON type keeps
// insertion order. A name is both the column read and the member written.
const Col kProjectSummary[] = {
    {"slug"},
    {"name"},
    {"description"},
    {"is_active", Shape::kFlag},
    {"database_scope"},
    {"shared_database_project"},
    {"workspace_root"},
    {"external_database_provider"},
    {"primary_server_slug"},
    {"repo_url"},
    {"deploy_branch"},
    {"env_file_path"},
    {"install_commands", Shape::kList},
    {"restart_commands", Shape::kList},
    {"storage_root"},
    {"backup_dir"},
    {"artifact_bucket"},
    {"monitoring_urls", Shape::kList},
    {"file_mounts", Shape::kJsonAsIs},
    {"tags", Shape::kTags},
    {"last_deploy_at", Shape::kTime},
    {"last_backup_at", Shape::kTime},
};

// Added after the summary columns when a single project is answered; the project list leaves them
// out.
const Col kProjectDetailExtra[] = {
    {"deployment_script"},
    {"deployment_modes", Shape::kObject},
    {"frontend_path"},
    {"backend_database_uri"},
};

// Used in both directions: project_detail answers these columns and replace_targets copies the
// same ones from the request. A column added here therefore becomes writable too.
const Col kTarget[] = {
    {"server_slug"},
    {"deploy_path"},
    {"env_overrides", Shape::kJsonAsIs},
    {"install_commands_override", Shape::kList},
    {"pre_deploy_hooks", Shape::kList},
    {"post_deploy_hooks", Shape::kList},
    {"backup_strategy", Shape::kJsonAsIs},
    {"storage_quota_mb"},
    {"maintenance_windows", Shape::kJsonAsIs},
};

// Answers a server on its own and also inside each target of a project. What a request may write
// is decided by kServerWritable instead.
const Col kServer[] = {
    {"slug"},
    {"display_name"},
    {"host"},
    {"port"},
    {"ssh_user"},
    {"ssh_key_path"},
    {"ssh_key_secret_id"},
    {"requires_sudo", Shape::kFlag},
    {"base_path"},
    {"python_path"},
    {"log_paths", Shape::kList},
    {"notes"},
    {"created_at", Shape::kTime},
    {"updated_at", Shape::kTime},
};

const Col kDeployment[] = {
    {"version"},
    {"summary"},
    {"status"},
    {"deploy_mode"},
    {"triggered_by"},
    {"artifact_path"},
    {"started_at", Shape::kTime},
    {"completed_at", Shape::kTime},
    {"deployment_metadata", Shape::kObject},
};

// Takes a flag as a boolean, a number or a text, whichever form the stored value has. Text is
// trimmed and lowercased first, so " T " is true, while "yes", "on" and an empty text are false,
// as is any other JSON type.
bool truthy(const json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) {
    std::string t = str::lower(str::trim(v.get<std::string>()));
    return t == "1" || t == "true" || t == "t";
  }
  return false;
}

// Turns one stored value into its answered form. Null stays null for a flag, so "not set" can be
// told from false.
json shaped(const json& stored, Shape shape) {
  switch (shape) {
    case Shape::kPlain: return stored;
    case Shape::kFlag: return stored.is_null() ? json(nullptr) : json(truthy(stored));
    case Shape::kTime: return ap::iso_time(stored);
    // A single value becomes a list of one, so a caller meets either an array or null: "make" is
    // answered as ["make"].
    case Shape::kList: {
      json v = db::json_column(stored);
      if (v.is_null() || v.is_array()) return v;
      return json::array({v});
    }
    // Stricter than kList: an object or a number, which kList would wrap, becomes null here.
    case Shape::kTags: {
      json v = db::json_column(stored);
      if (v.is_array()) return v;
      if (v.is_string()) return json::array({v});
      return nullptr;
    }
    case Shape::kObject: {
      json v = db::json_column(stored);
      return v.is_object() ? v : json(nullptr);
    }
    case Shape::kJsonAsIs: return db::json_column(stored);
  }
  // Each enumerator returns inside the switch, so this is reached only by a value outside the
  // enum.
  return stored;
}

// The array is taken by reference, so its length N is deduced and no table has to state it. A
// column missing from `row` counts as null, so the answer has a member for every entry of the
// table.
template <size_t N>
void put(json& out, const json& row, const Col (&cols)[N]) {
  for (const auto& c : cols) out[c.name] = shaped(row.value(c.name, json()), c.shape);
}

// Null, a missing value and any other type all become an empty text, so callers need a single test
// for "not given".
std::string text_of(const json& v) { return v.is_string() ? v.get<std::string>() : ""; }

// A stored slug member of an answer as the tenant's own slug.
void show_slug(const tenant::Tenant& t, json& out, const char* member) {
  // Runs after `put`, which has made the member; a null slug stays null.
  if (out[member].is_string()) out[member] = ap::shown_slug(t, out[member].get<std::string>());
}

json server_summary(const tenant::Tenant& t, const json& row) {
  json out = json::object();
  put(out, row, kServer);
  show_slug(t, out, "slug");
  return out;
}

// The row is taken by value because post_process changes it, and the caller's row should stay as
// it was read.
json project_summary(const fs::path& storage_base, const tenant::Tenant& t, json row) {
  ap::post_process(row, storage_base);
  json out = json::object();
  put(out, row, kProjectSummary);
  show_slug(t, out, "slug");
  show_slug(t, out, "primary_server_slug");
  return out;
}

// Builds the full answer in two steps: the project's own columns first, then its deployments and
// targets, looked up by slug. The slugs in `out` are the tenant's own, while `row` keeps the
// stored form, and the two must not be mixed up in the queries.
json project_detail(const fs::path& storage_base, db::Session& s, db::Dialect d, const tenant::Tenant& t, json row) {
  ap::post_process(row, storage_base);
  json out = json::object();
  put(out, row, kProjectSummary);
  put(out, row, kProjectDetailExtra);
  show_slug(t, out, "slug");
  show_slug(t, out, "primary_server_slug");
  // Taken from `row` and not from `out`: the child tables hold the stored slug, so the one shown
  // to the tenant could find nothing.
  std::string slug = text_of(row["slug"]);
  json deployments = json::array();
  // Only the 25 deployments started last are answered, newest first; older rows stay in the table.
  for (const auto& dep : s.query("SELECT * FROM " + db::quote_ident("admin_deployments", d) +
                                     " WHERE project_slug = :slug ORDER BY started_at DESC LIMIT 25",
                                 {{"slug", slug}})) {
    json entry = json::object();
    put(entry, dep, kDeployment);
    deployments.push_back(std::move(entry));
  }
  out["deployments"] = deployments;
  json targets = json::array();
  for (const auto& target : s.query("SELECT * FROM " + db::quote_ident("admin_project_targets", d) +
                                        " WHERE project_slug = :slug ORDER BY created_at",
                                    {{"slug", slug}})) {
    json entry = {{"id", target.value("id", json())}};
    put(entry, target, kTarget);
    // Must come before the lookup below, since find_server takes the tenant's own slug and not the
    // stored one.
    show_slug(t, entry, "server_slug");
    auto server = ap::find_server(s, d, t, text_of(entry["server_slug"]));
    // A target whose server is not found is still listed, with null in place of the server.
    entry["server"] = server ? server_summary(t, *server) : json(nullptr);
    targets.push_back(std::move(entry));
  }
  out["targets"] = targets;
  return out;
}

// The tenant's stored rows; another organisation's slug is answered as an unknown one.
json load_project(db::Session& s, db::Dialect d, const tenant::Tenant& t, const std::string& slug) {
  auto row = ap::find_project(s, d, t, slug);
  if (!row) throw HttpError(404, "Project not found");
  return *row;
}

json load_server(db::Session& s, db::Dialect d, const tenant::Tenant& t, const std::string& slug) {
  auto row = ap::find_server(s, d, t, slug);
  if (!row) throw HttpError(404, "Server not found");
  return *row;
}

// The primary server, then every target's server, must be one of the tenant's.
void check_server_references(db::Session& s, db::Dialect d, const tenant::Tenant& t, const json& body) {
  // A null, missing or empty primary server is accepted as "none". A name that is given must be
  // found, and it is checked before the targets, so its error comes first.
  const json& primary = body.value("primary_server_slug", json());
  if (primary.is_string() && !primary.get<std::string>().empty() &&
      !ap::find_server(s, d, t, primary.get<std::string>()))
    throw HttpError(400, "Server '" + primary.get<std::string>() + "' not found");
  const json& targets = body.value("targets", json());
  if (!targets.is_array()) return;
  // The set names each unknown server once and in sorted order: targets on "b", "a" and "b" give
  // "a, b". A target without a server slug is looked up as an empty text.
  std::set<std::string> missing;
  for (const auto& target : targets) {
    std::string slug = text_of(target.value("server_slug", json()));
    if (!ap::find_server(s, d, t, slug)) missing.insert(slug);
  }
  if (!missing.empty())
    throw HttpError(400, "Target server(s) not found: " + str::join({missing.begin(), missing.end()}, ", "));
}

// The body's fields that name project columns, as sent (null included); the primary server by its
// stored slug.
json given_project_fields(const tenant::Tenant& t, const json& raw, const json& body) {
  json out = json::object();
  for (const char* f : kProjectWritable) {
    // `raw` tells which fields the caller sent and `body` gives their checked values. A field left
    // out is skipped and so stays unchanged in an update, while a field sent as null is kept and
    // clears the column.
    if (!raw.contains(f)) continue;
    json v = body[f];
    // Folders lose the blanks around them, and a blank one becomes null: " /srv/x " gives
    // "/srv/x", and "  " gives null.
    if ((std::string(f) == "storage_root" || std::string(f) == "workspace_root") && v.is_string()) {
      std::string text = str::trim(v.get<std::string>());
      v = text.empty() ? json(nullptr) : json(text);
    }
    // delete_server looks for references by stored slug, so a primary server kept under the
    // tenant's own slug would be missed there.
    if (std::string(f) == "primary_server_slug" && v.is_string() && !v.get<std::string>().empty())
      v = ap::stored_slug(t, v.get<std::string>());
    out[f] = v;
  }
  return out;
}

// The rules a project's database scope puts on its folders, after the fields are set.
void check_database_configuration(const fs::path& storage_base, json& row) {
  // Works on the complete row, not only on the fields sent, because the rules join the scope with
  // folders that may have been stored earlier.
  std::string scope = ap::normalize_scope(row.value("database_scope", json()));
  // A folder that is already set is kept. The default is made from the row's slug, which must
  // therefore be in place before this call; if there is no default, the folder stays empty.
  if (scope == "zom-managed" && text_of(row.value("storage_root", json())).empty()) {
    if (auto root = ap::default_storage_root(storage_base, text_of(row.value("slug", json()))))
      row["storage_root"] = *root;
  }
  // Thrown before the caller reaches its commit.
  if (scope == "internal" && text_of(row.value("workspace_root", json())).empty())
    throw HttpError(400, "Internal database configuration requires an application workspace folder.");
  // The scope wins over what was sent: an external database drops the storage folder even if the
  // same request named one, and any other scope drops the external provider.
  if (scope == "external") row["storage_root"] = nullptr;
  if (scope != "external") row["external_database_provider"] = nullptr;
}

// `slug`: the project's stored slug; the targets name servers by the tenant's slugs.
void replace_targets(db::Session& s, db::Dialect d, const tenant::Tenant& t, const std::string& slug,
                     const json& targets) {
  // The list given replaces the old one as a whole, so an empty list leaves the project without
  // targets. Nothing is committed here: the caller commits, and the deletion and the new rows take
  // effect together with the project's own change.
  s.execute("DELETE FROM " + db::quote_ident("admin_project_targets", d) + " WHERE project_slug = :slug",
            {{"slug", slug}});
  for (const auto& target : targets) {
    json row = {{"project_slug", slug}};
    // Only columns of kTarget are copied, so an `id` or `server` member sent back from an earlier
    // answer is ignored.
    for (const auto& c : kTarget)
      if (target.contains(c.name)) row[c.name] = target[c.name];
    // Stored the way admin_servers holds it, so that delete_server finds this target.
    if (row.contains("server_slug") && row["server_slug"].is_string())
      row["server_slug"] = ap::stored_slug(t, row["server_slug"].get<std::string>());
    db::insert_row(s, d, "admin_project_targets", row);
  }
}

}  // namespace

Response list_projects(Services& s, Request& req) {
  // Comes first in each handler here, so without an open database the answer is 503 before the
  // tenant or the body is looked at.
  auto adapter = ap::require_ready(s.database);
  const tenant::Tenant t = s.auth.tenant(req);
  auto session = adapter->get_read_session();
  json data = json::array();
  // The search is limited to the tenant, so another organisation's projects never enter the list.
  for (const auto& row : ap::list_projects(*session, adapter->dialect(), t))
    data.push_back(project_summary(ap::storage_base(s.env, s.paths.home), t, row));
  return Response::json_body(json{{"success", true}, {"data", data}});
}

Response get_project(Services& s, Request& req) {
  auto adapter = ap::require_ready(s.database);
  const tenant::Tenant t = s.auth.tenant(req);
  auto session = adapter->get_read_session();
  auto d = adapter->dialect();
  json row = load_project(*session, d, t, req.param("slug"));
  return Response::json_body(
      json{{"success", true}, {"data", project_detail(ap::storage_base(s.env, s.paths.home), *session, d, t, row)}});
}

// Checks everything it can before writing, then inserts the project and its targets under one
// commit, and answers with the project read back from the database.
Response create_project(Services& s, Request& req) {
  auto adapter = ap::require_ready(s.database);
  json body = req.valid_body();
  json raw = req.json_body();
  const tenant::Tenant t = s.auth.tenant(req);
  // Refuses an administrator without an organisation, before a session is opened or a slug is
  // looked up.
  json owner = ap::owner_of_new_row(t);
  auto session = adapter->get_session();
  auto d = adapter->dialect();
  std::string slug = body["slug"].get<std::string>();
  // Looks among the tenant's projects only, so a slug that another organisation uses is free here
  // and the 409 tells nothing about it.
  if (ap::find_project(*session, d, t, slug)) throw HttpError(409, "Project slug already exists");
  check_server_references(*session, d, t, body);
  json row = given_project_fields(t, raw, body);
  // Set after the sent fields are copied, so neither the stored slug nor the owner can come from
  // the request.
  row["slug"] = ap::stored_slug(t, slug);
  row["org_id"] = owner;
  ap::post_process(row, ap::storage_base(s.env, s.paths.home));
  // Needs the stored slug set above: the default folder is made from it, which keeps two
  // organisations' projects named "shop" in separate folders.
  check_database_configuration(ap::storage_base(s.env, s.paths.home), row);
  db::insert_row(*session, d, "admin_projects", row);
  // Targets that are missing or null count as an empty list.
  replace_targets(*session, d, t, text_of(row["slug"]), body["targets"].is_array() ? body["targets"] : json::array());
  session->commit();
  logger()->info("Administration project {} created ({})", slug, t.describe());
  return Response::json_body(json{{"success", true},
                                  {"data", project_detail(ap::storage_base(s.env, s.paths.home), *session, d, t,
                                                          load_project(*session, d, t, slug))}},
                             201);
}

// Merges the sent fields into the stored row to apply the rules to the whole project, but writes
// back only `changes`.
Response update_project(Services& s, Request& req) {
  auto adapter = ap::require_ready(s.database);
  json body = req.valid_body();
  json raw = req.json_body();
  const tenant::Tenant t = s.auth.tenant(req);
  auto session = adapter->get_session();
  auto d = adapter->dialect();
  json row = load_project(*session, d, t, req.param("slug"));
  // Kept from before the merge, as the targets and the final read go by the slug under which the
  // project was found.
  std::string stored = text_of(row["slug"]);
  check_server_references(*session, d, t, body);
  json changes = given_project_fields(t, raw, body);
  // With the merge, a request that sends only database_scope "external" still meets the stored
  // storage_root; the rules clear it, and the loop below carries the null into `changes`.
  for (const auto& [k, v] : changes.items()) row[k] = v;
  ap::post_process(row, ap::storage_base(s.env, s.paths.home));
  // Targets left out or sent as null stay as they are, while an empty array removes them all.
  if (raw.contains("targets") && body["targets"].is_array()) replace_targets(*session, d, t, stored, body["targets"]);
  check_database_configuration(ap::storage_base(s.env, s.paths.home), row);
  // The fields sent, and the columns the normal form and the scope rules decide.
  for (const char* f : {"database_scope", "storage_root", "external_database_provider"}) changes[f] = row[f];
  db::update_row(*session, d, "admin_projects", text_of(row["id"]), changes);
  session->commit();
  return Response::json_body(json{{"success", true},
                                  {"data", project_detail(ap::storage_base(s.env, s.paths.home), *session, d, t,
                                                          load_project(*session, d, t, ap::shown_slug(t, stored)))}});
}

// Removes the rows that refer to the project along with it, under one commit. With no foreign keys
// in the tables, a row left behind would be picked up by a later project of the same stored slug.
// Files in the project's folders are not touched here.
Response delete_project(Services& s, Request& req) {
  auto adapter = ap::require_ready(s.database);
  const tenant::Tenant t = s.auth.tenant(req);
  auto session = adapter->get_session();
  auto d = adapter->dialect();
  json row = load_project(*session, d, t, req.param("slug"));
  // The stored slug, as the child tables hold it.
  json slug = {{"slug", row["slug"]}};
  session->execute("DELETE FROM " + db::quote_ident("admin_project_targets", d) + " WHERE project_slug = :slug", slug);
  session->execute("DELETE FROM " + db::quote_ident("admin_deployments", d) + " WHERE project_slug = :slug", slug);
  session->execute("DELETE FROM " + db::quote_ident("admin_projects", d) + " WHERE id = :id", {{"id", row["id"]}});
  session->commit();
  return Response::json_body(json{{"success", true}});
}

Response list_servers(Services& s, Request& req) {
  auto adapter = ap::require_ready(s.database);
  const tenant::Tenant t = s.auth.tenant(req);
  auto session = adapter->get_read_session();
  json data = json::array();
  for (const auto& row : ap::list_servers(*session, adapter->dialect(), t)) data.push_back(server_summary(t, row));
  return Response::json_body(json{{"success", true}, {"data", data}});
}

Response get_server(Services& s, Request& req) {
  auto adapter = ap::require_ready(s.database);
  const tenant::Tenant t = s.auth.tenant(req);
  auto session = adapter->get_read_session();
  return Response::json_body(json{
      {"success", true}, {"data", server_summary(t, load_server(*session, adapter->dialect(), t, req.param("slug")))}});
}

// Follows create_project: owner first, then the slug check within the tenant, and the row read
// back after the commit.
Response create_server(Services& s, Request& req) {
  auto adapter = ap::require_ready(s.database);
  json body = req.valid_body();
  json raw = req.json_body();
  const tenant::Tenant t = s.auth.tenant(req);
  json owner = ap::owner_of_new_row(t);
  auto session = adapter->get_session();
  auto d = adapter->dialect();
  std::string slug = body["slug"].get<std::string>();
  if (ap::find_server(*session, d, t, slug)) throw HttpError(409, "Server slug already exists");
  json row = {{"slug", ap::stored_slug(t, slug)}, {"org_id", owner}};
  // Only fields that were sent enter the row; a null that was sent is kept as null.
  for (const char* f : kServerWritable)
    if (raw.contains(f)) row[f] = body[f];
  db::insert_row(*session, d, "admin_servers", row);
  session->commit();
  return Response::json_body(json{{"success", true}, {"data", server_summary(t, load_server(*session, d, t, slug))}},
                             201);
}

Response update_server(Services& s, Request& req) {
  auto adapter = ap::require_ready(s.database);
  json body = req.valid_body();
  json raw = req.json_body();
  const tenant::Tenant t = s.auth.tenant(req);
  auto session = adapter->get_session();
  auto d = adapter->dialect();
  json row = load_server(*session, d, t, req.param("slug"));
  json changes = json::object();
  for (const char* f : kServerWritable)
    if (raw.contains(f)) changes[f] = body[f];
  // A request without any writable field is no error: nothing is written and the stored server is
  // answered.
  if (!changes.empty()) {
    db::update_row(*session, d, "admin_servers", text_of(row["id"]), changes);
    session->commit();
  }
  return Response::json_body(
      json{{"success", true},
           {"data", server_summary(t, load_server(*session, d, t, ap::shown_slug(t, text_of(row["slug"]))))}});
}

// A server goes only when nothing refers to it. Projects are checked before targets, so a server
// used in both ways is reported as referenced by project metadata, and the caller meets the second
// message only after clearing the first.
Response delete_server(Services& s, Request& req) {
  auto adapter = ap::require_ready(s.database);
  const tenant::Tenant t = s.auth.tenant(req);
  auto session = adapter->get_session();
  auto d = adapter->dialect();
  json row = load_server(*session, d, t, req.param("slug"));
  // Stored slugs: a reference is one of the same organisation's.
  json slug = {{"slug", row["slug"]}};
  if (!session
           ->query("SELECT id FROM " + db::quote_ident("admin_projects", d) + " WHERE primary_server_slug = :slug",
                   slug)
           .empty())
    throw HttpError(400, "Server still referenced by project metadata");
  // Needed besides the first check, as a project can deploy to a server that is not its primary
  // one.
  if (!session
           ->query("SELECT id FROM " + db::quote_ident("admin_project_targets", d) + " WHERE server_slug = :slug", slug)
           .empty())
    throw HttpError(400, "Server still referenced by project targets");
  // Deletes by id, which names the very row that was loaded for this tenant.
  session->execute("DELETE FROM " + db::quote_ident("admin_servers", d) + " WHERE id = :id", {{"id", row["id"]}});
  session->commit();
  return Response::json_body(json{{"success", true}});
}

}  // namespace zom::admin
