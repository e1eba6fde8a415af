// The bootstrap administrator's organisation on a real SQLite main database: made with the account,
// given at the next start to one made before, and never to an account that is not the bootstrap one.
#include "services/identity/bootstrap_admin.h"

#include <gtest/gtest.h>

#include "auth/accounts.h"
#include "db/tables.h"
#include "support/testing.h"

namespace zom::identity {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using testing_support::TempDir;

class BootstrapOrganisation : public ::testing::Test {
 protected:
  void SetUp() override { adapter = db::create_adapter("sqlite", "sqlite:///" + (tmp.path() / "main.db").string()); }

  // The settings start-up reads, in the instance mode `mode` (TESSARYN_MODE), with the test's settings folder.
  Environment env_with(const std::string& mode) {
    Environment e;
    e.mode = mode;
    e.settings_dir = (tmp.path() / "settings").string();
    return e;
  }
  void add_user(const std::string& id, const std::string& created, bool is_admin, bool via_signup) {
    auto s = adapter->get_session();
    db::insert_row(*s, db::Dialect::kSqlite, "users",
                   {{"id", id},
                    {"username", "user-" + id},
                    {"hashed_password", "x"},
                    {"is_admin", is_admin},
                    {"created_via_signup", via_signup},
                    {"created_at", created},
                    {"updated_at", created}});
    s->commit();
  }
  std::optional<std::string> org_of(const std::string& user_id) {
    auto s = adapter->get_read_session();
    return auth::accounts::first_org_id(*s, user_id);
  }

  TempDir tmp;
  std::shared_ptr<db::Adapter> adapter;
};

TEST_F(BootstrapOrganisation, TheAdministratorIsCreatedWithAnOrganisationOfItsOwn) {
  Environment env = env_with("self-host");
  env.bootstrap_admin_email = "ops@example.com";
  env.bootstrap_admin_password = "Str0ng-enough";
  env.storage_base = (tmp.path() / "storage").string();
  env.app_namespace = "";
  auth::InstanceMode mode(env);
  storage::Storage storage(env);
  storage::init_storage(storage);
  run_bootstrap_admin_if_configured(adapter, env, mode, storage);
  auto s = adapter->get_read_session();
  auto admin = auth::accounts::find_by_email_ci(*s, "ops@example.com");
  ASSERT_TRUE(admin);
  const std::string admin_id = auth::accounts::text(*admin, "id");
  // Its storage is prepared in the storage it was handed.
  EXPECT_TRUE(
      fs::is_regular_file(tmp.path() / "storage" / "app_workspace" / "users" / ("user_" + admin_id) / "database.db"));
  auto org = auth::accounts::first_org_id(*s, admin_id);
  ASSERT_TRUE(org);
  json members = s->query("SELECT user_id, org_role FROM organization_members WHERE org_id = :o", {{"o", *org}});
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(members[0]["org_role"], "owner");
}

TEST_F(BootstrapOrganisation, AnEarlierBootstrapAdministratorGetsOneAtTheNextStartAndOnlyIt) {
  add_user("first", "2026-01-01 00:00:00.000000", true, false);
  add_user("second", "2026-01-02 00:00:00.000000", true, false);
  add_user("signed-up", "2026-01-03 00:00:00.000000", false, true);

  // Local mode: nothing is changed.
  ensure_bootstrap_admin_organization(adapter, auth::InstanceMode(env_with("")));
  EXPECT_FALSE(org_of("first"));

  const auth::InstanceMode self_host(env_with("self-host"));
  ensure_bootstrap_admin_organization(adapter, self_host);
  std::optional<std::string> org = org_of("first");
  ASSERT_TRUE(org);
  EXPECT_FALSE(org_of("second")) << "only the server's first account is the bootstrap administrator";
  EXPECT_FALSE(org_of("signed-up"));
  // Once is enough: a later start leaves it as it is.
  ensure_bootstrap_admin_organization(adapter, self_host);
  EXPECT_EQ(org_of("first"), org);
  auto s = adapter->get_read_session();
  EXPECT_EQ(s->query("SELECT id FROM organizations").size(), 1u);
}

TEST_F(BootstrapOrganisation, AFirstAccountMadeBySignUpIsLeftAlone) {
  add_user("owner", "2026-01-01 00:00:00.000000", true, true);
  ensure_bootstrap_admin_organization(adapter, auth::InstanceMode(env_with("self-host")));
  EXPECT_FALSE(org_of("owner"));
}

}  // namespace
}  // namespace zom::identity
