// The backend's own port rule, and the settings read from the environment.
#include "base/environment.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <tuple>
#include <vector>

#include "support/testing.h"

namespace zom {
namespace {

using json = nlohmann::ordered_json;

// Each row supplies up to three sources and names the port that must win. The rows with 9001
// against 8123, and 4100 against both, fix the order of the sources.
TEST(BackendPort, CommandLineThenEnvironmentThenConfigurationThenDefault) {
  struct Case {
    std::optional<int> command_line;
    std::string env;
    json config;
    int port;
  };
  // The row with "not a port" shows that a losing source is not even checked. The rows with 0 show
  // that zero is a real port and not a sign for "none", and 65535 is the upper end of the range.
  // The text " 8124 " must be trimmed before it is parsed.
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
    // Built by hand instead of with read_environment, so the variables of the process running the
    // test have no influence. Its other fields stay at their defaults.
    Environment env;
    env.backend_port = c.env;
    EXPECT_EQ(settle_backend_port(c.command_line, env, c.config), c.port) << c.env << " " << c.config.dump();
  }
}

// A wrong value must end in an exception, not in a fall back to the next source or to 8000.
TEST(BackendPort, AValueThatIsNoPortIsRefusedWithItsText) {
  // The first three rows fail through the environment value, the last two through the
  // configuration. "65536" has an allowed length and only digits, so it reaches the range check,
  // while 70000 shows that a JSON number gets the same check as text.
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
      // Reached only when no exception was thrown. It records the failure without leaving the
      // loop, so the remaining rows still run.
      ADD_FAILURE() << "accepted " << value << " " << config.dump();
    } catch (const std::invalid_argument& e) {
      // Only the start of the message is compared, so the explanation after the value may be
      // reworded without breaking the test. An exception of another type is not caught here and
      // fails the test.
      EXPECT_NE(std::string(e.what()).find("Invalid port '"), std::string::npos) << e.what();
    }
  }
}

// Covers three treatments in one reading: the port loses its blanks, the secret keeps them, and an
// unset or blank folder setting becomes an empty text.
TEST(Environment, ReadsTrimmedTextsAndKeepsTheSecretAsSet) {
  // In these lists std::nullopt stands for a variable that is unset, which differs from one set to
  // an empty or blank text.
  testing_support::ScopedEnv env({{"TESSARYN_BACKEND_PORT", " 5123 "},
                                  {"ZOM_AUTH_SECRET_KEY", " s3cret "},
                                  {"ZOM_DEFAULT_STORAGE_BASE", std::nullopt},
                                  {"ZOM_APP_NAMESPACE", "  "}});
  Environment e = read_environment();
  EXPECT_EQ(e.backend_port, "5123");
  EXPECT_EQ(e.auth_secret_key, std::optional<std::string>(" s3cret "));
  EXPECT_EQ(e.storage_base, "");
  EXPECT_EQ(e.app_namespace, "");
  // Laid over the settings above, which are still in scope. The environment has to be read again,
  // because e holds the earlier values.
  testing_support::ScopedEnv empty("ZOM_AUTH_SECRET_KEY", "");
  EXPECT_EQ(read_environment().auth_secret_key, std::nullopt) << "an empty secret counts as unset";
  // PORT is no setting of the backend's port.
  testing_support::ScopedEnv port({{"TESSARYN_BACKEND_PORT", std::nullopt}, {"PORT", "9000"}});
  // With the backend's own variable unset and an empty configuration, only the default remains. A
  // result of 9000 would mean that PORT had been taken into account.
  EXPECT_EQ(settle_backend_port(std::nullopt, read_environment(), nlohmann::ordered_json::object()), 8000);
}

// Combines the second name of the time zone with the fields that are lower-cased. The password
// sits beside the e-mail address to show that only the address is trimmed and lower-cased.
TEST(Environment, OlderNamesAndCaseRulesKeepTheirMeaning) {
  testing_support::ScopedEnv env({{"ZOM_PLATFORM_TIMEZONE", " "},
                                  {"PLATFORM_TIMEZONE", "Europe/Vienna"},
                                  {"ZOM_DB_TYPE", " PostgreSQL "},
                                  {"TESSARYN_BOOTSTRAP_ADMIN_EMAIL", " Root@Example.ORG "},
                                  {"TESSARYN_BOOTSTRAP_ADMIN_PASSWORD", " spaced secret "}});
  Environment e = read_environment();
  // The first name is set to a blank here, so this also proves that blank counts as unset for the
  // fallback.
  EXPECT_EQ(e.timezone, "Europe/Vienna");
  EXPECT_EQ(e.db_type, "postgresql");
  EXPECT_EQ(e.bootstrap_admin_email, "root@example.org");
  EXPECT_EQ(e.bootstrap_admin_password, std::optional<std::string>(" spaced secret "));
  // Now both names hold a value, and the first must win over the Vienna zone that is still set.
  testing_support::ScopedEnv own("ZOM_PLATFORM_TIMEZONE", "Asia/Tokyo");
  EXPECT_EQ(read_environment().timezone, "Asia/Tokyo");
}

