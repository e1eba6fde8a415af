/*
 * Reads a file through a binary stream into one string; the form without `why` calls the other and
 * drops the reason.
 */
#include "base/file_text.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace zom::file_text {

std::optional<std::string> read(const std::filesystem::path& p) {
  std::string why;
  return read(p, why);
}

std::optional<std::string> read(const std::filesystem::path& p, std::string& why) {
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    why = std::strerror(errno);
    return std::nullopt;
  }
  std::stringstream ss;
  // An empty file sets failbit on `ss`; nothing tests that, so the result is "".
  ss << in.rdbuf();
  if (in.bad()) {
    why = "read failed";
    return std::nullopt;
  }
  return std::move(ss).str();
}

}  // namespace zom::file_text
