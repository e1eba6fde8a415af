// The product version and build id as the system routes name them (the rules are in base/version.h).
#pragma once

#include "base/file_text.h"
#include "base/version.h"

namespace zom::system {

using version::body_lines;
using version::repository_root;

}  // namespace zom::system
