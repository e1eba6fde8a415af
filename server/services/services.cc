#include "services/services.h"

#include "base/paths.h"

namespace zom {

Paths Paths::resolve() {
  return Paths{paths::backend_root(), paths::data_dir(), paths::deploy_data_dir(), paths::app_support_dir()};
}

}  // namespace zom
