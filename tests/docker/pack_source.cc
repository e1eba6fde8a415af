// Packs the server edition's source archive of a tree the way the remote install does
// (server_edition::pack_source_tree with the tree's bundle version line), for the stack test.
//
//   tessaryn_pack_source ROOT OUT.tar.gz
//
// Prints the archive's version line.
#include <filesystem>
#include <iostream>

#include "services/server_edition/source_tree.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: tessaryn_pack_source ROOT OUT.tar.gz\n";
    return 2;
  }
  namespace se = zom::server_edition;
  try {
    auto tree = se::source_tree_at(argv[1]);
    auto version = se::bundle_version_line(tree, "");
    auto packed = se::pack_source_tree(tree, version, zom::Paths::resolve());
    std::filesystem::copy_file(packed.archive, argv[2], std::filesystem::copy_options::overwrite_existing);
    std::cout << version << "\n";
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "tessaryn_pack_source: " << e.what() << "\n";
    return 1;
  }
}
