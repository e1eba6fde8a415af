/*
 * Checks which tenant may see a record and which owner it stamps on a new one. One table runs
 * sees() over pairs of tenant and owner, and a second test covers owner(), require_org() and
 * describe(), errors included. Organisation and nobody tenants come from TenantTesting, local and
 * system ones straight from Tenant.
 */
#include "base/tenant.h"

#include <gtest/gtest.h>

#include "base/errors.h"
#include "base/tenant_testing.h"

namespace zom::tenant {
namespace {

TEST(Tenant, WhoSeesWhichOwner) {
  const Tenant a = TenantTesting::organisation("org-a");
  const Tenant nobody = TenantTesting::nobody();
  struct Case {
    const char* name;
    Tenant tenant;
    std::optional<std::string> owner;
    bool sees;
  } cases[] = {
      {"local sees an owned record", Tenant::local(), "org-a", true},
      {"local sees an ownerless record", Tenant::local(), std::nullopt, true},
      {"system sees an owned record", Tenant::system("retention"), "org-b", true},
      {"an organisation sees its own", a, "org-a", true},
      {"an organisation does not see another's", a, "org-b", false},
      {"an organisation does not see an ownerless record", a, std::nullopt, false},
      {"an organisation does not see an empty owner", a, "", false},
      {"nobody sees no owned record", nobody, "org-a", false},
      {"nobody sees no ownerless record", nobody, std::nullopt, false},
      {"nobody sees no empty owner", nobody, "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.tenant.sees(c.owner), c.sees) << c.name;
}

TEST(Tenant, OwnersStampedOnNewRecordsAndNobodyCreatesNothing) {
  EXPECT_EQ(TenantTesting::organisation("org-a").owner(), std::optional<std::string>("org-a"));
  // A local or system tenant stamps no owner, so by the table above an organisation does not see
  // such a record.
  EXPECT_EQ(Tenant::local().owner(), std::nullopt);
  EXPECT_EQ(Tenant::system("start-up").owner(), std::nullopt);
  try {
    (void)TenantTesting::nobody().owner();
    // Reached only when owner() returned instead of throwing.
    FAIL() << "nobody stamped an owner";
  } catch (const errors::StatusError& e) {
    EXPECT_EQ(e.status(), 401);
    EXPECT_STREQ(e.what(), "Could not resolve organization membership");
  }
  EXPECT_THROW((void)TenantTesting::nobody().require_org(), errors::StatusError);
  EXPECT_EQ(TenantTesting::organisation("org-a").require_org(), "org-a");
  EXPECT_EQ(Tenant::system("retention").describe(), "system (retention)");
  // An empty organisation id must not match an empty owner, which a plain comparison of the two
  // strings would allow.
  EXPECT_FALSE(TenantTesting::organisation("").sees(std::string("")));
}

}  // namespace
}  // namespace zom::tenant
