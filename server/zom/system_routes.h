// The backend's routes about itself: welcome, health, metrics, version, database status and backup.
#pragma once

#include "backend.h"

namespace zom {

void add_system_routes(Backend& backend);

}  // namespace zom
