#include "services/host.h"

#include <gtest/gtest.h>

#include <optional>

#include "auth/instance_mode.h"
#include "http/http_error.h"
#include "lockwyn/testing.h"
#include "services/projects/registry.h"
#include "services/services.h"
#include "support/testing.h"

namespace zom {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::TempDir;

// Two contexts in one process, each with its own folders and clock: what one makes on disk, the time
// it reads and the sign-in secret it signs with are its own.
TEST(TwoContexts, KeepTheirFoldersClocksAndSecretsApart) {
  TempDir a, b;
  for (const TempDir* t : {&a, &b}) fs::create_directories(t->path() / "data");
  TestClock a_clock(std::chrono::minutes(3)), b_clock(std::chrono::hours(200));
  const json config = {{"auth", {{"algorithm", "HS256"}}}, {"roles", json::object()}};
  Services sa(config, Host{.clock = &a_clock, .paths = Paths::under(a.path())}, Environment{});
  Services sb(config, Host{.clock = &b_clock, .paths = Paths::under(b.path())}, Environment{});

  for (auto [s, root] : {std::pair{&sa, a.path()}, std::pair{&sb, b.path()}}) {
    EXPECT_EQ(s->paths.data, root / "data");
    EXPECT_EQ(s->paths.deploy_data, root / "deploy_data");
    EXPECT_EQ(s->paths.library, root / "library");
    EXPECT_EQ(s->paths.logs, root / "logs");
    // The program's own folders are the machine's.
    EXPECT_EQ(s->paths.backend_root, Paths::resolve().backend_root);
  }

  // Time moves for the one whose clock is moved.
  const auto a_then = sa.clock.monotonic(), b_then = sb.clock.monotonic();
  const auto a_wall = sa.clock.wall();
  a_clock.advance(std::chrono::hours(1));
  EXPECT_EQ(sa.clock.monotonic() - a_then, std::chrono::hours(1));
  EXPECT_EQ(sa.clock.wall() - a_wall, std::chrono::hours(1));
  EXPECT_EQ(sb.clock.monotonic(), b_then);

  // Each signs with the secret kept in its own data folder; a token of one is refused by the other.
  std::string token = sa.auth_manager.get().create_access_token({{"sub", "ann"}});
  EXPECT_EQ(sa.auth_manager.get().verify_token(token)["sub"], "ann");
  EXPECT_THROW(sb.auth_manager.get().verify_token(token), http::HttpError);
  ASSERT_TRUE(fs::exists(a.path() / "data" / "auth_secret.key"));
  ASSERT_TRUE(fs::exists(b.path() / "data" / "auth_secret.key"));
  EXPECT_NE(testing_support::read_file(a.path() / "data" / "auth_secret.key"),
            testing_support::read_file(b.path() / "data" / "auth_secret.key"));
}

// The machine's context reads the folders once, when it is made: a later change of the environment
// is not seen by it (a context made after it sees the new value).
TEST(TwoContexts, FoldersAreResolvedWhenTheContextIsMade) {
  TempDir first, second;
  testing_support::ScopedEnv env("TESSARYN_DATA_DIR", (first.path() / "d").string());
  Services before(json::object(), Environment{});
  testing_support::ScopedEnv changed("TESSARYN_DATA_DIR", (second.path() / "d").string());
  Services after(json::object(), Environment{});
  EXPECT_EQ(before.paths.data, fs::weakly_canonical(first.path() / "d"));
  EXPECT_EQ(after.paths.data, fs::weakly_canonical(second.path() / "d"));
  EXPECT_EQ(&before.clock, &Clock::system());
}

// Each context seals and opens with the key it was made with: the variable as it was when the context
// was made, or a key handed in. What one seals (directly or in its project registry) the other cannot
// open, and a later change of the variable changes neither.
TEST(TwoContexts, SealAndOpenWithTheirOwnKeys) {
  constexpr const char* kKeyA = "q0Ywv5x8Ld1vqZqkW3uNpgB7r2cJ0dKx7G5mVQn9yWc=";
  constexpr const char* kKeyB = "Zm9vYmFyYmF6cXV4Zm9vYmFyYmF6cXV4Zm9vYmFyYmE=";
  constexpr const char* kKeyC = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
  TempDir a, b, c;
  std::optional<Services> sa, sb;
  {
    testing_support::ScopedEnv key("TESSARYN_SECRETS_KEY", kKeyA);
    sa.emplace(json::object(), Host{.paths = Paths::under(a.path())}, Environment{});
    testing_support::ScopedEnv changed("TESSARYN_SECRETS_KEY", kKeyB);
    sb.emplace(json::object(), Host{.paths = Paths::under(b.path())}, Environment{});
  }
  testing_support::ScopedEnv later("TESSARYN_SECRETS_KEY", kKeyC);
  Services sc(json::object(), Host{.paths = Paths::under(c.path())}.with_key(kKeyA), Environment{});

  const lockwyn::Json from_a = sa->keyring.encrypt_secret("alpha");
  const lockwyn::Json from_b = sb->keyring.encrypt_secret("beta");
  EXPECT_EQ(lockwyn::testing::fernet_open(kKeyA, from_a["ciphertext"].get<std::string>()), "alpha");
  EXPECT_EQ(lockwyn::testing::fernet_open(kKeyB, from_b["ciphertext"].get<std::string>()), "beta");
  EXPECT_EQ(sa->keyring.decrypt_secret(from_a), "alpha");
  EXPECT_EQ(sb->keyring.decrypt_secret(from_b), "beta");
  EXPECT_THROW(sa->keyring.decrypt_secret(from_b), lockwyn::Error);
  EXPECT_THROW(sb->keyring.decrypt_secret(from_a), lockwyn::Error);
  EXPECT_EQ(sc.keyring.decrypt_secret(from_a), "alpha");  // the handed-in key, not the variable's

  // The project registry of each seals its deploy variables with its own key, in its own folder.
  for (Services* s : {&*sa, &*sb}) {
    projects::save_projects(s->projects,
                            json::array({{{"id", "p1"}, {"deployConfig", {{"envVars", {{"DB_PASSWORD", "pw"}}}}}}}));
  }
  const json a_file = json::parse(testing_support::read_file(a.path() / "deploy_data" / "mcp_projects.json"));
  const json b_file = json::parse(testing_support::read_file(b.path() / "deploy_data" / "mcp_projects.json"));
  const json a_sealed = a_file[0]["deployConfig"]["envVars"]["DB_PASSWORD"];
  ASSERT_TRUE(lockwyn::is_secret_envelope(a_sealed)) << a_file;
  EXPECT_EQ(lockwyn::testing::fernet_open(kKeyA, a_sealed["ciphertext"].get<std::string>()), "pw");
  EXPECT_THROW(lockwyn::testing::fernet_open(
                   kKeyA, b_file[0]["deployConfig"]["envVars"]["DB_PASSWORD"]["ciphertext"].get<std::string>()),
               lockwyn::Error);
  EXPECT_EQ(projects::resolve_project_env_vars(sa->projects, "p1", json::object()), json({{"DB_PASSWORD", "pw"}}));
  EXPECT_EQ(projects::resolve_project_env_vars(sb->projects, "p1", json::object()), json({{"DB_PASSWORD", "pw"}}));

  // A key handed in never reads nor makes the key file; no context wrote one.
  for (const TempDir* t : {&a, &b, &c})
    EXPECT_FALSE(fs::exists(t->path() / "deploy_data" / "profiles" / "tessaryn-secrets.key"));
}

// Without TESSARYN_SETTINGS_DIR each context keeps its instance mode beside its own backend folder;
// a folder named by the settings wins.
TEST(TwoContexts, KeepTheInstanceModeBesideTheirOwnBackend) {
  TempDir a, b, named;
  Paths pa = Paths::under(a.path()), pb = Paths::under(b.path());
  pa.backend_root = a.path();
  pb.backend_root = b.path();
  Services sa(json::object(), Host{.paths = pa}, Environment{});
  Services sb(json::object(), Host{.paths = pb}, Environment{});
  EXPECT_EQ(sa.env.settings_dir, a.path().string());
  sa.instance_mode.write("self-host");
  EXPECT_TRUE(fs::is_regular_file(a.path() / "tessaryn_settings.json"));
  EXPECT_FALSE(fs::exists(b.path() / "tessaryn_settings.json"));
  EXPECT_TRUE(sa.instance_mode.self_host());
  EXPECT_FALSE(sb.instance_mode.self_host());
  EXPECT_TRUE(auth::instance_mode::is_self_host_runtime(sa.env));
  EXPECT_FALSE(auth::instance_mode::is_self_host_runtime(sb.env));

  Environment with_folder;
  with_folder.settings_dir = named.path().string();
  Services sc(json::object(), Host{.paths = pa}, with_folder);
  EXPECT_EQ(sc.env.settings_dir, named.path().string());
}

}  // namespace
}  // namespace zom
