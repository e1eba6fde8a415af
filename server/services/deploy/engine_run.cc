/*
 * Shell-quoting, output-trimming, file-naming and time-stamp helpers for the deploy steps. A
 * command from claim_call works only in a shell where the claim definition has already run.
 */
#include "services/deploy/engine_run.h"

#include <ctime>

#include "base/local_time.h"
#include "base/strings.h"

namespace zom::deploy {

std::string q(const std::string& value) { return remote::shell_quote(value); }

std::string quote_pattern(const std::string& pattern) { return remote::Word::pattern(pattern).render(); }

std::vector<std::string> last_lines(const std::string& text, std::size_t n) {
  std::vector<std::string> lines;
  for (const auto& line : str::split(text, '\n')) {
    std::string t = str::trim(line);
    if (!t.empty()) lines.push_back(t);
  }
  // With 25 kept lines and n = 20 the first 5 go; the size test keeps the iterator from moving
  // before begin().
  if (lines.size() > n) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(n));
  return lines;
}

const remote::Command& claim_definition() {
  // Under set -C the redirect fails on an existing file, so testing and creating are one step; the
  // subshell confines umask and set -C. After STEM-999 it returns 1 and prints nothing.
  static const remote::Command kDefinition{
      "claim() { local b=\"$1$2\" n=1; while ! ( umask 077; set -C; : > \"$b\" ) 2>/dev/null; do "
      "[ \"$n\" -lt 1000 ] || return 1; b=\"$1-$n$2\"; n=$((n + 1)); done; printf '%s' \"$b\"; }"};
  return kDefinition;
}

const std::string& claim_function() {
  static const std::string kText = claim_definition().render() + "; ";
  return kText;
}

remote::Command claim_call(const remote::Word& stem, const std::string& ext) {
  // A bare extension reaches the shell unquoted, so it must hold no shell syntax.
  return remote::Command{"claim", stem, ext.empty() ? remote::Word(std::string()) : remote::Word::bare(ext)};
}

namespace {

std::string stamp(bool utc, const char* format) {
  return local_time::format(utc ? local_time::now_utc() : local_time::now_local(), format);
}

}  // namespace

std::string local_stamp() { return stamp(false, "%Y%m%d_%H%M%S"); }
std::string utc_stamp() { return stamp(true, "%Y%m%dT%H%M%SZ"); }

}  // namespace zom::deploy
