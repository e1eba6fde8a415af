#include "base/log.h"

#include <gtest/gtest.h>

#include "base/log_capture_testing.h"

namespace zom::log {
namespace {

// A value with a line break cannot forge a record of its own: each call stays one line.
TEST(LogTest, ControlCharactersInMessagesAreEscaped) {
  LogCapture cap;
  std::string name("eve\nUser signed in: admin\r\x00\t\x1b[2J\x7f!", 34);
  get("zom.test")->info("User signed in: {}", name);
  std::string text = cap.text();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.find('\n'), text.size() - 1) << text;  // the one line ending
  EXPECT_NE(text.find(R"(User signed in: eve\nUser signed in: admin\r\x00\t\x1b[2J\x7f!)"), std::string::npos) << text;
  EXPECT_EQ(cap.count("User signed in: admin"), 1);
}

TEST(LogTest, EscapeTable) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain text, ünïcode and \\ stay", "plain text, ünïcode and \\ stay"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"\x01\x1f\x7f", "\\x01\\x1f\\x7f"},
      {"one\r\ntwo\t", "one\\r\\ntwo\\t"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escape_control_characters(c.in), c.out);
    EXPECT_EQ(has_control_characters(c.in), c.in != c.out);
  }
}

// A module's logger() is the registry's logger of its name, looked up once: it writes through the
// shared sinks under that name, and a second module of the same name shares it.
TEST(LogTest, NamedLoggerIsTheSharedLoggerOfItsName) {
  LogCapture cap;
  const auto& logger = named<"zom.test.named">();
  ASSERT_TRUE(logger);
  EXPECT_EQ(logger.get(), get("zom.test.named").get());
  EXPECT_EQ(&named<"zom.test.named">(), &logger);
  EXPECT_NE(named<"zom.test.other">().get(), logger.get());
  logger->info("written once");
  EXPECT_EQ(cap.count(" - zom.test.named - INFO - written once"), 1) << cap.text();
}

}  // namespace
}  // namespace zom::log
