// The app's files as text: the local configuration scan, SQLite addresses, the zom.env merge (order,
// precedence, rewrites, guard), config.yaml and the unit.
#include "services/deploy_kit/app_files.h"

#include <gtest/gtest.h>

#include "base/paths.h"
#include "base/strings.h"
#include "services/deploy_kit/shop_options_testing.h"
#include "support/testing.h"

namespace zom::deploy_kit {
namespace {

TEST(LocalConfigTest, ReadsTheValuesTheDeployUses) {
  // The timezone and the secret are quoted with blanks around them, so the equalities below hold
  // only if both are trimmed.
  LocalConfig c = parse_local_config(
      "platform:\n  timezone: ' Europe/Berlin '\n"
      "database:\n  uri: sqlite:///./data/app.db?timeout=30\n"
      "auth:\n  secret_key: ' real-secret-value '\n  api_keys:\n    - key: pk_live_123\n      name: web\n");
  // The address is kept whole, query included, while db_filename loses both the folder and the
  // query: ./data/app.db?timeout=30 gives app.db.
  EXPECT_EQ(c.database_uri, "sqlite:///./data/app.db?timeout=30");
  EXPECT_EQ(c.database_engine, "sqlite");
  EXPECT_EQ(c.db_filename, "app.db");
  EXPECT_EQ(c.api_key, "pk_live_123");
  EXPECT_EQ(c.secret_key, "real-secret-value");
  EXPECT_EQ(c.timezone, "Europe/Berlin");

  c = parse_local_config(
      "database:\n  uri: postgresql://u:p@db/app\nauth:\n  secret_key: change-me-in-production\n  api_keys: [x]\n");
  EXPECT_EQ(c.database_engine, "postgresql");
  EXPECT_EQ(c.db_filename, "zom.db");
  EXPECT_EQ(c.secret_key, std::nullopt) << "a placeholder secret counts as absent";
  EXPECT_EQ(c.api_key, std::nullopt);

  // An unquoted 42 is still a YAML scalar and is read as the text "42", not rejected for looking
  // like a number.
  c = parse_local_config("database:\n  uri: 42\nplatform:\n  timezone: ''\n");
  EXPECT_EQ(c.database_uri, "42");
  // A tilde is YAML's null, which counts as no address rather than as the text "~".
  c = parse_local_config("database:\n  uri: ~\n");
  EXPECT_EQ(c.database_uri, std::nullopt);
  // "./" leaves no file name after the last slash, so the default name stays.
  EXPECT_EQ(parse_local_config("database:\n  uri: 'sqlite:///./'\n").db_filename, "zom.db");
  EXPECT_EQ(parse_local_config("database:\n  uri: mysql://h/db\n").database_engine, "mysql");
  EXPECT_THROW(parse_local_config("a: [\n"), std::runtime_error);
}

// Each address goes through all three functions, which have to agree: a relative address never has
// a path, and only a relative one may be changed by normalising.
TEST(SqliteAddressTest, RelativeNormalisedAndPaths) {
  struct Case {
    std::string uri;
    bool relative;
    std::string normalized;  // against /var/lib/shop/data/
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {"sqlite:///./data/app.db?timeout=30", true, "sqlite:////var/lib/shop/data/app.db?timeout=30", std::nullopt},
      {"sqlite:///app.db?", true, "sqlite:////var/lib/shop/data/app.db?", std::nullopt},
      {"sqlite:///:memory:", false, "sqlite:///:memory:", std::nullopt},
      {"sqlite:////srv/app.db", false, "sqlite:////srv/app.db", "/srv/app.db"},
      {"sqlite:///./data/", true, "sqlite:///./data/", std::nullopt},
      {"sqlite:///", false, "sqlite:///", std::nullopt},
      {"postgresql://u:p@h/db", false, "postgresql://u:p@h/db", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_relative_sqlite_uri(c.uri), c.relative) << c.uri;
    // The folder is passed with a trailing slash, yet the expected addresses hold a single one
    // before app.db.
    EXPECT_EQ(normalize_sqlite_uri(c.uri, "/var/lib/shop/data/"), c.normalized) << c.uri;
    EXPECT_EQ(sqlite_uri_path(c.uri), c.path) << c.uri;
  }
  EXPECT_EQ(normalize_sqlite_uri("sqlite:///a.db", "data"), "sqlite:///a.db")
      << "a relative data folder changes nothing";
}

// The shop deploy with an alias that is blank and one with a space before it.
DeployOptions shop_options() {
  // The qualifier matters: an unqualified call would pick this function and recurse without end.
  DeployOptions o = deploy_kit_testing::shop_options();
  o.domain_aliases = std::vector<std::string>{"WWW.Shop.test", "", " b.test"};
  return o;
}

// Tests set the fields and then call merge(). EnvInputs holds references to options and layout but
// copies of the rest, so the fixture must outlive any inputs it returned.
struct MergeFixture {
  DeployOptions options = shop_options();
  RemoteLayout layout;
  LocalConfig local;
  std::optional<std::string> existing;
  std::optional<std::string> server_config;

