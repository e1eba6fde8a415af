// The PostgreSQL adapter (libpq): a pool of tested, recycled connections.
#pragma once

#include <memory>
#include <string>

#include "db/db_settings.h"
#include "db/server_adapter.h"

namespace zom::db {

class PgConn;

class PostgresAdapter : public ServerAdapter<PgConn> {
 public:
  // `tuning`: the settings from the environment over config.yaml (none by default).
  explicit PostgresAdapter(const std::string& database_uri, const DatabaseTuning& tuning = {},
                           const DatabaseFiles& files = {});
  ~PostgresAdapter() override;

  std::string type() const override { return "postgresql"; }
  std::unique_ptr<Session> get_session() override;
  json health_check() override;

 private:
  std::unique_ptr<PgConn> connect() override;

  std::string conninfo_;
};

// The libpq address for a postgresql://, postgres:// or postgresql+<driver>:// address.
std::string libpq_conninfo(const std::string& uri);

}  // namespace zom::db
