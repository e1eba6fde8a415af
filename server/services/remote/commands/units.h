// systemctl actions on the unit of a deployed app whose failure does not end the step (a stop
// before a code swap, the restart or start after a rollback).
#pragma once

#include <string>

#include "services/remote/command.h"

namespace zom::remote::commands {

// systemctl <verb> '<unit>' 2>/dev/null || true. Throws std::invalid_argument for a verb that is not
// one plain word.
Command unit_action_ignoring_failure(const std::string& verb, const std::string& unit);

}  // namespace zom::remote::commands