  EnvInputs inputs() {
    // Computed anew on every call so that changes to the options or db_filename between two merges
    // take effect. A layout set by a test would be overwritten here.
    layout = make_layout(options, local.db_filename);
    return EnvInputs{.options = options,
                     .layout = layout,
                     .route_prefix = "/shop",
                     .local = local,
                     .existing = existing,
                     .server_config = server_config,
                     .new_secret = "fresh-secret"};
  }
  EnvMerge merge() { return merge_env(inputs()); }
};

// Returns the first match. The marker for a missing key makes a failed comparison readable and
// cannot be confused with an empty value.
std::string value_of(const EnvMerge& m, const std::string& key) {
  for (const auto& [k, v] : m.entries) {
    if (k == key) return v;
  }
  return "<absent>";
}

TEST(EnvMergeTest, RedeployKeepsHandSetValuesInTheirPlaceAfterTheLeadingKeys) {
  MergeFixture f;
  // The text mixes valid lines with a second ZOM_APP_NAMESPACE, a repeated CUSTOM, a blank line, a
  // line without "=" and a name starting with a digit. The expected file holds each key once and
  // drops the malformed lines, and the exact message list shows that this is not logged.
  f.existing =
      "# Managed by ZOM Deploy\nZOM_APP_NAMESPACE='Shop'\nZOM_APP_ROUTE_PREFIX='/shop'\n"
      "ZOM_AUTH_SECRET_KEY='kept-secret'\nZOM_DATABASE_URI='sqlite:////var/lib/shop/data/zom.db'\n"
      "CUSTOM='a b'\nZOM_APP_NAMESPACE='Old'\nZOM_DATA_DIR='data'\n\nnot a line\n1BAD=x\nCUSTOM='a b'\n";
  // The padded name checks that keys are trimmed. The value it's checks that a single quote passes
  // unescaped inside the double quotes of the written file.
  f.options.env_vars = std::map<std::string, std::string>{{"Q", "it's"}, {" FIXTURE_TOKEN ", "tok"}};
  f.options.zom_timezone = "Europe/Berlin";
  EnvMerge m = f.merge();
  EXPECT_EQ(m.error, std::nullopt);
  // ZOM_DATA_DIR keeps its line after CUSTOM although its value is replaced. Keys new to the file
  // follow the existing ones, custom variables first, then the storage folder and timezone.
  EXPECT_EQ(env_file_text(m.entries),
            "# Managed by ZOM Deploy\n"
            "ZOM_APP_NAMESPACE=\"Shop\"\n"
            "ZOM_APP_ROUTE_PREFIX=\"/shop\"\n"
            "ZOM_AUTH_SECRET_KEY=\"kept-secret\"\n"
            "ZOM_DATABASE_URI=\"sqlite:////var/lib/shop/data/zom.db\"\n"
            "CUSTOM=\"a b\"\n"
            "ZOM_DATA_DIR=\"/var/lib/shop/data\"\n"
            "FIXTURE_TOKEN=\"tok\"\n"
            "Q=\"it's\"\n"
            "ZOM_STORAGE_DIR=\"/var/lib/shop/storage\"\n"
            "ZOM_PLATFORM_TIMEZONE=\"Europe/Berlin\"\n");
  // The whole list is compared, so one more, missing or reordered message fails the test. Custom
  // names are logged without their values.
  EXPECT_EQ(m.messages, (std::vector<std::string>{
                            "Merging existing zom.env values with deployment settings.",
                            "Injecting custom environment variables: FIXTURE_TOKEN, Q",
                            "WARNING: ZOM_DATA_DIR='data' is relative; using persistent directory /var/lib/shop/data.",
                        }));
  EXPECT_EQ(m.auth_secret, "kept-secret");
  EXPECT_EQ(m.timezone, "Europe/Berlin");
}

TEST(EnvMergeTest, NewFileOrderAndRelativeDatabaseMovedIntoTheDataFolder) {
  MergeFixture f;
  // With no custom variable and no existing file, the project's own address is used, and being
  // relative it is moved into the data folder.
  f.local.database_uri = "sqlite:///./data/zom.db";
  f.server_config = "platform:\n  timezone: America/New_York\n";
  EnvMerge m = f.merge();
  EXPECT_EQ(m.messages.front(), "Creating new zom.env configuration.");
  EXPECT_EQ(m.messages.back(),
            "Normalized relative SQLite URI to persistent storage: sqlite:///./data/zom.db -> "
            "sqlite:////var/lib/shop/data/zom.db");
  // Only the names are collected, since the order of lines in a new file is what matters here.
  std::vector<std::string> keys;
  for (const auto& e : m.entries) keys.push_back(e.first);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"ZOM_APP_NAMESPACE", "ZOM_APP_ROUTE_PREFIX", "ZOM_AUTH_SECRET_KEY",
                                      "ZOM_DATABASE_URI", "ZOM_DATA_DIR", "ZOM_STORAGE_DIR", "ZOM_PLATFORM_TIMEZONE"}));
  EXPECT_EQ(m.database_uri, "sqlite:////var/lib/shop/data/zom.db");
  EXPECT_EQ(m.timezone, "America/New_York") << "the server's config.yaml is the last source";
}

