// The instance mode decision: settings file, then TESSARYN_MODE, then APP_PUBLIC_URL.
#include "auth/instance_mode.h"

#include <gtest/gtest.h>

#include "db/peer_databases_testing.h"
#include "support/testing.h"

namespace zom::auth::instance_mode {
namespace {

using db::testing::ScopedEnv;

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
      {"not json", "SELF-HOST", nullptr, "self-host"},
      {R"(["mode"])", nullptr, nullptr, "local"},
      {nullptr, nullptr, "http://127.0.0.1:8000", "local"},
      {nullptr, nullptr, "http://LOCALHOST:5173/app", "local"},
      {nullptr, "bogus", "https://x.example.org", "self-host"},
  };
  for (const auto& c : cases) {
    testing_support::TempDir dir;
    ScopedEnv settings("TESSARYN_SETTINGS_DIR", dir.path().string());
    ScopedEnv mode("TESSARYN_MODE", c.mode_env ? std::optional<std::string>(c.mode_env) : std::nullopt);
    ScopedEnv url("APP_PUBLIC_URL", c.public_url ? std::optional<std::string>(c.public_url) : std::nullopt);
    if (c.file) testing_support::write_file(dir / "tessaryn_settings.json", c.file);
    EXPECT_EQ(get_mode(read_environment()), c.expected)
        << (c.file ? c.file : "-") << " " << (c.mode_env ? c.mode_env : "-") << " "
        << (c.public_url ? c.public_url : "-");
    EXPECT_EQ(get_version_source(read_environment()), std::string(c.expected) == "self-host" ? "server" : "local");
  }
}

TEST(InstanceMode, WriteReplacesTheWholeFile) {
  testing_support::TempDir dir;
  ScopedEnv settings("TESSARYN_SETTINGS_DIR", (dir.path() / "new").string());
  write_mode(read_environment(), "self-host");
  EXPECT_EQ(testing_support::read_file(dir / "new/tessaryn_settings.json"), "{\n  \"mode\": \"self-host\"\n}");
  EXPECT_TRUE(is_self_host_runtime(read_environment()));
  EXPECT_THROW(write_mode(read_environment(), "elsewhere"), std::invalid_argument);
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
