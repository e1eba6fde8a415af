// The safe extractor against archives written by Python's tarfile and zipfile, hostile ones included:
// a refused archive writes nothing, a good one comes out whole and private.
#include "services/archive/safe_extract.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "services/archive/archive_test_util.h"
#include "services/archive/snapshot_tar.h"
#include "support/testing.h"

namespace zom::archive {
namespace {

namespace fs = std::filesystem;
using namespace zom::archive::testing;
using testing_support::TempDir;

// Runs the same members through both formats. Seven entries go in and six are counted, so one of
// them adds nothing to the count; "b/c" has no entry of its own and comes only from the path of
// "d.txt".
TEST(SafeExtractTest, GoodArchivesComeOutWholeAndPrivate) {
  for (const char* ext : {".tgz", ".zip"}) {
    TempDir tmp;
    fs::path archive = tmp / (std::string("good") + ext);
    // "./b/c/d.txt" comes before "b/", so "b" is first implied by a path and only then named. That
    // order must pass: only a second entry of its own, as in the repeated folder case below, makes
    // a folder come twice.
    make_archive(archive, {folder("./"), folder("top/"), folder("top/empty/"), file("top/a.txt", "alpha"),
                           file("./b/c/d.txt", "deep"), folder("b/"), file("Grüße.txt", "ü")});
    auto stats = safe_extract(archive, *format_of_name(archive.filename().string()), tmp / "out");
    EXPECT_EQ(stats.members, 6u) << ext;
    // Bytes are counted, not characters: "alpha" is 5, "deep" is 4 and "ü" is 2 in UTF-8, 11
    // together.
    EXPECT_EQ(stats.bytes, 5u + 4u + 2u) << ext;
    EXPECT_EQ(testing_support::read_file(tmp / "out/top/a.txt"), "alpha") << ext;
    EXPECT_EQ(testing_support::read_file(tmp / "out/b/c/d.txt"), "deep") << ext;
    EXPECT_EQ(testing_support::read_file(tmp / "out/Grüße.txt"), "ü") << ext;
    EXPECT_TRUE(fs::is_directory(tmp / "out/top/empty")) << ext;
    EXPECT_EQ(testing_support::file_mode(tmp / "out/top/a.txt"), 0600) << ext;
    EXPECT_EQ(testing_support::file_mode(tmp / "out/b/c"), 0700) << ext;
    EXPECT_EQ(testing_support::file_mode(tmp / "out"), 0700) << ext;
    // Only the tar form is held to an exact second: the basic time field of a zip has no time zone
    // and counts in steps of two seconds.
    if (std::string(ext) == ".tgz") {
      struct stat st {};
      ASSERT_EQ(::stat((tmp / "out/top/a.txt").c_str(), &st), 0);
      EXPECT_EQ(st.st_mtime, 1700000000) << "the member's time is kept";
    }
  }
}

// keep_modes: a member's bits come along, masked to 0755 (no setuid, setgid, sticky or group and
// others' write); the time stays the member's.
TEST(SafeExtractTest, KeptModesAreMaskedTo0755) {
  for (const char* ext : {".tgz", ".zip"}) {
    TempDir tmp;
    fs::path archive = tmp / (std::string("modes") + ext);
    // Under the mask 04777 becomes 0755 and 0666 becomes 0644, while 0755 and 0600 pass unchanged.
    // "d" has no entry and so no mode to keep, which is why 0700 is expected for it.
    make_archive(archive, {file_with_mode("run.sh", 0755), file_with_mode("setuid", 04777),
                           file_with_mode("private", 0600), file_with_mode("d/shared", 0666)});
    ExtractLimits keep;
    keep.keep_modes = true;
    safe_extract(archive, *format_of_name(archive.filename().string()), tmp / "out", keep);
    EXPECT_EQ(testing_support::file_mode(tmp / "out/run.sh"), 0755) << ext;
    EXPECT_EQ(testing_support::file_mode(tmp / "out/setuid"), 0755) << ext;
    EXPECT_EQ(testing_support::file_mode(tmp / "out/private"), 0600) << ext;
    EXPECT_EQ(testing_support::file_mode(tmp / "out/d/shared"), 0644) << ext;
    EXPECT_EQ(testing_support::file_mode(tmp / "out/d"), 0700) << ext << ": an implied folder stays private";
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
  // A destination must not exist yet, so the second run gets a folder of its own. The script's
  // 0755 becomes 0700 here, not 0755 as with keep_modes: the execute bit is kept for the owner
  // alone.
  safe_extract(archive, ArchiveFormat::kTarGz, tmp / "kept", ExtractLimits{.keep_executable = true});
  EXPECT_EQ(testing_support::file_mode(tmp / "kept/run.sh"), 0700);
  EXPECT_EQ(testing_support::file_mode(tmp / "kept/notes.txt"), 0600);
}

// In each row `member` is the offending name exactly as the archive spells it ("./a.txt", not
// "a.txt"), and `reason` is a piece of text the refusal must contain. Several rows put a harmless
// "ok.txt" first, so an extractor that wrote while still judging would leave that file behind and
// be noticed.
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
        // "sub" is never created, although a destination's parent must exist. A refusal is still
        // expected, so the members have to be judged before the destination is touched. The extra
        // level also keeps escapes in view: from "sub/out" both "../x" and "a/../../x" would land
        // at "sub/x", inside the listed folder.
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
      // The absolute name points outside the temporary folder, where the listing above can't see
      // it. Only a file with the content "x" counts, so an unrelated one of that name does not
      // fail the test.
      EXPECT_FALSE(fs::exists("/tmp/abs.txt") && testing_support::read_file("/tmp/abs.txt") == "x");
    }
  }
}

