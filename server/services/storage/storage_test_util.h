// Test helpers for the storage module: scoped environment variables and images made with libvips.
#pragma once

#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zom::storage::testing {

// Sets (or removes, with a null value) environment variables for one scope and restores them after.
class ScopedEnv {
 public:
  ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (const auto& [name, value] : vars) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value) ::setenv(name, value, 1);
      else ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    for (auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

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
