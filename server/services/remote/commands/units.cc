/*
 * Joins a bare verb and a quoted unit into a systemctl call that exits 0.
 */
#include "services/remote/commands/units.h"

namespace zom::remote::commands {

Command unit_action_ignoring_failure(const std::string& verb, const std::string& unit) {
  return or_true(Command{"systemctl", Word::bare(verb), unit, "2>/dev/null"});
}

}  // namespace zom::remote::commands
