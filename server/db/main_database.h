// The one holder of the main database adapter: empty until start-up has opened the database.
#pragma once

#include <memory>
#include <mutex>

#include "db/adapter.h"

namespace zom::db {

class MainDatabase {
 public:
  // Start-up hands the adapter over once the database is open (and its migrations have run).
  void set(std::shared_ptr<Adapter> adapter);
  // The adapter, or null before start-up has opened the database.
  std::shared_ptr<Adapter> get() const;
  // The adapter; throws http::HttpError 503 "Database not initialized" before start-up has opened it.
  std::shared_ptr<Adapter> require() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<Adapter> adapter_;
};

}  // namespace zom::db
