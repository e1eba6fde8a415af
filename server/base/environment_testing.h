// For tests: the settings a context is handed, made by the test instead of read from the process
// environment.
#pragma once

#include <filesystem>

#include "base/environment.h"

namespace zom::env_testing {

// The settings start-up reads for a backend laid out in `root` as testing_support::backend_folder_env
// names it (its settings, storage and VEK data folders there), every other setting unset. The folders
// themselves are Paths::under(root).
inline Environment settings_under(const std::filesystem::path& root) {
  Environment env;
  env.settings_dir = (root / "settings").string();
  env.storage_base = (root / "storage").string();
  env.vek_data_dir = (root / "vek_data").string();
  return env;
}

}  // namespace zom::env_testing