// Precedence from the top: custom variable, set_auth_secret, the server's file, the project's
// local secret, then new_secret. Keeping the file's value above the local one lets a plain
// redeploy leave the secret alone.
TEST(EnvMergeTest, SecretPrecedence) {
  struct Case {
    const char* what;
    std::optional<std::string> custom;
    std::optional<std::string> set;
    std::optional<std::string> file;
    std::optional<std::string> local;
    std::string expected;
  };
  // The rows remove the winners one by one, so each source is seen to win over those below it. The
  // placeholder is put straight into LocalConfig, bypassing parse_local_config, so merge_env has
  // to reject it by itself. In the last row a set_auth_secret of one space is trimmed to nothing
  // and falls through.
  const Case cases[] = {
      {"custom variable wins", "from-custom", " from-set ", "from-file", "from-local", "from-custom"},
      {"set_auth_secret, trimmed", std::nullopt, " from-set ", "from-file", "from-local", "from-set"},
      {"the file's value", std::nullopt, std::nullopt, "from-file", "from-local", "from-file"},
      {"the local secret", std::nullopt, std::nullopt, std::nullopt, "from-local", "from-local"},
      {"a placeholder local secret is absent", std::nullopt, std::nullopt, std::nullopt, "change-me-in-production",
       "fresh-secret"},
      {"nothing anywhere", std::nullopt, " ", std::nullopt, std::nullopt, "fresh-secret"},
  };
  for (const auto& c : cases) {
    // A new fixture for each row keeps one row's options and file out of the next.
    MergeFixture f;
    if (c.custom) f.options.env_vars = std::map<std::string, std::string>{{"ZOM_AUTH_SECRET_KEY", *c.custom}};
    f.options.set_auth_secret = c.set;
    if (c.file) f.existing = "ZOM_AUTH_SECRET_KEY='" + *c.file + "'\n";
    f.local.secret_key = c.local;
    EnvMerge m = f.merge();
    EXPECT_EQ(m.auth_secret, c.expected) << c.what;
    EXPECT_EQ(value_of(m, "ZOM_AUTH_SECRET_KEY"), c.expected) << c.what;
    // The secret is the third line whichever source it came from, after the namespace and the
    // route prefix.
    EXPECT_EQ(m.entries[2].first, "ZOM_AUTH_SECRET_KEY") << c.what;
  }
  // Without a given secret: 64 random URL-safe characters, new on every call.
  MergeFixture f;
  // The inputs are held in a variable so that new_secret can be cleared; merge() would fill it
  // with the fixed value.
  auto in = f.inputs();
  in.new_secret = "";
  std::string a = merge_env(in).auth_secret;
  std::string b = merge_env(in).auth_secret;
  EXPECT_EQ(a.size(), 64u);
  // Equal inputs give different secrets here, so whatever needs the same secret must take it from
  // one EnvMerge and not merge again.
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
}

