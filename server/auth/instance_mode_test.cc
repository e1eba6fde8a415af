// The instance mode decision: settings file, then TESSARYN_MODE, then APP_PUBLIC_URL.
#include "auth/instance_mode.h"

#include <gtest/gtest.h>

#include "support/testing.h"

namespace zom::auth::instance_mode {
namespace {

// The settings start-up reads: the settings folder, TESSARYN_MODE (lower-cased) and APP_PUBLIC_URL.
Environment settings(const std::filesystem::path& dir, const char* mode = nullptr, const char* public_url = nullptr) {
  Environment e;
  e.settings_dir = dir.string();
  e.mode = mode ? mode : "";
  e.public_url = public_url ? public_url : "";
  return e;
}

TEST(InstanceMode, Decision) {
  struct Case {
    const char* file;  // nullptr: no settings file
    const char* mode_env;
    const char* public_url;
    const char* expected;
  } cases[] = {
      {nullptr, nullptr, nullptr, "local"},
      {R"({"mode": " Self-Host "})", nullptr, nullptr, "self-host"},
      {R"({"mode": "local"})", "self-host", nullptr, "local"},  // the file wins
      {R"({"mode": "other"})", nullptr, nullptr, "local"},
      {R"({"mode": "other"})", nullptr, "https://apps.example.com", "self-host"},
      {"not json", "self-host", nullptr, "self-host"},
      {R"(["mode"])", nullptr, nullptr, "local"},
      {nullptr, nullptr, "http://127.0.0.1:8000", "local"},
      {nullptr, nullptr, "http://LOCALHOST:5173/app", "local"},
      {nullptr, "bogus", "https://x.example.org", "self-host"},
  };
  for (const auto& c : cases) {
    testing_support::TempDir dir;
    const Environment env = settings(dir.path(), c.mode_env, c.public_url);
    if (c.file) testing_support::write_file(dir / "tessaryn_settings.json", c.file);
    EXPECT_EQ(get_mode(env), c.expected) << (c.file ? c.file : "-") << " " << (c.mode_env ? c.mode_env : "-") << " "
                                         << (c.public_url ? c.public_url : "-");
    EXPECT_EQ(get_version_source(env), std::string(c.expected) == "self-host" ? "server" : "local");
  }
}

TEST(InstanceMode, WriteReplacesTheWholeFile) {
  testing_support::TempDir dir;
  const Environment env = settings(dir.path() / "new");
  write_mode(env, "self-host");
  EXPECT_EQ(testing_support::read_file(dir / "new/tessaryn_settings.json"), "{\n  \"mode\": \"self-host\"\n}");
  EXPECT_TRUE(is_self_host_runtime(env));
  EXPECT_THROW(write_mode(env, "elsewhere"), std::invalid_argument);
}

// Settings made by hand without a folder (a context always names one): the mode comes from the
// variables alone, and a write is refused rather than landing in whatever folder is current.
TEST(InstanceMode, WithoutASettingsFolderNothingIsReadOrWritten) {
  Environment env = settings("", "self-host");
  EXPECT_EQ(settings_file(env), std::filesystem::path());
  EXPECT_EQ(get_mode(env), "self-host");
  EXPECT_THROW(write_mode(env, "local"), std::runtime_error);
  EXPECT_EQ(get_mode(env), "self-host");
  EXPECT_FALSE(std::filesystem::exists("tessaryn_settings.json"));
}

TEST(InstanceMode, ListenAddress) {
  for (const char* h : {"127.0.0.1", "::1", "localhost"}) {
    set_listen_host(h);
    EXPECT_TRUE(listens_on_loopback_only()) << h;
  }
  for (const char* h : {"0.0.0.0", "::", "192.168.1.5"}) {
    set_listen_host(h);
    EXPECT_FALSE(listens_on_loopback_only()) << h;
  }
  set_listen_host("127.0.0.1");
}

}  // namespace
}  // namespace zom::auth::instance_mode
