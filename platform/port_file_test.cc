/*
 * Checks the port parser on a table of texts, then takes a real file in a temporary folder through
 * missing, written, rewritten and hand-edited states, and last checks a write that cannot succeed.
 */
#include "platform/port_file.h"

#include <gtest/gtest.h>

#include "support/testing.h"

namespace zom::port_file {
namespace {

using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

TEST(PortFile, ParsesOnlyPortsWithOptionalPlusAndSurroundingSpace) {
  struct Case {
    const char* text;
    std::optional<std::uint16_t> port;
  } cases[] = {
      {" 51234\n", 51234}, {"+8000", 8000}, {"0", 0},      {"65535", 65535}, {"\t00080 \r\n", 80},
      {"abc", {}},         {"-1", {}},      {"70000", {}}, {"65536", {}},    {"", {}},
      {"  \n", {}},        {"80 81", {}},   {"++80", {}},  {"8O", {}},       {"123456", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_port(c.text), c.port) << "text: [" << c.text << "]";
}

TEST(PortFile, MissingFileReadsAsNoPortAndWriteCreatesFoldersWithoutLineFeed) {
  TempDir tmp;
  const auto file = tmp / "a/b/.backend-port";
  EXPECT_EQ(read_port_file(file), std::nullopt);
  ASSERT_TRUE(write_port_file(file, 43210));
  EXPECT_EQ(read_file(file), "43210");
  // The shorter number shows that the old digits are gone: 7 written in place over 43210 would
  // leave 73210.
  ASSERT_TRUE(write_port_file(file, 7));
  EXPECT_EQ(read_file(file), "7");
  EXPECT_EQ(read_port_file(file), 7);
  write_file(file, " 51234\n");
  EXPECT_EQ(read_port_file(file), 51234);
}

TEST(PortFile, WriteFailureIsReportedNotThrown) {
  TempDir tmp;
  write_file(tmp / "blocker", "a file where a folder should be");
  // The parent of the target is a regular file, so no folder can be made there and the writer's
  // exception must come back as false.
  EXPECT_FALSE(write_port_file(tmp / "blocker/.backend-port", 1234));
}

}  // namespace
}  // namespace zom::port_file
