// Temporary folders of a job or request: private, inside their parent, gone with what they hold unless
// handed on; refused with the reason when they cannot be made.
#include "platform/temp_folder.h"

#include <gtest/gtest.h>

#include <optional>

#include "support/testing.h"

namespace zom::app_paths {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::write_file;

TEST(TempFolder, PrivateFolderInsideTheTemporaryFolderGoneWithItsFiles) {
  TempDir tmp;
  fs::path temp = tmp / "not-yet" / "temp";  // made when missing
  fs::path made;
  {
    TempFolder dir(temp, "snapshot-");
    made = dir.path();
    EXPECT_EQ(made.parent_path(), temp);
    EXPECT_EQ(made.filename().string().rfind("snapshot-", 0), 0u) << made;
    EXPECT_EQ(fs::status(made).permissions() & fs::perms::all, fs::perms::owner_all);
    write_file(made / "deep" / "a.txt", "x");
    TempFolder other(temp, "snapshot-");
    EXPECT_NE(other.path(), made);
  }
  EXPECT_FALSE(fs::exists(made));
  EXPECT_TRUE(fs::is_directory(temp));

  // A released folder stays for whoever took it.
  fs::path kept;
  {
    TempFolder dir(temp, "download-");
    write_file(dir / "a.txt", "x");
    kept = dir.release();
    EXPECT_TRUE(dir.path().empty());
  }
  EXPECT_TRUE(fs::is_regular_file(kept / "a.txt"));
}

TEST(TempFolder, RefusedWithTheReason) {
  TempDir tmp;
  write_file(tmp / "a-file", "x");
  struct Case {
    const char* what;
    fs::path temp;
    const char* reason;
  } cases[] = {
      {"no temporary folder given", fs::path(), "no temporary folder given"},
      {"the temporary folder is a file", tmp / "a-file", "Not a directory"},
  };
  for (const auto& c : cases) {
    std::optional<std::string> error;
    try {
      TempFolder dir(c.temp, "work-");
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
    ASSERT_TRUE(error) << c.what;
    EXPECT_NE(error->find(c.reason), std::string::npos) << c.what << ": " << *error;
  }
  EXPECT_TRUE(fs::is_regular_file(tmp / "a-file"));
}

}  // namespace
}  // namespace zom::app_paths
