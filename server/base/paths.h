// The backend's writable locations and its root folder; computed on every call, nothing created.
#pragma once

#include <filesystem>

namespace zom::paths {

// Folder holding the backend program (ZOM_ROOT).
std::filesystem::path backend_root();
// Overrides the backend root (tests only; also set from ZOM_ROOT when present).
void set_backend_root_for_testing(const std::filesystem::path& root);

std::filesystem::path deploy_data_dir();  // TESSARYN_DEPLOY_DATA_DIR, else <root>/plugins/deploy_data
std::filesystem::path data_dir();         // TESSARYN_DATA_DIR, else <root>/data
std::filesystem::path config_path();      // ZOM_CONFIG_PATH, else <root>/config.yaml
std::filesystem::path app_support_dir();  // TESSARYN_APP_SUPPORT_DIR, else the per-user data folder
// The user's Library, shared with the maker's other applications (knowledge, notes, chunks, commands,
// the VEK node's local secret): OLVANOR_LIBRARY_ROOT, else ~/Olvanor/Library; "~" expanded, made absolute.
std::filesystem::path library_root();
// The backend's log folder: TESSARYN_LOG_DIR, else "logs" in the working folder; made absolute.
std::filesystem::path log_dir();

// The golden core: the framework core that scaffolds copy, syncs compare against and deploys lay
// under a project's core. TESSARYN_GOLDEN_CORE_DIR, else <root>/golden-core; "~" expanded, absolute.
std::filesystem::path golden_core_dir();
// The infrastructure export's templates: TESSARYN_IAC_TEMPLATES_DIR, else <root>/iac_templates.
std::filesystem::path iac_templates_dir();

// The VEK node's read-only factory packs: OLVANOR_FACTORY_LIBRARY_ROOT, else "Olvanor/Factory Library"
// in the per-user data folder (${XDG_DATA_HOME:-~/.local/share}); "~" expanded, made absolute.
std::filesystem::path factory_library_root();

}  // namespace zom::paths
