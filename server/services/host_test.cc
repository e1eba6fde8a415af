#include "services/host.h"

#include <gtest/gtest.h>

#include "auth/instance_mode.h"
#include "http/http_error.h"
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