// " 1 " shows that the value is trimmed. "on" is listed as false on purpose: SMTP_USE_TLS accepts
// that word, but this switch does not.
TEST(Environment, TheRankDebugSwitchTakesThreeWords) {
  for (const auto& [value, on] : std::vector<std::pair<std::optional<std::string>, bool>>{
           {std::nullopt, false}, {" 1 ", true}, {"true", true}, {"yes", true}, {"0", false}, {"on", false}}) {
    testing_support::ScopedEnv env("TESSARYN_KB_RANK_DEBUG", value);
    EXPECT_EQ(read_environment().kb_rank_debug, on) << value.value_or("(unset)");
  }
}

// The settings read into their fields: each variable set, unset and blank.
TEST(Environment, EachVariableLandsInItsField) {
  using Field = std::function<std::string(const Environment&)>;
  // These small factories turn a pointer to a member into a function from Environment to text.
  // Fields of different types can then share one table and one comparison.
  auto text = [](std::string Environment::*m) { return Field([m](const Environment& e) { return e.*m; }); };
  auto as_set = [](std::optional<std::string> Environment::*m) {
    // The brackets keep an empty value, shown as "[]", apart from "unset", and make blanks at the
    // ends visible in a failure message.
    return Field([m](const Environment& e) { return e.*m ? "[" + *(e.*m) + "]" : "unset"; });
  };
  auto yes_no = [](std::optional<bool> Environment::*m) {
    // Three outcomes are kept apart, so a false read from the variable cannot pass for a variable
    // that was not set.
    return Field([m](const Environment& e) { return e.*m ? (*(e.*m) ? "yes" : "no") : "unset"; });
  };
  auto entry = [](std::map<std::string, std::string> Environment::*m, std::string key) {
    // The key is captured by copy because the function is stored in the table and runs after this
    // factory has returned.
    return Field([m, key](const Environment& e) {
      auto it = (e.*m).find(key);
      // The result type is spelled out as std::string because the other branch is a string, and a
      // missing key must read as "unset" and not as an empty text.
      return it == (e.*m).end() ? std::string("unset") : it->second;
    });
  };
  auto tuning = [](std::string DatabaseTuning::*m) {
    return Field([m](const Environment& e) { return e.db_tuning.*m; });
  };
  auto sqlite = [](std::string name) {
    return Field([name](const Environment& e) {
      // Uses find because operator[] is not available on a const map and would otherwise add the
      // missing name.
      auto it = e.db_tuning.sqlite_settings.find(name);
      return it == e.db_tuning.sqlite_settings.end() ? std::string("unset") : it->second;
    });
  };

  // Trimmed texts: empty when unset or blank.
  const std::pair<const char*, std::string Environment::*> texts[] = {
      {"TESSARYN_APP_VERSION", &Environment::app_version},
      {"ZOM_HOST_PROJECT_ROOT", &Environment::host_project_root},
      {"SMTP_HOST", &Environment::smtp_host},
      {"SMTP_PORT", &Environment::smtp_port},
      {"SMTP_USERNAME", &Environment::smtp_username},
      {"SMTP_FROM_ADDRESS", &Environment::smtp_from_address},
      {"APP_BRAND_NAME", &Environment::brand_name},
      {"VERIFICATION_EMAIL_SUBJECT", &Environment::verification_email_subject},
      {"ZOM_APP_ROUTE_TAG", &Environment::route_tag},
      {"ZOM_APP_DEFAULT_USER", &Environment::default_user},
      {"ZOM_APP_DEFAULTS_DIR", &Environment::defaults_dir},
      {"ZOM_PROJECT_STORAGE_LIMIT_MB", &Environment::project_storage_limit_mb},
      {"OLLAMA_API_URL", &Environment::ollama_api_url},
      {"OLLAMA_MODEL", &Environment::ollama_model},
      {"OLLAMA_TIMEOUT", &Environment::ollama_timeout},
      {"WENDRIN_INBOX_NAME", &Environment::inbox_name},
      {"ZOM_MAX_UPLOAD_BYTES", &Environment::max_upload_bytes},
      {"ZOM_MAX_IMPORT_BYTES", &Environment::max_import_bytes},
      {"TESSARYN_LOG_DIR", &Environment::log_dir},
      {"TESSARYN_SETTINGS_DIR", &Environment::settings_dir},
      {"VEK_BASE_URL", &Environment::vek_base_url},
      {"TESSARYN_ALLOWED_PROJECT_ROOTS", &Environment::allowed_project_roots},
      {"TESSARYN_DEPLOY_TEMPLATES_DIR", &Environment::deploy_templates_dir},
      {"TESSARYN_MCP_PROXY_SOURCE", &Environment::mcp_proxy_source},
      {"TESSARYN_MCP_PROXY_PYTHON", &Environment::mcp_proxy_python},
      {"TESSARYN_BACKEND_URL", &Environment::backend_url},
  };
  // One variable, what it is set to, how to read the field it should reach, and the text expected
  // from that field.
  struct Case {
    const char* name;
    std::optional<std::string> value;
    Field field;
    std::string expected;
  };
  std::vector<Case> cases;
  // Every plain text gets the same three rows: blanks around the value are removed but those
  // inside stay, while unset and blank both give an empty text. A new trimmed setting needs only
  // one entry in the list above.
  for (const auto& [name, member] : texts) {
    cases.push_back({name, " a value ", text(member), "a value"});
    cases.push_back({name, std::nullopt, text(member), ""});
    // Holds a tab between spaces, so trimming must cover more than the space character.
    cases.push_back({name, " \t ", text(member), ""});
  }
  // Settings that depart from the plain rule, mostly listed with the inputs where they differ. A
  // blank SMTP_USE_TLS is "no" but an unset one is "unset"; " true" is "no" for OLLAMA_ENABLED
  // because that value is not trimmed; a blank ZOM_APP_FEED_SLUG gives "[]", where a plain text
  // could not be told from an unset one.
  const std::vector<Case> special = {
      {"SMTP_PASSWORD", " pass word ", text(&Environment::smtp_password), " pass word "},
      {"SMTP_PASSWORD", std::nullopt, text(&Environment::smtp_password), ""},
      {"SMTP_PASSWORD", "", text(&Environment::smtp_password), ""},
      {"SMTP_USE_TLS", " On ", yes_no(&Environment::smtp_use_tls), "yes"},
      {"SMTP_USE_TLS", "off", yes_no(&Environment::smtp_use_tls), "no"},
      {"SMTP_USE_TLS", " ", yes_no(&Environment::smtp_use_tls), "no"},
      {"SMTP_USE_TLS", std::nullopt, yes_no(&Environment::smtp_use_tls), "unset"},
      {"SMTP_USE_SSL", "YES", yes_no(&Environment::smtp_use_ssl), "yes"},
      {"SMTP_USE_SSL", std::nullopt, yes_no(&Environment::smtp_use_ssl), "unset"},
      {"OLLAMA_ENABLED", "TRUE", yes_no(&Environment::ollama_enabled), "yes"},
      {"OLLAMA_ENABLED", " true", yes_no(&Environment::ollama_enabled), "no"},
      {"OLLAMA_ENABLED", "", yes_no(&Environment::ollama_enabled), "no"},
      {"OLLAMA_ENABLED", std::nullopt, yes_no(&Environment::ollama_enabled), "unset"},
      {"ZOM_APP_ROUTE_PREFIX", " api/ws/ ", as_set(&Environment::route_prefix), "[ api/ws/ ]"},
      {"ZOM_APP_ROUTE_PREFIX", "", as_set(&Environment::route_prefix), "[]"},
      {"ZOM_APP_ROUTE_PREFIX", std::nullopt, as_set(&Environment::route_prefix), "unset"},
      {"ZOM_APP_FEED_SLUG", " feed ", as_set(&Environment::feed_slug), "[feed]"},
      {"ZOM_APP_FEED_SLUG", "  ", as_set(&Environment::feed_slug), "[]"},
      {"ZOM_APP_FEED_SLUG", std::nullopt, as_set(&Environment::feed_slug), "unset"},
      {"ZOM_WORKSPACE_ROOTS", " a, b ", as_set(&Environment::workspace_roots), "[ a, b ]"},
      {"ZOM_WORKSPACE_ROOTS", std::nullopt, as_set(&Environment::workspace_roots), "unset"},
      {"TESSARYN_MODE", " Self-Host ", text(&Environment::mode), "self-host"},
      {"TESSARYN_MODE", std::nullopt, text(&Environment::mode), ""},
      {"TESSARYN_MODE", "  ", text(&Environment::mode), ""},
      {"ZOM_SQLITE_POOL_MODE", " NullPool ", tuning(&DatabaseTuning::sqlite_pool_mode), "nullpool"},
      {"ZOM_SQLITE_POOL_MODE", std::nullopt, tuning(&DatabaseTuning::sqlite_pool_mode), ""},
      {"ZOM_DB_SLOW_QUERY_MS", " 250 ", tuning(&DatabaseTuning::slow_query_ms), "250"},
      {"ZOM_DB_SLOW_QUERY_MS", " ", tuning(&DatabaseTuning::slow_query_ms), ""},
      {"ZOM_SQLITE_BUSY_TIMEOUT", " 50 ", sqlite("busy_timeout"), "50"},
      {"ZOM_SQLITE_JOURNAL_MODE", "wal", sqlite("journal_mode"), "wal"},
      {"ZOM_SQLITE_SYNCHRONOUS", " ", sqlite("synchronous"), "unset"},
      {"ZOM_SQLITE_FOREIGN_KEYS", std::nullopt, sqlite("foreign_keys"), "unset"},
      {"ZOM_MAX_SIZE_AVATARS", " 1048576 ", entry(&Environment::image_settings, "ZOM_MAX_SIZE_AVATARS"), "1048576"},
      {"ZOM_OPT_BANNERS_MAX_W", "500", entry(&Environment::image_settings, "ZOM_OPT_BANNERS_MAX_W"), "500"},
      {"ZOM_OPT_BANNERS_QUALITY", "  ", entry(&Environment::image_settings, "ZOM_OPT_BANNERS_QUALITY"), "unset"},
      {"ZOM_MAX_SIZE_UPLOADS", std::nullopt, entry(&Environment::image_settings, "ZOM_MAX_SIZE_UPLOADS"), "unset"},
  };
  cases.insert(cases.end(), special.begin(), special.end());
  for (const auto& c : cases) {
    // Sets or unsets just the variable of this row and reads the whole environment again. Only the
    // row's own field is compared, so other variables of the test process do not disturb the
    // result.
    testing_support::ScopedEnv env(c.name, c.value);
    EXPECT_EQ(c.field(read_environment()), c.expected)
        << c.name << (c.value ? " set to '" + *c.value + "'" : std::string(" unset"));
  }
}

