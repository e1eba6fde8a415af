/*
 * Works out the backend's folders from environment variables, with a default for each. The root
 * folder is found first because several defaults lie under it. Most values then pass through one
 * helper that expands "~", makes them absolute and resolves links. The environment is read anew on
 * each call, so a Paths made earlier does not see later changes.
 */
#include "base/paths.h"

#include <unistd.h>

#include "platform/app_paths.h"

namespace zom {

namespace fs = std::filesystem;

namespace {

fs::path absolute_resolved(const std::string& value) {
  fs::path p = fs::absolute(app_paths::expand_user(value, app_paths::home_dir()));
  std::error_code ec;
  // Resolves links in the part of the path that exists and keeps the rest, so a folder not yet
  // created is fine.
  fs::path r = fs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : r;
}

// The variable's value made absolute, else `fallback`.
fs::path from_env(const char* name, const fs::path& fallback) {
  std::string v = app_paths::env_trimmed(name);
  return v.empty() ? fallback : absolute_resolved(v);
}

}  // namespace

fs::path paths::backend_root() {
  std::string env = app_paths::env_trimmed("ZOM_ROOT");
  if (!env.empty()) return absolute_resolved(env);
  std::error_code ec;
  // The link names the running program's file on Linux, whatever the working folder is.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fs::current_path();
  return exe.parent_path();
}

Paths Paths::resolve() {
  Paths p;
  p.home = app_paths::home_dir();
  p.backend_root = paths::backend_root();
  const fs::path& root = p.backend_root;
  p.data = from_env("TESSARYN_DATA_DIR", root / "data");
  p.deploy_data = from_env("TESSARYN_DEPLOY_DATA_DIR", root / "plugins" / "deploy_data");
  p.app_support = from_env("TESSARYN_APP_SUPPORT_DIR", app_paths::user_data_dir());
  std::string config = app_paths::env_trimmed("ZOM_CONFIG_PATH");
  // Only "~" is expanded here: a relative value stays relative to the working folder and links are
  // kept.
  p.config_file =
      config.empty() ? root / "config.yaml" : fs::path(app_paths::expand_user(config, app_paths::home_dir()));
  p.library = from_env("OLVANOR_LIBRARY_ROOT", absolute_resolved("~/Olvanor/Library"));
  std::string logs = app_paths::env_trimmed("TESSARYN_LOG_DIR");
  p.logs = absolute_resolved(logs.empty() ? "logs" : logs);
  p.golden_core = from_env("TESSARYN_GOLDEN_CORE_DIR", root / "golden-core");
  p.iac_templates = from_env("TESSARYN_IAC_TEMPLATES_DIR", root / "iac_templates");
  p.factory_library =
      from_env("OLVANOR_FACTORY_LIBRARY_ROOT",
               absolute_resolved((app_paths::user_data_dir().parent_path() / "Olvanor" / "Factory Library").string()));
  // As the platform takes it for temporary files: the value as it is (made absolute), no link resolved.
  std::string temp = app_paths::env_trimmed("TMPDIR");
  p.temp = temp.empty() ? fs::path("/tmp") : fs::absolute(temp);
  return p;
}

Paths Paths::under(const fs::path& root) {
  // Starts from the environment, then overwrites the writable folders, so their variables have no
  // effect here. The root is joined as given; a relative one gives relative paths.
  Paths p = resolve();
  p.data = root / "data";
  p.deploy_data = root / "deploy_data";
  p.app_support = root / "app_support";
  p.library = root / "library";
  p.logs = root / "logs";
  p.factory_library = root / "factory_library";
  p.temp = root / "tmp";
  p.home = root / "home";
  return p;
}

}  // namespace zom
