// Test helpers for the storage module: images made with libvips.
#pragma once

#include <string>

namespace zom::storage::testing {

// Encoded test images: a horizontal gradient with a red block in the top-left corner.
std::string make_image(int width, int height, const std::string& suffix, int orientation = 0, bool alpha = false);

struct Decoded {
  int width = 0;
  int height = 0;
  int bands = 0;
  std::string loader;
};
Decoded decode(const std::string& bytes);
Decoded decode_file(const std::string& path);
// Average of the first band in a small box at (x, y) of the decoded file (after no rotation).
double red_at(const std::string& path, int x, int y);

}  // namespace zom::storage::testing
