#include "services/archive/zip_writer.h"

#include <gtest/gtest.h>

#include "support/testing.h"

namespace zom::archive {
namespace {

TEST(ZipWriter, PythonReadsBackEveryMemberDeflated) {
  std::set<std::string> used;
  ZipWriter zip;
  std::string big(200 * 1024, 'a');
  zip.add(unique_member_name("x.pdf", used), "first");
  zip.add(unique_member_name("x.pdf", used), big);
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
  EXPECT_EQ(got.out,
            "x.pdf 5 8 first\n"
            "x_1.pdf 204800 8 aaaaa\n"
            "notes.txt 0 8 \n"
            "x_2.pdf 5 8 third\n");
}

TEST(ZipWriter, UniqueNamesKeepTheExtension) {
  struct Case {
    std::vector<std::string> names;
    std::vector<std::string> want;
  };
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
