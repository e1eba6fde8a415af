// The /admin/projects file editor: a project's folder tree, reading and writing one file (at most
// 2 MiB, with a content hash against lost updates) and its uncommitted changes. Every path is
// confined to the project's workspace root or storage root; in self-host mode that root must lie
// inside a configured workspace root.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "auth/current_user.h"
#include "auth/instance_mode.h"
#include "base/encoding.h"
#include "base/file_text.h"
#include "base/local_time.h"
#include "base/log.h"
#include "base/redact.h"
#include "base/strings.h"
#include "features/admin_files/project_files.h"
#include "http/http_error.h"
#include "platform/state_file.h"
#include "services/admin_projects/admin_projects.h"
#include "services/feature_module.h"
#include "services/projects/allowed_roots.h"
#include "services/roots/allowed_roots.h"

namespace zom::admin_files {

namespace fs = std::filesystem;
namespace ap = admin_projects;
using http::HttpError;
using json = nlohmann::ordered_json;

namespace {

// The checks use ">", so 2097152 bytes pass and 2097153 are refused.
constexpr uintmax_t kMaxFileBytes = 2 * 1024 * 1024;
constexpr size_t kMaxEntries = 500;

// A null, as an unset database column gives, reads as an empty text, so callers test for one case
// only.
std::string text_of(const json& v) { return v.is_string() ? v.get<std::string>() : ""; }

// Throws instead of returning an empty text; file_entry relies on that to recognise a link without
// a target.
std::string modified_at(const fs::path& p) {
  std::error_code ec;
  auto ft = fs::last_write_time(p, ec);
  if (ec) throw std::runtime_error("cannot read the modification time of a listed file");
  auto sys = std::chrono::floor<std::chrono::microseconds>(std::chrono::file_clock::to_sys(ft));
  return local_time::iso(local_time::to_local(sys));
}

// Both paths must already be resolved, since the comparison is purely lexical. The root itself
// gives "" rather than ".", which lets tree_node build child paths without a "./" in front.
std::string relative_text(const fs::path& p, const fs::path& root) {
  fs::path rel = p.lexically_relative(root);
  return rel == "." ? "" : rel.generic_string();
}

// The project's root for a scope, mapped, checked and (storage) created.
fs::path project_root(Services& s, http::Request& req, const std::string& slug, const json& scope_value) {
  // Case is ignored and an empty scope means the workspace, so "STORAGE" and "storage" are the
  // same.
  std::string scope = str::lower(text_of(scope_value).empty() ? "workspace" : text_of(scope_value));
  if (scope != "workspace" && scope != "storage") throw HttpError(400, "Invalid file scope");
  auto adapter = ap::require_ready(s.database);
  json project;
  {
    // The record is copied out so that the session ends with this block, before any work on the
    // file system.
    auto session = adapter->get_read_session();
    // The lookup is limited to the caller's tenant, so a project of another tenant answers 404
    // just like an unknown slug.
    auto found = ap::find_project(*session, adapter->dialect(), s.auth.tenant(req), slug);
    if (!found) throw HttpError(404, "Project not found");
    project = *found;
  }
  std::string stored;
  if (scope == "workspace") {
    stored = text_of(project["workspace_root"]);
    if (str::trim(stored).empty()) throw HttpError(400, "Project workspace root not configured");
  } else {
    if (ap::normalize_scope(project["database_scope"]) == "external")
      throw HttpError(400, "External database projects cannot browse ZOM-managed storage");
    stored = text_of(project["storage_root"]);
    if (str::trim(stored).empty()) {
      // The folder is derived from the slug for this request; nothing here stores it in the
      // project record.
      auto folder = ap::default_storage_folder(ap::storage_base(s.env, s.paths.home), text_of(project["slug"]));
      if (!folder) throw HttpError(400, "Project storage root not configured");
      stored = folder->string();
    }
  }
  std::error_code ec;
  fs::path host = roots::host_project_root(s.env, s.paths.home);
  // A storage root may not exist yet, so only its existing part can be resolved. Links are
  // followed before the checks below, which therefore judge where the root really lies and not how
  // it is spelled.
  fs::path root = fs::weakly_canonical(map_root_alias(host, stored, s.paths.home), ec);
  if (ec) root = map_root_alias(host, stored, s.paths.home);
  // Self-host: a project's folders are the server's folders; only configured roots may be opened,
  // and a storage root is not created anywhere else.
  if (s.instance_mode.self_host() && !s.allowed_roots.root_holding(root))
    throw HttpError(400, "Project root is outside the configured workspace roots");
  // Nor, whatever root holds it, in or around another organisation's project folder.
  if (auto why = projects::foreign_folder_refusal(s, root, s.auth.tenant(req))) throw HttpError(403, *why);
  // A workspace root must already be there, while a missing storage root is created. This has to
  // stay below the two refusals, or a refused request would leave a folder behind.
  if (scope == "workspace") {
    if (!fs::exists(root, ec)) throw HttpError(400, "Project workspace root does not exist");
    if (!fs::is_directory(root, ec)) throw HttpError(400, "Project workspace root is not a directory");
  } else if (!fs::exists(root, ec)) {
    fs::create_directories(root, ec);
    if (ec) throw HttpError(500, "Unable to prepare storage root: " + redact::mask_sensitive_str(ec.message()));
  } else if (!fs::is_directory(root, ec)) {
    throw HttpError(400, "Project storage root is not a directory");
  }
  // The root exists by now and can be resolved in full; relative_text and the confinement depend
  // on this form.
  return fs::canonical(root);
}

// The project root the address's slug and the query's scope name, and `rel` confined to it.
struct Place {
  fs::path root;
  fs::path target;
};
Place place_in_project(Services& s, http::Request& req, const json& query, const std::string& rel) {
  // `query` is const, so "scope" must be present before it is indexed; the default in scope_field
  // provides it.
  fs::path root = project_root(s, req, req.param("slug"), query["scope"]);
  fs::path target = confined(root, rel);
  return {std::move(root), std::move(target)};
}

// Describes one member of a folder. Directories carry a null size, files a number.
json file_entry(const fs::path& p, const std::string& rel, bool is_dir) {
  std::error_code ec;
  json size = nullptr;
  if (!is_dir) {
    auto n = fs::file_size(p, ec);
    // A link without a target has no size to ask for and is listed with 0. Any other failure means
    // the file went away after the folder was read, and the exception ends the whole listing.
    if (ec) n = fs::is_symlink(fs::symlink_status(p, ec)) ? 0 : throw std::runtime_error("a listed file vanished");
    size = n;
  }
  std::string when;
  try {
    when = modified_at(p);
  } catch (const std::exception&) {
    // A link that leads nowhere: the link's own time.
    auto st = fs::symlink_status(p, ec);
    if (!fs::is_symlink(st)) throw;
    // The empty text turns into a null modified_at in the entry.
    when = "";
  }
  return json{{"name", p.filename().string()},
              {"path", rel},
              {"type", is_dir ? "directory" : "file"},
              {"size", size},
              {"modified_at", when.empty() ? json(nullptr) : json(when)}};
}

// Lists one folder and calls itself for its subfolders. `level` starts at 1, so depth 1 gives just
// the folder's own entries and depth 3 reaches two folders further down. The depth also bounds
// links that point back up the tree.
json tree_node(const fs::path& root, const fs::path& folder, int level, int depth) {
  struct Member {
    std::string name;
    bool dir;
  };
  std::vector<Member> members;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) throw HttpError(403, "Unable to access directory contents");
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) throw HttpError(403, "Unable to access directory contents");
    // A separate error code keeps a member whose type can't be read from ending the loop; it
    // counts as a file, and so does a link without a target.
    std::error_code type_ec;
    members.push_back({it->path().filename().string(), it->is_directory(type_ec)});
  }
  // Folders come first, then names without regard to case. The sort is stable, so "A" and "a" keep
  // the order in which the directory gave them.
  std::stable_sort(members.begin(), members.end(), [](const Member& a, const Member& b) {
    if (a.dir != b.dir) return a.dir;
    return str::lower(a.name) < str::lower(b.name);
  });
  // Cutting after the sort drops files before folders: 50 folders and 550 files leave all 50
  // folders and the first 450 files.
  if (members.size() > kMaxEntries) members.resize(kMaxEntries);
  std::string base = relative_text(folder, root);
  json entries = json::array(), children = json::array();
  for (const auto& m : members) {
    std::string rel = base.empty() ? m.name : base + "/" + m.name;
    entries.push_back(file_entry(folder / m.name, rel, m.dir));
  }
  if (level < depth) {
    for (const auto& e : entries) {
      if (e["type"] != "directory") continue;
      // is_directory follows links, so a listed folder may lead out of the root; each one is
      // confined again before it is opened, and one that leads out fails the whole request with
      // 400. The result is the resolved path, so a child node reached through a link shows the
      // path of the link's target.
      fs::path child = confined(root, e["path"].get<std::string>());
      children.push_back(tree_node(root, child, level + 1, depth));
    }
  }
  json node = {{"path", base}, {"entries", entries}};
  // The key is left out when no subfolder was listed, so clients must not expect an empty array.
  if (!children.empty()) node["children"] = children;
  return node;
}

