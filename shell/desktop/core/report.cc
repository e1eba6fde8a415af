/*
 * Writes a line and its line feed to descriptor 2, going on after partial writes and giving up on
 * errors.
 */
#include "core/report.h"

#include <unistd.h>

namespace tessaryn::shell {

void report_to_stderr(const std::string& line) {
  std::string out = line + "\n";
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::write(2, out.data() + done, out.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace tessaryn::shell
