#include "services/archive/snapshot_tar.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace zom::archive {

namespace fs = std::filesystem;

namespace {

const std::vector<std::string>& left_out_names() {
  static const std::vector<std::string> names = {
      ".git",    "node_modules", "__pycache__", ".DS_Store", ".tessaryn-rollback", "project_plugins",
      "storage", "uploads"};
  return names;
}

const std::vector<std::string>& database_suffixes() {
  static const std::vector<std::string> s = {".db", ".sqlite", ".sqlite3", ".db-journal", ".db-wal", ".db-shm"};
  return s;
}

bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The base-name rules, compared in lower case.
bool base_name_left_out(const std::string& base) {
  std::string lower = base;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == ".env" || lower.rfind(".env.", 0) == 0) return true;
  for (const auto& s : database_suffixes())
    if (ends_with(lower, s)) return true;
  return false;
}

// "db" -> "[dD][bB]": an rsync pattern matching the text in any case.
std::string any_case(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (std::isalpha(static_cast<unsigned char>(c))) {
      out += '[';
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      out += ']';
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

bool snapshot_leaves_out(const std::string& relative) { return snapshot_exclusions().excludes(relative, false); }

const Exclusions& snapshot_exclusions() {
  static const Exclusions e = [] {
    Exclusions x;
    x.names = left_out_names();
    x.paths = {"server/zom/data"};
    x.custom = [](const std::string& relative, bool) {
      auto slash = relative.rfind('/');
      return base_name_left_out(slash == std::string::npos ? relative : relative.substr(slash + 1));
    };
    return x;
  }();
  return e;
}

std::vector<std::string> snapshot_rsync_excludes() {
  std::vector<std::string> out;
  for (const auto& n : left_out_names()) out.push_back(n);
  out.push_back(any_case(".env"));
  out.push_back(any_case(".env.") + "*");
  for (const auto& s : database_suffixes()) out.push_back("*" + any_case(s));
  out.push_back("/server/zom/data/");
  return out;
}

fs::path build_snapshot_tar(const fs::path& folder, const fs::path& temp_dir) {
  fs::path dir = temp_dir.empty() ? fs::temp_directory_path() : temp_dir;
  std::string pattern = (dir / "tessaryn-snapshot-XXXXXX.tgz").string();
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  int fd = ::mkstemps(buf.data(), 4);
  if (fd < 0)
    throw std::runtime_error("Cannot create a snapshot file in " + dir.string() + ": " + std::strerror(errno));
  ::close(fd);
  fs::path out(buf.data());
  try {
    FolderArchiveOptions o;
    o.top_name = ".";
    o.exclude = snapshot_exclusions();
    write_folder_archive(folder, out, o);
  } catch (...) {
    std::error_code ec;
    fs::remove(out, ec);
    throw;
  }
  return out;
}

}  // namespace zom::archive
