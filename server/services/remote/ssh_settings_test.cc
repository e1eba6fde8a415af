// The SSH settings as a context reads them: environment, configuration file, known_hosts locations and
// the time limits, and the defaults of settings nobody read.
#include "services/remote/ssh_settings.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "support/testing.h"

namespace zom::remote {
namespace {

using namespace std::chrono_literals;
using testing_support::ScopedEnv;

// Every variable the settings read, unset, and HOME at the test's own folder.
class SshSettingsTest : public ::testing::Test {
 protected:
  // Must stay declared before env_: members are initialised in declaration order, and env_ builds
  // HOME from this folder.
  testing_support::TempDir tmp_;
  ScopedEnv env_{{{"ZOM_SSH_VERIFY_HOST_KEY", std::nullopt},
                  {"ZOM_SSH_KNOWN_HOSTS", std::nullopt},
                  {"ZOM_SSH_COMMAND_TIMEOUT_SECONDS", std::nullopt},
                  {"ZOM_SSH_STREAM_TIMEOUT_SECONDS", std::nullopt},
                  {"HOME", (tmp_ / "home").string()}}};
  std::filesystem::path config() const { return tmp_ / "config.yaml"; }
  // Removes the file of an earlier case first, so a null `yaml` really tests a missing file.
  void write_config(const char* yaml) {
    std::filesystem::remove(config());
    if (yaml) testing_support::write_file(config(), yaml);
  }
};

TEST_F(SshSettingsTest, HostKeyPolicyFromTheEnvironmentOverTheConfigurationFile) {
  // A null `env` means an unset variable, a null `yaml` no file. "maybe" expects false because the
  // file decides there, not the variable. A key with nothing after it reads as null and so as off,
  // while a section without the key, or YAML that does not parse, leaves the check on.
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
    // The rows share the same assertion, so the trace tells which one failed. "-" stands for null,
    // from which a std::string must not be built.
    SCOPED_TRACE(std::string(k.env ? k.env : "-") + " / " + (k.yaml ? k.yaml : "-"));
    ScopedEnv v("ZOM_SSH_VERIFY_HOST_KEY", k.env ? std::optional<std::string>(k.env) : std::nullopt);
    write_config(k.yaml);
    EXPECT_EQ(read_ssh_settings(config()).verify_host_key, k.verify);
  }
}

TEST_F(SshSettingsTest, KnownHostsFilesForReadingAndWriting) {
  const std::filesystem::path user = tmp_ / "home/.ssh/known_hosts";
  // The temporary string behind c_str() lives until the end of the full expression, long enough
  // for the call.
  write_config(("ssh:\n  known_hosts: " + (tmp_ / "cfg_hosts").string() + "\n").c_str());
  SshSettings s = read_ssh_settings(config());
  EXPECT_EQ(s.known_hosts, tmp_ / "cfg_hosts");
  EXPECT_EQ(s.user_known_hosts, user);
  // Missing configured file: reading falls back to the user's file, writing goes to the configured one.
  EXPECT_EQ(s.known_hosts_for_reading(), user);
  EXPECT_EQ(s.known_hosts_for_writing(), tmp_ / "cfg_hosts");
  // The same `s` now gives another answer without being read again, because
  // known_hosts_for_reading looks for the file at each call.
  testing_support::write_file(tmp_ / "cfg_hosts", "");
  EXPECT_EQ(s.known_hosts_for_reading(), tmp_ / "cfg_hosts");

  write_config("ssh:\n  known_hosts: ~/hosts\n");
  EXPECT_EQ(read_ssh_settings(config()).known_hosts, tmp_ / "home/hosts") << "the file's ~ is the home folder";
  {
    // The file still names ~/hosts, so this shows both that the variable wins and that its "~" is
    // left alone.
    ScopedEnv v("ZOM_SSH_KNOWN_HOSTS", "~/literal");
    EXPECT_EQ(read_ssh_settings(config()).known_hosts, std::filesystem::path("~/literal")) << "the variable as written";
  }
  {
    ScopedEnv v("ZOM_SSH_KNOWN_HOSTS", "   ");
    EXPECT_EQ(read_ssh_settings(config()).known_hosts, tmp_ / "home/hosts") << "a blank variable decides nothing";
  }
  // With neither a file nor a variable the configured path is empty, and reading and writing both
  // end at the user's file under the test's HOME.
  write_config(nullptr);
  s = read_ssh_settings(config());
  EXPECT_EQ(s.known_hosts, std::filesystem::path());
  EXPECT_EQ(s.known_hosts_for_reading(), user);
  EXPECT_EQ(s.known_hosts_for_writing(), user);
}

TEST_F(SshSettingsTest, TimeLimitsFromTheEnvironmentOverTheConfigurationFile) {
  // A bare 1 takes the integer branch of the file's value and a quoted '600' the string branch.
  // "0" is all digits but below 1, so the file's 7 applies; "1e3" has a letter and there is no
  // file, so the default of 1800 remains.
  struct Case {
    const char* env;
    const char* yaml_value;
    std::chrono::seconds command;
  } cases[] = {
      {nullptr, nullptr, 1800s}, {nullptr, "1", 1s},       {nullptr, "'600'", 600s},
      {"45", "1", 45s},          {"0", "7", 7s},           {nullptr, "0", 1800s},
      {nullptr, "-3", 1800s},    {nullptr, "soon", 1800s}, {nullptr, "''", 1800s},
      {" 12 ", nullptr, 12s},    {"1e3", nullptr, 1800s},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.env ? k.env : "-") + " / " + (k.yaml_value ? k.yaml_value : "-"));
    ScopedEnv v("ZOM_SSH_COMMAND_TIMEOUT_SECONDS", k.env ? std::optional<std::string>(k.env) : std::nullopt);
    write_config(k.yaml_value ? ("ssh:\n  command_timeout_seconds: " + std::string(k.yaml_value) + "\n").c_str()
                              : nullptr);
    SshSettings s = read_ssh_settings(config());
    EXPECT_EQ(s.command_time_limit, k.command);
    // Checked in every row, so that a command limit which also changed the stream limit would
    // show.
    EXPECT_EQ(s.stream_time_limit, 7200s);
  }
  // The same precedence for the other limit: 90 from the variable beats 30 from the file.
  ScopedEnv v("ZOM_SSH_STREAM_TIMEOUT_SECONDS", "90");
  write_config("ssh:\n  stream_timeout_seconds: 30\n");
  EXPECT_EQ(read_ssh_settings(config()).stream_time_limit, 90s);
}

