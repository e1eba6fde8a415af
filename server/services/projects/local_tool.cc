/*
 * Describes how a project's helper program is to be run, and starts the desktop's folder opener
 * from such a description. The opener begins with the common settings of local_tool, changes those
 * that only suit a tool whose output is read, and is handed to the launcher without being waited
 * for.
 */
#include "services/projects/local_tool.h"

#include "auth/instance_mode.h"

namespace zom::projects {

process::SpawnSpec local_tool(std::vector<std::string> argv, std::optional<std::filesystem::path> cwd) {
  process::SpawnSpec program;
  program.argv = std::move(argv);
  program.cwd = std::move(cwd);
  program.in = process::SpawnSpec::Stream::kNull;
  program.out = process::SpawnSpec::Stream::kPipe;
  program.err = process::SpawnSpec::Stream::kPipe;
  program.own_process_group = true;
  program.umask = 022;
  program.max_output = 1 << 20;
  return program;
}

std::optional<std::string> open_in_file_manager(const ProcessLauncher& launcher, const auth::InstanceMode& mode,
                                                const std::filesystem::path& folder) {
  if (mode.self_host()) return std::nullopt;
  process::SpawnSpec program = local_tool({"xdg-open", folder.string()});
  // Both outputs are dropped because nobody stays to read the pipes.
  program.out = program.err = process::SpawnSpec::Stream::kNull;
  program.umask.reset();
  process::WatchResult r = launcher.run_or_leave_running(program, std::chrono::milliseconds(0));
  if (!r.started)
    return "Could not open " + folder.string() + ": no folder opener could be started (xdg-open: " + r.start_error +
           ")";
  return std::nullopt;
}

}  // namespace zom::projects
