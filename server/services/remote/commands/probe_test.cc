// The connection test command.
#include "services/remote/commands/probe.h"

#include <gtest/gtest.h>

namespace zom::remote::commands {
namespace {

TEST(ProbeCommandsTest, ConnectionTestText) { EXPECT_EQ(test_connection().render(), "uname -a && whoami"); }

TEST(ProbeCommandsTest, AppLayoutDetectionIsOneCommandEndingWithTheMarker) {
  // The trailing slash is dropped, and the apostrophe closes the quotes, is escaped, then reopens
  // them.
  EXPECT_EQ(detect_app_layout("/srv/it's app/").render(),
            "test -d '/srv/it'\\''s app/server/zom' && echo server_zom; "
            "test -f '/srv/it'\\''s app/package.json' && echo package_json; echo '__TESSARYN_DETECT_DONE__'");
  // A leading dash gets "./" so that test cannot take it for an option; 24 characters end just
  // before the closing quote.
  EXPECT_EQ(detect_app_layout("-x").render().substr(0, 24), "test -d './-x/server/zom");
}

}  // namespace
}  // namespace zom::remote::commands
