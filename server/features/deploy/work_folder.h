// A private folder of one request in the context's temporary folder, removed with the object; and the cap
// on snapshots that travel between instances.
#pragma once

#include <cstdint>

#include "platform/temp_folder.h"

namespace zom::deploy {

// Snapshots downloaded from or uploaded by another instance.
inline constexpr std::uint64_t kMaxSnapshotBytes = std::uint64_t{1} << 30;

// A private folder of one request in the context's temporary folder (s.paths.temp), removed with the
// object.
using WorkFolder = app_paths::TempFolder;

}  // namespace zom::deploy
