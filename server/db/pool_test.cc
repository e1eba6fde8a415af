// The connection pool's idle set: shrinking it once the backend is idle, and visiting what it keeps.
#include "db/pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace zom::db {
namespace {

struct Conn {
  Conn(int i, std::vector<int>* c) : id(i), closed(c) {}
  ~Conn() { closed->push_back(id); }
  int id;
  std::vector<int>* closed;
};

TEST(ConnectionPool, ShrinkingKeepsTheMostRecentlyReturnedAndLeavesLeasesAlone) {
  std::vector<int> closed;
  int next = 0;
  ConnectionPool<Conn>::Options o;
  o.size = 8;
  o.max_overflow = 0;
  ConnectionPool<Conn> pool(o, [&] { return std::make_unique<Conn>(next++, &closed); });
  {
    std::vector<ConnectionPool<Conn>::Lease> leases;
    for (int i = 0; i < 6; ++i) leases.push_back(pool.acquire());
    for (auto& l : leases) l = ConnectionPool<Conn>::Lease();  // returned in the order 0 .. 5
  }
  auto held = pool.acquire();  // the most recent, 5
  EXPECT_EQ(held->id, 5);
  EXPECT_EQ(pool.close_idle_beyond(2), 3u);
  std::sort(closed.begin(), closed.end());
  EXPECT_EQ(closed, (std::vector<int>{0, 1, 2}));
  std::vector<int> visited;
  pool.for_each_idle([&](Conn& c) { visited.push_back(c.id); });
  EXPECT_EQ(visited, (std::vector<int>{3, 4}));
  EXPECT_EQ(pool.close_idle_beyond(2), 0u);
  held = ConnectionPool<Conn>::Lease();
  EXPECT_EQ(pool.acquire()->id, 5);  // the leased one came back and is handed out first
}

}  // namespace
}  // namespace zom::db
