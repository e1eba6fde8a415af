/*
 * Checks the name rule on examples from both sides, then the listing against an environment that
 * the test sets up for its own duration.
 */
#include "platform/secret_env.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/testing.h"

namespace zom::secret_env {
namespace {

TEST(SecretEnv, NamesThatHoldSecretsAndNamesThatDoNot) {
  for (const char* name :
       {"TESSARYN_SECRETS_KEY", "ZOM_AUTH_SECRET_KEY", "SMTP_PASSWORD", "TESSARYN_BOOTSTRAP_ADMIN_PASSWORD_B64",
        "ZOM_DB_URI", "DATABASE_URL", "HETZNER_API_TOKEN", "ANTHROPIC_API_KEY", "GITHUB_TOKEN", "DB_PASSWD",
        "MYSQL_PWD", "GOOGLE_APPLICATION_CREDENTIALS", "TESSARYN_WEBHOOK_TOKEN", "ZOM_SOMETHING_PASSWD",
        "TESSARYN_DEVELOPER_KEY"})
    EXPECT_TRUE(is_secret_name(name)) << name;
  // PWD, NPM_TOKEN and MY_SECRET carry a secret word but no own prefix; SMTP_HOST has a prefix but
  // no word. Either half alone must not count.
  for (const char* name :
       {"PATH", "HOME", "PWD", "OLDPWD", "LANG", "TESSARYN_APP_SUPPORT_DIR", "TESSARYN_BACKEND_PORT", "SMTP_HOST",
        "ZOM_DB_PATH", "KEYBOARD", "NPM_TOKEN", "VITE_API_URL", "ZOM_APP_NAMESPACE", "MY_SECRET", ""})
    EXPECT_FALSE(is_secret_name(name)) << name;
}

TEST(SecretEnv, PresentNamesListsTheSecretsOfThisEnvironment) {
  testing_support::ScopedEnv env({{"TESSARYN_SECRETS_KEY", "k"}, {"SMTP_PASSWORD", std::nullopt}, {"SMTP_HOST", "h"}});
  auto names = present_names();
  // Single names are looked up instead of comparing the whole list, because the environment the
  // tests run in may hold further secrets.
  auto has = [&](const char* n) { return std::find(names.begin(), names.end(), n) != names.end(); };
  EXPECT_TRUE(has("TESSARYN_SECRETS_KEY"));
  EXPECT_FALSE(has("SMTP_PASSWORD"));
  EXPECT_FALSE(has("SMTP_HOST"));
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
}

}  // namespace
}  // namespace zom::secret_env
