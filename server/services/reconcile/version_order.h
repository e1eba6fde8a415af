// Whether one product version is older than another: release versions as package indexes order them
// (epoch, dotted release, pre-, post- and development parts; a pre-release before its release), else
// the first four runs of digits as numbers, else the plain text.
#pragma once

#include <string>

namespace zom::reconcile {

// True only when both texts are non-empty after trimming and `version` sorts before `than`.
bool is_older_version(const std::string& version, const std::string& than);

}  // namespace zom::reconcile
