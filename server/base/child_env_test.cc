/*
 * Checks the name test on names that must and must not count, then the listing against variables
 * set for the test. The listing is searched for single names and not compared as a whole, because
 * the machine running the test may have secrets of its own.
 */
#include "base/child_env.h"

#include <gtest/gtest.h>

#include "support/testing.h"

namespace zom::child_env {
namespace {

TEST(ChildEnvTest, SecretNames) {
  for (const char* name : {"TESSARYN_SECRETS_KEY", "ZOM_AUTH_SECRET_KEY", "SMTP_PASSWORD", "DATABASE_URL", "ZOM_DB_URI",
                           "TESSARYN_WEBHOOK_TOKEN", "ZOM_SOMETHING_PASSWD", "ANTHROPIC_API_KEY"}) {
    EXPECT_TRUE(is_backend_secret_name(name)) << name;
  }
  // NPM_TOKEN and MY_SECRET have a telling word but no backend prefix; SMTP_HOST and
  // TESSARYN_BACKEND_PORT have the prefix but no such word.
  for (const char* name : {"PATH", "HOME", "NPM_TOKEN", "VITE_API_URL", "TESSARYN_BACKEND_PORT", "ZOM_APP_NAMESPACE",
                           "MY_SECRET", "SMTP_HOST"}) {
    EXPECT_FALSE(is_backend_secret_name(name)) << name;
  }
}

TEST(ChildEnvTest, NamesOfThisEnvironment) {
  testing_support::ScopedEnv env({{"TESSARYN_SECRETS_KEY", "k"}, {"SMTP_PASSWORD", "p"}, {"KEEP_ME", "x"}});
  auto names = backend_secret_names();
  EXPECT_NE(std::find(names.begin(), names.end(), "TESSARYN_SECRETS_KEY"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "SMTP_PASSWORD"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "KEEP_ME"), names.end());
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
}

}  // namespace
}  // namespace zom::child_env
