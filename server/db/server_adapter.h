// What the server database adapters (PostgreSQL, MySQL) share: a pool of tested, recycled
// connections, the slow-statement log, and how they start.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/log.h"
#include "base/redact.h"
#include "db/adapter.h"
#include "db/db_settings.h"
#include "db/migrations.h"
#include "db/pool.h"
#include "db/slow_log.h"

namespace zom::db {

template <typename Conn>
class ServerAdapter : public Adapter {
 public:
  ~ServerAdapter() override = default;

 protected:
  using Pool = ConnectionPool<Conn>;
  using Adapter::Adapter;

  // A new connection to the database, ready for statements.
  virtual std::unique_ptr<Conn> connect() = 0;

  // Starts the adapter (`name`: "MySQL", "PostgreSQL"): `read_address` takes what it needs from the
  // address; then the slow-statement threshold and the pool settings (config.yaml, the environment's
  // tuning over it), the pool of connections made by connect() and tested by `check` before each use,
  // and the schema brought up to date. Logs `started`, or why it failed (masked), and rethrows.
  void start(const std::string& name, const std::string& started, const DatabaseTuning& tuning,
             const DatabaseFiles& files, const std::function<void()>& read_address, typename Pool::Check check) {
    try {
      read_address();
      PoolSettings ps = read_pool_settings(files.config_file);
      json section = read_database_section(files.config_file, "Could not load database config from yaml: ");
      slow_ = SlowLog(read_slow_query_ms(section, tuning.slow_query_ms));
      pool_ = std::make_unique<Pool>(
          server_pool_options<Conn>(ps), [this] { return connect(); }, std::move(check));
      apply_schema_migrations(*this);
      logger()->info("{}", started);
    } catch (const std::exception& e) {
      logger()->error("Failed to initialize {} adapter: {}", name, redact::safe_error_message(e));
      throw;
    }
  }

  SlowLog slow_;
  std::unique_ptr<Pool> pool_;

 private:
  static auto& logger() { return log::named<"zom.database">(); }
};

}  // namespace zom::db
