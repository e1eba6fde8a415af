// The /admin/workspaces routes: the configured workspace roots, and the subfolders of a folder inside
// one of them, for the administration console's folder picker. Nothing outside a listed root is
// listed, files never are, and nothing is written.
#include <algorithm>
#include <filesystem>

#include "base/strings.h"
#include "http/http_error.h"
#include "http/static_files.h"
#include "services/feature_module.h"
#include "services/roots/allowed_roots.h"

namespace zom::admin_workspaces {

namespace fs = std::filesystem;
using http::HttpError;
using json = nlohmann::ordered_json;

namespace {

// Answers the roots in the order list() gives them. With none configured, `data` is an empty array
// and the status stays 200, whereas browse answers 500.
http::Response list_roots(Services& s, http::Request& req) {
  json data = json::array();
  for (const auto& r : s.allowed_roots.list())
    data.push_back({{"path", r.path.string()}, {"name", r.name}, {"kind", r.kind}});
  return http::Response::json_body(json{{"success", true}, {"data", data}});
}

// The folder `rel` names inside `root`; 404 when it is no folder, 400 when it leaves the root.
fs::path folder_inside(const fs::path& root, const std::string& rel) {
  std::error_code ec;
  // Works on the text alone: "c/../b" becomes "b", while a leading ".." survives and is left for
  // confined_path to refuse.
  fs::path lexical = fs::path(rel).lexically_normal();
  auto inside = http::confined_path(root, lexical.string());
  if (!inside) throw HttpError(400, "Path escapes workspace root");
  // Tested after confinement, so a path outside the root gets 400 whether or not it exists. A
  // file, a missing path and an unreadable one all give 404.
  if (!fs::is_directory(*inside, ec)) throw HttpError(404, "Directory not found");
  return *inside;
}

http::Response browse(Services& s, http::Request& req) {
  json q = req.valid_query();
  auto listed = s.allowed_roots.list();
  if (listed.empty()) throw HttpError(500, "Workspace roots not configured");
  std::error_code ec;
  fs::path wanted = fs::absolute(q["root"].get<std::string>(), ec);
  if (ec || !fs::exists(wanted, ec)) throw HttpError(404, "Workspace root not found");
  // Resolves symlinks and ".." so that the allowlist is asked about the real location, not the
  // client's spelling of it. canonical needs an existing path, hence the check before it.
  fs::path resolved = fs::canonical(wanted, ec);
  if (ec) throw HttpError(404, "Workspace root not found");
  auto root = s.allowed_roots.find_root(resolved);
  if (!root) throw HttpError(400, "Workspace root is not in allowlist");

  // `path` is optional: on this non-const object q["path"] yields null when absent, which means
  // the root itself.
  std::string rel = q["path"].is_string() ? q["path"].get<std::string>() : "";
  fs::path folder = rel.empty() ? root->path : folder_inside(root->path, rel);
  std::vector<std::string> names;
  fs::directory_iterator it(folder, ec);
  if (ec) throw HttpError(403, "Cannot list directory contents");
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) throw HttpError(403, "Cannot list directory contents");
    std::error_code type_ec;
    // Uses its own error code so the iterator's is not overwritten; an entry whose type cannot be
    // read is left out instead of failing the listing. Links are followed, so a symlink to a
    // folder counts as one.
    if (it->is_directory(type_ec)) names.push_back(it->path().filename().string());
  }
  // Visible folders first, then hidden ones; each group by name without regard to case.
  std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    bool ha = !a.empty() && a[0] == '.', hb = !b.empty() && b[0] == '.';
    if (ha != hb) return !ha;
    return str::lower(a) < str::lower(b);
  });
  // Relative to the root, "." for the root itself, which is answered as "". Inside "c" the entry
  // "deeper" gets the path "c/deeper", ready to be sent back as the next `path`.
  fs::path base = folder.lexically_relative(root->path);
  std::string base_text = base == "." ? "" : base.generic_string();
  json entries = json::array();
  for (const auto& n : names)
    entries.push_back({{"name", n}, {"path", base_text.empty() ? n : base_text + "/" + n}, {"type", "directory"}});
  return http::Response::json_body(
      json{{"success", true}, {"data", {{"root", root->path.string()}, {"path", base_text}, {"entries", entries}}}});
}

void add_routes(http::Router& r, Services& s) {
  r.get("/roots", with(s, list_roots))
      .describe("The folders the console may browse")
      .tag("admin")
      .guarded(http::Scope::Admin);
  // `root` is required, which is why browse reads it as a string without a check.
  r.get("/browse", with(s, browse))
      .query({http::str_field("root").required().max_len(4096), http::str_field("path").max_len(4096)})
      .describe("The subfolders of a folder inside a workspace root")
      .tag("admin")
      .guarded(http::Scope::Admin);
}

}  // namespace

FeatureModule module() {
  return {.name = "admin_workspaces",
          .prefix = "/admin/workspaces",
          .order = router_order::admin_workspaces,
          .add_routes = add_routes};
}

}  // namespace zom::admin_workspaces
