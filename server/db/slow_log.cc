/*
 * Turns a statement's duration into at most one warning, compacting the text only once the
 * threshold is reached.
 */
#include "db/slow_log.h"

#include <cctype>

#include "base/log.h"

namespace zom::db {

std::string SlowLog::compact(const std::string& sql) {
  std::string out;
  bool space = false;
  for (char c : sql) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      space = true;
      continue;
    }
    // The blank waits for a further character, so trailing white space leaves nothing behind.
    if (space && !out.empty()) out += ' ';
    space = false;
    out += c;
    if (out.size() >= 1000) break;
  }
  // One pass can add a blank and a character, taking 999 to 1001.
  if (out.size() > 1000) out.resize(1000);
  return out;
}

void SlowLog::observe(std::chrono::steady_clock::duration took, const std::string& sql) const {
  double ms = std::chrono::duration<double, std::milli>(took).count();
  if (ms < threshold_ms_) return;
  auto& logger = log::named<"zom.database">();
  logger->warn("Slow database query {:.1f} ms >= {} ms: {}", ms, threshold_ms_, compact(sql));
}

}  // namespace zom::db
