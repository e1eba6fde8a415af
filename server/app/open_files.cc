/*
 * Reads the process's open-file limits and, where the soft and hard values differ, sets the soft
 * one to the hard one; an already equal pair returns without a log line.
 */
#include "app/open_files.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>

#include "base/log.h"

namespace zom::open_files {

void raise_soft_limit() {
  auto logger = log::get("zom.backend");
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) {
    logger->warn("Could not read the open-file limit: {}", std::strerror(errno));
    return;
  }
  if (lim.rlim_cur == lim.rlim_max) return;
  // Kept for the log messages, because the next line overwrites it.
  rlim_t before = lim.rlim_cur;
  lim.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) {
    logger->warn("Could not raise the open-file limit from {}: {}", before, std::strerror(errno));
    return;
  }
  logger->info("Open-file limit raised from {} to {}", before,
               lim.rlim_max == RLIM_INFINITY ? std::string("unlimited") : std::to_string(lim.rlim_max));
}

}  // namespace zom::open_files
