// The unit actions whose failure is ignored, as text, and what bash makes of them.
#include "services/remote/commands/units.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "services/remote/local_bash_testing.h"

namespace zom::remote::commands {
namespace {

TEST(UnitCommandsTest, ActionsIgnoringFailure) {
  struct Case {
    std::string verb, unit, text;
  } cases[] = {
      {"stop", "zom-shop", "systemctl stop 'zom-shop' 2>/dev/null || true"},
      {"start", "zom-shop;x", "systemctl start 'zom-shop;x' 2>/dev/null || true"},
      {"restart", "it's $(id)", "systemctl restart 'it'\\''s $(id)' 2>/dev/null || true"},
  };
  for (const auto& c : cases) EXPECT_EQ(unit_action_ignoring_failure(c.verb, c.unit).render(), c.text) << c.verb;
  for (const char* verb : {"stop; id", "", "-H", "st op", "$(id)"})
    EXPECT_THROW(unit_action_ignoring_failure(verb, "zom-shop"), std::invalid_argument) << verb;

  // A systemctl that fails (or is missing) still lets the step go on; its error output is dropped.
  local_bash::BashRun r =
      local_bash::run_bash("systemctl() { echo \"called $*\"; echo noise >&2; return 5; }\n" +
                               unit_action_ignoring_failure("stop", "a b").render() + " && echo went-on",
                           testing_support::TempDir().path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "called stop a b\nwent-on\n");
}

}  // namespace
}  // namespace zom::remote::commands
