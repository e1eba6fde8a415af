/*
 * Tests the parts of verification that need no target: the message table, the health contract and
 * the floors of the settings, and also how install step markers turn into progress numbers.
 * Nothing here opens an SSH session or sends a request.
 */
#include "services/server_edition/verification.h"

#include <gtest/gtest.h>

#include "base/environment.h"
#include "services/server_edition/install_jobs.h"
#include "support/testing.h"

namespace zom::server_edition {
namespace {

TEST(Verification, FailureTableAndUserMessages) {
  // A map silently drops a repeated key, so the exact count catches a duplicate code as well as a
  // lost one. Adding a code means raising this number.
  EXPECT_EQ(failure_messages().size(), 42u);  // with preflight_sudo_denied and preflight_timed_out
  VerificationOutcome o;
  EXPECT_EQ(o.user_error_message(), "");
  o.failure_code = "health_public_ui_failed";
  o.public_hint = "HTTP 404";
  EXPECT_EQ(o.user_error_message(),
            "Public site root (/) did not return HTTP 200 or body too small (UI reachability check). (HTTP 404)");
  o.failure_code = "no_such_code";
  o.public_hint.reset();
  EXPECT_EQ(o.user_error_message(), "no_such_code");
  // The unknown code is still set here, which shows that ok alone silences the message.
  o.ok = true;
  EXPECT_EQ(o.user_error_message(), "");
}

// Each faulty body breaks one rule only, so a case does not depend on the order of the checks.
TEST(Verification, HealthContract) {
  struct Case {
    json body;
    std::optional<std::string> fault;
  } cases[] = {
      {{{"status", "healthy"}, {"version", "1.0"}, {"database", "ok"}}, std::nullopt},
      {{{"status", "healthy"}, {"version", "1.0"}, {"database", "ok"}, {"migrations_ready", true}}, std::nullopt},
      {{{"status", "healthy"}, {"version", " "}, {"database", "ok"}}, "health_local_missing_version"},
      {{{"status", "healthy"}, {"version", 3}, {"database", "ok"}}, "health_local_missing_version"},
      {{{"status", "healthy"}, {"version", "1.0"}}, "health_local_db_not_ready"},
      {{{"status", "healthy"}, {"version", "1.0"}, {"database", " Not_Initialized "}}, "health_local_db_not_ready"},
      {{{"status", "healthy"}, {"version", "1.0"}, {"database", "ok"}, {"migrations_ready", false}},
       "health_local_migrations_pending"},
  };
  // Printing the body on a mismatch shows which case failed, as the cases have no names.
  for (const auto& c : cases) EXPECT_EQ(health_contract_fault(c.body), c.fault) << c.body.dump();
}

// Each number given lies below its floor and must come back as the floor, for example 20 bytes as
// 32. The running retries are left unset and keep their default.
TEST(Verification, SettingsFloors) {
  Environment env;  // the REMOTE_INSTALL_* settings as start-up reads them (trimmed)
  env.remote_install = {{"REMOTE_INSTALL_PUBLIC_HEALTH_TIMEOUT", "1"}, {"REMOTE_INSTALL_HEALTH_MAX_TIME", "2"},
                        {"REMOTE_INSTALL_HEALTH_RETRIES", "0"},        {"REMOTE_INSTALL_HEALTH_STRICT", "OFF"},
                        {"REMOTE_INSTALL_PUBLIC_UI_MIN_BYTES", "20"},  {"REMOTE_INSTALL_CHECK_PUBLIC_UI", "Yes"}};
  VerificationSettings s = VerificationSettings::from(env);
  EXPECT_EQ(s.public_timeout, 3.0);
  EXPECT_EQ(s.health_max_time, 5);
  EXPECT_EQ(s.health_retries, 1);
  EXPECT_FALSE(s.health_strict);
  EXPECT_EQ(s.public_ui_min_bytes, 32);
  EXPECT_TRUE(s.check_public_ui);
  EXPECT_EQ(s.compose_running_retries, 24);
}

TEST(InstallJobs, StepMarkers) {
  // The expected values fit 5 + 90 * step / total without the fraction: 3 of 9 gives 35, 9 of 9
  // gives 95, and 1 of 8 gives 16.25, so 16. A total of zero must yield nothing.
  EXPECT_EQ(parse_step_progress("[3/9] Building images"), 35);
  EXPECT_EQ(parse_step_progress("x [9/9] Done"), 95);
  EXPECT_EQ(parse_step_progress("[1/8] Checking"), 16);
  EXPECT_EQ(parse_step_progress("[0/0]"), std::nullopt);
  EXPECT_EQ(parse_step_progress("no marker"), std::nullopt);
}

}  // namespace
}  // namespace zom::server_edition
