#include "services/projects/local_tool.h"

#include "base/secret_env.h"

namespace zom::projects {

process::SpawnSpec local_tool(std::vector<std::string> argv, std::optional<std::filesystem::path> cwd) {
  process::SpawnSpec spec;
  spec.argv = std::move(argv);
  spec.cwd = std::move(cwd);
  spec.drop_env = secret_env::present_names();
  spec.in = process::SpawnSpec::Stream::kNull;
  spec.out = process::SpawnSpec::Stream::kPipe;
  spec.err = process::SpawnSpec::Stream::kPipe;
  spec.own_process_group = true;
  spec.umask = 022;
  spec.max_output = 1 << 20;
  return spec;
}

}  // namespace zom::projects
