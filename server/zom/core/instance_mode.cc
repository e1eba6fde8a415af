#include "instance_mode.h"

#include "utils/app_paths.h"
#include "utils/strings.h"

namespace zom::instance_mode {

std::string get_mode() {
  std::string env = str::lower(app_paths::env_trimmed("TESSARYN_MODE"));
  if (env == "self-host" || env == "selfhost" || env == "self_host" || env == "server") return "self-host";
  return "local";
}

bool is_self_host_runtime() { return get_mode() == "self-host"; }

}  // namespace zom::instance_mode
