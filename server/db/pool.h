// A connection pool: a few connections kept open, more on demand, a bounded wait for a free one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "db/adapter.h"
#include "db/db_settings.h"

namespace zom::db {

// Conn is any connection type; the pool owns connections through unique_ptr.
template <typename Conn>
class ConnectionPool {
 public:
  struct Options {
    int size = 5;           // idle connections kept open
    int max_overflow = 10;  // extra connections on demand (-1: unbounded)
    double timeout_seconds = 30;
    int recycle_seconds = -1;  // close connections older than this on checkout (-1: never)
    bool keep_idle = true;     // false: every connection is closed when returned (no pooling)
    std::string class_name = "QueuePool";
  };
  using Factory = std::function<std::unique_ptr<Conn>()>;
  using Check = std::function<bool(Conn&)>;  // pre-use test; false = replace the connection

  ConnectionPool(Options opts, Factory factory, Check check = nullptr)
      : opts_(std::move(opts)), factory_(std::move(factory)), check_(std::move(check)) {}

  ~ConnectionPool() = default;

  const Options& options() const { return opts_; }

  // Runs `fn` on every idle connection with the pool locked, so none is handed out meanwhile.
  void for_each_idle(const std::function<void(Conn&)>& fn) {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& i : idle_) fn(*i.conn);
  }

  // Closes the idle connections beyond the `keep` most recently returned; gives how many it closed.
  size_t close_idle_beyond(size_t keep) {
    std::deque<Idle> doomed;
    {
      std::lock_guard<std::mutex> lock(mu_);
      while (idle_.size() > keep) {
        doomed.push_back(std::move(idle_.front()));
        idle_.pop_front();
      }
    }
    return doomed.size();  // closed here, outside the lock
  }

  // A checked-out connection, returned to the pool when destroyed.
  class Lease {
   public:
    Lease() = default;
    Lease(ConnectionPool* pool, std::unique_ptr<Conn> c, std::chrono::steady_clock::time_point born)
        : pool_(pool), conn_(std::move(c)), born_(born) {}
    Lease(Lease&& o) noexcept : pool_(o.pool_), conn_(std::move(o.conn_)), born_(o.born_) { o.pool_ = nullptr; }
    Lease& operator=(Lease&& o) noexcept {
      release();
      pool_ = o.pool_;
      conn_ = std::move(o.conn_);
      born_ = o.born_;
      o.pool_ = nullptr;
      return *this;
    }
    ~Lease() { release(); }
    Conn* operator->() const { return conn_.get(); }
    Conn& operator*() const { return *conn_; }
    Conn* get() const { return conn_.get(); }
    // Drops the connection instead of returning it (it is broken).
    void discard() {
      if (pool_) pool_->give_back(nullptr, born_);
      pool_ = nullptr;
      conn_.reset();
    }

   private:
    void release() {
      if (pool_) pool_->give_back(std::move(conn_), born_);
      pool_ = nullptr;
    }
    ConnectionPool* pool_ = nullptr;
    std::unique_ptr<Conn> conn_;
    std::chrono::steady_clock::time_point born_;
  };

  Lease acquire() {
    using clock = std::chrono::steady_clock;
    std::unique_lock<std::mutex> lock(mu_);
    auto deadline = clock::now() +
                    std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(opts_.timeout_seconds));
    for (;;) {
      if (!idle_.empty()) {
        Idle item = std::move(idle_.back());
        idle_.pop_back();
        ++out_;
        lock.unlock();
        bool stale =
            opts_.recycle_seconds >= 0 && clock::now() - item.born > std::chrono::seconds(opts_.recycle_seconds);
        if (!stale && (!check_ || check_(*item.conn))) return Lease(this, std::move(item.conn), item.born);
        item.conn.reset();
        return open_counted();
      }
      int limit = opts_.max_overflow < 0 ? INT32_MAX : opts_.size + opts_.max_overflow;
      if (out_ < limit) {
        ++out_;
        lock.unlock();
        return open_counted();
      }
      ++waiting_;
      bool ok = cv_.wait_until(lock, deadline, [&] { return !idle_.empty() || out_ < limit; });
      --waiting_;
      if (!ok) {
        throw DbError("QueuePool limit of size " + std::to_string(opts_.size) + " overflow " +
                      std::to_string(opts_.max_overflow) + " reached, connection timed out, timeout " +
                      fmt_seconds(opts_.timeout_seconds));
      }
    }
  }

 private:
  struct Idle {
    std::unique_ptr<Conn> conn;
    std::chrono::steady_clock::time_point born;
  };

  static std::string fmt_seconds(double s) {
    std::string t = std::to_string(s);
    while (t.size() > 1 && t.back() == '0') t.pop_back();
    if (!t.empty() && t.back() == '.') t += '0';
    return t;
  }

  // Opens a new connection for a slot already counted in out_.
  Lease open_counted() {
    try {
      auto c = factory_();
      return Lease(this, std::move(c), std::chrono::steady_clock::now());
    } catch (...) {
      std::lock_guard<std::mutex> lock(mu_);
      --out_;
      cv_.notify_one();
      throw;
    }
  }

  void give_back(std::unique_ptr<Conn> c, std::chrono::steady_clock::time_point born) {
    std::unique_ptr<Conn> doomed;
    {
      std::lock_guard<std::mutex> lock(mu_);
      --out_;
      // Keep the connection while someone waits for it or the idle set has room.
      if (c && opts_.keep_idle && (waiting_ > 0 || static_cast<int>(idle_.size()) < opts_.size)) {
        idle_.push_back(Idle{std::move(c), born});
      } else {
        doomed = std::move(c);
      }
    }
    cv_.notify_one();
    // Closing happens outside the lock.
  }

  Options opts_;
  Factory factory_;
  Check check_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Idle> idle_;
  int out_ = 0;
  int waiting_ = 0;
};

// Pool options for a server database (PostgreSQL, MySQL) from the configured pool settings.
template <typename Conn>
typename ConnectionPool<Conn>::Options server_pool_options(const PoolSettings& ps) {
  typename ConnectionPool<Conn>::Options opts;
  opts.size = ps.size;
  opts.max_overflow = ps.max_overflow;
  opts.timeout_seconds = ps.timeout_seconds;
  opts.recycle_seconds = ps.recycle_seconds;
  return opts;
}

}  // namespace zom::db
