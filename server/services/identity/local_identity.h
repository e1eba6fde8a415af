// The desktop installation's own system administrator account and its organisation.
#pragma once

#include <memory>

#include "auth/instance_mode.h"
#include "base/environment.h"
#include "db/adapter.h"

namespace zom::identity {

inline constexpr const char* LOCAL_ORG_SLUG = "local-identity";

// In local mode, without a usable bootstrap configuration, creates (once) the system account, the
// organisation "local-identity" and the owner membership, committed together. Never throws.
void ensure_local_identity(const std::shared_ptr<db::Adapter>& adapter, const Environment& env,
                           const auth::InstanceMode& mode);

}  // namespace zom::identity
