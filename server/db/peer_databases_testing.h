// Test helper: a fresh, empty database on SQLite or on the PostgreSQL / MariaDB test peers.
#pragma once

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <mysql.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>

#include "support/testing.h"

namespace zom::db::testing {

// PEER_* settings of a running peer, read from the file named by `env_var`; nullopt when the
// variable is unset (the test was run outside CTest).
inline std::optional<std::map<std::string, std::string>> peer_settings(const char* env_var) {
  const char* file = std::getenv(env_var);
  if (!file || !*file) return std::nullopt;
  std::map<std::string, std::string> out;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

inline std::string random_name(const std::string& prefix) {
  std::random_device rd;
  std::string s = prefix;
  for (int i = 0; i < 10; ++i) s += "abcdefghijklmnopqrstuvwxyz"[rd() % 26];
  return s;
}

// One fresh database: a SQLite file in a temporary folder, or a new database on a peer server
// (dropped again at the end). `uri` is empty when the peer is not available (the test skips).
class FreshDatabase {
 public:
  explicit FreshDatabase(const std::string& type) : type_(type) {
    if (type == "sqlite") {
      uri_ = "sqlite:///" + (tmp_.path() / "test.db").string();
      return;
    }
    auto s = peer_settings(type == "postgresql" ? "TESSARYN_TEST_POSTGRES_ENV" : "TESSARYN_TEST_MARIADB_ENV");
    if (!s) return;
    if (s->find("PEER_PORT") == s->end()) {
      ADD_FAILURE() << "peer settings file is missing or incomplete for " << type;
      return;
    }
    settings_ = *s;
    name_ = random_name("t_");
    admin_exec("CREATE DATABASE " + name_);
    const auto& p = settings_;
    std::string auth =
        p.at("PEER_USER") + ":" + p.at("PEER_PASSWORD") + "@" + p.at("PEER_HOST") + ":" + p.at("PEER_PORT");
    uri_ = (type == "postgresql" ? "postgresql://" : "mysql://") + auth + "/" + name_;
  }
  ~FreshDatabase() {
    if (!name_.empty()) {
      try {
        admin_exec(type_ == "postgresql" ? "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)"
                                         : "DROP DATABASE IF EXISTS " + name_);
      } catch (...) {
      }
    }
  }
  const std::string& uri() const { return uri_; }
  bool available() const { return !uri_.empty(); }
  // Points a test backend at this database when it lies on a peer; a SQLite one is left to the
  // backend's own data folder (or the path the caller set).
  void use_in(testing_support::BackendOptions& o) const {
    if (type_ == "sqlite") return;
    o.env["ZOM_DB_PATH"] = std::nullopt;
    o.env["ZOM_DB_TYPE"] = type_;
    o.env["ZOM_DB_URI"] = uri_;
  }
  const std::filesystem::path& dir() const { return tmp_.path(); }

  // Runs one statement on the peer server outside the test database (create / drop databases).
  void admin_exec(const std::string& sql) {
    const auto& p = settings_;
    if (type_ == "postgresql") {
      std::string ci = "host=" + p.at("PEER_HOST") + " port=" + p.at("PEER_PORT") + " user=" + p.at("PEER_USER") +
                       " password=" + p.at("PEER_PASSWORD") + " dbname=postgres";
      PGconn* c = PQconnectdb(ci.c_str());
      PGresult* r = PQexec(c, sql.c_str());
      bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
      std::string err = PQerrorMessage(c);
      PQclear(r);
      PQfinish(c);
      if (!ok) throw std::runtime_error(err);
    } else {
      MYSQL* m = mysql_init(nullptr);
      bool ok =
          mysql_real_connect(m, p.at("PEER_HOST").c_str(), p.at("PEER_USER").c_str(), p.at("PEER_PASSWORD").c_str(),
                             nullptr, static_cast<unsigned>(std::stoul(p.at("PEER_PORT"))), nullptr, 0) &&
          mysql_query(m, sql.c_str()) == 0;
      std::string err = mysql_error(m);
      mysql_close(m);
      if (!ok) throw std::runtime_error(err);
    }
  }

 private:
  std::string type_;
  testing_support::TempDir tmp_;
  std::map<std::string, std::string> settings_;
  std::string name_;
  std::string uri_;
};

}  // namespace zom::db::testing
