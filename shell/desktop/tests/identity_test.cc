// The window's colour before the page paints follows the page: the dark theme's background of the UI.
#include "core/identity.h"

#include <gtest/gtest.h>

#include <regex>

#include "support/testing.h"

namespace tessaryn::shell {
namespace {

TEST(Identity, WindowBackgroundIsTheDarkThemeBackgroundOfThePage) {
  const std::string css = testing_support::read_file(SHELL_UI_STYLES);
  std::smatch dark;
  ASSERT_TRUE(std::regex_search(css, dark, std::regex(R"(:root\.dark\s*\{[^}]*--pallox-bg:\s*(#[0-9a-fA-F]{6})\s*;)")))
      << "no --pallox-bg in the dark theme of " << SHELL_UI_STYLES;
  EXPECT_EQ(dark[1].str(), kWindowBackground);
}

}  // namespace
}  // namespace tessaryn::shell
