/*
 * Keeps the fixed set of Library folders, creates them on disk and describes them as JSON. The
 * list in categories() drives the rest: ensure_library makes one folder for each id, and overview
 * reports each with its label, path and whether it exists. overview only reads the disk, so
 * folders that ensure_library has not made yet show up as missing.
 */
#include "features/library_api/library.h"

#include <cctype>

#include "platform/app_paths.h"
#include "services/projects/allowed_roots.h"

namespace zom::library_api {

namespace fs = std::filesystem;

const std::vector<std::string>& categories() {
  static const std::vector<std::string> ids = {"knowledge", "notes",    "chunks",      "capabilities",
                                               "commands",  "services", "attachments", "collections"};
  return ids;
}

bool is_category(const std::string& id) {
  for (const auto& c : categories())
    if (c == id) return true;
  return false;
}

// Each letter after a non-letter is made upper case and the others lower case, so "my_notes"
// becomes "My Notes". The casts to unsigned char are needed because the cctype functions are
// undefined for negative values.
std::string label_of(const std::string& id) {
  std::string out;
  bool start = true;
  for (char c : id) {
    char ch = c == '_' ? ' ' : c;
    bool letter = std::isalpha(static_cast<unsigned char>(ch)) != 0;
    out += letter ? static_cast<char>(start ? std::toupper(static_cast<unsigned char>(ch))
                                            : std::tolower(static_cast<unsigned char>(ch)))
                  : ch;
    start = !letter;
  }
  return out;
}

// Can be called again at any time, since create_directories does not treat an existing folder as
// an error.
void ensure_library(const fs::path& root) {
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) throw std::runtime_error("Cannot create the Library folder " + root.string() + ": " + ec.message());
  for (const auto& c : categories()) {
    fs::create_directories(root / c, ec);
    if (ec) throw std::runtime_error("Cannot create the Library folder " + (root / c).string() + ": " + ec.message());
  }
}

std::string display_path(const fs::path& path, const fs::path& home) {
  std::error_code ec;
  fs::path resolved_home = fs::weakly_canonical(home, ec);
  // Home is tried as given and then with its links resolved, so a path written either way is
  // shortened.
  for (const fs::path& h : {home, ec ? home : resolved_home}) {
    // An empty home or the root folder is skipped, as otherwise every absolute path would begin
    // with "~".
    if (h.empty() || h == h.root_path() || !app_paths::lies_within(path, h)) continue;
    fs::path rest = path.lexically_relative(h);
    return rest.empty() || rest == "." ? "~" : "~/" + rest.string();
  }
  return path.string();
}

json overview(const fs::path& root, const fs::path& factory_root, const fs::path& home) {
  std::error_code ec;
  json cats = json::array();
  for (const auto& c : categories()) {
    fs::path p = root / c;
    cats.push_back({{"id", c},
                    {"label", label_of(c)},
                    {"path", p.string()},
                    {"display_path", display_path(p, home)},
                    {"exists", fs::is_directory(p, ec)}});
  }
  return json{
      {"status", "ok"},
      {"root", {{"path", root.string()}, {"display_path", display_path(root, home)}}},
      {"userLibrary", {{"path", root.string()}, {"display_path", display_path(root, home)}, {"editable", true}}},
      {"factoryLibrary", {{"editable", false}, {"managedBy", "vek"}, {"exists", fs::exists(factory_root, ec)}}},
      {"runtime", {{"portable", false}}},
      {"categories", cats},
      {"ownership",
       {{"library", "Portable user content shared by Olvanor applications"},
        {"applicationData", "Tessaryn deployment state, databases, credentials, profiles, and logs"},
        {"factoryData", "VEK-managed, read-only factory packs in the XDG data folder"}}}};
}

}  // namespace zom::library_api
