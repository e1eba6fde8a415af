// Tests: tenants a test needs without an authenticator (an organisation's, nobody's).
#pragma once

#include <string>

#include "base/tenant.h"

namespace zom::tenant {

struct TenantTesting {
  static Tenant organisation(std::string org_id) { return Tenant::organisation(std::move(org_id)); }
  static Tenant nobody() { return Tenant::nobody(); }
};

}  // namespace zom::tenant
