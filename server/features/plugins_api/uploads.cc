#include "features/plugins_api/uploads.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/log.h"
#include "platform/app_paths.h"
#include "services/projects/allowed_roots.h"

namespace zom::plugins_api {

namespace fs = std::filesystem;

namespace {

auto& logger() { return log::named<"zom.plugins">(); }

// Milliseconds since the epoch on the wall clock: a session's name outlives the process and the boot,
// so it never carries the monotonic clock (which restarts at boot).
long long wall_ms(const Clock& clock) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.wall().time_since_epoch()).count();
}

// The process id and milliseconds of a session folder's name "sess_<pid>_<ms>".
std::optional<std::pair<long long, long long>> session_stamp(const std::string& name) {
  if (name.rfind("sess_", 0) != 0) return std::nullopt;
  std::string rest = name.substr(5);
  auto sep = rest.find('_');
  if (sep == std::string::npos || sep == 0 || sep + 1 >= rest.size()) return std::nullopt;
  try {
    size_t used = 0;
    long long pid = std::stoll(rest.substr(0, sep), &used);
    if (used != sep) return std::nullopt;
    std::string ms_text = rest.substr(sep + 1);
    long long ms = std::stoll(ms_text, &used);
    if (used != ms_text.size()) return std::nullopt;
    return std::pair{pid, ms};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool process_running(long long pid) { return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM); }

}  // namespace

fs::path uploads_folder(const fs::path& temp) {
  std::error_code ec;
  app_paths::create_private_dirs(temp, ec);
  if (ec) throw UploadsFolderError("no temporary folder " + temp.string() + ": " + ec.message());
  fs::path dir = temp / ("tessaryn_plugin_uploads-" + std::to_string(::geteuid()));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    throw UploadsFolderError("cannot create " + dir.string() + ": " + std::strerror(errno));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0)
    throw UploadsFolderError("cannot read " + dir.string() + ": " + std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) throw UploadsFolderError(dir.string() + " is not a folder (a link or a file)");
  if (st.st_uid != ::geteuid()) throw UploadsFolderError(dir.string() + " belongs to another user");
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0)
    throw UploadsFolderError("cannot make " + dir.string() + " private: " + std::strerror(errno));
  return dir;
}

fs::path new_session(const fs::path& uploads, const Clock& clock) {
  std::string pid = std::to_string(::getpid());
  for (long long ms = wall_ms(clock);; ++ms) {
    fs::path dir = uploads / ("sess_" + pid + "_" + std::to_string(ms));
    if (::mkdir(dir.c_str(), 0700) == 0) return dir;
    if (errno != EEXIST) throw std::runtime_error("cannot create " + dir.string() + ": " + std::strerror(errno));
  }
}

std::string stored_name(const std::string& filename) {
  std::string name;
  for (size_t i = 0; i < filename.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(filename[i]);
    if (c == '.' && i + 1 < filename.size() && filename[i + 1] == '.') {
      name += '_';
      ++i;
    } else if (c == '/' || c < 0x20 || c == 0x7f) {
      name += '_';
    } else {
      name += static_cast<char>(c);
    }
  }
  if (name.size() > 200) {
    name.resize(200);
    while (!name.empty() && (static_cast<unsigned char>(name.back()) & 0xC0) == 0x80) name.pop_back();
    if (!name.empty() && (static_cast<unsigned char>(name.back()) & 0x80)) name.pop_back();  // a lead byte cut off
  }
  if (name.empty() || name == ".") name = "file";
  return name;
}

fs::path store_upload(const fs::path& session, const http::UploadedFile& file) {
  std::string name = stored_name(file.filename);
  fs::path wanted(name);
  std::string stem = wanted.stem().string(), ext = wanted.extension().string();
  fs::path dest = session / name;
  std::error_code ec;
  for (int n = 1; fs::symlink_status(dest, ec).type() != fs::file_type::not_found; ++n)
    dest = session / (stem + "_" + std::to_string(n) + ext);
  fs::rename(file.path, dest, ec);
  if (ec) {
    fs::copy_file(file.path, dest, fs::copy_options::none);  // throws when it fails
    fs::permissions(dest, fs::perms::owner_read | fs::perms::owner_write);
  }
  return dest;
}

std::optional<fs::path> session_of(const fs::path& uploads, const std::string& session_dir) {
  if (session_dir.empty()) return std::nullopt;
  std::error_code ec;
  fs::path base = fs::canonical(uploads, ec);
  if (ec) return std::nullopt;
  fs::path dir = fs::canonical(session_dir, ec);
  if (ec || dir == base || !app_paths::lies_within(dir, base) || !fs::is_directory(dir, ec)) return std::nullopt;
  return dir;
}

std::set<std::string> regular_files(const fs::path& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    if (it->symlink_status(sec).type() == fs::file_type::regular) names.insert(it->path().filename().string());
  }
  return names;
}

std::optional<OutputFile> resolve_output(const fs::path& uploads, const std::string& relative) {
  if (relative.empty() || relative.find('\0') != std::string::npos) return std::nullopt;
  std::error_code ec;
  fs::path base = fs::canonical(uploads, ec);
  if (ec) return std::nullopt;
  fs::path file = fs::canonical(base / relative, ec);
  if (ec || !app_paths::lies_within(file, base)) return std::nullopt;
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  fs::path inside = file.lexically_relative(base);
  auto first = inside.begin();
  if (first == inside.end() || std::next(first) == inside.end() || !session_stamp(first->string())) return std::nullopt;
  return OutputFile{file, base / *first};
}

void remove_sessions(const fs::path& uploads, std::chrono::seconds life, const Clock& clock, bool leftovers_only) {
  const long long own = ::getpid(), now = wall_ms(clock);
  std::error_code ec;
  for (fs::directory_iterator it(uploads, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.rfind("sess_", 0) != 0) continue;
    auto stamp = session_stamp(name);
    bool remove = false;
    if (stamp && stamp->first == own) {
      remove = !leftovers_only && now - stamp->second > life.count() * 1000;
    } else if (!stamp || !process_running(stamp->first)) {
      remove = true;
    } else if (!leftovers_only) {
      std::error_code tec;
      auto changed = fs::last_write_time(it->path(), tec);
      remove = !tec && clock.wall() - std::chrono::file_clock::to_sys(changed) > life;
    }
    if (!remove) continue;
    std::error_code rec;
    fs::remove_all(it->path(), rec);
    if (rec) logger()->warn("Could not remove plugin upload session {}: {}", it->path().string(), rec.message());
  }
}

void SessionSweeper::start() {
  std::lock_guard<std::mutex> lock(mu_);
  if (thread_.joinable()) return;
  stopping_ = false;
  thread_ = std::thread([this] {
    std::unique_lock<std::mutex> lock(mu_);
    while (!cv_.wait_for(lock, tick_, [this] { return stopping_; })) {
      lock.unlock();
      try {
        remove_sessions(uploads_folder(temp_), kSessionLife, clock_);
      } catch (const std::exception& e) {
        logger()->warn("Plugin upload sessions not swept: {}", e.what());
      }
      lock.lock();
    }
  });
}

void SessionSweeper::stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

}  // namespace zom::plugins_api