// Walks down the timezone sources: a blank option is skipped, the local value beats the server's
// config.yaml, and UTC is left when none gives one.
TEST(EnvMergeTest, TimezoneAndCustomOverrides) {
  MergeFixture f;
  f.options.zom_timezone = " ";
  f.local.timezone = "Asia/Tokyo";
  f.server_config = "platform:\n  timezone: America/New_York\n";
  EXPECT_EQ(f.merge().timezone, "Asia/Tokyo");
  f.local.timezone.reset();
  // With the local value gone the server's file is consulted. Its YAML error is swallowed, whereas
  // parse_local_config throws on one.
  f.server_config = "platform: [unclosed\n";
  EXPECT_EQ(f.merge().timezone, "UTC") << "a file that does not parse gives no timezone";

  // Custom values win over the deploy's own keys; an absolute ZOM_DATA_DIR is kept.
  f.options.env_vars = std::map<std::string, std::string>{
      {"ZOM_APP_NAMESPACE", "Custom NS"}, {"ZOM_DATA_DIR", "/srv/data"}, {"ZOM_DATABASE_URI", "sqlite:///x.db"}};
  EnvMerge m = f.merge();
  EXPECT_EQ(value_of(m, "ZOM_APP_NAMESPACE"), "Custom NS");
  EXPECT_EQ(value_of(m, "ZOM_DATA_DIR"), "/srv/data");
  // The address moves into the custom folder, not the layout's /var/lib/shop/data, so the data
  // folder has to be settled before the address is normalised.
  EXPECT_EQ(m.database_uri, "sqlite:////srv/data/x.db");

  f.options.env_vars = std::map<std::string, std::string>{{"1BAD", "x"}};
  // EXPECT_THROW checks only the type, so the inner catch compares the text and then rethrows;
  // without the rethrow the outer check would see no exception.
  EXPECT_THROW(
      {
        try {
          f.merge();
        } catch (const std::invalid_argument& e) {
          EXPECT_STREQ(e.what(), "Invalid environment variable name: 1BAD");
          throw;
        }
      },
      std::invalid_argument);
}

// An address that is relative but names no file passes through normalising unchanged, which is how
// it reaches the guard. The refusal comes back in error, not as an exception, so callers must look
// at that field.
TEST(EnvMergeTest, RelativeAddressThatCannotMoveIsRefused) {
  MergeFixture f;
  f.options.env_vars = std::map<std::string, std::string>{{"ZOM_DATABASE_URI", "sqlite:///./data/"}};
  EnvMerge m = f.merge();
  const std::string error =
      "Unsafe relative SQLite URI remains in deploy environment: sqlite:///./data/. Refusing to start the service "
      "from the code directory.";
  EXPECT_EQ(m.error, error);
  EXPECT_EQ(m.messages.back(), "PRE-DEPLOY DATABASE GUARD FAILED: " + error);

  // The generated configuration applies its own guard to the address it writes.
  ConfigPlan plan = plan_config(m, f.inputs());
  EXPECT_EQ(plan.error,
            "Unsafe relative SQLite URI remains in generated config: sqlite:///./data/. Refusing to write "
            "a deploy that points into the code directory.");
}

