#include "base/line_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/testing.h"

namespace zom::log {
namespace {

// Many threads writing at once, to a file and to a pipe read by another thread: every line arrives
// once and whole, each thread's lines in the order it wrote them, and flush() returns only once all
// of them are out. Lines of different lengths (up to 3 KB) make partial writes and batches of every
// size likely.
TEST(LineWriterTest, ConcurrentLinesArriveWholeOnceAndInOrderPerThread) {
  testing_support::TempDir dir;
  std::string file = (dir / "lines.log").string();
  int file_fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(file_fd, 0);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  std::string from_pipe;
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(pipe_fds[0], buf, sizeof buf)) > 0) from_pipe.append(buf, static_cast<size_t>(n));
  });

  // Writers live as long as the process (their drain thread keeps them), as the log's own do.
  auto* to_file = new LineWriter(file_fd);
  auto* to_pipe = new LineWriter(pipe_fds[1]);
  constexpr int kThreads = 16, kLines = 3000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        std::string line = "t" + std::to_string(t) + " n" + std::to_string(i) + " " +
                           std::string(static_cast<size_t>((i * 37 + t * 11) % 3000), 'x') + "\n";
        to_file->append(line.data(), line.size());
        to_pipe->append(line.data(), line.size());
      }
    });
  }
  for (auto& th : threads) th.join();
  to_file->flush();
  to_pipe->flush();

  std::ifstream in(file);
  std::stringstream whole;
  whole << in.rdbuf();
  ::close(pipe_fds[1]);  // the writer wrote everything (flush): the reader sees the end
  reader.join();
  ::close(pipe_fds[0]);

  for (const std::string& text : {whole.str(), from_pipe}) {
    std::map<int, int> next;  // thread -> the line number expected next
    std::istringstream lines(text);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
      ++count;
      int t = -1, i = -1;
      ASSERT_EQ(std::sscanf(line.c_str(), "t%d n%d ", &t, &i), 2) << line.substr(0, 80);
      ASSERT_EQ(i, next[t]) << "thread " << t << " out of order or a line lost";
      size_t xs = line.size() - line.find(' ', line.find(' ') + 1) - 1;
      ASSERT_EQ(xs, static_cast<size_t>((i * 37 + t * 11) % 3000)) << "a torn line of thread " << t;
      next[t] = i + 1;
    }
    EXPECT_EQ(count, kThreads * kLines);
  }
  ::close(file_fd);
}

}  // namespace
}  // namespace zom::log
