// The locks of state files: one per file however its path is spelled, and each context's own.
#include "services/file_locks.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/testing.h"

namespace zom {
namespace {

namespace fs = std::filesystem;

TEST(FileLocks, OneLockPerFileAndEachContextItsOwn) {
  testing_support::TempDir dir;
  fs::create_directories(dir / "a");
  testing_support::write_file(dir / "a" / "state.json", "{}");
  fs::create_directory_symlink(dir / "a", dir / "link");
  FileLocks locks, other;
  std::mutex& lock = locks.of(dir / "a" / "state.json");
  // The same file spelled otherwise: with "..", through a link, before it exists and after.
  for (const fs::path& same :
       {dir / "a" / ".." / "a" / "state.json", dir / "link" / "state.json", dir.path() / "a/./state.json"})
    EXPECT_EQ(&locks.of(same), &lock) << same;
  EXPECT_EQ(&locks.of(dir / "a" / "later.json"), &locks.of(dir / "link" / "later.json"));
  EXPECT_NE(&locks.of(dir / "a" / "other.json"), &lock);

  // Held in one context, the same file's lock of another context is free.
  std::lock_guard<std::mutex> held(lock);
  std::mutex& elsewhere = other.of(dir / "a" / "state.json");
  EXPECT_NE(&elsewhere, &lock);
  ASSERT_TRUE(elsewhere.try_lock());
  elsewhere.unlock();
}

}  // namespace
}  // namespace zom