// Compares the full text, so any change to key order, quoting or indentation shows up here. The
// secret is the fixture's new_secret, as no other source is set.
TEST(ConfigYamlTest, GeneratedWhole) {
  MergeFixture f;
  f.options.zom_timezone = "Europe/Berlin";
  f.local.database_uri = "sqlite:///./data/zom.db";
  EnvMerge m = f.merge();
  ConfigPlan plan = plan_config(m, f.inputs());
  EXPECT_EQ(plan.error, std::nullopt);
  EXPECT_EQ(config_yaml_text(plan.values),
            "platform:\n"
            "  name: \"Shop\"\n"
            "  timezone: Europe/Berlin\n"
            "database:\n"
            "  type: sqlite\n"
            "  uri: \"sqlite:////var/lib/shop/data/zom.db\"\n"
            "auth:\n"
            "  secret_key: \"fresh-secret\"\n"
            "  algorithm: HS256\n"
            "  access_token_expire_minutes: 10080\n"
            "  api_keys: {}\n"
            "roles:\n"
            "  owner:\n"
            "    can_execute: true\n"
            "    can_query: true\n"
            "    can_delete: true\n"
            "    can_manage_users: true\n"
            "    can_manage_plugins: true\n"
            "  developer:\n"
            "    can_execute: true\n"
            "    can_query: true\n"
            "    can_delete: true\n"
            "    can_manage_users: true\n"
            "    can_manage_plugins: true\n"
            "  admin:\n"
            "    can_execute: true\n"
            "    can_query: true\n"
            "    can_delete: true\n"
            "    can_manage_users: true\n"
            "    can_manage_plugins: true\n"
            "  agent:\n"
            "    can_execute: true\n"
            "    can_query: true\n"
            "    can_delete: false\n"
            "    can_manage_users: false\n"
            "    can_manage_plugins: false\n"
            "  viewer:\n"
            "    can_execute: false\n"
            "    can_query: true\n"
            "    can_delete: false\n"
            "    can_manage_users: false\n"
            "    can_manage_plugins: false\n"
            "server:\n"
            "  host: \"127.0.0.1\"\n"
            "  port: 8020\n"
            "cors:\n"
            "  origins:\n"
            "    - \"https://shop.test\"\n"
            "    - \"https://WWW.Shop.test\"\n"
            "    - \"https://b.test\"\n");

  // A PostgreSQL project: its type and address; no domain and no aliases: no cors section.
  f.local = parse_local_config("database:\n  uri: postgresql://app:pw@db.internal/shop\n");
  // Both are cleared because origins come from the domain and from the aliases; the section
  // disappears when neither gives one.
  f.options.domain = "";
  f.options.domain_aliases.reset();
  // The name holds one quote and one backslash, and each must gain a backslash in the
  // double-quoted YAML text.
  f.options.namespace_name = "Quote \" and back\\slash";
  plan = plan_config(f.merge(), f.inputs());
  std::string yaml = config_yaml_text(plan.values);
  EXPECT_NE(yaml.find("  type: postgresql\n  uri: \"postgresql://app:pw@db.internal/shop\"\n"), std::string::npos);
  EXPECT_EQ(yaml.find("cors"), std::string::npos);
  EXPECT_NE(yaml.find("  name: \"Quote \\\" and back\\\\slash\"\n"), std::string::npos) << yaml;

  // ZOM_DATABASE_TYPE of the environment names the type.
  f.options.env_vars = std::map<std::string, std::string>{{"ZOM_DATABASE_TYPE", "mysql"}};
  // The local address is still PostgreSQL, so the variable is shown to win over the type taken
  // from the address.
  EXPECT_EQ(plan_config(f.merge(), f.inputs()).values.database_type, "mysql");
}

// Renders the real template from the backend folder, so an edit to that template can fail this
// test.
TEST(UnitTextTest, RenderedFromTheShippedTemplate) {
  DeployOptions o = shop_options();
  // A name other than the www-data default shows that the User line comes from the options.
  o.service_user = "tsudo";
  RemoteLayout l = make_layout(o, "orders.db");
  std::string unit =
      render_unit(o, l, "/shop", "Europe/Berlin", deploy_kit::templates_dir(Paths::resolve().backend_root));
  // Each text ends in a newline to pin the end of its line: a port of 80201 would not match
  // "8020\n". The order of the lines is left free.
  for (const char* line : {
           "User=tsudo\n",
           "WorkingDirectory=/opt/shop/server/zom\n",
           "EnvironmentFile=/etc/shop/zom.env\n",
           "ExecStart=/opt/shop/server/zom/.venv/bin/python3 /opt/shop/server/zom/main.py --host 127.0.0.1 --port "
           "8020\n",
           "Environment=\"ZOM_APP_NAMESPACE=Shop\"\n",
           "Environment=\"ZOM_APP_ROUTE_PREFIX=/shop\"\n",
           "Environment=\"ZOM_DATA_DIR=/var/lib/shop/data\"\n",
           "Environment=\"ZOM_PLATFORM_TIMEZONE=Europe/Berlin\"\n",
       }) {
    EXPECT_NE(unit.find(line), std::string::npos) << line << "\n" << unit;
  }
  // A leftover brace pair means a placeholder that render_unit did not fill.
  EXPECT_EQ(unit.find("{{"), std::string::npos) << unit;

  testing_support::TempDir dir;
  // The new folder is empty, so the template is missing and rendering must throw.
  EXPECT_THROW(render_unit(o, l, "/shop", "UTC", dir.path()), std::runtime_error);
  testing_support::write_file(dir.path() / "systemd.service.j2", "a={{ zom_port }} b={{zom_port}}\n");
  // Only the form without inner spaces is replaced; the spaced one stays as plain text, so
  // templates must write {{zom_port}}.
  EXPECT_EQ(render_unit(o, l, "/shop", "UTC", dir.path()), "a={{ zom_port }} b=8020\n");
}

}  // namespace
}  // namespace zom::deploy_kit
