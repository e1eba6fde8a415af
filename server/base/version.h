// What this build is: the product version, the build id, and the version files they come from.
#pragma once

#include <array>
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zom::version {

// What one context (Services::product) names as the running product's version and build id.
class ProductVersion {
 public:
  // `version_from_environment` (TESSARYN_APP_VERSION) and `build_id_from_environment` (TESSARYN_BUILD_ID,
  // else GIT_COMMIT) win when set; the files are looked for beside `backend_root` and in its repository,
  // and platform.version in `config_file` (the context's Paths::config_file; none: not looked for).
  ProductVersion(std::string version_from_environment, std::string build_id_from_environment,
                 std::filesystem::path backend_root, std::filesystem::path config_file);
  ProductVersion(const ProductVersion&) = delete;
  ProductVersion& operator=(const ProductVersion&) = delete;

  // The version from the environment, else the version files (VERSION beside the backend,
  // notes/version.md and VERSION of the repository; a file is read again only once it changed),
  // platform.version of the configuration file, and last the version this build was made as (the
  // repository's VERSION at build time).
  std::string version() const;
  // The build id from the environment, or the commit of BUILD_INFO.json beside the backend ("-dirty"
  // appended); found once, by the first call.
  std::optional<std::string> build_id() const;

 private:
  struct FileStamp {
    long long mtime_ns = -1;
    long long ctime_ns = -1;
    unsigned long long inode = 0;
    long long size = -1;
    bool operator==(const FileStamp&) const = default;
  };
  std::optional<std::string> version_from_file(size_t which) const;

  const std::string version_from_environment_, build_id_from_environment_;
  const std::filesystem::path backend_root_, config_file_;
  // The version files in the order they count (beside the backend, the notes, the repository's).
  const std::array<std::filesystem::path, 3> version_files_;
  // The version file last read: which of them, what told it from another state of itself, and its
  // version. Read without a lock on every /health; a new reading is published whole and the earlier
  // ones are kept until the object goes (a version file changes a handful of times in a run).
  struct Reading {
    size_t file;
    FileStamp stamp;
    std::string version;
  };
  mutable std::atomic<const Reading*> reading_{nullptr};
  mutable std::mutex readings_mu_;
  mutable std::vector<std::unique_ptr<const Reading>> readings_;
  mutable std::once_flag build_id_once_;
  mutable std::optional<std::string> build_id_;
};

// The repository root of a source tree (two levels above the backend root, which is <repo>/<build>/bin).
std::filesystem::path repository_root(const std::filesystem::path& backend_root);

// The lines of a version file without its leading front-matter block ("---" ... "---").
std::vector<std::string> body_lines(const std::string& text);

}  // namespace zom::version
