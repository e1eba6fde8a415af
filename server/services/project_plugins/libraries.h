// The project plugin libraries beside the program (project_plugins/*.so under the backend root): which
// ones there are and how they are opened. The module loader (feature modules) and the deploy app-type
// registry (deploy plugins) both read them through here, so both see the same libraries in the same
// order with the same skipped names.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace zom::project_plugins {

// What a library may export: a feature module, and plugins of the deploy app-type registry.
inline constexpr const char* kFeatureEntry = "tessaryn_plugin_register";
inline constexpr const char* kDeployEntry = "tessaryn_deploy_plugin_register";

struct Library {
  std::string name;            // file stem without a leading "lib"
  std::string qualified_name;  // project_plugins.<name>
  std::filesystem::path path;
};

// The *.so files of {backend_root}/project_plugins in name order; names starting with "test_" and the
// name "conftest" are skipped. None when the folder is missing.
std::vector<Library> list_libraries(const std::filesystem::path& backend_root);

// True for the names discovery skips ("test_…", "conftest").
bool skipped_name(const std::string& name);

// Opens a library (RTLD_NOW | RTLD_LOCAL; opening it again gives the same handle, and it is never
// closed) and looks up `entry`. Null with `error` set when either fails.
void* open_entry(const Library& library, const char* entry, std::string* error);

}  // namespace zom::project_plugins
