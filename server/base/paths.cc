#include "base/paths.h"

#include <unistd.h>

#include <mutex>

#include "platform/app_paths.h"

namespace zom::paths {

namespace fs = std::filesystem;

namespace {
std::mutex g_mu;
fs::path g_root_override;

fs::path absolute_resolved(const std::string& value) {
  fs::path p = fs::absolute(app_paths::expand_user(value));
  std::error_code ec;
  fs::path r = fs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : r;
}
}  // namespace

void set_backend_root_for_testing(const fs::path& root) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_root_override = root;
}

fs::path backend_root() {
  {
    std::lock_guard<std::mutex> lock(g_mu);
    if (!g_root_override.empty()) return g_root_override;
  }
  std::string env = app_paths::env_trimmed("ZOM_ROOT");
  if (!env.empty()) return absolute_resolved(env);
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fs::current_path();
  return exe.parent_path();
}

fs::path deploy_data_dir() {
  std::string v = app_paths::env_trimmed("TESSARYN_DEPLOY_DATA_DIR");
  if (!v.empty()) return absolute_resolved(v);
  return backend_root() / "plugins" / "deploy_data";
}

fs::path data_dir() {
  std::string v = app_paths::env_trimmed("TESSARYN_DATA_DIR");
  if (!v.empty()) return absolute_resolved(v);
  return backend_root() / "data";
}

fs::path config_path() {
  std::string v = app_paths::env_trimmed("ZOM_CONFIG_PATH");
  if (!v.empty()) return fs::path(app_paths::expand_user(v));
  return backend_root() / "config.yaml";
}

fs::path app_support_dir() {
  std::string v = app_paths::env_trimmed("TESSARYN_APP_SUPPORT_DIR");
  if (!v.empty()) return absolute_resolved(v);
  return app_paths::user_data_dir();
}

fs::path library_root() {
  std::string v = app_paths::env_trimmed("OLVANOR_LIBRARY_ROOT");
  if (!v.empty()) return absolute_resolved(v);
  return absolute_resolved("~/Olvanor/Library");
}

fs::path log_dir() {
  std::string v = app_paths::env_trimmed("TESSARYN_LOG_DIR");
  return absolute_resolved(v.empty() ? "logs" : v);
}

fs::path golden_core_dir() {
  std::string v = app_paths::env_trimmed("TESSARYN_GOLDEN_CORE_DIR");
  if (!v.empty()) return absolute_resolved(v);
  return backend_root() / "golden-core";
}

fs::path iac_templates_dir() {
  std::string v = app_paths::env_trimmed("TESSARYN_IAC_TEMPLATES_DIR");
  if (!v.empty()) return absolute_resolved(v);
  return backend_root() / "iac_templates";
}

fs::path factory_library_root() {
  std::string v = app_paths::env_trimmed("OLVANOR_FACTORY_LIBRARY_ROOT");
  if (!v.empty()) return absolute_resolved(v);
  return absolute_resolved((app_paths::user_data_dir().parent_path() / "Olvanor" / "Factory Library").string());
}

}  // namespace zom::paths
