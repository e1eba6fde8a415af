#include "platform/app_paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/testing.h"

namespace {

namespace fs = std::filesystem;
using testing_support::file_mode;

// Under a permissive umask the folders and files made here are still private; what exists is left alone.
TEST(AppPathsTest, PrivateFoldersAndFiles) {
  testing_support::TempDir tmp;
  mode_t before = ::umask(0);
  fs::create_directory(tmp / "open");
  fs::permissions(tmp / "open", fs::perms(0755));
  std::error_code ec;
  zom::app_paths::create_private_dirs(tmp / "open" / "a" / "b/", ec);
  EXPECT_FALSE(ec) << ec.message();
  zom::app_paths::create_private_file(tmp / "open" / "a" / "b" / "x.db", ec);
  EXPECT_FALSE(ec) << ec.message();
  testing_support::write_file(tmp / "open" / "a" / "kept.db", "data");
  fs::permissions(tmp / "open" / "a" / "kept.db", fs::perms(0640));
  zom::app_paths::create_private_file(tmp / "open" / "a" / "kept.db", ec);
  ::umask(before);

  EXPECT_FALSE(ec);
  EXPECT_EQ(file_mode(tmp / "open"), 0755);
  EXPECT_EQ(file_mode(tmp / "open" / "a"), 0700);
  EXPECT_EQ(file_mode(tmp / "open" / "a" / "b"), 0700);
  EXPECT_EQ(file_mode(tmp / "open" / "a" / "b" / "x.db"), 0600);
  EXPECT_EQ(fs::file_size(tmp / "open" / "a" / "b" / "x.db"), 0u);
  EXPECT_EQ(file_mode(tmp / "open" / "a" / "kept.db"), 0640);
  EXPECT_EQ(testing_support::read_file(tmp / "open" / "a" / "kept.db"), "data");

  // A file in the way of a folder is an error, not a silent success.
  zom::app_paths::create_private_dirs(tmp / "open" / "a" / "kept.db" / "sub", ec);
  EXPECT_TRUE(ec);
  EXPECT_THROW(zom::app_paths::create_private_dirs(tmp / "open" / "a" / "kept.db"), fs::filesystem_error);
}

}  // namespace
