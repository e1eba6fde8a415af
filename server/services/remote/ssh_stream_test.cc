// Streaming output: line assembly across chunks, progress collapsing and the sudo password echo.
#include "services/remote/ssh_stream.h"

#include <gtest/gtest.h>

namespace zom::remote {
namespace {

TEST(StreamLinesTest, AssemblesLinesAcrossChunks) {
  std::vector<std::string> lines;
  StreamLines s([&](const std::string& l) { lines.push_back(l); }, {"hunter22"});
  // The chunks break inside a redrawn line, between "\r" and "\n", inside the secret and inside a
  // two-byte character; the lone \xff is not valid UTF-8 and becomes U+FFFD.
  for (std::string chunk :
       {"10%\r2", "0%\r30%\r", "\n", "abc\r", "\ndone hunt", "er22\n", "caf\xc3", "\xa9 \xff\n", "tail"})
    s.add_stdout(chunk);
  s.add_stderr("e1\ne2 part");
  s.add_stderr(" two\n");
  s.finish();
  // Standard error goes out per call, so "e2 part" and " two" are two log lines but one line in
  // err(). "tail" has no line feed and comes out only at finish.
  EXPECT_EQ(lines, (std::vector<std::string>{"30%\r", "abc\r", "done ***REDACTED***", "caf\u00e9 \ufffd", "[stderr] e1",
                                             "[stderr] e2 part", "[stderr]  two", "tail"}));
  EXPECT_EQ(s.out(), "30%\r\nabc\r\ndone ***REDACTED***\ncaf\u00e9 \ufffd\ntail\n");
  EXPECT_EQ(s.err(), "e1\ne2 part two\n");

  EXPECT_EQ(collapse_carriage_returns("a\rb\rc"), "c");
  EXPECT_EQ(collapse_carriage_returns("a\rb\r"), "b\r");
  EXPECT_EQ(collapse_carriage_returns("plain"), "plain");
}

TEST(StreamLinesTest, DropsTheEchoOfAWrittenSudoPassword) {
  EXPECT_EQ(strip_password_echo("pw12\r\n\r\nout\r\n", "pw12"), "out\r\n");
  // Two echoes make `dropped` 2, so the blank line after them counts as output and stays.
  EXPECT_EQ(strip_password_echo("pw12\r\npw12\r\n\r\nout\r\n", "pw12"), "\r\nout\r\n");
  EXPECT_EQ(strip_password_echo("\r\nout\r\n", "pw12"), "out\r\n");  // echo was already off
  EXPECT_EQ(strip_password_echo("out pw12\r\n", "pw12"), "out pw12\r\n");
  EXPECT_EQ(strip_password_echo("\r\nout", ""), "\r\nout");
  std::vector<std::string> lines;
  StreamLines s([&](const std::string& l) { lines.push_back(l); }, {"pw12"});
  s.drop_leading_echo("pw12");
  s.add_stdout("pw12\r\n\r\nfirst\r\n\r\npw12\r\n");
  s.finish();
  // "first" ends the echo phase, so the later blank line stays and the later password is masked
  // instead of dropped.
  EXPECT_EQ(lines, (std::vector<std::string>{"first\r", "\r", "***REDACTED***\r"}));

  // sudo turned echo off before the password came: only its own newline precedes the output.
  std::vector<std::string> quiet;
  StreamLines q([&](const std::string& l) { quiet.push_back(l); }, {"pw12"});
  q.drop_leading_echo("pw12");
  q.add_stdout("\r\nfirst\r\n\r\n");
  q.finish();
  // The first blank line ends the echo phase, so the second one is output.
  EXPECT_EQ(quiet, (std::vector<std::string>{"first\r", "\r"}));
}

}  // namespace
}  // namespace zom::remote
