#include "services/projects/local_tool.h"

#include "base/secret_env.h"

namespace zom::projects {

process::SpawnSpec local_tool(std::vector<std::string> argv, std::optional<std::filesystem::path> cwd) {
  process::SpawnSpec program;
  program.argv = std::move(argv);
  program.cwd = std::move(cwd);
  program.drop_env = secret_env::present_names();
  program.in = process::SpawnSpec::Stream::kNull;
  program.out = process::SpawnSpec::Stream::kPipe;
  program.err = process::SpawnSpec::Stream::kPipe;
  program.own_process_group = true;
  program.umask = 022;
  program.max_output = 1 << 20;
  return program;
}

}  // namespace zom::projects
