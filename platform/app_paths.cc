/*
 * Derives per-user and checkout folders from the environment and fixed suffixes, and creates
 * private folders and files. The XDG folders go through xdg_base, which falls back to home_dir;
 * the checkout paths build on source_tree_backend_dir. These path builders only compute names and
 * leave creation to the caller. Creation failures come back in an error_code, except from the
 * create_private_dirs overload that throws.
 */
#include "platform/app_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace zom::app_paths {

namespace {
std::string trim(const std::string& s) {
  const char* ws = " \t\r\n\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

std::filesystem::path xdg_base(const char* var, const char* fallback_rel) {
  std::string v = env_trimmed(var);
  // The XDG specification has relative values ignored, so XDG_DATA_HOME=data gives the fallback
  // under home, just as an unset variable does.
  if (!v.empty() && std::filesystem::path(v).is_absolute()) return std::filesystem::path(v);
  return home_dir() / fallback_rel;
}
}  // namespace

std::string env_trimmed(const char* name) {
  const char* v = std::getenv(name);
  return v ? trim(v) : std::string();
}

std::filesystem::path home_dir() {
  const char* h = std::getenv("HOME");
  return (h && *h) ? std::filesystem::path(h) : std::filesystem::path("/");
}

std::optional<std::filesystem::path> find_on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string dirs = path;
  // For "/a:/b" (size 5) start goes 0, 3, 6, and 6 ends the loop.
  for (size_t start = 0; start <= dirs.size();) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    start = end + 1;
    if (dir.empty()) continue;
    std::filesystem::path candidate = std::filesystem::path(dir) / program;
    std::error_code ec;
    // access() also grants X_OK on a searchable folder, hence the second check.
    if (::access(candidate.c_str(), X_OK) == 0 && !std::filesystem::is_directory(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

std::string expand_user(const std::string& path, const std::filesystem::path& home) {
  if (path.empty() || path[0] != '~') return path;
  if (path.size() == 1) return home.string();
  if (path[1] == '/') return (home / path.substr(2)).string();
  return path;  // ~otheruser is left alone
}

void create_private_dirs(const std::filesystem::path& dir, std::error_code& ec) {
  ec.clear();
  if (dir.empty()) return;
  std::filesystem::path made;
  for (const auto& part : dir.lexically_normal()) {
    made /= part;
    // "/a/b/" splits into "/", "a", "b" and an empty part; only a and b reach mkdir.
    if (part.empty() || part == "/" || part == "." || part == "..") continue;
    // EEXIST covers both an older folder and one another process makes at the same moment.
    if (::mkdir(made.c_str(), 0700) == 0 || errno == EEXIST) continue;
    ec.assign(errno, std::generic_category());
    return;
  }
  // mkdir reports EEXIST for a plain file too, so the finished path is checked here. is_directory
  // returns false for such a file without setting ec, which is why an error is filled in.
  if (!std::filesystem::is_directory(dir, ec) && !ec) ec = std::make_error_code(std::errc::not_a_directory);
}

void create_private_dirs(const std::filesystem::path& dir) {
  std::error_code ec;
  create_private_dirs(dir, ec);
  if (ec) throw std::filesystem::filesystem_error("cannot create folder", dir, ec);
}

void create_private_file(const std::filesystem::path& file, std::error_code& ec) {
  ec.clear();
  // O_EXCL makes the existence check and the creation one step, so a file already there keeps its
  // content and mode.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) {
    ::close(fd);
  } else if (errno != EEXIST) {
    ec.assign(errno, std::generic_category());
  }
}

std::filesystem::path user_data_dir() { return xdg_base("XDG_DATA_HOME", ".local/share") / kAppIdentifier; }

std::filesystem::path source_tree_backend_dir(const std::filesystem::path& checkout) { return checkout / "server"; }

std::filesystem::path source_tree_data_dir(const std::filesystem::path& checkout) {
  return source_tree_backend_dir(checkout) / "data";
}

std::map<std::string, std::string> source_tree_backend_env(const std::filesystem::path& checkout) {
  const std::filesystem::path data = source_tree_data_dir(checkout);
  return {
      {"TESSARYN_APP_SUPPORT_DIR", data.string()},
      {"TESSARYN_DATA_DIR", data.string()},
      {"TESSARYN_DEPLOY_DATA_DIR", (data / "deploy_data").string()},
      {"TESSARYN_LOG_DIR", (source_tree_backend_dir(checkout) / "logs").string()},
      {"TESSARYN_SETTINGS_DIR", data.string()},
      {"ZOM_DB_PATH", (data / "tessaryn.db").string()},
      {"ZOM_DEFAULT_STORAGE_BASE", (data / "storage").string()},
  };
}

std::filesystem::path user_config_dir() { return xdg_base("XDG_CONFIG_HOME", ".config") / kAppIdentifier; }

bool lies_within(const std::filesystem::path& path, const std::filesystem::path& root) {
  const std::filesystem::path p = path.lexically_normal(), r = root.lexically_normal();
  auto at = p.begin();
  for (const auto& part : r) {
    if (part.empty()) continue;  // a trailing "/" of the root
    // A path that runs out first lies above the root: "/a" against "/a/b" fails at b.
    if (at == p.end() || *at != part) return false;
    ++at;
  }
  return true;
}

}  // namespace zom::app_paths
