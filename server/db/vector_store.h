// Named embedding collections with nearest-neighbour search, on sqlite-vec in the main SQLite file.
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/tenant.h"
#include "db/adapter.h"

namespace zom::db {

using json = nlohmann::ordered_json;

// Raised when sqlite-vec cannot be loaded; what() is the text the routes answer with.
class VecUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Whether the adapter's connections have sqlite-vec (the SQLite adapter loads it on each connection).
bool sqlite_vec_available(const db::Adapter& adapter);
// The error text when they do not: "sqlite-vec is not installed." and a hint.
std::string sqlite_vec_error();

// Collection names: ASCII letters, digits and underscores; not starting with "map_" (whose vector
// table would take the name of another collection's map table).
bool valid_collection_name(const std::string& name);

struct SearchHit {
  std::string record_id;
  double distance = 0;
  json metadata;  // object or null
};

// Collections belong to a tenant (base/tenant.h). The whole instance (local mode) keeps a collection
// in the tables "vec_<name>" (the vectors) and "vec_map_<name>" (record ids, owners, metadata), as it
// always has; an organisation keeps its own in "vo_<tag>_v_<name>" and "vo_<tag>_m_<name>", where
// <tag> is the first 16 hex digits of the SHA-256 of its id. So each organisation has its own
// collections: another's name is an unknown name, and two organisations may use one name.
// A caller without an organisation has no collections (a write is refused with 401).
class VectorStore {
 public:
  // dims 0: opened on an existing collection for reading or deleting. Throws VecUnavailable.
  // Each operation runs in a session of its own on the adapter. Nobody: 401 (errors::StatusError).
  VectorStore(std::shared_ptr<db::Adapter> adapter, const tenant::Tenant& tenant, std::string collection, int dims = 0);

  bool exists() const;
  // The number of dimensions the existing collection was made with; 0 when it does not exist.
  int stored_dims() const;
  // Creates the tables when missing; an older map table gains its org_id column.
  void ensure_table() const;
  // Adds the org_id column to a map table made before it had one (nothing when it has it).
  void ensure_owner_column() const;

  // `tenant` below: whose records count (base/tenant.h): the whole instance every record, an
  // organisation its own, nobody none. A record the tenant does not see is absent.

  // Inserts or replaces the vector and metadata of a record; the stored user_id and org_id of a record
  // stay, a new record is stamped with the tenant's organisation (nobody: 401, nothing written).
  // False (nothing written) when the record id is one the tenant does not see.
  bool upsert(const tenant::Tenant& tenant, const std::string& record_id, const std::vector<double>& embedding,
              const std::optional<std::string>& user_id, const json& metadata) const;
  // The k nearest of the whole collection, nearest first, of those the tenant sees; with a user_id
  // only those of that user remain.
  std::vector<SearchHit> search(const tenant::Tenant& tenant, const std::vector<double>& query, int k,
                                const std::optional<std::string>& user_id) const;
  // True when the record existed for the tenant; the vector and its map row go together.
  bool remove(const tenant::Tenant& tenant, const std::string& record_id) const;
  long long count(const tenant::Tenant& tenant, const std::optional<std::string>& user_id) const;

  // Names of the tenant's collections, in name order (nobody: none).
  static std::vector<std::string> list_collections(db::Adapter& adapter, const tenant::Tenant& tenant);

 private:
  std::string vec_table() const;
  std::string map_table() const;

  std::shared_ptr<db::Adapter> adapter_;
  std::string prefix_;  // "vec_" for the whole instance, "vo_<tag>_" for an organisation
  std::string collection_;
  int dims_;
};

}  // namespace zom::db
