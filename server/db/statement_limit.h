// The time limit of the SQLite statements of one context: every statement gets kSqliteStatementLimit
// until the context shuts down, then a second, so that no worker in an endless statement keeps the
// process from stopping. Its adapters (the main database's and the users') share it; another
// context's statements keep their own.
#pragma once

#include <atomic>
#include <chrono>

namespace zom::db {

inline constexpr std::chrono::milliseconds kSqliteStatementLimit{60000};

class StatementLimit {
 public:
  std::chrono::milliseconds now() const { return std::chrono::milliseconds(ms_.load(std::memory_order_relaxed)); }
  // At shutdown: statements that have run for a second or more are interrupted. Statements after it
  // still run (with that short limit).
  void shorten() { ms_.store(1000, std::memory_order_relaxed); }

 private:
  std::atomic<long long> ms_{kSqliteStatementLimit.count()};
};

}  // namespace zom::db
