// The backend's own port rule, and the settings read from the environment.
#include "base/environment.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/testing.h"

namespace zom {
namespace {

using json = nlohmann::ordered_json;

TEST(BackendPort, CommandLineThenEnvironmentThenConfigurationThenDefault) {
  struct Case {
    std::optional<int> command_line;
    std::string env;
    json config;
    int port;
  };
  const Case cases[] = {
      {std::nullopt, "", json::object(), 8000},
      {std::nullopt, "", json::parse(R"({"server": {"port": 8123}})"), 8123},
      {std::nullopt, "", json::parse(R"({"server": {"port": " 8124 "}})"), 8124},
      {std::nullopt, "9001", json::parse(R"({"server": {"port": 8123}})"), 9001},
      {4100, "9001", json::parse(R"({"server": {"port": 8123}})"), 4100},
      {4100, "not a port", json::object(), 4100},
      {0, "", json::object(), 0},
      {std::nullopt, "0", json::object(), 0},
      {std::nullopt, "65535", json::object(), 65535},
  };
  for (const auto& c : cases) {
    Environment env;
    env.backend_port = c.env;
    EXPECT_EQ(settle_backend_port(c.command_line, env, c.config), c.port) << c.env << " " << c.config.dump();
  }
}

TEST(BackendPort, AValueThatIsNoPortIsRefusedWithItsText) {
  const std::pair<std::string, json> cases[] = {
      {"80x", json::object()},
      {"65536", json::object()},
      {"-1", json::object()},
      {"", json::parse(R"({"server": {"port": "eighty"}})")},
      {"", json::parse(R"({"server": {"port": 70000}})")},
  };
  for (const auto& [value, config] : cases) {
    Environment env;
    env.backend_port = value;
    try {
      settle_backend_port(std::nullopt, env, config);
      ADD_FAILURE() << "accepted " << value << " " << config.dump();
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find("Invalid port '"), std::string::npos) << e.what();
    }
  }
}

TEST(Environment, ReadsTrimmedTextsAndKeepsTheSecretAsSet) {
  testing_support::ScopedEnv env({{"TESSARYN_BACKEND_PORT", " 5123 "},
                                  {"ZOM_AUTH_SECRET_KEY", " s3cret "},
                                  {"ZOM_DEFAULT_STORAGE_BASE", std::nullopt},
                                  {"ZOM_APP_NAMESPACE", "  "}});
  Environment e = read_environment();
  EXPECT_EQ(e.backend_port, "5123");
  EXPECT_EQ(e.auth_secret_key, std::optional<std::string>(" s3cret "));
  EXPECT_EQ(e.storage_base, "");
  EXPECT_EQ(e.app_namespace, "");
  testing_support::ScopedEnv empty("ZOM_AUTH_SECRET_KEY", "");
  EXPECT_EQ(read_environment().auth_secret_key, std::nullopt) << "an empty secret counts as unset";
}

}  // namespace
}  // namespace zom