// Settings with an older second name: the first name wins unless it is unset or blank.
TEST(Environment, OlderSecondNamesStandInForBlankFirstOnes) {
  using Member = std::string Environment::*;
  // Each entry gives the first name, the second name and the field they share. The time zone pair
  // has its own checks in an earlier test.
  const std::tuple<const char*, const char*, Member> pairs[] = {
      {"TESSARYN_BUILD_ID", "GIT_COMMIT", &Environment::build_id},
      {"ZOM_APP_TABLE_PREFIX", "QUORREL_TABLE_PREFIX", &Environment::table_prefix},
      {"ZOM_APP_SEED_DEFAULT_LISTS", "QUORREL_SEED_DEFAULT_LISTS", &Environment::seed_default_lists},
      {"ZOM_APP_DEFAULT_BG_PATH", "QUORREL_DEFAULT_BG_PATH", &Environment::default_bg_path},
      {"ZOM_APP_DEFAULT_BG_DIM", "QUORREL_DEFAULT_BG_DIM", &Environment::default_bg_dim},
      {"ZOM_APP_DEFAULT_USER_MESSAGE", "QUORREL_DEFAULT_USER_MESSAGE", &Environment::default_user_message},
  };
  // The rows cover both names set, the first unset, the first blank, both unset, and both without
  // content. In the last one an empty and a blank text must still give an empty field.
  struct Case {
    std::optional<std::string> first, second;
    std::string expected;
  } cases[] = {
      {" new ", " old ", "new"},
      {std::nullopt, " old ", "old"},
      {"  ", "old", "old"},
      {std::nullopt, std::nullopt, ""},
      {"", " ", ""},
  };
  for (const auto& [first, second, member] : pairs) {
    for (const auto& c : cases) {
      // Both names are controlled together, even when one is to be unset. Otherwise a GIT_COMMIT
      // already present in the environment of a build machine could decide the result.
      testing_support::ScopedEnv env({{first, c.first}, {second, c.second}});
      EXPECT_EQ(read_environment().*member, c.expected) << first << " / " << second;
    }
  }
}

}  // namespace
}  // namespace zom
