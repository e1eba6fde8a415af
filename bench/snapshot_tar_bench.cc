// Builds the source snapshot of a folder once (bench/git_sources.sh times it): snapshot_tar_bench <folder> <temp dir>
#include <cstdio>
#include <filesystem>

#include "services/archive/snapshot_tar.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: snapshot_tar_bench <folder> <temp dir>\n");
    return 2;
  }
  auto out = zom::archive::build_snapshot_tar(argv[1], zom::Paths::resolve(), argv[2]);
  std::printf("%s %ju bytes\n", out.c_str(), static_cast<std::uintmax_t>(std::filesystem::file_size(out)));
  std::filesystem::remove(out);
  return 0;
}
