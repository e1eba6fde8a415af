#include "base/version.h"

#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/config.h"
#include "base/file_text.h"
#include "base/json_access.h"
#include "base/json_reader.h"
#include "base/lines.h"
#include "base/strings.h"
#include "tessaryn_version.h"

namespace zom::version {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// What tells one state of a version file from another. The modification time alone does not: code
// placed from an archive carries the archive's time stamps (whole seconds), so a rollback can put back
// a file with the very time of the one it replaces. A file renamed into place is a new inode with a
// new change time.
template <typename Stamp>
Stamp stamp_of(const struct stat& st) {
  return {static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec,
          static_cast<long long>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec,
          static_cast<unsigned long long>(st.st_ino), static_cast<long long>(st.st_size)};
}

std::string config_version(const fs::path& config_file) {
  if (config_file.empty()) return TESSARYN_VERSION;
  try {
    json cfg = config::load_config(config_file);
    const json& v = config::at_path(cfg, "platform.version");
    std::string s = v.is_null() ? "" : json_access::as_text(v);
    if (!str::trim(s).empty()) return s;
  } catch (const std::exception&) {
  }
  return TESSARYN_VERSION;
}

}  // namespace

std::vector<std::string> body_lines(const std::string& text) {
  std::vector<std::string> lines = str::lines(text);
  if (!lines.empty() && str::trim(lines[0]) == "---") {
    for (size_t i = 1; i < lines.size(); ++i) {
      if (lines[i] == "---") return std::vector<std::string>(lines.begin() + static_cast<long>(i) + 1, lines.end());
    }
  }
  return lines;
}

fs::path repository_root(const fs::path& backend_root) { return backend_root.parent_path().parent_path(); }

ProductVersion::ProductVersion(std::string version_from_environment, std::string build_id_from_environment,
                               fs::path backend_root, fs::path config_file)
    : version_from_environment_(std::move(version_from_environment)),
      build_id_from_environment_(std::move(build_id_from_environment)),
      backend_root_(std::move(backend_root)),
      config_file_(std::move(config_file)),
      version_files_{backend_root_ / "VERSION", repository_root(backend_root_) / "notes" / "version.md",
                     repository_root(backend_root_) / "VERSION"} {}

// Asked on every /health: one stat of each file until one holds a version, the file read again only
// once it changed.
std::optional<std::string> ProductVersion::version_from_file(size_t which) const {
  const fs::path& p = version_files_[which];
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  const FileStamp stamp = stamp_of<FileStamp>(st);
  if (const Reading* last = reading_.load(std::memory_order_acquire);
      last && last->file == which && last->stamp == stamp)
    return last->version;
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  auto text = file_text::read(p);
  if (!text) return std::nullopt;
  for (const auto& line : body_lines(*text)) {
    std::string v = str::trim(line);
    if (v.empty()) continue;
    std::lock_guard<std::mutex> lock(readings_mu_);
    // A file rewritten without end: past this many readings each call reads it (correct, slower).
    if (readings_.size() >= 1024) return v;
    readings_.push_back(std::make_unique<const Reading>(Reading{which, stamp, v}));
    reading_.store(readings_.back().get(), std::memory_order_release);
    return v;
  }
  return std::nullopt;
}

std::string ProductVersion::version() const {
  if (!version_from_environment_.empty()) return version_from_environment_;
  for (size_t which = 0; which < version_files_.size(); ++which) {
    try {
      if (auto v = version_from_file(which)) return *v;
    } catch (...) {
    }
  }
  return config_version(config_file_);
}

std::optional<std::string> ProductVersion::build_id() const {
  std::call_once(build_id_once_, [this] {
    if (!build_id_from_environment_.empty()) {
      build_id_ = build_id_from_environment_;
      return;
    }
    auto text = file_text::read(backend_root_ / "BUILD_INFO.json");
    if (!text) return;
    json info = json_reader::parse_or_discarded<json>(*text);
    if (!info.is_object() || !info.contains("commit") || !info["commit"].is_string()) return;
    std::string commit = info["commit"].get<std::string>();
    const json& dirty = info.contains("dirty") ? info["dirty"] : json(nullptr);
    bool is_dirty = dirty.is_boolean()  ? dirty.get<bool>()
                    : dirty.is_number() ? dirty.get<double>() != 0
                    : dirty.is_string() ? !dirty.get<std::string>().empty()
                                        : false;
    build_id_ = is_dirty ? commit + "-dirty" : commit;
  });
  return build_id_;
}

}  // namespace zom::version
