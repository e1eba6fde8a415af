// The one holder of the main database adapter: empty until start-up has opened the database.
#pragma once

#include <memory>
#include <mutex>

#include "base/errors.h"
#include "db/adapter.h"
#include "db/statement_limit.h"

namespace zom::db {

// What require() throws before start-up has opened the database: answered 503 "Database not initialized".
class DatabaseNotOpen : public errors::StatusError {
 public:
  DatabaseNotOpen() : StatusError(503, "Database not initialized") {}
};

class MainDatabase {
 public:
  // Start-up hands the adapter over once the database is open (and its migrations have run).
  void set(std::shared_ptr<Adapter> adapter);
  // The adapter, or null before start-up has opened the database.
  std::shared_ptr<Adapter> get() const;
  // The adapter; throws DatabaseNotOpen before start-up has opened it.
  std::shared_ptr<Adapter> require() const;
  // The time limit of the context's SQLite statements (the main database's and the users'): shortened
  // at shutdown, never another context's.
  const std::shared_ptr<StatementLimit>& statement_limit() const { return limit_; }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<Adapter> adapter_;
  const std::shared_ptr<StatementLimit> limit_ = std::make_shared<StatementLimit>();
};

}  // namespace zom::db
