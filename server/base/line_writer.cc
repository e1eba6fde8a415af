#include "base/line_writer.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>

namespace zom::log {

struct LineWriter::Line {
  Line* next;
  size_t size;
  char data[1];

  static Line* make(const char* d, size_t n) {
    auto* l = static_cast<Line*>(::operator new(offsetof(Line, data) + n));
    l->next = nullptr;
    l->size = n;
    std::memcpy(l->data, d, n);
    return l;
  }
  static void release(Line* l) { ::operator delete(l); }
};

LineWriter::LineWriter(int fd) : fd_(fd) {
  // The drain thread starts with every signal blocked (it inherits the mask), so a SIGTERM meant for
  // the program's own handling is never delivered to it.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  std::thread([this] { drain_loop(); }).detach();
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void LineWriter::append(const char* data, size_t n) {
  Line* line = Line::make(data, n);
  appended_.fetch_add(n, std::memory_order_relaxed);
  line->next = incoming_.load(std::memory_order_relaxed);
  while (!incoming_.compare_exchange_weak(line->next, line)) {
  }
  // Whoever writes now takes this line along; otherwise this thread writes.
  if (writing_.exchange(true)) return;
  for (int round = 0; round < 2; ++round) {
    if (!write_incoming() && release_writing()) return;
  }
  if (incoming_.load() == nullptr && release_writing()) return;
  handoff_.store(true, std::memory_order_release);  // the drain thread owns the writing now
  handoff_.notify_one();
}

void LineWriter::flush() {
  uint64_t target = appended_.load(std::memory_order_relaxed);
  std::unique_lock<std::mutex> lock(flush_mu_);
  ++flush_waiters_;
  done_.wait_for(lock, std::chrono::seconds(5), [&] { return written_.load() >= target; });
  --flush_waiters_;
}

// Ends this thread's turn at writing; false when a line arrived meanwhile and this thread took the
// turn back (it writes that line too). A thread that hands over a line after the turn ended takes
// the turn itself, so every line has a writer.
bool LineWriter::release_writing() {
  writing_.store(false);
  if (incoming_.load() == nullptr) return true;
  return writing_.exchange(true);  // true: another thread took the turn and writes the line
}

// Writes the lines handed over so far, oldest first, in as few writes as it takes; false when there
// were none. Called only by the thread whose turn it is.
bool LineWriter::write_incoming() {
  Line* head = incoming_.exchange(nullptr);
  if (!head) return false;
  Line* ordered = nullptr;  // the list is newest first
  while (head) {
    Line* next = head->next;
    head->next = ordered;
    ordered = head;
    head = next;
  }
  uint64_t bytes = 0;
  while (ordered) {
    std::array<iovec, 64> parts;
    size_t count = 0;
    Line* batch = ordered;
    for (; ordered && count < parts.size(); ordered = ordered->next, ++count) {
      parts[count] = {ordered->data, ordered->size};
      bytes += ordered->size;
    }
    write_all(parts.data(), count);
    while (batch != ordered) {
      Line* next = batch->next;
      Line::release(batch);
      batch = next;
    }
  }
  written_.fetch_add(bytes);
  notify_flushers();
  return true;
}

void LineWriter::write_all(iovec* parts, size_t count) {
  while (count > 0) {
    ssize_t w = ::writev(fd_, parts, static_cast<int>(count));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;  // nowhere to write: drop rather than block the caller
    auto done = static_cast<size_t>(w);
    while (count > 0 && done >= parts->iov_len) {
      done -= parts->iov_len;
      ++parts;
      --count;
    }
    if (count > 0) {
      parts->iov_base = static_cast<char*>(parts->iov_base) + done;
      parts->iov_len -= done;
    }
  }
}

void LineWriter::notify_flushers() {
  if (flush_waiters_.load() == 0) return;
  std::lock_guard<std::mutex> lock(flush_mu_);
  done_.notify_all();
}

void LineWriter::drain_loop() {
  for (;;) {
    handoff_.wait(false, std::memory_order_acquire);
    handoff_.store(false, std::memory_order_relaxed);
    do {
      while (write_incoming()) {
      }
    } while (!release_writing());
  }
}

}  // namespace zom::log
