/*
 * Exercises the move of state out of an old backend-src folder and the removal of the old runtime,
 * in throwaway root folders. migrate_legacy_items moves state up to the root where the destination
 * is free; reclaim_legacy_runtime then deletes venv and backend-src but spares state still lying
 * there. run_health_poll ties the removal to a backend that answers as healthy. What was done is
 * told through a Reporter, and the tests compare its lines exactly, order included.
 */
#include "core/legacy_folders.h"

#include <gtest/gtest.h>

#include "shell_test_support.h"

namespace tessaryn::shell {
namespace {

namespace fs = std::filesystem;
using testing_support::Process;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// Collects reported lines. The callback points back at this object, so the object has to stay
// alive and in place while the callback is in use.
struct Lines {
  std::vector<std::string> lines;
  Reporter reporter() {
    return [this](const std::string& l) { lines.push_back(l); };
  }
};

TEST(LegacyFolders, ItemsMoveOnlyWhereNothingIsInTheWay) {
  TempDir tmp;
  const fs::path root = tmp.path();
  write_file(root / "backend-src/plugins/deploy_data/profiles/deploy-connections.json", "{\"a\":1}");
  write_file(root / "backend-src/storage/user_1/pic.jpg", "old picture");
  // This file makes the root's storage folder exist, which is enough to hold back the whole legacy
  // one. Folders are not merged: pic.jpg has no counterpart here and still does not move.
  write_file(root / "storage/user_1/new.jpg", "current picture");
  write_file(root / "backend-src/tessaryn_settings.json", "{\"theme\":\"dark\"}");

  Lines out;
  migrate_legacy_items(root, out.reporter());

  // The source lay under backend-src/plugins, but its destination is directly under the root.
  EXPECT_EQ(read_file(root / "deploy_data/profiles/deploy-connections.json"), "{\"a\":1}");
  EXPECT_EQ(read_file(root / "tessaryn_settings.json"), "{\"theme\":\"dark\"}");
  EXPECT_FALSE(fs::exists(root / "backend-src/plugins/deploy_data"));
  // The destination existed: the item stays where it was, without a word.
  EXPECT_EQ(read_file(root / "backend-src/storage/user_1/pic.jpg"), "old picture");
  EXPECT_FALSE(fs::exists(root / "storage/user_1/pic.jpg"));
  EXPECT_EQ(out.lines, (std::vector<std::string>{
                           "Migrated " + (root / "backend-src/plugins/deploy_data").string() + " -> " +
                               (root / "deploy_data").string(),
                           "Migrated " + (root / "backend-src/tessaryn_settings.json").string() + " -> " +
                               (root / "tessaryn_settings.json").string(),
                       }));
}

TEST(LegacyFolders, NothingHappensWithoutTheLegacyFolder) {
  TempDir tmp;
  // With a plain file of that name, a bare existence check would pass; the migration has to see
  // that it is not a folder.
  write_file(tmp / "backend-src", "a file, not a folder");
  Lines out;
  migrate_legacy_items(tmp.path(), out.reporter());
  EXPECT_TRUE(out.lines.empty());
  EXPECT_FALSE(fs::exists(tmp / "deploy_data"));
}

TEST(LegacyFolders, ReclaimDeletesTheRuntimeButKeepsStateThatWasNotMoved) {
  TempDir tmp;
  const fs::path root = tmp.path();
  write_file(root / "venv/bin/python", "runtime");
  write_file(root / "backend-src/main.py", "code");
  write_file(root / "backend-src/plugins/registry.py", "code");
  write_file(root / "backend-src/storage/user_1/pic.jpg", "old picture");

  Lines out;
  reclaim_legacy_runtime(root, out.reporter());
  EXPECT_FALSE(fs::exists(root / "venv"));
  EXPECT_FALSE(fs::exists(root / "backend-src/main.py"));
  // The plugins folder held only code and goes whole, while storage holds user state and keeps its
  // parent folder alive.
  EXPECT_FALSE(fs::exists(root / "backend-src/plugins"));
  EXPECT_EQ(read_file(root / "backend-src/storage/user_1/pic.jpg"), "old picture");
  EXPECT_EQ(out.lines, (std::vector<std::string>{
                           "Reclaimed legacy " + (root / "venv").string(),
                           "Reclaimed legacy " + (root / "backend-src").string(),
                           "Kept " + (root / "backend-src/storage").string() + ": it was not migrated",
                       }));

  // Once everything is moved, the whole folder goes.
  fs::remove_all(root / "backend-src/storage");
  out.lines.clear();
  reclaim_legacy_runtime(root, out.reporter());
  EXPECT_FALSE(fs::exists(root / "backend-src"));
  // The first pass already removed venv, and a folder that is absent gives no line.
  EXPECT_EQ(out.lines, std::vector<std::string>{"Reclaimed legacy " + (root / "backend-src").string()});
}

TEST(LegacyFolders, HealthPollReclaimsOnlyAfterTheBackendIsHealthy) {
  TempDir tmp;
  write_file(tmp / "venv/x", "runtime");
  const fs::path fake = tmp / "bin/tessaryn-backend";
  shell_test::install_fake_backend(fake);

  Lines out;
  const auto fast = HealthPollOptions{3, std::chrono::milliseconds(20)};
  const int port = testing_support::free_port();
  // Nothing listens on the port yet, so this covers a backend that cannot be reached at all.
  EXPECT_FALSE(run_health_poll(tmp.path(), static_cast<std::uint16_t>(port), out.reporter(), fast));
  EXPECT_TRUE(fs::exists(tmp / "venv/x"));

  {
    // The inner block ends this process object's life before the healthy backend is started on the
    // same port.
    Process unhealthy({fake.string(), "--port", std::to_string(port)}, {{"FAKE_BACKEND_HEALTH", "never"}}, tmp.path(),
                      tmp / "unhealthy.log");
    // Waiting for the open port makes sure that the poll fails on the backend's answer and not on
    // a refused connection.
    ASSERT_TRUE(shell_test::eventually([&] { return shell_test::port_open(port); }));
    EXPECT_FALSE(run_health_poll(tmp.path(), static_cast<std::uint16_t>(port), out.reporter(), fast));
    EXPECT_TRUE(fs::exists(tmp / "venv/x"));
  }

  Process healthy({fake.string(), "--port", std::to_string(port)}, {}, tmp.path(), tmp / "healthy.log");
  // This poll starts right behind the launch, without waiting for the port, so it gets 250 instead
  // of 3 at the same 20 ms interval to cover the backend's start.
  EXPECT_TRUE(run_health_poll(tmp.path(), static_cast<std::uint16_t>(port), out.reporter(),
                              HealthPollOptions{250, std::chrono::milliseconds(20)}));
  EXPECT_FALSE(fs::exists(tmp / "venv"));
  // A single line after three polls shows that the two failed ones reported nothing.
  EXPECT_EQ(out.lines, std::vector<std::string>{"Reclaimed legacy " + (tmp / "venv").string()});
}

}  // namespace
}  // namespace tessaryn::shell