// Settings read once do not follow the environment afterwards; settings nobody read are the defaults.
TEST_F(SshSettingsTest, ReadOnceAndDefaultsNeverFromTheEnvironment) {
  // No configuration file is written in this test, so the environment alone decides what `first`
  // holds.
  ScopedEnv v({{"ZOM_SSH_VERIFY_HOST_KEY", "no"}, {"ZOM_SSH_KNOWN_HOSTS", (tmp_ / "first").string()}});
  SshSettings first = read_ssh_settings(config());
  // Changes the variables after the reading; `first` must keep "no" and the first path. Its
  // command limit stays 1800 rather than 5, since that variable was unset when it was read.
  ScopedEnv later({{"ZOM_SSH_VERIFY_HOST_KEY", "yes"},
                   {"ZOM_SSH_KNOWN_HOSTS", (tmp_ / "second").string()},
                   {"ZOM_SSH_COMMAND_TIMEOUT_SECONDS", "5"}});
  EXPECT_FALSE(first.verify_host_key);
  EXPECT_EQ(first.known_hosts_for_writing(), tmp_ / "first");
  EXPECT_EQ(first.command_time_limit, 1800s);

  // Built while the later variables are still in force, so a default that looked at the
  // environment would give 5 seconds or the second path.
  SshSettings defaults;
  EXPECT_TRUE(defaults.verify_host_key);
  EXPECT_EQ(defaults.command_time_limit, 1800s);
  EXPECT_EQ(defaults.stream_time_limit, 7200s);
  const passwd* pw = ::getpwuid(::getuid());
  // Stops the test here on a null entry, because the next line dereferences it.
  ASSERT_NE(pw, nullptr);
  const std::filesystem::path own = std::filesystem::path(pw->pw_dir) / ".ssh" / "known_hosts";
  // HOME points into the temporary folder during the test, so a path taken from it would differ
  // from this one.
  EXPECT_EQ(defaults.known_hosts_for_writing(), own) << "the password entry's home, not HOME";
  EXPECT_EQ(defaults.known_hosts_for_reading(), own);
}

}  // namespace
}  // namespace zom::remote
