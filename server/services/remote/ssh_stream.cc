/*
 * Splits a remote command's two output streams into lines, masks the secrets in them and hands
 * them to the sink while gathering the same text. Standard output waits in `pending_` until its
 * line feed comes, so chunks may break anywhere; standard error is passed on as it arrives. finish
 * has to come last, as it releases the bytes of an unfinished character and the last unterminated
 * line.
 */
#include "services/remote/ssh_stream.h"

#include "services/remote/secret_hygiene.h"

namespace zom::remote {

std::string collapse_carriage_returns(const std::string& text) {
  std::string body = text;
  bool trailing = !body.empty() && body.back() == '\r';
  if (trailing) body.pop_back();
  auto cr = body.rfind('\r');
  if (cr != std::string::npos) body = body.substr(cr + 1);
  return trailing ? body + "\r" : body;
}

StreamLines::StreamLines(LineSink on_line, std::vector<std::string> secrets)
    : on_line_(std::move(on_line)), secrets_(std::move(secrets)) {}

std::string StreamLines::mask(std::string text) const { return replace_known_secrets(std::move(text), secrets_); }

void StreamLines::emit(const std::string& line) {
  if (on_line_) on_line_(line);
}

std::string strip_password_echo(const std::string& out, const std::string& password) {
  // With an empty password the echo would be a bare "\r\n", and the loop would eat the output's
  // own leading blank lines.
  if (password.empty()) return out;
  std::string echo = password + "\r\n";
  size_t pos = 0;
  int dropped = 0;
  while (out.compare(pos, echo.size(), echo) == 0) {
    pos += echo.size();
    ++dropped;
  }
  // sudo ends its password read with a newline of its own. When it turned echo off before the
  // password arrived, that newline comes without an echo before it.
  if (dropped <= 1 && out.compare(pos, 2, "\r\n") == 0) pos += 2;
  return out.substr(pos);
}

void StreamLines::add_stdout(std::string_view bytes) {
  pending_ += out_utf8_.feed(bytes);
  size_t nl;
  while ((nl = pending_.find('\n')) != std::string::npos) {
    std::string raw = collapse_carriage_returns(pending_.substr(0, nl));
    pending_.erase(0, nl + 1);
    // Compared before masking, which would replace the password. `raw` ends in "\r" because the
    // PTY sends "\r\n" and only the "\n" is cut off.
    if (leading_ && !echo_.empty()) {
      if (raw == echo_ + "\r") {
        ++echoes_dropped_;
        continue;
      }
      if (raw == "\r" && echoes_dropped_ <= 1) {  // sudo's own newline, echoed password or not
        leading_ = false;
        continue;
      }
    }
    leading_ = false;
    std::string line = mask(raw);
    out_ += line + "\n";
    emit(line);
  }
  // Keeps a long progress display from piling up: "10%\r2" shrinks to "2", and a next chunk "0%\r"
  // makes it "20%\r".
  if (pending_.find('\r') != std::string::npos) pending_ = collapse_carriage_returns(pending_);
}

void StreamLines::add_stderr(std::string_view bytes) {
  std::string text = err_utf8_.feed(bytes);
  size_t start = 0, nl;
  while ((nl = text.find('\n', start)) != std::string::npos) {
    std::string line = mask(text.substr(start, nl - start));
    err_ += line + "\n";
    emit("[stderr] " + line);
    start = nl + 1;
  }
  if (start < text.size()) {
    std::string piece = mask(text.substr(start));
    err_ += piece;
    emit("[stderr] " + piece);
  }
}

void StreamLines::finish() {
  pending_ += out_utf8_.finish();
  std::string tail = err_utf8_.finish();
  // Goes through add_stderr so that the tail is masked and prefixed too.
  if (!tail.empty()) add_stderr(tail);
  if (pending_.empty()) return;
  std::string line = mask(pending_);
  pending_.clear();
  out_ += line + "\n";
  emit(line);
}

}  // namespace zom::remote
