/*
 * Reads and replaces whole state files, as JSON or plain text, so that a reader finds either the
 * old content or the new. The public calls that take a file's path first take its lock from
 * lock_for and then use the _unlocked helpers, which expect it held. Writing goes through
 * write_unlocked: a temporary file in the same folder, synced, then renamed over the target. The
 * lock covers the threads of this process only. Callbacks given to the update calls run under it
 * and must not use this module on the same file.
 */
#include "platform/state_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace zom::state_file {

namespace fs = std::filesystem;

namespace {

// The key is the canonical path, so relative spellings and links to one file meet at one mutex;
// weakly_canonical also accepts a file that does not exist yet. Entries are never erased, which
// keeps the returned reference valid after table_mu is released.
std::mutex& lock_for(const fs::path& path) {
  static std::mutex table_mu;
  static std::map<std::string, std::unique_ptr<std::mutex>> table;
  std::error_code ec;
  std::string key = fs::weakly_canonical(fs::absolute(path), ec).string();
  if (ec) key = fs::absolute(path).lexically_normal().string();
  std::lock_guard<std::mutex> lock(table_mu);
  auto& m = table[key];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

std::function<void(const std::string&)>& warning_handler() {
  static std::function<void(const std::string&)> handler;
  return handler;
}

std::mutex& warning_mutex() {
  static std::mutex mu;
  return mu;
}

void warn(const std::string& message) {
  // The handler is copied under the mutex and called outside it, so it may itself call
  // set_warning_handler without a deadlock.
  std::function<void(const std::string&)> handler;
  {
    std::lock_guard<std::mutex> lock(warning_mutex());
    handler = warning_handler();
  }
  if (handler) {
    handler(message);
  } else {
    std::fprintf(stderr, "WARNING: %s\n", message.c_str());
  }
}

ReadResult read_checked_unlocked(const fs::path& path) {
  ReadResult out;
  std::error_code ec;
  auto st = fs::status(path, ec);
  if (ec || st.type() == fs::file_type::not_found) {
    // A missing file can come with an error code too, so only other errors, such as a folder that
    // may not be searched, make it unreadable.
    if (ec && ec != std::errc::no_such_file_or_directory) {
      out.status = ReadStatus::kUnreadable;
      out.error = ec.message();
    }
    return out;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    out.status = ReadStatus::kUnreadable;
    out.error = std::strerror(errno);
    return out;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) {
    out.status = ReadStatus::kUnreadable;
    out.error = "read failed";
    return out;
  }
  try {
    // An empty file is no JSON value: parse throws, and the file counts as unreadable, not as
    // missing.
    out.value = json::parse(ss.str());
    out.status = ReadStatus::kOk;
  } catch (const std::exception& e) {
    out.status = ReadStatus::kUnreadable;
    out.error = e.what();
  }
  return out;
}

json read_unlocked(const fs::path& path, const json& fallback) {
  ReadResult r = read_checked_unlocked(path);
  return r.ok() ? std::move(r.value) : fallback;
}

std::string utc_stamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// Renames the file at `path` aside; the caller holds the path's lock.
void set_aside_unlocked(const fs::path& path, const std::string& why) {
  std::string base = path.filename().string() + ".unreadable-" + utc_stamp();
  fs::path target = path.parent_path() / base;
  std::error_code ec;
  // rename would silently replace an existing target, so a free name is searched: a second file
  // set aside within the same second gets "-2". symlink_status also counts a dangling link as
  // taken.
  for (int n = 2; fs::symlink_status(target, ec).type() != fs::file_type::not_found; ++n) {
    target = path.parent_path() / (base + "-" + std::to_string(n));
  }
  // A failure must throw here, before the caller writes, or the new file would replace the content
  // meant to be kept.
  if (::rename(path.c_str(), target.c_str()) != 0) {
    throw std::runtime_error("cannot set aside unreadable " + path.string() + ": " + std::strerror(errno));
  }
  warn("State file " + path.string() + " could not be read (" + why + "); kept it as " + target.string() +
       " before writing a new one");
}

// With keep_unreadable: sets the current file aside when it exists and does not parse.
void keep_if_unreadable(const fs::path& path, WriteOptions opts) {
  if (!opts.keep_unreadable) return;
  ReadResult r = read_checked_unlocked(path);
  if (r.status == ReadStatus::kUnreadable) set_aside_unlocked(path, r.error);
}

void write_unlocked(const fs::path& path, const std::string& text, WriteOptions opts) {
  fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  if (!fs::exists(dir)) {
    fs::create_directories(dir);
    // Only a folder made just now is narrowed, and of several new ones only the innermost.
    if (opts.secret) ::chmod(dir.c_str(), 0700);
  }
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  // The temporary stands beside the target because rename cannot cross file systems.
  // is_temporary_name knows this form, so the two must change together.
  fs::path tmp = dir / ("." + path.filename().string() + ".tmp-" + std::to_string(rng()));
  // A secret file has mode 0600 from its creation, so there is no moment when others could open
  // it. O_EXCL refuses a name that is already taken.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, opts.secret ? 0600 : 0644);
  if (fd < 0) throw std::runtime_error("cannot write " + path.string() + ": " + std::strerror(errno));
  struct stat current {};
  // The bits of an existing regular file win over opts.mode, which is then the choice for a new
  // file. With neither, the mode given to open stays, less the umask; fchmod is not subject to the
  // umask.
  bool kept = opts.keep_mode && ::stat(path.c_str(), &current) == 0 && S_ISREG(current.st_mode);
  mode_t wanted = kept ? current.st_mode & 07777 : static_cast<mode_t>(opts.mode.value_or(0));
  if ((kept || opts.mode) && ::fchmod(fd, wanted) != 0) {
    // errno is saved first because close and unlink may overwrite it.
    int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    throw std::runtime_error("cannot write " + path.string() + ": " + std::strerror(err));
  }
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      throw std::runtime_error("cannot write " + path.string() + ": " + std::strerror(err));
    }
    // write may take fewer bytes than asked, so the loop goes on with the rest.
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw std::runtime_error("cannot write " + path.string() + ": " + std::strerror(err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw std::runtime_error("cannot write " + path.string() + ": " + std::strerror(err));
  }
  // Syncing the folder makes the rename itself last through a crash. Failure is passed over, as
  // the new file is already in place.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

// Invalid UTF-8 is written as the replacement character instead of making dump throw.
// compact_ascii takes precedence over ascii, since its output is ASCII already.
std::string text_of(const json& value, const WriteOptions& opts) {
  std::string text = opts.compact_ascii ? dump_compact_ascii(value, false)
                                        : value.dump(2, ' ', opts.ascii, json::error_handler_t::replace);
  if (opts.final_newline) text += '\n';
  return text;
}

// Walks objects and arrays itself because the library's one-line dump has no blanks after
// separators. With blanks the result looks like {"a": [1, 2]}, without them like {"a":[1,2]}. Keys
// and plain values still go through dump for quoting and escaping.
void dump_into(const json& v, std::string& out, bool blanks) {
  const char* comma = blanks ? ", " : ",";
  const char* colon = blanks ? ": " : ":";
  if (v.is_object()) {
    out += '{';
    bool first = true;
    for (const auto& [k, item] : v.items()) {
      if (!first) out += comma;
      first = false;
      out += json(k).dump(-1, ' ', true, json::error_handler_t::replace);
      out += colon;
      dump_into(item, out, blanks);
    }
    out += '}';
  } else if (v.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& item : v) {
      if (!first) out += comma;
      first = false;
      dump_into(item, out, blanks);
    }
    out += ']';
  } else {
    out += v.dump(-1, ' ', true, json::error_handler_t::replace);
  }
}

}  // namespace

ReadResult read_checked(const fs::path& path) {
  std::lock_guard<std::mutex> lock(lock_for(path));
  return read_checked_unlocked(path);
}

std::string dump_compact_ascii(const json& value, bool blanks) {
  std::string out;
  dump_into(value, out, blanks);
  return out;
}

json read(const fs::path& path, const json& fallback) {
  std::lock_guard<std::mutex> lock(lock_for(path));
  return read_unlocked(path, fallback);
}

void write(const fs::path& path, const json& value, WriteOptions opts) {
  std::lock_guard<std::mutex> lock(lock_for(path));
  keep_if_unreadable(path, opts);
  write_unlocked(path, text_of(value, opts), opts);
}

json update(const fs::path& path, const std::function<void(json&)>& mutate, WriteOptions opts, const json& fallback) {
  std::lock_guard<std::mutex> lock(lock_for(path));
  ReadResult current = read_checked_unlocked(path);
  json value = current.ok() ? std::move(current.value) : fallback;
  // Runs before anything on disk is touched, so an exception from mutate leaves the file as it
  // was, an unreadable one included.
  mutate(value);
  if (opts.keep_unreadable && current.status == ReadStatus::kUnreadable) set_aside_unlocked(path, current.error);
  write_unlocked(path, text_of(value, opts), opts);
  return value;
}

bool update_existing(const fs::path& path, const std::function<bool(json&)>& mutate, WriteOptions opts) {
  std::lock_guard<std::mutex> lock(lock_for(path));
  ReadResult current = read_checked_unlocked(path);
  // A missing or unreadable file is left alone and mutate is not called. When mutate answers
  // false, its changes to the value are dropped.
  if (!current.ok() || !mutate(current.value)) return false;
  write_unlocked(path, text_of(current.value, opts), opts);
  return true;
}

void write_text(const fs::path& path, const std::string& text, WriteOptions opts) {
  std::lock_guard<std::mutex> lock(lock_for(path));
  write_unlocked(path, text, opts);
}

bool update_text(const fs::path& path,
                 const std::function<std::optional<std::string>(const std::optional<std::string>&)>& mutate,
                 WriteOptions opts) {
  std::lock_guard<std::mutex> lock(lock_for(path));
  std::optional<std::string> current;
  std::error_code ec;
  auto st = fs::status(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) throw ReadError(ec.message());
  if (st.type() != fs::file_type::not_found) {
    // Opening a folder for reading can succeed on Linux, so the type is checked before the stream
    // is made.
    if (st.type() == fs::file_type::directory) throw ReadError(std::strerror(EISDIR));
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ReadError(std::strerror(errno));
    std::stringstream ss;
    ss << in.rdbuf();
    if (in.bad()) throw ReadError("read failed");
    current = ss.str();
  }
  std::optional<std::string> next = mutate(current);
  // An empty optional stands for a missing file and differs from an empty text, so answering ""
  // for a missing file does create an empty one.
  if (!next || next == current) return false;
  write_unlocked(path, *next, opts);
  return true;
}

bool is_temporary_name(const std::string& name) {
  static const std::string kMark = ".tmp-";
  // The shortest match has 8 characters, such as ".a.tmp-7": dot, one character of a name, mark,
  // one digit.
  if (name.size() < 1 + 1 + kMark.size() + 1 || name[0] != '.') return false;
  size_t mark = name.rfind(kMark);
  // The last mark counts, as the file's own name may contain one. "..tmp-12" has its mark at 1,
  // with no name before it, and is refused.
  if (mark == std::string::npos || mark < 2) return false;
  size_t digits = name.size() - (mark + kMark.size());
  if (digits < 1 || digits > 20) return false;  // std::to_string of a 64-bit number
  for (size_t i = mark + kMark.size(); i < name.size(); ++i)
    if (name[i] < '0' || name[i] > '9') return false;
  return true;
}

// Takes no path lock and does not look at a file's age, so it must run while nothing writes below
// the folder: a running write whose temporary is removed fails at its rename. With depth 0 only
// the folder itself is searched.
std::vector<fs::path> remove_stale_temporaries(const fs::path& folder, int depth) {
  std::vector<fs::path> removed;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind_ec;
    // symlink_status does not follow links, so a link to a folder is not entered and a link with a
    // matching name is not removed.
    fs::file_status st = it->symlink_status(kind_ec);
    if (kind_ec) continue;
    if (st.type() == fs::file_type::directory) {
      if (depth > 0) {
        auto below = remove_stale_temporaries(it->path(), depth - 1);
        removed.insert(removed.end(), below.begin(), below.end());
      }
    } else if (st.type() == fs::file_type::regular && is_temporary_name(it->path().filename().string())) {
      std::error_code rm_ec;
      if (fs::remove(it->path(), rm_ec)) removed.push_back(it->path());
    }
  }
  return removed;
}

void set_warning_handler(std::function<void(const std::string&)> handler) {
  std::lock_guard<std::mutex> lock(warning_mutex());
  // An empty handler brings back the output to stderr.
  warning_handler() = std::move(handler);
}

}  // namespace zom::state_file
