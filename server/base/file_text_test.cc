// Reading a whole file: every byte as stored (line endings, NUL, bytes that are no UTF-8), an empty file
// as empty text, and a file that is not there as no text at all.
#include "base/file_text.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/testing.h"

namespace zom::file_text {
namespace {

TEST(FileText, ReadsEveryByteAndTellsAMissingFileFromAnEmptyOne) {
  testing_support::TempDir tmp;
  const char raw[] = "line\r\nnul\0byte \xff\xfe end";
  const std::string bytes(raw, sizeof raw - 1);
  {
    std::ofstream(tmp / "data.bin", std::ios::binary) << bytes;
    std::ofstream(tmp / "empty.txt", std::ios::binary);
  }
  EXPECT_EQ(read(tmp / "data.bin"), bytes);
  EXPECT_EQ(read(tmp / "empty.txt"), std::string());
  EXPECT_EQ(read(tmp / "missing.txt"), std::nullopt);
}

// A file that cannot be opened says why (the system's reason); a read that works leaves `why` alone.
TEST(FileText, AFailedReadSaysWhy) {
  testing_support::TempDir tmp;
  std::string why;
  EXPECT_EQ(read(tmp / "missing.txt", why), std::nullopt);
  EXPECT_EQ(why, "No such file or directory");
  std::ofstream(tmp / "data.txt", std::ios::binary) << "x";
  why = "untouched";
  EXPECT_EQ(read(tmp / "data.txt", why), "x");
  EXPECT_EQ(why, "untouched");
}

}  // namespace
}  // namespace zom::file_text
