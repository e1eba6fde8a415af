// The self-update of an installation that runs from a source tree: the
// source-tree download a master server offers its paired instances, the update
// from such a master, and the local code rollbacks.
#pragma once

#include <chrono>
#include <cstdint>

#include "http/router.h"

namespace zom {
struct Environment;
class Services;
}  // namespace zom

namespace zom::system_update {

// TESSARYN_SELF_UPDATE_MAX_BYTES (2 GiB) and
// TESSARYN_SETUP_SCRIPT_TIMEOUT_SECONDS (30 minutes); a value that is no
// positive whole number stops start-up (std::invalid_argument).
struct SelfUpdateSettings {
  std::uint64_t max_download_bytes = std::uint64_t{2} << 30;
  std::chrono::seconds setup_limit{30 * 60};
  std::chrono::seconds download_limit{180};

  static SelfUpdateSettings from(const Environment& env);
};

// GET /download-self-snapshot, POST /self, GET /rollbacks, POST /rollback.
void add_self_update_routes(http::Router& r, Services& s, const SelfUpdateSettings& settings);

}  // namespace zom::system_update
