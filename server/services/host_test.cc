#include "services/host.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <thread>
#include <vector>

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

// Two launchers with environments of their own start the same program name side by side: each child
// runs the program found on its launcher's PATH and sees its launcher's variables, never this
// process's; the launch's rules (secrets kept out unless named, drop_env, extra_env) apply on top.
TEST(TwoLaunchers, ChildrenStartFromTheirOwnEnvironmentsSideBySide) {
  TempDir dir;
  // What this process holds, which neither launcher's children may see.
  testing_support::ScopedEnv process_env(
      {{"TESSARYN_SECRETS_KEY", "process-secret"}, {"LAUNCHER_TEST_PROCESS_ONLY", "process-value"}});
  const std::string report =
      "printf '%s|%s|%s|%s|%s|%s' \"$0\" \"$SIDE\" \"$TESSARYN_SECRETS_KEY\" \"$ZOM_AUTH_SECRET_KEY\" "
      "\"$LAUNCHER_TEST_PROCESS_ONLY\" \"$PATH\"\n";
  auto launcher_for = [&](const std::string& side) {
    fs::path bin = dir.path() / side / "bin";
    testing_support::write_file(bin / "report-side", "#!/bin/sh\n" + report);
    fs::permissions(bin / "report-side", fs::perms::owner_all);
    return ProcessLauncher({{"PATH", bin.string() + ":/usr/bin:/bin"},
                            {"SIDE", side},
                            {"TESSARYN_SECRETS_KEY", side + "-secret"},
                            {"ZOM_AUTH_SECRET_KEY", side + "-signing"}});
  };
  const ProcessLauncher a = launcher_for("a"), b = launcher_for("b");
  auto expected = [&](const std::string& side, const std::string& secret = "") {
    fs::path bin = dir.path() / side / "bin";
    return (bin / "report-side").string() + "|" + side + "|" + secret + "||" + "|" + bin.string() + ":/usr/bin:/bin";
  };
  EXPECT_EQ(a.find_program("report-side"), dir.path() / "a" / "bin" / "report-side");
  EXPECT_EQ(b.find_program("report-side"), dir.path() / "b" / "bin" / "report-side");

  process::SpawnSpec launch;
  launch.argv = {"report-side"};
  launch.out = process::SpawnSpec::Stream::kPipe;
  struct Seen {
    std::vector<std::string> plain, wrapped, lines;
  };
  auto run_many = [&](const ProcessLauncher& launcher, Seen& seen) {
    for (int i = 0; i < 20; ++i) {
      seen.plain.push_back(launcher.run_to_completion(launch, std::chrono::seconds(30)).output);
      process::SpawnSpec with_umask = launch;
      with_umask.umask = 022;  // started through a shell, which is handed the program the launcher found
      seen.wrapped.push_back(launcher.run_to_completion(with_umask, std::chrono::seconds(30)).output);
      launcher.run_by_lines(launch, std::chrono::seconds(30),
                            [&](const std::string& line) { seen.lines.push_back(line); });
    }
  };
  Seen seen_a, seen_b;
  std::thread in_a([&] { run_many(a, seen_a); });
  std::thread in_b([&] { run_many(b, seen_b); });
  in_a.join();
  in_b.join();
  for (auto [seen, side] : {std::pair{&seen_a, "a"}, std::pair{&seen_b, "b"}}) {
    SCOPED_TRACE(side);
    for (const auto* outputs : {&seen->plain, &seen->wrapped, &seen->lines}) {
      ASSERT_EQ(outputs->size(), 20u);
      for (const std::string& out : *outputs) EXPECT_EQ(out, expected(side));
    }
  }

  // A secret the launch names comes from the launcher's environment; extra_env and drop_env apply on top.
  process::SpawnSpec named = launch;
  named.pass_secrets = {"TESSARYN_SECRETS_KEY"};
  EXPECT_EQ(a.run_to_completion(named, std::chrono::seconds(30)).output, expected("a", "a-secret"));
  named.extra_env = {{"SIDE", "changed"}};
  named.drop_env = {"ZOM_AUTH_SECRET_KEY"};
  named.pass_secrets = {"ZOM_AUTH_SECRET_KEY"};
  std::string changed = b.run_to_completion(named, std::chrono::seconds(30)).output;
  EXPECT_EQ(changed, (dir.path() / "b" / "bin" / "report-side").string() + "|changed||||" +
                         (dir.path() / "b" / "bin").string() + ":/usr/bin:/bin");

  // A program only this process's PATH holds is not found by a launcher whose PATH lacks it.
  fs::create_directories(dir.path() / "empty");
  const ProcessLauncher bare({{"PATH", (dir.path() / "empty").string()}});
  EXPECT_EQ(bare.find_program("sh"), std::nullopt);
  process::RunResult missing = bare.run_to_completion({.argv = {"sh", "-c", "true"}}, std::chrono::seconds(30));
  EXPECT_FALSE(missing.started);
  EXPECT_EQ(missing.start_error, std::strerror(ENOENT));
  std::string error;
  EXPECT_FALSE(bare.spawn_detached({.argv = {"sh", "-c", "true"}}, &error));
  EXPECT_EQ(error, std::strerror(ENOENT));

  // A context hands its launcher to what it starts.
  Services with_a(json::object(), Host{.paths = Paths::under(dir.path()), .launcher = &a}, Environment{});
  EXPECT_EQ(&with_a.launcher, &a);
  EXPECT_EQ(with_a.launcher.run_to_completion(launch, std::chrono::seconds(30)).output, expected("a"));
}

}  // namespace
}  // namespace zom
