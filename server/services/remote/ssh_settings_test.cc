// Host-key settings: environment, configuration file and known_hosts locations.
#include "services/remote/ssh_settings.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/testing.h"

namespace zom::remote {
namespace {

TEST(SshSettingsTest, EnvironmentWinsOverTheConfigurationFile) {
  testing_support::TempDir tmp;
  ::setenv("ZOM_CONFIG_PATH", (tmp / "config.yaml").c_str(), 1);
  struct Case {
    const char* env;
    const char* yaml;
    bool verify;
  } cases[] = {
      {nullptr, nullptr, true},
      {" No ", nullptr, false},
      {"FALSE", "ssh:\n  verify_host_key: true\n", false},
      {"yes", "ssh:\n  verify_host_key: false\n", true},
      {"maybe", "ssh:\n  verify_host_key: false\n", false},
      {nullptr, "ssh:\n  verify_host_key: 0\n", false},
      {nullptr, "ssh:\n  verify_host_key: ''\n", false},
      {nullptr, "ssh:\n  verify_host_key:\n", false},
      {nullptr, "ssh:\n  known_hosts: /x\n", true},
      {nullptr, "ssh: [unclosed\n", true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.env ? k.env : "-") + " / " + (k.yaml ? k.yaml : "-"));
    if (k.env) ::setenv("ZOM_SSH_VERIFY_HOST_KEY", k.env, 1);
    else ::unsetenv("ZOM_SSH_VERIFY_HOST_KEY");
    std::filesystem::remove(tmp / "config.yaml");
    if (k.yaml) testing_support::write_file(tmp / "config.yaml", k.yaml);
    EXPECT_EQ(ssh_settings::verify_host_key(), k.verify);
  }
  ::unsetenv("ZOM_SSH_VERIFY_HOST_KEY");

  testing_support::write_file(tmp / "config.yaml", "ssh:\n  known_hosts: " + (tmp / "cfg_hosts").string() + "\n");
  EXPECT_EQ(ssh_settings::configured_known_hosts(), tmp / "cfg_hosts");
  // Missing configured file: reading falls back to the default file, writing goes to the configured one.
  EXPECT_EQ(ssh_settings::known_hosts_for_reading(), ssh_settings::default_known_hosts());
  EXPECT_EQ(ssh_settings::known_hosts_for_writing(), tmp / "cfg_hosts");
  ::setenv("ZOM_SSH_KNOWN_HOSTS", "~/literal", 1);
  EXPECT_EQ(ssh_settings::configured_known_hosts(), std::filesystem::path("~/literal"));
  ::setenv("ZOM_SSH_KNOWN_HOSTS", "   ", 1);
  EXPECT_EQ(ssh_settings::configured_known_hosts(), tmp / "cfg_hosts");
  ::unsetenv("ZOM_SSH_KNOWN_HOSTS");
  ::unsetenv("ZOM_CONFIG_PATH");
}

}  // namespace
}  // namespace zom::remote
