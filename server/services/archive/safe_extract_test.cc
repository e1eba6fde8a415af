// The safe extractor against archives written by Python's tarfile and zipfile, hostile ones included:
// a refused archive writes nothing, a good one comes out whole and private.
#include "services/archive/safe_extract.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "services/archive/archive_test_util.h"
#include "support/testing.h"

namespace zom::archive {
namespace {

namespace fs = std::filesystem;
using namespace zom::archive::testing;
using testing_support::TempDir;

TEST(SafeExtractTest, GoodArchivesComeOutWholeAndPrivate) {
  for (const char* ext : {".tgz", ".zip"}) {
    TempDir tmp;
    fs::path archive = tmp / (std::string("good") + ext);
    make_archive(archive, {folder("./"), folder("top/"), folder("top/empty/"), file("top/a.txt", "alpha"),
                           file("./b/c/d.txt", "deep"), folder("b/"), file("Grüße.txt", "ü")});
    auto stats = safe_extract(archive, *format_of_name(archive.filename().string()), tmp / "out");
    EXPECT_EQ(stats.members, 6u) << ext;
    EXPECT_EQ(stats.bytes, 5u + 4u + 2u) << ext;
    EXPECT_EQ(testing_support::read_file(tmp / "out/top/a.txt"), "alpha") << ext;
    EXPECT_EQ(testing_support::read_file(tmp / "out/b/c/d.txt"), "deep") << ext;
    EXPECT_EQ(testing_support::read_file(tmp / "out/Grüße.txt"), "ü") << ext;
    EXPECT_TRUE(fs::is_directory(tmp / "out/top/empty")) << ext;
    EXPECT_EQ(testing_support::file_mode(tmp / "out/top/a.txt"), 0600) << ext;
    EXPECT_EQ(testing_support::file_mode(tmp / "out/b/c"), 0700) << ext;
    EXPECT_EQ(testing_support::file_mode(tmp / "out"), 0700) << ext;
    if (std::string(ext) == ".tgz") {
      struct stat st {};
      ASSERT_EQ(::stat((tmp / "out/top/a.txt").c_str(), &st), 0);
      EXPECT_EQ(st.st_mtime, 1700000000) << "the member's time is kept";
    }
  }
}

TEST(SafeExtractTest, ExecutableMembersKeepTheirExecuteBitOnRequest) {
  TempDir tmp;
  fs::path archive = tmp / "tree.tgz";
  nlohmann::json script = file("run.sh", "#!/bin/sh\n");
  script["mode"] = "755";
  nlohmann::json plain = file("notes.txt", "n");
  plain["mode"] = "644";
  make_archive(archive, {script, plain});
  safe_extract(archive, ArchiveFormat::kTarGz, tmp / "plain");
  EXPECT_EQ(testing_support::file_mode(tmp / "plain/run.sh"), 0600);
  safe_extract(archive, ArchiveFormat::kTarGz, tmp / "kept", ExtractLimits{.keep_executable = true});
  EXPECT_EQ(testing_support::file_mode(tmp / "kept/run.sh"), 0700);
  EXPECT_EQ(testing_support::file_mode(tmp / "kept/notes.txt"), 0600);
}

TEST(SafeExtractTest, HostileArchivesAreRefusedWholeAndWriteNothing) {
  struct Case {
    std::string what;
    std::vector<const char*> formats;
    std::vector<nlohmann::json> members;
    std::string member, reason;
  } cases[] = {
      {"dot-dot", {".tgz", ".zip"}, {file("ok.txt"), file("../x")}, "../x", "'..'"},
      {"dot-dot inside", {".tgz", ".zip"}, {file("a/../../x")}, "a/../../x", "'..'"},
      {"absolute", {".tgz", ".zip"}, {file("ok.txt"), file("/tmp/abs.txt")}, "/tmp/abs.txt", "absolute"},
      {"symbolic link", {".tgz", ".zip"}, {file("ok.txt"), link("symlink", "l", "/etc")}, "l", "symbolic link"},
      {"hard link", {".tgz"}, {file("ok.txt"), link("hardlink", "h", "ok.txt")}, "h", "hard link"},
      {"fifo", {".tgz"}, {file("ok.txt"), special("p", "fifo")}, "p", "special"},
      {"device", {".tgz"}, {special("null", "chr")}, "null", "special"},
      {"repeated file", {".tgz", ".zip"}, {file("a.txt"), file("./a.txt")}, "./a.txt", "twice"},
      {"file then folder of that name", {".tgz", ".zip"}, {file("a"), file("a/b")}, "a/b", "twice"},
      {"folder then file of that name", {".tgz", ".zip"}, {file("a/b"), file("a")}, "a", "twice"},
      {"repeated folder", {".tgz", ".zip"}, {folder("d/"), folder("d/")}, "d/", "twice"},
  };
  for (const auto& c : cases) {
    for (const char* ext : c.formats) {
      TempDir tmp;
      fs::path archive = tmp / (std::string("hostile") + ext);
      make_archive(archive, c.members);
      try {
        safe_extract(archive, *format_of_name(archive.string()), tmp / "sub" / "out");
        ADD_FAILURE() << c.what << ext << ": extracted";
      } catch (const ArchiveRefused& e) {
        EXPECT_EQ(e.member(), c.member) << c.what << ext;
        std::string text = e.what();
        EXPECT_NE(text.find("\"" + c.member + "\""), std::string::npos) << text;
        EXPECT_NE(text.find(c.reason), std::string::npos) << text;
      } catch (const std::exception& e) {
        ADD_FAILURE() << c.what << ext << ": " << e.what();
      }
      EXPECT_EQ(testing_support::list_folder(tmp.path()), (std::vector<std::string>{std::string("hostile") + ext}))
          << c.what << ext << ": something was written";
      EXPECT_FALSE(fs::exists("/tmp/abs.txt") && testing_support::read_file("/tmp/abs.txt") == "x");
    }
  }
}

TEST(SafeExtractTest, CapsOnMembersAndBytes) {
  TempDir tmp;
  fs::path archive = tmp / "four.tgz";
  make_archive(archive, {file("a", "12345"), file("b", "12345"), folder("c/"), file("c/d", "1")});
  auto refused = [&](ExtractLimits limits) -> std::string {
    try {
      safe_extract(archive, ArchiveFormat::kTarGz, tmp / "out", limits);
    } catch (const ArchiveRefused& e) {
      EXPECT_FALSE(fs::exists(tmp / "out"));
      return e.what();
    }
    fs::remove_all(tmp / "out");
    return "";
  };
  EXPECT_EQ(refused({.max_members = 3, .max_bytes = 100}), "Archive refused: it has more than 3 members");
  EXPECT_EQ(refused({.max_members = 4, .max_bytes = 10}), "Archive refused: its files hold more than 10 bytes");
  EXPECT_EQ(refused({.max_members = 4, .max_bytes = 11}), "");
}

TEST(SafeExtractTest, NamesAndUnreadableFiles) {
  struct NameCase {
    std::string name;
    std::optional<ArchiveFormat> format;
  } names[] = {{"a.tgz", ArchiveFormat::kTarGz},
               {"A.TAR.GZ", ArchiveFormat::kTarGz},
               {"x.Zip", ArchiveFormat::kZip},
               {"x.rar", std::nullopt},
               {"x.tar", std::nullopt},
               {"tgz", std::nullopt},
               {"x.gz", std::nullopt}};
  for (const auto& c : names) EXPECT_EQ(format_of_name(c.name), c.format) << c.name;

  TempDir tmp;
  testing_support::write_file(tmp / "junk.tgz", std::string(4096, 'j'));
  EXPECT_THROW(safe_extract(tmp / "junk.tgz", ArchiveFormat::kTarGz, tmp / "out"), ArchiveUnreadable);
  EXPECT_THROW(safe_extract(tmp / "junk.tgz", ArchiveFormat::kZip, tmp / "out"), ArchiveUnreadable);
  // A gzip stream cut short.
  std::string noise;
  for (unsigned i = 0, x = 7; i < 100000; ++i, x = x * 1103515245 + 12345)
    noise += static_cast<char>('a' + (x >> 16) % 26);
  make_archive(tmp / "whole.tgz", {file("big", noise)});
  std::string whole = testing_support::read_file(tmp / "whole.tgz");
  testing_support::write_file(tmp / "cut.tgz", whole.substr(0, whole.size() / 2));
  EXPECT_THROW(safe_extract(tmp / "cut.tgz", ArchiveFormat::kTarGz, tmp / "out"), ArchiveUnreadable);
  EXPECT_FALSE(fs::exists(tmp / "out"));
}

}  // namespace
}  // namespace zom::archive
