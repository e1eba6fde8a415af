#include "db/main_database.h"

namespace zom::db {

void MainDatabase::set(std::shared_ptr<Adapter> adapter) {
  std::lock_guard<std::mutex> lock(mu_);
  adapter_ = std::move(adapter);
}

std::shared_ptr<Adapter> MainDatabase::get() const {
  std::lock_guard<std::mutex> lock(mu_);
  return adapter_;
}

std::shared_ptr<Adapter> MainDatabase::require() const {
  auto adapter = get();
  if (!adapter) throw DatabaseNotOpen();
  return adapter;
}

}  // namespace zom::db