std::string read_bytes(const fs::path& p) {
  auto text = file_text::read(p);
  if (!text) throw std::runtime_error("cannot open the file for reading");
  return *text;
}

// Standard Base64 as a lenient decoder takes it: characters outside the alphabet are dropped, the
// padding must be right.
std::string decode_base64(const std::string& text) {
  std::string kept;
  kept.reserve(text.size());
  for (unsigned char c : text)
    if (std::isalnum(c) || c == '+' || c == '/' || c == '=') kept += static_cast<char>(c);
  // "YW Jj" loses its blank and decodes to "abc", while "abc" has three characters without padding
  // and is refused.
  auto bytes = auth::base64_decode_strict(kept);
  if (!bytes) throw HttpError(400, "Invalid base64 payload: Incorrect padding");
  return *bytes;
}

http::Response tree(Services& s, http::Request& req) {
  json q = req.valid_query();
  auto [root, folder] = place_in_project(s, req, q, text_of(q["path"]));
  std::error_code ec;
  if (!fs::exists(folder, ec)) throw HttpError(404, "Path not found");
  if (!fs::is_directory(folder, ec)) throw HttpError(400, "Requested path is not a directory");
  // The schema limits depth to 1 to 3, so the value fits an int.
  json node = tree_node(root, folder, 1, static_cast<int>(q["depth"].get<long long>()));
  return http::Response::json_body(json{{"success", true}, {"data", node}});
}

