// The backend's folders and its root folder, resolved from the environment. Paths::resolve() is read
// once, when a context is made (services/host.h) or by the program's start-up before one exists;
// everything else is handed the folders it needs (`s.paths`). Nothing created.
#pragma once

#include <filesystem>

namespace zom {

struct Paths {
  std::filesystem::path backend_root;  // the program's folder: ZOM_ROOT, else the program's own
  std::filesystem::path data;          // TESSARYN_DATA_DIR, else <root>/data
  std::filesystem::path deploy_data;   // TESSARYN_DEPLOY_DATA_DIR, else <root>/plugins/deploy_data
  std::filesystem::path app_support;   // TESSARYN_APP_SUPPORT_DIR, else the per-user data folder
  std::filesystem::path config_file;   // ZOM_CONFIG_PATH, else <root>/config.yaml
  // The user's Library, shared with the maker's other applications (knowledge, notes, chunks,
  // commands, the VEK node's local secret): OLVANOR_LIBRARY_ROOT, else ~/Olvanor/Library.
  std::filesystem::path library;
  std::filesystem::path logs;  // TESSARYN_LOG_DIR, else "logs" in the working folder
  // The golden core: the framework core that scaffolds copy, syncs compare against and deploys lay
  // under a project's core. TESSARYN_GOLDEN_CORE_DIR, else <root>/golden-core.
  std::filesystem::path golden_core;
  std::filesystem::path iac_templates;  // TESSARYN_IAC_TEMPLATES_DIR, else <root>/iac_templates
  // The VEK node's read-only factory packs: OLVANOR_FACTORY_LIBRARY_ROOT, else "Olvanor/Factory
  // Library" in the per-user data folder (${XDG_DATA_HOME:-~/.local/share}).
  std::filesystem::path factory_library;
  // Where the backend makes its temporary files and folders: TMPDIR, else /tmp.
  std::filesystem::path temp;
  // The user's home folder "~" stands for: HOME, else "/".
  std::filesystem::path home;

  // Every folder from the process environment, now ("~" expanded, made absolute).
  static Paths resolve();
  // The writable folders under `root` (root/data, root/deploy_data, root/app_support, root/library,
  // root/logs, root/factory_library, root/tmp) and the home folder (root/home); the program's own
  // (backend_root, config_file, golden_core, iac_templates) as resolve() finds them.
  static Paths under(const std::filesystem::path& root);
};

namespace paths {

// The program's folder alone (ZOM_ROOT, else the program's own), for start-up before the .env file
// beside the program is loaded; Paths::resolve() gives it with every other folder.
std::filesystem::path backend_root();

}  // namespace paths

}  // namespace zom
