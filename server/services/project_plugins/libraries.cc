/*
 * Finds the plugin libraries in the backend's folder and looks up an entry point in one of them;
 * listing only reads file names, and a library is loaded when open_entry is called with its
 * record.
 */
#include "services/project_plugins/libraries.h"

#include <algorithm>

#include "base/strings.h"
#include "platform/shared_library.h"

namespace zom::project_plugins {

namespace fs = std::filesystem;

bool skipped_name(const std::string& name) { return str::starts_with(name, "test_") || name == "conftest"; }

std::vector<Library> list_libraries(const fs::path& backend_root) {
  std::vector<Library> out;
  fs::path dir = backend_root / "project_plugins";
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return out;
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (entry.path().extension() == ".so") files.push_back(entry.path());
  }
  // Directory iteration has no set order, so sorting makes the result repeatable.
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    std::string name = file.stem().string();
    // The prefix goes first, so libtest_x.so becomes test_x and is skipped.
    if (str::starts_with(name, "lib")) name = name.substr(3);
    if (skipped_name(name)) continue;
    out.push_back({name, "project_plugins." + name, file});
  }
  return out;
}

void* open_entry(const Library& library, const char* entry, std::string* error) {
  void* symbol = nullptr;
  // An empty answer means success.
  std::string why = shared_library::open(library.path.string(), {{entry, &symbol}});
  if (why.empty()) return symbol;
  if (error) *error = why;
  return nullptr;
}

}  // namespace zom::project_plugins