http::Response read_file(Services& s, http::Request& req) {
  json q = req.valid_query();
  auto [root, target] = place_in_project(s, req, q, req.param("file_path"));
  std::error_code ec;
  if (!fs::is_regular_file(target, ec)) throw HttpError(404, "File not found");
  // Asking for the size first avoids loading a huge file. If the size can't be read, file_size
  // returns the largest value of its type, which lands in the same refusal.
  if (fs::file_size(target, ec) > kMaxFileBytes) throw HttpError(413, "File exceeds 2MB read limit");
  std::string bytes = read_bytes(target);
  // The file may have grown between the size check and the read, so the bytes actually read are
  // measured again.
  if (bytes.size() > kMaxFileBytes) throw HttpError(413, "File exceeds 2MB read limit");
  // A JSON string must hold valid UTF-8, so other bytes travel as Base64. Hash and size describe
  // the raw bytes in both cases, and the hash can be sent back as expected_sha256 whatever the
  // encoding.
  bool text = auth::is_valid_utf8(bytes);
  return http::Response::json_body(json{{"success", true},
                                        {"data",
                                         {{"path", relative_text(target, root)},
                                          {"encoding", text ? "utf-8" : "base64"},
                                          {"content", text ? bytes : auth::base64_encode(bytes)},
                                          {"sha256", auth::sha256_hex(bytes)},
                                          {"size", bytes.size()},
                                          {"modified_at", modified_at(target)}}}});
}

