// Local temporary folders of a deploy or request: private, inside the context's temporary folder, gone
// with what they hold; refused with the reason when they cannot be made.
#include "services/deploy/local_temp_dir.h"

#include <gtest/gtest.h>

#include <optional>

#include "support/testing.h"

namespace zom::deploy {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::write_file;

TEST(LocalTempDir, PrivateFolderInsideTheTemporaryFolderGoneWithItsFiles) {
  TempDir tmp;
  fs::path temp = tmp / "not-yet" / "temp";  // made when missing
  fs::path made;
  {
    LocalTempDir dir(temp, "snapshot-");
    made = dir.path();
    EXPECT_EQ(made.parent_path(), temp);
    EXPECT_EQ(made.filename().string().rfind("snapshot-", 0), 0u) << made;
    EXPECT_EQ(fs::status(made).permissions() & fs::perms::all, fs::perms::owner_all);
    write_file(made / "deep" / "a.txt", "x");
    LocalTempDir other(temp, "snapshot-");
    EXPECT_NE(other.path(), made);
  }
  EXPECT_FALSE(fs::exists(made));
  EXPECT_TRUE(fs::is_directory(temp));
}

TEST(LocalTempDir, RefusedWithTheReason) {
  TempDir tmp;
  write_file(tmp / "a-file", "x");
  struct Case {
    const char* what;
    fs::path temp;
    const char* reason;
  } cases[] = {
      {"no temporary folder given", fs::path(), "no temporary folder given"},
      {"the temporary folder is a file", tmp / "a-file", "Cannot create a temporary folder"},
  };
  for (const auto& c : cases) {
    std::optional<std::string> error;
    try {
      LocalTempDir dir(c.temp, "work-");
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
    ASSERT_TRUE(error) << c.what;
    EXPECT_NE(error->find(c.reason), std::string::npos) << c.what << ": " << *error;
  }
  EXPECT_TRUE(fs::is_regular_file(tmp / "a-file"));
}

}  // namespace
}  // namespace zom::deploy
