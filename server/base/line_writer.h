// Writes whole lines to one file descriptor from many threads, none of which waits on another.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace zom::log {

// The thread that hands over a line writes it at once, taking along the lines that arrived meanwhile
// (group commit); when lines keep arriving it hands the rest to a writer thread of its own instead of
// serving everyone, so no request waits on others' logging. A line is handed over without a lock
// (pushed onto a list), so a thread that logs while another writes never sleeps for it. Lines are
// never held back for a timer: a reader sees them at once. Lines of one thread keep their order;
// each line goes out whole. A writer lives as long as the process (its thread is detached).
class LineWriter {
 public:
  explicit LineWriter(int fd);
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  void append(const char* data, size_t n);
  // Waits (up to 5 s) until every line appended before the call is written.
  void flush();

 private:
  struct Line;
  bool release_writing();
  bool write_incoming();
  void write_all(iovec* parts, size_t count);
  void notify_flushers();
  void drain_loop();

  int fd_;
  std::atomic<Line*> incoming_{nullptr};  // handed over, not written yet; newest first
  std::atomic<bool> writing_{false};      // some thread's turn to write
  std::atomic<bool> handoff_{false};      // the drain thread is to take the turn
  std::atomic<uint64_t> appended_{0}, written_{0};
  std::mutex flush_mu_;
  std::condition_variable done_;
  std::atomic<int> flush_waiters_{0};
};

}  // namespace zom::log
