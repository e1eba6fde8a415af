/*
 * Tests the folder lock within one process, on temporary folders: probing, taking, being refused,
 * releasing and taking again, then a folder that cannot be created. Two attempts in the same
 * process can conflict because each acquire opens the file anew and the lock belongs to that open
 * file.
 */
#include "platform/data_folder_lock.h"

#include <gtest/gtest.h>

#include "support/testing.h"

namespace zom::data_folder_lock {
namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempDir;

TEST(DataFolderLock, SecondTakerIsBusyAndLearnsThePortWithoutWriting) {
  TempDir tmp;
  const fs::path data = tmp / "server/data";
  EXPECT_EQ(holder_port(data), std::nullopt);
  EXPECT_FALSE(fs::exists(data)) << "asking creates nothing";

  Attempt first = acquire(data, 0);
  ASSERT_TRUE(first.lock.held()) << first.error;
  EXPECT_EQ(holder_port(data), 0) << "held before a port is known";
  first.lock.record_port(51234);
  EXPECT_EQ(holder_port(data), 51234);

  Attempt second = acquire(data, 8000);
  EXPECT_FALSE(second.lock.held());
  EXPECT_TRUE(second.busy);
  EXPECT_EQ(second.busy_port, 51234);
  EXPECT_EQ(read_file(data / kLockFileName), "51234") << "the second taker wrote nothing";

  // Released with the holder: the next start takes it and names its own port.
  first = Attempt{};
  // The lock file still contains 51234 here; only the lock itself decides whether a holder is
  // reported.
  EXPECT_EQ(holder_port(data), std::nullopt);
  Attempt third = acquire(data, 8000);
  ASSERT_TRUE(third.lock.held()) << third.error;
  EXPECT_EQ(read_file(data / kLockFileName), "8000");
}

TEST(DataFolderLock, UnusableFolderIsAnErrorNotBusy) {
  TempDir tmp;
  testing_support::write_file(tmp / "blocker", "x");
  // The parent is a plain file, so folder creation fails before a lock file is opened.
  Attempt a = acquire(tmp / "blocker/data", 0);
  EXPECT_FALSE(a.lock.held());
  EXPECT_FALSE(a.busy);
  EXPECT_NE(a.error, "");
}

}  // namespace
}  // namespace zom::data_folder_lock
