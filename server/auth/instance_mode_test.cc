// The instance mode decision: settings file, then TESSARYN_MODE, then APP_PUBLIC_URL.
#include "auth/instance_mode.h"

#include <gtest/gtest.h>

#include "support/testing.h"

namespace zom::auth::instance_mode {
namespace {

using auth::InstanceMode;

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
    const InstanceMode kept(env);
    EXPECT_EQ(kept.mode(), c.expected);
    EXPECT_EQ(kept.version_source(), std::string(c.expected) == "self-host" ? "server" : "local");
  }
}

TEST(InstanceMode, WriteReplacesTheWholeFile) {
  testing_support::TempDir dir;
  const Environment env = settings(dir.path() / "new");
  InstanceMode mode(env);
  mode.write("self-host");
  EXPECT_EQ(testing_support::read_file(dir / "new/tessaryn_settings.json"), "{\n  \"mode\": \"self-host\"\n}");
  EXPECT_TRUE(mode.self_host());
  EXPECT_TRUE(is_self_host_runtime(env));
  EXPECT_THROW(mode.write("elsewhere"), std::invalid_argument);
  EXPECT_TRUE(mode.self_host());
}

// Settings made by hand without a folder (a context always names one): the mode comes from the
// variables alone, and a write is refused rather than landing in whatever folder is current.
TEST(InstanceMode, WithoutASettingsFolderNothingIsReadOrWritten) {
  Environment env = settings("", "self-host");
  EXPECT_EQ(settings_file(env), std::filesystem::path());
  EXPECT_EQ(get_mode(env), "self-host");
  InstanceMode mode(env);
  EXPECT_THROW(mode.write("local"), std::runtime_error);
  EXPECT_TRUE(mode.self_host());
  EXPECT_EQ(get_mode(env), "self-host");
  EXPECT_FALSE(std::filesystem::exists("tessaryn_settings.json"));
}

// A context reads its settings file once and keeps the decision until it writes a new one; another
// context, over another folder, keeps its own.
TEST(InstanceMode, EachContextKeepsItsOwnDecision) {
  testing_support::TempDir a_dir, b_dir;
  Environment a_env, b_env;
  a_env.settings_dir = a_dir.path().string();
  b_env.settings_dir = b_dir.path().string();
  testing_support::write_file(a_dir / "tessaryn_settings.json", R"({"mode": "self-host"})");
  InstanceMode a(a_env), b(b_env);
  EXPECT_TRUE(a.self_host());
  EXPECT_FALSE(b.self_host());
  testing_support::write_file(a_dir / "tessaryn_settings.json", R"({"mode": "local"})");
  EXPECT_TRUE(a.self_host()) << "read once, then kept";
  EXPECT_EQ(get_mode(a_env), "local") << "the file as it is now";
  b.write("self-host");
  EXPECT_TRUE(b.self_host());
  a.write("local");
  EXPECT_FALSE(a.self_host());
  EXPECT_TRUE(b.self_host());

  a.set_listen_host("0.0.0.0");
  EXPECT_FALSE(a.listens_on_loopback_only());
  EXPECT_TRUE(b.listens_on_loopback_only()) << "a context listens on loopback until start-up says otherwise";
}

TEST(InstanceMode, ListenAddress) {
  InstanceMode mode{Environment{}};
  for (const char* h : {"127.0.0.1", "::1", "localhost"}) {
    mode.set_listen_host(h);
    EXPECT_TRUE(mode.listens_on_loopback_only()) << h;
  }
  for (const char* h : {"0.0.0.0", "::", "192.168.1.5"}) {
    mode.set_listen_host(h);
    EXPECT_FALSE(mode.listens_on_loopback_only()) << h;
  }
}

}  // namespace
}  // namespace zom::auth::instance_mode
