// Where the shell runs from (a development source tree or an installed bundle) and where the
// backend, its working folder and its database are in each case.
//
// Linux layouts:
//   source tree  a checkout holding `server/app/main.cc`; the shell runs from its build output
//                (`<build>/bin/tessaryn`) and the development backend is the `tessaryn-backend`
//                built beside it. TESSARYN_APP_DIR names the checkout explicitly.
//   bundle       an install folder: `<install>/tessaryn` with the backend program at
//                `<install>/backend/tessaryn-backend` (the folder of the shell program is the
//                application's resources folder); all writable state lives in the per-user
//                application data folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tessaryn::shell {

// The file whose presence marks a folder as the product's source root.
inline constexpr const char* kSourceMarker = "server/app/main.cc";

// The source root: TESSARYN_APP_DIR when it names one, else the first of `program` and its
// parents that holds the marker. None means the bundle layout.
std::optional<std::filesystem::path> find_app_dir(const std::filesystem::path& program);

// The running shell program (/proc/self/exe); empty when it cannot be determined.
std::filesystem::path current_program();

// The application resources folder of the bundle layout: the folder of the shell program.
std::filesystem::path resources_dir(const std::filesystem::path& program);

enum class Layout { kSourceTree, kBundle };

// Paths of one backend start.
struct BackendPaths {
  Layout layout = Layout::kBundle;
  std::filesystem::path working_dir;
  std::filesystem::path dev_env_dir;  // source tree: the build output folder of the shell
  std::filesystem::path program;      // the backend program (bundle) or the development runner
  std::filesystem::path db_file;
  std::filesystem::path data_root;                 // bundle: the application data folder
  std::filesystem::path source_root;               // source tree: the checkout
  std::filesystem::path backend_data;              // the backend's data folder, which it locks while it runs
  std::optional<std::filesystem::path> port_file;  // `.backend-port`; none without a data folder
};

}  // namespace tessaryn::shell
