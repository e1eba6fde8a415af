/*
 * Finds script plugins in the root folders and answers what they hold. A lookup by id checks the
 * id, tries the roots in order and returns a Plugin once a folder's manifest can be read; the
 * listing walks the same roots and builds a Plugin for each folder it accepts. The icon and
 * instructions lookups start from such a Plugin and pass file names through contained_file,
 * because a manifest may name a path that leads out of its folder. Most file system errors are
 * treated as "nothing there" and do not reach the caller as exceptions.
 */
#include "features/plugins_api/discovery.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include "base/file_text.h"
#include "base/json_access.h"
#include "base/json_reader.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "platform/app_paths.h"
#include "services/projects/allowed_roots.h"

namespace zom::plugins_api {

namespace fs = std::filesystem;
namespace ja = json_access;

namespace {

constexpr size_t kMaxManifestBytes = 1 << 20;

// Follows links: a link to a regular file counts as one, so callers that care where the file lies
// must resolve the path themselves. A failing stat reads as false.
bool is_regular(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Entries are filtered by name alone, so plain files come back too and the caller checks for
// folders. An error while reading ends the walk and keeps the names gathered so far. Sorting makes
// the result independent of the order the file system lists entries in.
std::vector<std::string> folder_names(const fs::path& root) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (is_plain_id(name)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

fs::path installation_root(const fs::path& backend_root) {
  std::error_code ec;
  fs::path start = fs::weakly_canonical(fs::absolute(backend_root, ec), ec);
  for (fs::path p = start; !p.empty(); p = p.parent_path()) {
    if (fs::is_regular_file(p / "server" / "app" / "main.cc", ec)) return p;
    // The parent of "/" is "/" itself, so without this stop the walk would never end.
    if (p == p.parent_path()) break;
  }
  return start;
}

std::vector<fs::path> plugin_roots(const Services& s) {
  std::error_code ec;
  if (!s.env.plugins_dir.empty()) return {fs::absolute(app_paths::expand_user(s.env.plugins_dir, s.paths.home), ec)};
  return {installation_root(s.paths.backend_root) / "plugins", s.paths.home / ".tessaryn" / "plugins"};
}

bool is_plain_id(const std::string& id) {
  if (id.empty() || id.size() > 255 || id.front() == '.') return false;
  // Read as unsigned char, since a signed char would make the bytes of non-ASCII UTF-8 letters
  // negative and so refuse them as control characters.
  for (unsigned char c : id)
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return false;
  return true;
}

std::optional<json> read_manifest(const fs::path& dir) {
  fs::path file = dir / "plugin.json";
  if (!is_regular(file)) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  json manifest = json_reader::parse_or_discarded<json>(in, {.max_bytes = kMaxManifestBytes});
  // Text that does not parse comes back as a discarded value, which is not an object, so broken
  // JSON ends here together with arrays, plain values and `{}`.
  if (!manifest.is_object() || manifest.empty()) return std::nullopt;
  return manifest;
}

std::optional<Plugin> find_plugin(const Services& s, const std::string& id) {
  if (!is_plain_id(id)) return std::nullopt;
  for (const fs::path& root : plugin_roots(s)) {
    std::error_code ec;
    fs::path dir = root / id;
    if (!fs::is_directory(dir, ec)) continue;
    // A folder without a usable manifest does not end the search: the same name in a later root
    // can still answer.
    if (auto manifest = read_manifest(dir)) return Plugin{id, dir, std::move(*manifest)};
  }
  return std::nullopt;
}

std::optional<fs::path> contained_file(const fs::path& dir, const std::string& name) {
  if (name.empty() || name.find('\0') != std::string::npos) return std::nullopt;
  if (!is_regular(dir / name)) return std::nullopt;  // the common case (no such icon) without resolving
  std::error_code ec;
  fs::path base = fs::canonical(dir, ec);
  if (ec) return std::nullopt;
  // An absolute `name` replaces `base` in this join, and ".." or a link can lead elsewhere, so the
  // containment check has to be made on the resolved target, not on the text.
  fs::path target = fs::canonical(base / name, ec);
  if (ec || target == base || !app_paths::lies_within(target, base) || !is_regular(target)) return std::nullopt;
  return target;
}

std::optional<fs::path> icon_file(const Plugin& p) {
  if (auto named = ja::nonempty_text(p.manifest, "icon"))
    if (auto f = contained_file(p.dir, *named)) return f;
  for (const char* name : {"icon.png", "icon.jpg", "icon.jpeg", "icon.webp", "icon.svg"})
    if (auto f = contained_file(p.dir, name)) return f;
  return std::nullopt;
}

std::string icon_media_type(const fs::path& icon) {
  std::string ext = str::lower(icon.extension().string());
  if (ext == ".png") return "image/png";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".webp") return "image/webp";
  if (ext == ".svg") return "image/svg+xml";
  return "application/octet-stream";
}

std::optional<std::string> readme_text(const Plugin& p) {
  std::optional<fs::path> file;
  if (auto named = ja::nonempty_text(p.manifest, "readme")) file = contained_file(p.dir, *named);
  for (const char* name : {"README.md", "README.txt", "readme.md", "readme.txt", "INSTRUCTIONS.md"}) {
    if (file) break;
    file = contained_file(p.dir, name);
  }
  if (!file) return std::nullopt;
  return utf8::repaired(file_text::read(*file).value_or(""));
}

json listed_manifest(const Plugin& p) {
  json out = p.manifest;
  out["_dir"] = p.dir.string();
  out["_hasIcon"] = icon_file(p).has_value();
  return out;
}

json list_plugins(const Services& s) {
  std::vector<std::pair<std::string, json>> found;  // sort key, manifest
  std::set<std::string> seen;
  for (const fs::path& root : plugin_roots(s)) {
    std::error_code ec;
    if (!fs::is_directory(root, ec)) continue;
    for (const std::string& folder : folder_names(root)) {
      fs::path dir = root / folder;
      if (!fs::is_directory(dir, ec)) continue;
      std::optional<json> manifest = read_manifest(dir);
      if (!manifest) continue;
      // Duplicates are judged by the manifest's trimmed id, with the folder name standing in when
      // there is none. An id of blanks alone trims to nothing and the folder is skipped.
      std::string id = str::trim(ja::text(*manifest, "id").value_or(folder));
      if (id.empty() || !seen.insert(id).second) continue;
      // Taken before the manifest is moved into the Plugin below.
      std::string key = str::lower(ja::nonempty_text(*manifest, "name").value_or(id));
      found.emplace_back(std::move(key), listed_manifest(Plugin{folder, dir, std::move(*manifest)}));
    }
  }
  // Stable, so entries with equal keys, such as "Backup" and "backup", stay in the order of roots
  // and folder names.
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  json plugins = json::array();
  for (auto& [key, manifest] : found) plugins.push_back(std::move(manifest));
  return plugins;
}

}  // namespace zom::plugins_api
