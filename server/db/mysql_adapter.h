// The MySQL / MariaDB adapter (libmariadb): a pool of tested, recycled connections. Experimental.
#pragma once

#include <memory>
#include <string>

#include "db/db_settings.h"
#include "db/server_adapter.h"

namespace zom::db {

class MysqlConn;

// The parts of a mysql:// or mysql+<driver>:// address.
struct MysqlAddress {
  std::string user, password, host = "localhost", database, unix_socket, charset = "utf8mb4";
  unsigned port = 3306;
};
// Throws DbError for an address that is not mysql:// or mysql+<driver>://.
MysqlAddress parse_mysql_uri(const std::string& uri);

class MysqlAdapter : public ServerAdapter<MysqlConn> {
 public:
  // `tuning`: the settings from the environment over config.yaml (none by default).
  explicit MysqlAdapter(const std::string& database_uri, const DatabaseTuning& tuning = {},
                        const DatabaseFiles& files = {});
  ~MysqlAdapter() override;

  std::string type() const override { return "mysql"; }
  std::unique_ptr<Session> get_session() override;
  json health_check() override;

 private:
  std::unique_ptr<MysqlConn> connect() override;

  MysqlAddress addr_;
};

}  // namespace zom::db
