// The PostgreSQL adapter (libpq): a pool of tested, recycled connections.
#pragma once

#include <memory>

#include "db/adapter.h"
#include "db/db_settings.h"
#include "db/slow_log.h"

namespace zom::db {

class PgConn;
template <typename Conn>
class ConnectionPool;

class PostgresAdapter : public Adapter {
 public:
  // `tuning`: the settings from the environment over config.yaml (none by default).
  explicit PostgresAdapter(const std::string& database_uri, const DatabaseTuning& tuning = {},
                           const DatabaseFiles& files = {});
  ~PostgresAdapter() override;

  std::string type() const override { return "postgresql"; }
  std::unique_ptr<Session> get_session() override;
  json health_check() override;

 private:
  std::unique_ptr<PgConn> connect();

  std::string conninfo_;
  SlowLog slow_;
  std::unique_ptr<ConnectionPool<PgConn>> pool_;
};

// The libpq address for a postgresql://, postgres:// or postgresql+<driver>:// address.
std::string libpq_conninfo(const std::string& uri);

}  // namespace zom::db
