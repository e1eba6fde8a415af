// Product version, build id and release notes: which file wins, front matter, the fallbacks.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/environment.h"
#include "features/system/release_notes.h"
#include "features/system/version.h"
#include "support/testing.h"
#include "tessaryn_version.h"

namespace zom::system {
namespace {

namespace fs = std::filesystem;
using testing_support::write_file;

// A source tree: <repo>/build/bin is the backend root.
class VersionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin());
    write_file(tmp_ / "config.yaml", "platform:\n  timezone: UTC\n");
  }
  fs::path repo() const { return tmp_.path() / "repo"; }
  fs::path bin() const { return repo() / "build" / "bin"; }
  // The version as the context of a backend in bin() reports it, one context for the whole test, with
  // the configuration file of the test.
  std::string platform_version() { return product_.version(); }
  version::ProductVersion product(const fs::path& root, const std::string& version_from_environment = "",
                                  const std::string& build_id_from_environment = "") const {
    return version::ProductVersion(version_from_environment, build_id_from_environment, root, tmp_ / "config.yaml");
  }
  std::optional<std::string> release_notes() const { return system::release_notes(root_); }
  testing_support::TempDir tmp_;
  fs::path root_ = bin();
  version::ProductVersion product_{"", "", bin(), tmp_ / "config.yaml"};
};

TEST_F(VersionTest, FilesInOrderWithFrontMatter) {
  EXPECT_EQ(repository_root(bin()), repo());
  EXPECT_EQ(platform_version(), TESSARYN_VERSION);  // nothing anywhere: the version of the build
  write_file(tmp_ / "config.yaml", "platform:\n  version: 3.1.4\n");
  EXPECT_EQ(platform_version(), "3.1.4");
  write_file(repo() / "VERSION", "2.0.0\n");
  EXPECT_EQ(platform_version(), "2.0.0");
  fs::create_directories(repo() / "notes");
  write_file(repo() / "notes/version.md", "---\ntitle: x\n---\n\n   4.5.6  \n## [4.5.6]\n");
  EXPECT_EQ(platform_version(), "4.5.6");
  write_file(bin() / "VERSION", "\n\n");  // empty beside the backend: passed over
  EXPECT_EQ(platform_version(), "4.5.6");
  write_file(bin() / "VERSION", "7.0.0");
  EXPECT_EQ(platform_version(), "7.0.0");
  EXPECT_EQ(product(bin(), "9.9.9").version(), "9.9.9");
}

TEST_F(VersionTest, ChangedFileIsSeenAtOnce) {
  write_file(bin() / "VERSION", "1.0.0");
  EXPECT_EQ(platform_version(), "1.0.0");
  write_file(bin() / "VERSION", "1.0.1");
  fs::last_write_time(bin() / "VERSION", fs::last_write_time(bin() / "VERSION") + std::chrono::seconds(5));
  EXPECT_EQ(platform_version(), "1.0.1");
  // Written in place with the same size and given back the very time stamp it had: still seen.
  const auto stamp = fs::last_write_time(bin() / "VERSION");
  write_file(bin() / "VERSION", "1.0.2");
  fs::last_write_time(bin() / "VERSION", stamp);
  EXPECT_EQ(platform_version(), "1.0.2");
}

// A rollback or update renames the archive's file into place with the archive's time stamp, which
// may be the very time of the file it replaces.
TEST_F(VersionTest, FileReplacedWithTheSameTimeIsSeenAtOnce) {
  write_file(repo() / "VERSION", "2.1.0\n");
  const auto stamp = fs::last_write_time(repo() / "VERSION");
  EXPECT_EQ(platform_version(), "2.1.0");
  write_file(repo() / ".VERSION.new", "2.0.0\n");
  fs::last_write_time(repo() / ".VERSION.new", stamp);
  fs::rename(repo() / ".VERSION.new", repo() / "VERSION");
  EXPECT_EQ(platform_version(), "2.0.0");
}

TEST_F(VersionTest, ReleaseNotesFromTheFirstVersionHeading) {
  EXPECT_EQ(release_notes(), std::nullopt);
  write_file(repo() / "VERSION", "2.0.0\n");
  EXPECT_EQ(release_notes(), std::optional<std::string>("2.0.0"));  // no heading: all of it
  fs::create_directories(repo() / "notes");
  write_file(
      repo() / "notes/version.md",
      "---\r\ntitle: Notes\r\n---\r\n4.5.6\r\n\r\n## [4.5.6]\r\n- Faster start\r\n\r\n## [4.5.5]\r\n- Fix\r\n\r\n");
  EXPECT_EQ(release_notes(), std::optional<std::string>("## [4.5.6]\n- Faster start\n\n## [4.5.5]\n- Fix"));
  write_file(bin() / "VERSION", "7.0.0");  // the copy beside the backend carries no notes
  EXPECT_EQ(release_notes(), std::optional<std::string>("## [4.5.6]\n- Faster start\n\n## [4.5.5]\n- Fix"));
}

// The source tree ships its release notes in the file the route reads, and they name the version the
// build carries (the notes' version line is read before VERSION, so the two must agree).
TEST_F(VersionTest, TheShippedNotesAreThoseOfTheShippedVersion) {
  const fs::path source = fs::path(TESSARYN_TEST_SUPPORT_DIR).parent_path().parent_path();
  ASSERT_TRUE(fs::is_regular_file(source / "notes/version.md")) << source;
  root_ = source / "build-of-nothing" / "bin";
  EXPECT_EQ(product(root_).version(), TESSARYN_VERSION);
  auto notes = release_notes();
  ASSERT_TRUE(notes.has_value());
  EXPECT_EQ(notes->rfind(std::string("## [") + TESSARYN_VERSION + "]", 0), 0u) << *notes;
}

TEST_F(VersionTest, BuildIdFromBuildInfo) {
  write_file(bin() / "BUILD_INFO.json", R"({"commit":"abc123","dirty":true})");
  EXPECT_EQ(product_.build_id(), std::optional<std::string>("abc123-dirty"));
  write_file(bin() / "BUILD_INFO.json", R"({"commit":"other"})");
  EXPECT_EQ(product_.build_id(), std::optional<std::string>("abc123-dirty"));  // found once
  EXPECT_EQ(product(bin()).build_id(), std::optional<std::string>("other")) << "another context finds its own";
  EXPECT_EQ(product(repo()).build_id(), std::nullopt);
}

TEST_F(VersionTest, BuildIdFromEnvironmentWins) {
  write_file(bin() / "BUILD_INFO.json", R"({"commit":"abc123"})");
  EXPECT_EQ(product(bin(), "", "build-7").build_id(), std::optional<std::string>("build-7"));
}

}  // namespace
}  // namespace zom::system
