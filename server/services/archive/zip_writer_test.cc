/*
 * Checks the zip writer from outside: archives are built in memory and on disk, then opened by
 * Python's zipfile, so a mistake shared by writer and reader cannot hide. Names, sizes,
 * compression method, permission bits and year are compared as printed text. The naming helper
 * also gets a table of its own.
 */
#include "services/archive/zip_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/testing.h"

namespace zom::archive {
namespace {

TEST(ZipWriter, PythonReadsBackEveryMemberDeflated) {
  std::set<std::string> used;
  ZipWriter zip;
  std::string big(200 * 1024, 'a');
  zip.add(unique_member_name("x.pdf", used), "first");
  zip.add(unique_member_name("x.pdf", used), big);
  // An empty member has a header and no data call, yet must still be listed and count as a member.
  zip.add(unique_member_name("notes.txt", used), "");
  zip.add(unique_member_name("x.pdf", used), "third");
  EXPECT_EQ(zip.count(), 4u);
  std::string bytes = zip.finish();
  EXPECT_LT(bytes.size(), 10u * 1024);  // the 200 KiB member was compressed

  testing_support::TempDir tmp;
  testing_support::write_file(tmp / "a.zip", bytes);
  auto got = testing_support::run_shell(
      "/usr/bin/python3 -c 'import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "assert z.testzip() is None\n"
      "for i in z.infolist(): print(i.filename, i.file_size, i.compress_type, z.read(i)[:5].decode())' " +
      (tmp / "a.zip").string());
  ASSERT_EQ(got.status, 0) << got.out;
  // Method 8 is deflate, which even the empty member reports; 204800 is 200 * 1024.
  EXPECT_EQ(got.out,
            "x.pdf 5 8 first\n"
            "x_1.pdf 204800 8 aaaaa\n"
            "notes.txt 0 8 \n"
            "x_2.pdf 5 8 third\n");
}

// Into a file: members read from disk keep their bits and time, the observer sees every byte, names
// outside ASCII arrive as UTF-8, and a link is refused rather than followed.
TEST(ZipWriter, FileSinkWithMembersFromDisk) {
  testing_support::TempDir tmp;
  // Larger than the 256 KiB read buffer, so add_file needs several reads and the observer has to
  // join the pieces.
  std::string big(700 * 1024, 'b');
  testing_support::write_file(tmp / "big.bin", big);
  // Bits are set explicitly because those of a new file depend on the umask.
  std::filesystem::permissions(tmp / "big.bin", static_cast<std::filesystem::perms>(0644));
  testing_support::write_file(tmp / "run.sh", "#!/bin/sh\n");
  std::filesystem::permissions(tmp / "run.sh", static_cast<std::filesystem::perms>(0750));
  // UTIME_OMIT leaves the access time alone; 1700000000 falls in November 2023, far enough from
  // New Year that no time zone changes the year printed below.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (tmp / "run.sh").c_str(), times, 0), 0);
  std::filesystem::create_symlink(tmp / "run.sh", tmp / "link");

  std::filesystem::path out = tmp / "out.zip";
  {
    ZipWriter zip(out);
    std::string seen;
    EXPECT_EQ(zip.add_file("notes/big.bin", tmp / "big.bin", [&](std::string_view p) { seen.append(p); }), big.size());
    EXPECT_EQ(seen, big);
    zip.add_file("notes/\xC3\xA9.sh", tmp / "run.sh");
    // The refusal comes at open(), before any header is written, so the archive stays usable and
    // the link is missing from the listing.
    EXPECT_THROW(zip.add_file("link", tmp / "link"), std::runtime_error);
    zip.add("manifest.json", "{}\n");
    EXPECT_EQ(zip.finish(), "");
  }
  EXPECT_EQ(testing_support::file_mode(out), 0600);
  EXPECT_LT(std::filesystem::file_size(out), 20u * 1024);
  // The upper 16 bits of external_attr hold the Unix mode, so 0o100750 is a regular file with mode
  // 0750.
  auto got = testing_support::run_shell(
      "/usr/bin/python3 -c 'import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "assert z.testzip() is None\n"
      "for i in z.infolist(): print(ascii(i.filename), i.file_size, i.compress_type, oct(i.external_attr >> 16), "
      "i.date_time[0] if i.filename.endswith(\".sh\") else \"-\")' " +
      out.string());
  ASSERT_EQ(got.status, 0) << got.out;
  EXPECT_EQ(got.out,
            "'notes/big.bin' 716800 8 0o100644 -\n"
            "'notes/\\xe9.sh' 10 8 0o100750 2023\n"
            "'manifest.json' 3 8 0o100644 -\n");
}

TEST(ZipWriter, UniqueNamesKeepTheExtension) {
  struct Case {
    std::vector<std::string> names;
    std::vector<std::string> want;
  };
  // In the second row "x_1.pdf" is already taken under its own name, so the repeated "x.pdf" moves
  // on to 2.
  std::vector<Case> cases = {
      {{"x.pdf", "x.pdf", "x.pdf"}, {"x.pdf", "x_1.pdf", "x_2.pdf"}},
      {{"x.pdf", "x_1.pdf", "x.pdf"}, {"x.pdf", "x_1.pdf", "x_2.pdf"}},
      {{"a.tar.gz", "a.tar.gz"}, {"a.tar.gz", "a.tar_1.gz"}},
      {{"README", "README"}, {"README", "README_1"}},
      {{".env", ".env"}, {".env", ".env_1"}},
  };
  for (const auto& c : cases) {
    std::set<std::string> used;
    std::vector<std::string> got;
    for (const auto& n : c.names) got.push_back(unique_member_name(n, used));
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace zom::archive