// Checks the path and its parent, decodes and measures the content, then compares the hash and
// writes while holding the file's lock.
http::Response write_file(Services& s, http::Request& req) {
  json q = req.valid_query();
  json body = req.valid_body();
  auto [root, target] = place_in_project(s, req, q, req.param("file_path"));
  std::error_code ec;
  if (fs::is_directory(target, ec)) throw HttpError(400, "Path is a directory");
  fs::path parent = target.parent_path();
  if (!fs::exists(parent, ec)) {
    if (!body["create_parents"].get<bool>()) throw HttpError(400, "Parent directory does not exist");
    fs::create_directories(parent, ec);
    // For "a.txt/b/c.txt" with a file "a.txt", the parent "a.txt/b" does not exist and creating it
    // fails here. For "a.txt/c.txt" the parent exists as a file and the branch below answers.
    if (ec) throw HttpError(400, "Parent path is a file");
  } else if (!fs::is_directory(parent, ec)) {
    throw HttpError(400, "Parent path is a file");
  }
  std::string content = body["content"].get<std::string>();
  std::string bytes = body["encoding"] == "base64" ? decode_base64(content) : std::move(content);
  // The limit counts decoded bytes. 2 MiB take 2796204 Base64 characters, which still fit the 4
  // MiB the schema allows for `content`.
  if (bytes.size() > kMaxFileBytes) throw HttpError(413, "Writes limited to 2MB per file");

  // The target has its links resolved, so two names of one file ask for the same path's lock. A
  // mutex holds back writers in this process only.
  std::lock_guard<std::mutex> lock(s.file_locks.of(target));  // the hash check and the write as one step
  bool exists = fs::is_regular_file(target, ec);
  const json& expected = body["expected_sha256"];
  // Without a hash the write is unconditional and creates or replaces the file. With one, the file
  // must exist and still hold the content the client last read.
  if (expected.is_string()) {
    if (!exists) throw HttpError(409, "File missing; cannot verify hash");
    if (auth::sha256_hex(read_bytes(target)) != expected.get<std::string>())
      throw HttpError(409, "File has changed since last read");
  }
  state_file::WriteOptions opts;
  // Replacing a file must not change its permissions, such as the execute bit of a script.
  opts.keep_mode = true;
  try {
    state_file::write_text(target, bytes, opts);
  } catch (const std::exception& e) {
    // The cause goes to the log in redacted form, and the client gets a fixed text.
    log::get("zom.admin")->error("File editor write failed: {}", redact::safe_error_message(e));
    throw HttpError(500, "Write failed: internal error (details in the server log)");
  }
  log::get("zom.admin")->info("File editor wrote {} ({} bytes)", target.string(), bytes.size());
  return http::Response::json_body(json{{"success", true},
                                        {"data",
                                         {{"path", relative_text(target, root)},
                                          {"size", bytes.size()},
                                          {"sha256", auth::sha256_hex(bytes)},
                                          {"modified_at", modified_at(target)}}}});
}

// The file must exist in the working copy, so a deleted file answers 404 instead of a diff of its
// removal.
http::Response diff(Services& s, http::Request& req) {
  json q = req.valid_query();
  auto [root, target] = place_in_project(s, req, q, text_of(q["path"]));
  std::error_code ec;
  if (!fs::is_regular_file(target, ec)) throw HttpError(404, "File not found");
  // The limit applies to each of the two git runs, so a request can take about 20 seconds. Git's
  // own failures come back as text with status 200.
  std::string text = git_diff(s.git, root, relative_text(target, root), std::chrono::seconds(10));
  return http::Response::json_body(json{{"success", true}, {"data", {{"diff", text}}}});
}

// Built on the first call and shared by later ones.
http::SchemaPtr save_request() {
  static auto schema =
      http::make_schema("FileSaveRequest", {http::str_field("content").required().max_len(4 * 1024 * 1024),
                                            http::str_field("encoding").def("utf-8").one_of({"utf-8", "base64"}),
                                            http::bool_field("create_parents").def(false),
                                            http::str_field("expected_sha256").nullable().max_len(128)});
  return schema;
}

// The schema limits the length only; project_root checks the value, so an unknown scope answers
// 400 and not 422.
http::Field scope_field() { return http::str_field("scope").def("workspace").max_len(32); }

void add_routes(http::Router& r, Services& s) {
  // tree and diff before the read route: a file named "tree" or "diff" in the root is not readable.
  r.get("/{slug}/files/tree", with(s, tree))
      .query(
          {http::str_field("path").def("").max_len(4096), http::int_field("depth").def(1).min(1).max(3), scope_field()})
      .describe("A project's folder tree (at most 500 entries per folder, 3 levels)")
      .tag("admin")
      .guarded(http::Scope::Admin);
  r.get("/{slug}/files/diff", with(s, diff))
      .query({http::str_field("path").required().max_len(4096), scope_field()})
      .describe("Uncommitted changes of a project file against HEAD")
      .tag("admin")
      .guarded(http::Scope::Admin);
  // The path parameter spans slashes, so "img/dot.png" arrives as one value.
  r.get("/{slug}/files/{file_path:path}", with(s, read_file))
      .query({scope_field()})
      .describe("Read a project file (at most 2 MiB)")
      .tag("admin")
      .guarded(http::Scope::Admin);
  // The 8 MiB limit applies to the JSON as sent, where escaped characters take more room than in
  // the decoded `content`.
  r.put("/{slug}/files/{file_path:path}", with(s, write_file))
      .query({scope_field()})
      .body(save_request())
      .max_body(8 * 1024 * 1024)
      .describe("Write a project file (at most 2 MiB), optionally only over the content last read")
      .tag("admin")
      .guarded(http::Scope::Admin);
}

}  // namespace

FeatureModule module() {
  return {.name = "admin_files",
          .prefix = "/admin/projects",
          .order = router_order::admin_projects,
          .add_routes = add_routes};
}

}  // namespace zom::admin_files
