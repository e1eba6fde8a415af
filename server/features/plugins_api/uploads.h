// Upload sessions of script plugins: the uploads folder, session folders ("sess_<pid>_<wall-clock ms>"), files
// stored there under sanitised names, the files a run left there and their downloads, and the sweeper
// that removes sessions past their life.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "base/clock.h"
#include "http/request.h"

namespace zom::plugins_api {

// How long a session lives.
inline constexpr std::chrono::seconds kSessionLife{1800};

// The uploads folder cannot be used (a link, a folder of another user, not creatable); what() is the
// reason, for the log only.
class UploadsFolderError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// <temp>/tessaryn_plugin_uploads-<uid> in the context's temporary folder `temp` (made when missing):
// created 0700 when missing; an existing one must be a real folder of this user (its mode is narrowed
// to 0700), else UploadsFolderError.
std::filesystem::path uploads_folder(const std::filesystem::path& temp);

// A new, empty session folder in `uploads`: sess_<process id>_<milliseconds since the epoch on the
// wall clock> (the next millisecond free when taken). The name outlives the process and the boot, so
// it never carries the monotonic clock.
std::filesystem::path new_session(const std::filesystem::path& uploads, const Clock& clock);

// The name an uploaded file is stored under: "/" and ".." replaced by "_", control characters too;
// at most 200 bytes; "file" when nothing is left.
std::string stored_name(const std::string& filename);

// Moves the request's file into the session under its stored name (a name taken gets "_1", "_2", ...
// before its extension); answers the stored path.
std::filesystem::path store_upload(const std::filesystem::path& session, const http::UploadedFile& file);

// The session a run names: an existing folder inside the uploads folder (resolved, links included).
std::optional<std::filesystem::path> session_of(const std::filesystem::path& uploads, const std::string& session_dir);

// The names of the regular files directly in `dir` (links and folders left out).
std::set<std::string> regular_files(const std::filesystem::path& dir);

// A file a download asks for: `relative` to the uploads folder, resolved (links included), must be a
// regular file inside a session folder of it.
struct OutputFile {
  std::filesystem::path file;
  std::filesystem::path session;  // the session folder that holds it
};
std::optional<OutputFile> resolve_output(const std::filesystem::path& uploads, const std::string& relative);

// Removes the session folders of `uploads` that are past their life: those of this process older
// than `life` by their name, those of a process that has ended, and those of another running process
// unchanged for longer than `life`, all by the wall clock of `clock`. With `leftovers_only`, only
// those of processes that have ended (the start of the backend).
void remove_sessions(const std::filesystem::path& uploads, std::chrono::seconds life, const Clock& clock,
                     bool leftovers_only = false);

// Runs remove_sessions every `tick` on a thread of its own until stopped.
class SessionSweeper {
 public:
  // Sweeps the uploads folder of the temporary folder `temp`.
  SessionSweeper(const Clock& clock, std::filesystem::path temp,
                 std::chrono::milliseconds tick = std::chrono::seconds(60))
      : clock_(clock), temp_(std::move(temp)), tick_(tick) {}
  ~SessionSweeper() { stop(); }
  SessionSweeper(const SessionSweeper&) = delete;
  SessionSweeper& operator=(const SessionSweeper&) = delete;

  void start();
  // Wakes the thread and waits for it.
  void stop();

 private:
  const Clock& clock_;
  const std::filesystem::path temp_;
  std::chrono::milliseconds tick_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace zom::plugins_api
