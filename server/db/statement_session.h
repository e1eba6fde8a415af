// A session whose three statement forms (query, fetch_all, execute) all run through one run() call.
#pragma once

#include <string>

#include "db/adapter.h"

namespace zom::db {

// What the caller of a statement wants back.
enum class Want { kRows, kResultSet, kChanges };

// The error for a statement without a result set where rows were asked for.
inline constexpr const char* kNoRowsError =
    "This result object does not return rows. It has been closed automatically.";

class StatementSession : public Session {
 public:
  json query(const std::string& sql, const json& params) override { return run(sql, params, Want::kRows, nullptr); }
  json fetch_all(const std::string& sql, const json& params) override {
    return run(sql, params, Want::kResultSet, nullptr);
  }
  long long execute(const std::string& sql, const json& params) override {
    long long n = 0;
    run(sql, params, Want::kChanges, &n);
    return n;
  }

 protected:
  // Runs one statement; sets *changes (when given) to the rows it changed.
  virtual json run(const std::string& sql, const json& params, Want want, long long* changes) = 0;
};

}  // namespace zom::db
