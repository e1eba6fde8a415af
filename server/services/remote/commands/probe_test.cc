// The connection test command.
#include "services/remote/commands/probe.h"

#include <gtest/gtest.h>

namespace zom::remote::commands {
namespace {

TEST(ProbeCommandsTest, ConnectionTestText) { EXPECT_EQ(test_connection().render(), "uname -a && whoami"); }

}  // namespace
}  // namespace zom::remote::commands
