/*
 * Builds two probe commands as text, without running them. The layout probe appends fixed suffixes
 * to the folder after trimming its trailing slashes.
 */
#include "services/remote/commands/probe.h"

namespace zom::remote::commands {

Command test_connection() { return chain({Command{"uname", "-a"}, Command{"whoami"}}); }

Command detect_app_layout(const std::string& folder) {
  std::string root = folder;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  // The parts are joined by semicolons, so a failed test skips only its own echo and the marker
  // still prints.
  return sequence({chain({Command{"test", "-d", Word::path(root + "/server/zom")}, Command{"echo", "server_zom"}}),
                   chain({Command{"test", "-f", Word::path(root + "/package.json")}, Command{"echo", "package_json"}}),
                   Command{"echo", std::string(kDetectDoneMarker)}});
}

}  // namespace zom::remote::commands
