// The sudo fallback for writing a file: its temporary file, its install and its clean-up, as text.
#include "services/remote/commands/sudo.h"

#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>

namespace zom::remote::commands {
namespace {

TEST(SudoCommandsTest, FallbackInstallsThePrivateUploadAndCleansItUp) {
  // Without a mode or an owner the install uses 0644 and passes no `-o` or `-g`. The staging file
  // lies beside the target, so the `mv` is a rename within one folder and replaces the target in
  // one step.
  SudoInstall plain = sudo_install("/opt/app/site.conf", std::nullopt, std::nullopt, "u1", "s1");
  EXPECT_EQ(plain.upload_path, "/tmp/.zom_put_u1");
  EXPECT_EQ(plain.install.render(),
            "umask 077 && install -m 0644 '/tmp/.zom_put_u1' '/opt/app/site.conf.zom_put_s1' && mv -f "
            "'/opt/app/site.conf.zom_put_s1' '/opt/app/site.conf'; rc=$?; rm -f '/tmp/.zom_put_u1' "
            "'/opt/app/site.conf.zom_put_s1'; exit $rc");
  EXPECT_EQ(plain.clean_up.render(), "rm -f '/tmp/.zom_put_u1'");

  // The owner "app:adm" is split into `-o` and `-g`. The quote and the `$(id)` in the path must
  // stay plain text in each of its uses, the clean-up included.
  SudoInstall secret = sudo_install("/etc/app/it's $(id).env", 0600, "app:adm", "u2", "s2");
  EXPECT_EQ(
      secret.install.render(),
      "umask 077 && install -m 0600 -o 'app' -g 'adm' '/tmp/.zom_put_u2' '/etc/app/it'\\''s $(id).env.zom_put_s2' "
      "&& mv -f '/etc/app/it'\\''s $(id).env.zom_put_s2' '/etc/app/it'\\''s $(id).env'; rc=$?; rm -f "
      "'/tmp/.zom_put_u2' '/etc/app/it'\\''s $(id).env.zom_put_s2'; exit $rc");
  // A bad owner is refused while the command is built, before there is a text to run.
  EXPECT_THROW(sudo_install("/etc/x", 0600, "root;id", "u", "s"), std::invalid_argument);

  // Fresh tokens: 32 hexadecimal digits, different every time.
  SudoInstall a = sudo_install("/d", std::nullopt, std::nullopt);
  SudoInstall b = sudo_install("/d", std::nullopt, std::nullopt);
  EXPECT_TRUE(std::regex_match(a.upload_path, std::regex("/tmp/\\.zom_put_[0-9a-f]{32}"))) << a.upload_path;
  std::string text = a.install.render();
  std::smatch staging;
  ASSERT_TRUE(std::regex_search(text, staging, std::regex("'/d\\.zom_put_([0-9a-f]{32})'"))) << text;
  // Equal tokens would let the name in /tmp give away the staging name beside the target.
  EXPECT_NE(staging[1].str(), a.upload_path.substr(std::string("/tmp/.zom_put_").size()))
      << "the staging name has its own token";
}

}  // namespace
}  // namespace zom::remote::commands
