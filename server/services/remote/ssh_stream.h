// Turns the output bytes of a streamed remote command into log lines (UTF-8 repaired, progress collapsed).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"

namespace zom::remote {

class StreamLines {
 public:
  using LineSink = std::function<void(const std::string&)>;
  // `secrets` are replaced by the redaction mark in every line and in the gathered outputs.
  StreamLines(LineSink on_line, std::vector<std::string> secrets);

  // Standard output: complete lines go out; of a line redrawn with carriage returns only the
  // last value is kept (a carriage return right before the line feed stays, as a PTY sends it).
  void add_stdout(std::string_view bytes);
  // Standard error: complete lines and any trailing piece go out at once, prefixed "[stderr] ".
  void add_stderr(std::string_view bytes);
  // Flushes what is pending once the command has ended.
  void finish();
  // The password written to a sudo command's PTY: its echo lines at the start of the output
  // (and the line feed sudo prints after reading it) are dropped.
  void drop_leading_echo(std::string password) { echo_ = std::move(password); }

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  void emit(const std::string& line);
  std::string mask(std::string text) const;

  LineSink on_line_;
  std::vector<std::string> secrets_;
  utf8::Repair out_utf8_, err_utf8_;
  std::string pending_, out_, err_;
  std::string echo_;
  bool leading_ = true;
  int echoes_dropped_ = 0;
};

// Removes the PTY echo of a password written to a sudo command from the start of its output:
// every leading "password\r\n" line and, after none or one, the empty line sudo prints.
std::string strip_password_echo(const std::string& out, const std::string& password);

// The text after the last carriage return that is not the final character; a final carriage
// return is kept.
std::string collapse_carriage_returns(const std::string& text);

}  // namespace zom::remote
