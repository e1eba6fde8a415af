// State of the earlier layout of the application data folder (`backend-src`, `venv`): moved into
// place before the first backend of the current layout starts, deleted once it is healthy.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>

#include "core/report.h"

namespace tessaryn::shell {

// Moves `backend-src/plugins/deploy_data`, `backend-src/storage` and
// `backend-src/tessaryn_settings.json` to the top of `data_root` when `backend-src` is a folder.
// An item moves only when its destination does not exist yet.
void migrate_legacy_items(const std::filesystem::path& data_root, const Reporter& report);

// Deletes the folders `venv` and `backend-src` of `data_root`, with everything in them.
void reclaim_legacy_runtime(const std::filesystem::path& data_root, const Reporter& report);

struct HealthPollOptions {
  int attempts = 60;
  std::chrono::milliseconds interval{2000};
};

// Probes the backend's health until it answers, then reclaims the legacy folders.
// Returns whether the backend became healthy within the attempts.
bool run_health_poll(const std::filesystem::path& data_root, std::uint16_t port, const Reporter& report,
                     HealthPollOptions options = {});

}  // namespace tessaryn::shell