TEST(SafeExtractTest, CapsOnMembersAndBytes) {
  TempDir tmp;
  fs::path archive = tmp / "four.tgz";
  make_archive(archive, {file("a", "12345"), file("b", "12345"), folder("c/"), file("c/d", "1")});
  // Answers the text of the refusal, or an empty string when the extraction went through. Any
  // other exception escapes and fails the test.
  auto refused = [&](ExtractLimits limits) -> std::string {
    try {
      safe_extract(archive, ArchiveFormat::kTarGz, tmp / "out", limits);
    } catch (const ArchiveRefused& e) {
      EXPECT_FALSE(fs::exists(tmp / "out"));
      return e.what();
    }
    // Clears the result of a successful run, since every call uses the same destination and it
    // must not exist beforehand.
    fs::remove_all(tmp / "out");
    return "";
  };
  // The archive has 4 members, the folder included, and 5 + 5 + 1 = 11 bytes. Both caps are
  // inclusive: 4 members and 11 bytes pass at caps of 4 and 11, while 3 members or 10 bytes
  // refuse. Each refusing call leaves the other cap wide enough, so the message shows which one
  // struck.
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
  // The whole suffix has to match, its dot included: "tgz" alone is no archive name, and neither
  // ".tar" nor ".gz" is enough without the other.
  for (const auto& c : names) EXPECT_EQ(format_of_name(c.name), c.format) << c.name;

  TempDir tmp;
  testing_support::write_file(tmp / "junk.tgz", std::string(4096, 'j'));
  // The same junk is tried as both formats. The format comes from the argument, not from the
  // file's name, so the second call reads a ".tgz" file as a zip.
  EXPECT_THROW(safe_extract(tmp / "junk.tgz", ArchiveFormat::kTarGz, tmp / "out"), ArchiveUnreadable);
  EXPECT_THROW(safe_extract(tmp / "junk.tgz", ArchiveFormat::kZip, tmp / "out"), ArchiveUnreadable);
  // A gzip stream cut short.
  std::string noise;
  // A fixed seed gives the same letters on every run, and unsigned overflow simply wraps. The
  // letter comes from the upper bits because the low bits of such a generator repeat quickly. Text
  // this irregular compresses poorly, so half of the compressed file still ends well inside the
  // member's content.
  for (unsigned i = 0, x = 7; i < 100000; ++i, x = x * 1103515245 + 12345)
    noise += static_cast<char>('a' + (x >> 16) % 26);
  make_archive(tmp / "whole.tgz", {file("big", noise)});
  std::string whole = testing_support::read_file(tmp / "whole.tgz");
  testing_support::write_file(tmp / "cut.tgz", whole.substr(0, whole.size() / 2));
  EXPECT_THROW(safe_extract(tmp / "cut.tgz", ArchiveFormat::kTarGz, tmp / "out"), ArchiveUnreadable);
  EXPECT_FALSE(fs::exists(tmp / "out"));
  // A zip member whose stored CRC does not match its bytes (in the local header and the central
  // directory alike): its data cannot be trusted.
  make_archive(tmp / "crc.zip", {file("a.txt", noise)});
  // Finds the first member's CRC as four little-endian bytes and flips every bit, so each byte
  // surely changes (0x12 becomes 0xED). The assert on two occurrences makes the script exit with
  // an error if the same bytes also turn up elsewhere, and the test then stops here rather than
  // running on a file damaged in some other way.
  ASSERT_EQ(std::system(("python3 -c 'import struct, sys, zipfile\n"
                         "p = sys.argv[1]\n"
                         "crc = struct.pack(\"<I\", zipfile.ZipFile(p).infolist()[0].CRC)\n"
                         "b = open(p, \"rb\").read()\n"
                         "assert b.count(crc) == 2\n"
                         "open(p, \"wb\").write(b.replace(crc, bytes(x ^ 0xFF for x in crc)))' '" +
                         (tmp / "crc.zip").string() + "'")
                            .c_str()),
            0);
  EXPECT_THROW(safe_extract(tmp / "crc.zip", ArchiveFormat::kZip, tmp / "out"), ArchiveUnreadable);
  EXPECT_FALSE(fs::exists(tmp / "out"));
}

