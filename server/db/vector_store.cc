/*
 * Keeps each collection in two SQLite tables: a vec0 virtual table for the vectors and a plain map
 * table for record ids, owners and metadata, tied together by one rowid. The constructor settles
 * the tenant's table prefix, and later calls build their table names from it and the collection
 * name. ensure_table has to run before the first write to a new collection. Writes look up the map
 * row, check its owner, change both tables in one session and commit once; search lets vec0 pick
 * the nearest rows and drops other owners' rows afterwards.
 */
#include "db/vector_store.h"

#include <cctype>

#include "base/encoding.h"
#include "base/json_reader.h"
#include "base/strings.h"

namespace zom::db {

namespace {

// Table names cannot be bound as SQL parameters, so they go into the statement text through here.
// A double quote inside the name is doubled, as SQL asks: a"b comes out as "a""b".
std::string quote(const std::string& ident) {
  std::string out = "\"";
  for (char c : ident) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// Vectors are bound as JSON text, which vec0 accepts for stored and queried values alike: 1 and
// 0.5 become [1.0,0.5].
std::string embedding_json(const std::vector<double>& v) {
  json arr = json::array();
  for (double d : v) arr.push_back(d);
  return arr.dump();
}

// The table prefix of the tenant's collections; nobody: 401 (require_org).
std::string table_prefix(const tenant::Tenant& tenant) {
  const std::string& org = tenant.require_org();
  if (tenant.whole_instance()) return "vec_";
  // Hashing gives a prefix of fixed length in characters that suit a table name, whatever the
  // organisation id holds: 3 + 16 + 1 = 20 characters.
  return "vo_" + auth::sha256_hex(org).substr(0, 16) + "_";
}

}  // namespace

bool sqlite_vec_available(const db::Adapter& adapter) {
  return adapter.type() == "sqlite" && adapter.vector_extension_loaded();
}

std::string sqlite_vec_error() {
  return "sqlite-vec is not installed. Place vec0.so (the sqlite-vec loadable extension, for example from "
         "the npm package sqlite-vec-linux-x64) beside the backend program and restart it.";
}

bool valid_collection_name(const std::string& name) {
  if (name.empty() || str::starts_with(name, "map_")) return false;
  // The unsigned type matters: std::isalnum is undefined for negative values, which a plain char
  // may hold for bytes above 127. Those bytes are refused first, so a locale cannot let accented
  // letters through.
  for (unsigned char c : name)
    if (c > 127 || !(std::isalnum(c) || c == '_')) return false;
  return true;
}

VectorStore::VectorStore(std::shared_ptr<db::Adapter> adapter, const tenant::Tenant& tenant, std::string collection,
                         int dims)
    : adapter_(std::move(adapter)), collection_(std::move(collection)), dims_(dims) {
  // The parameters have been moved from by now, so the checks read the members. The prefix comes
  // last, and a tenant without an organisation fails there even when it only wants to read.
  if (!adapter_ || !sqlite_vec_available(*adapter_)) throw VecUnavailable(sqlite_vec_error());
  if (!valid_collection_name(collection_)) throw std::invalid_argument("invalid collection name");
  prefix_ = table_prefix(tenant);
}

// The v_ and m_ marks keep an organisation's two kinds of table apart: the vector table of its
// collection m_x ends in v_m_x and cannot meet the map table of collection x, which ends in m_x.
std::string VectorStore::vec_table() const {
  return prefix_ == "vec_" ? "vec_" + collection_ : prefix_ + "v_" + collection_;
}
std::string VectorStore::map_table() const {
  return prefix_ == "vec_" ? "vec_map_" + collection_ : prefix_ + "m_" + collection_;
}

bool VectorStore::exists() const {
  auto s = adapter_->get_session();
  auto rows = s->query("SELECT 1 AS found FROM sqlite_master WHERE type = 'table' AND name = :n", {{"n", map_table()}});
  return !rows.empty();
}

// Reads the length back from the CREATE statement SQLite keeps in sqlite_master; a statement
// without float[ also gives 0.
int VectorStore::stored_dims() const {
  auto s = adapter_->get_session();
  auto rows = s->query("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = :n", {{"n", vec_table()}});
  if (rows.empty() || !rows[0]["sql"].is_string()) return 0;
  const std::string& sql = rows[0]["sql"].get_ref<const std::string&>();
  auto open = sql.find("float[");
  if (open == std::string::npos) return 0;
  int dims = 0;
  // open + 6 is the first character after float[, so float[384] is read as 3, 38, 384 and stops at
  // the bracket. The bound on dims ends the loop before int can overflow: the largest possible
  // result is 9999999.
  for (size_t i = open + 6; i < sql.size() && std::isdigit(static_cast<unsigned char>(sql[i])) && dims < 1000000; ++i)
    dims = dims * 10 + (sql[i] - '0');
  return dims;
}

void VectorStore::ensure_table() const {
  auto s = adapter_->get_session();
  // IF NOT EXISTS leaves an existing vector table alone, so a store opened with another dims does
  // not change the length the collection was made with.
  s->execute("CREATE VIRTUAL TABLE IF NOT EXISTS " + quote(vec_table()) + " USING vec0(embedding float[" +
             std::to_string(dims_) + "])");
  // record_id is unique across the table, whoever owns the row, and AUTOINCREMENT keeps SQLite
  // from giving a deleted row's id out again.
  s->execute("CREATE TABLE IF NOT EXISTS " + quote(map_table()) +
             " (rowid INTEGER PRIMARY KEY AUTOINCREMENT, record_id TEXT NOT NULL UNIQUE, user_id TEXT, "
             "metadata TEXT, created_at DATETIME DEFAULT CURRENT_TIMESTAMP, org_id TEXT)");
  s->execute("CREATE INDEX IF NOT EXISTS " + quote("idx_" + map_table() + "_user") + " ON " + quote(map_table()) +
             " (user_id)");
  s->commit();
  ensure_owner_column();
}

void VectorStore::ensure_owner_column() const {
  auto s = adapter_->get_session();
  auto columns = s->query("SELECT name FROM pragma_table_info(:t)", {{"t", map_table()}});
  if (columns.empty()) return;
  for (const auto& c : columns)
    if (c["name"].is_string() && c["name"].get<std::string>() == "org_id") return;
  s->execute("ALTER TABLE " + quote(map_table()) + " ADD COLUMN org_id TEXT");
  s->commit();
}

namespace {

// Whether the tenant sees a record of that stored owner.
bool owned_by(const json& stored, const tenant::Tenant& tenant) {
  // A NULL org_id, as rows from before the column have, is passed on as an empty owner.
  return tenant.sees(stored.is_string() ? stored.get<std::string>() : std::string());
}

}  // namespace

bool VectorStore::upsert(const tenant::Tenant& tenant, const std::string& record_id,
                         const std::vector<double>& embedding, const std::optional<std::string>& user_id,
                         const json& metadata) const {
  std::optional<std::string> org_id = tenant.owner();  // nobody: 401
  auto s = adapter_->get_session();
  json meta = metadata.is_null() ? json(nullptr) : json(metadata.dump());
  std::string vec = embedding_json(embedding);
  auto found =
      s->query("SELECT rowid, org_id FROM " + quote(map_table()) + " WHERE record_id = :r", {{"r", record_id}});
  if (!found.empty() && !owned_by(found[0]["org_id"], tenant)) return false;
  if (!found.empty()) {
    long long rid = found[0]["rowid"].get<long long>();
    // The vector is replaced under the rowid it had, since that number is its only link to the map
    // row. The UPDATE names metadata alone, which is how the stored user and organisation stay.
    s->execute("DELETE FROM " + quote(vec_table()) + " WHERE rowid = :id", {{"id", rid}});
    s->execute("INSERT INTO " + quote(vec_table()) + " (rowid, embedding) VALUES (:id, :v)", {{"id", rid}, {"v", vec}});
    s->execute("UPDATE " + quote(map_table()) + " SET metadata = :m WHERE rowid = :id", {{"m", meta}, {"id", rid}});
  } else {
    s->execute("INSERT INTO " + quote(map_table()) + " (record_id, user_id, metadata, org_id) VALUES (:r, :u, :m, :o)",
               {{"r", record_id},
                {"u", user_id ? json(*user_id) : json(nullptr)},
                {"m", meta},
                {"o", org_id ? json(*org_id) : json(nullptr)}});
    // Has to be read before the next INSERT, which is one more insert in the same session.
    long long rid = s->last_insert_id();
    s->execute("INSERT INTO " + quote(vec_table()) + " (rowid, embedding) VALUES (:id, :v)", {{"id", rid}, {"v", vec}});
  }
  // One commit covers both tables. It is not reached when a statement above throws, for example on
  // a vector of the wrong length.
  s->commit();
  return true;
}

std::vector<SearchHit> VectorStore::search(const tenant::Tenant& tenant, const std::vector<double>& query, int k,
                                           const std::optional<std::string>& user_id) const {
  auto s = adapter_->get_session();
  // k limits the rows vec0 returns before the user and owner checks below, so a search may give
  // fewer than k: with k = 5 and 3 of the nearest belonging to others, 2 remain, even if more of
  // the tenant's records lie further away.
  auto rows = s->query("WITH knn AS (SELECT rowid, distance FROM " + quote(vec_table()) +
                           " WHERE embedding MATCH :q AND k = :k) "
                           "SELECT m.record_id, knn.distance, m.metadata, m.user_id, m.org_id FROM knn JOIN " +
                           quote(map_table()) + " m ON m.rowid = knn.rowid ORDER BY knn.distance",
                       {{"q", embedding_json(query)}, {"k", k}});
  std::vector<SearchHit> hits;
  for (const auto& r : rows) {
    if (user_id && (!r["user_id"].is_string() || r["user_id"].get<std::string>() != *user_id)) continue;
    if (!owned_by(r["org_id"], tenant)) continue;
    SearchHit h;
    h.record_id = r["record_id"].get<std::string>();
    h.distance = r["distance"].is_number() ? r["distance"].get<double>() : 0.0;
    if (r["metadata"].is_string()) {
      const std::string& text = r["metadata"].get_ref<const std::string&>();
      // Metadata that does not parse becomes null, so one damaged row does not fail the whole
      // search.
      h.metadata = json_reader::parse_or_discarded<json>(text);
      if (h.metadata.is_discarded()) h.metadata = nullptr;
    }
    hits.push_back(std::move(h));
  }
  return hits;
}

bool VectorStore::remove(const tenant::Tenant& tenant, const std::string& record_id) const {
  auto s = adapter_->get_session();
  auto found =
      s->query("SELECT rowid, org_id FROM " + quote(map_table()) + " WHERE record_id = :r", {{"r", record_id}});
  if (found.empty() || !owned_by(found[0]["org_id"], tenant)) return false;
  long long rid = found[0]["rowid"].get<long long>();
  s->execute("DELETE FROM " + quote(vec_table()) + " WHERE rowid = :id", {{"id", rid}});
  s->execute("DELETE FROM " + quote(map_table()) + " WHERE rowid = :id", {{"id", rid}});
  s->commit();
  return true;
}

long long VectorStore::count(const tenant::Tenant& tenant, const std::optional<std::string>& user_id) const {
  // Answered before the SQL, which filters by owner for an organisation only and would count every
  // row here.
  if (tenant.owns_nothing()) return 0;
  auto s = adapter_->get_session();
  std::string sql = "SELECT COUNT(*) AS n FROM " + quote(map_table()) + " WHERE 1 = 1";
  json params = json::object();
  if (user_id) {
    sql += " AND user_id = :u";
    params["u"] = *user_id;
  }
  if (tenant.is_organisation()) {
    sql += " AND org_id = :o";
    params["o"] = tenant.org_id();
  }
  json rows = s->query(sql, params);
  return rows[0]["n"].get<long long>();
}

std::vector<std::string> VectorStore::list_collections(db::Adapter& adapter, const tenant::Tenant& tenant) {
  // Has to come before table_prefix, which throws for a tenant without an organisation.
  if (tenant.owns_nothing()) return {};
  const std::string prefix = table_prefix(tenant);
  const std::string maps = prefix == "vec_" ? "vec_map_" : prefix + "m_";
  auto s = adapter.get_session();
  // substr compares the prefix literally, where LIKE would take each underscore as a wildcard.
  // vec_map_docs then loses its 8 leading characters and comes back as docs.
  auto rows = s->query(
      "SELECT name FROM sqlite_master WHERE type = 'table' AND substr(name, 1, :len) = :maps "
      "AND sql NOT LIKE 'CREATE VIRTUAL%' ORDER BY name",
      {{"len", static_cast<long long>(maps.size())}, {"maps", maps}});
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r["name"].get<std::string>().substr(maps.size()));
  return out;
}

}  // namespace zom::db