// Snapshot mode: a snapshot of a real folder comes back with its modes and inside links; links that
// lead out, directly or through another link, are skipped; other special members still refuse all.
TEST(SafeExtractTest, SnapshotModeKeepsModesAndInsideLinksOnly) {
  TempDir tmp;
  fs::path p = tmp / "p";
  testing_support::write_file(p / "bin/run.sh", "#!/bin/sh\n");
  ::chmod((p / "bin/run.sh").c_str(), 0755);
  fs::create_symlink("bin/run.sh", p / "start");
  fs::create_symlink("/etc/passwd", p / "passwd");
  fs::path tgz = build_snapshot_tar(p, Paths{}, tmp.path());
  ExtractLimits snapshot;
  snapshot.snapshot = true;
  ExtractStats st = safe_extract(tgz, ArchiveFormat::kTarGz, tmp / "out", snapshot);
  struct stat s {};
  ASSERT_EQ(::stat((tmp / "out/bin/run.sh").c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 0777, 0755u);
  EXPECT_EQ(fs::read_symlink(tmp / "out/start"), "bin/run.sh");
  // symlink_status looks at the link itself. A plain exists() follows links, so it would also be
  // false for a link that was made but whose target is missing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "out/passwd")));
  EXPECT_EQ(st.skipped_links, std::vector<std::string>{"./passwd"});
  EXPECT_THROW(safe_extract(tgz, ArchiveFormat::kTarGz, tmp / "plain"), ArchiveRefused) << "links refused outside";

  // "top" leads to the root itself and is kept. "d/esc" looks harmless as text, since
  // "d/../top/.." shortens to the root, but following "top" first reaches the root and the last
  // ".." then leaves it. "d/up" climbs two levels from a folder one level deep. The check
  // therefore has to resolve targets through other links, not just tidy the path.
  make_archive(tmp / "chain.tgz", {folder("d/"), file("f"), link("symlink", "top", "."),
                                   link("symlink", "d/esc", "../top/.."), link("symlink", "d/up", "../..")});
  st = safe_extract(tmp / "chain.tgz", ArchiveFormat::kTarGz, tmp / "chain", snapshot);
  EXPECT_TRUE(fs::is_symlink(tmp / "chain/top"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "chain/d/esc")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "chain/d/up")));
  EXPECT_EQ(st.skipped_links.size(), 2u);

  // Skipping is for links that lead out, not for clashing names: a link named like a file refuses
  // the whole archive. So does "out", which is a link and also the folder of "out/f"; writing that
  // file through the link would put it in "d".
  for (const auto& bad :
       std::vector<std::vector<nlohmann::json>>{{file("a"), link("hardlink", "b", "a")},
                                                {special("pipe", "fifo")},
                                                {file("x"), link("symlink", "x", "y")},
                                                {link("symlink", "out", "d"), folder("d/"), file("out/f")},
                                                {file("../x")}}) {
    make_archive(tmp / "bad.tgz", bad);
    EXPECT_THROW(safe_extract(tmp / "bad.tgz", ArchiveFormat::kTarGz, tmp / "bad", snapshot), ArchiveRefused)
        << nlohmann::json(bad).dump();
    EXPECT_FALSE(fs::exists(tmp / "bad"));
  }
}

}  // namespace
}  // namespace zom::archive
