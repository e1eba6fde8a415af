// The core tables as the caller's tenant sees them: the request-scoped database contexts, their route
// dependencies and the `table:<name>` change events their writes publish.
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <set>
#include <string>

#include "auth/current_user.h"
#include "base/tenant.h"
#include "db/adapter.h"
#include "db/tables.h"
#include "http/request.h"
#include "services/services.h"

namespace zom::rls {

using json = nlohmann::ordered_json;

// The caller's user id; 401 "Could not resolve user identity" when missing or blank.
std::string caller_user_id(const auth::CurrentUser& user);
// Whether the request only reads (GET, HEAD): its context then holds a read session, which takes no
// turn among the writers and refuses to change anything.
bool reads_only(const http::Request& req);

// The table of the shared set; throws std::invalid_argument for an unknown name.
db::Table table_of(const std::string& name);
// A stored row as answered: JSON columns parsed, booleans as true/false.
json decode_row(const db::Table& t, json row);

// Optional refinements of a scoped read. `where` is trusted code text with ":name" parameters.
struct QueryOptions {
  std::string where;
  json params = json::object();
  std::string order_by;  // trusted code text
  std::optional<long long> limit;
  long long offset = 0;
};

// An open session on the core tables as one tenant sees them (base/tenant.h):
//   - the whole instance (local mode): every row, as stored; new rows carry no organisation;
//   - an organisation: the rows of tables with an `org_id` column whose org_id is its own; new rows
//     are stamped with it (a body never sets org_id);
//   - nobody: no row of any table (reads are empty, a row by id is 404), and create answers 401
//     "Could not resolve organization membership".
// With a user id, also only the rows of tables with a `user_id` column that are that user's; new rows
// are stamped with it. Tables without those columns are instance records: the limits do not apply.
class ScopedContext {
 public:
  // `bus`: where changes are published (nothing is published without one).
  ScopedContext(std::unique_ptr<db::Session> session, db::Dialect dialect, tenant::Tenant tenant,
                std::string user_id = "", events::EventBus* bus = nullptr);
  virtual ~ScopedContext() = default;

  db::Session& session() { return *session_; }
  db::Dialect dialect() const { return dialect_; }
  const tenant::Tenant& tenant() const { return tenant_; }
  // The user the rows are limited to; "" for none.
  const std::string& user_id() const { return user_id_; }

  // Rows of the table within the scope.
  json query(const db::Table& t, const QueryOptions& opts = {});
  // The row with that id within the scope; 404 "Not found" otherwise (also for another scope's row).
  json get_or_404(const db::Table& t, const std::string& item_id, const std::string& extra_where = "");

  // `row` with the scope's owner columns set (org_id of an organisation, the user id), for code that
  // inserts rows itself. Nobody: 401 "Could not resolve organization membership".
  json owned(const db::Table& t, json row) const;

  // Keeps the keys of `data` that are columns and not blocked, adds `system_fields` (trusted values
  // set by the calling code; never the id or a scope column), gives the row a new id and the scope's
  // owners (owned), inserts, commits, reloads and publishes an "insert" event.
  json create(const db::Table& t, const json& data, const json& system_fields = json::object(),
              const std::set<std::string>& extra_blocked = {});
  // get_or_404, then sets the allowed keys of `data` and the `system_fields`; commits, reloads and
  // publishes an "update" event.
  json update(const db::Table& t, const std::string& item_id, const json& data,
              const json& system_fields = json::object(), const std::set<std::string>& extra_blocked = {},
              const std::string& extra_where = "");
  // get_or_404, delete, commit, publish a "delete" event.
  void remove(const db::Table& t, const std::string& item_id);

 protected:
  // The scope condition for a table ("" when unscoped) with its parameters in `params`.
  std::string scope_sql(const db::Table& t, json& params) const;
  // The columns a body or system field never sets: id, the times, and the scope's owner columns.
  std::set<std::string> blocked(const std::set<std::string>& extra) const;
  bool scope_column(const std::string& column) const;
  void publish(const db::Table& t, const char* type, const std::string& id);

  std::unique_ptr<db::Session> session_;
  db::Dialect dialect_;
  tenant::Tenant tenant_;
  std::string user_id_;
  events::EventBus* bus_;
};

// Route dependencies: each takes the caller and its tenant (s.auth.tenant(req); 401 without a caller),
// then answers 503 "Database not initialized" without an adapter, and gives a context with a new
// session of its own (a read session for GET and HEAD); changes not committed when the context is
// destroyed are rolled back.
// The rows of the caller's tenant.
std::unique_ptr<ScopedContext> tenant_context(Services& services, http::Request& req);
// The rows of the caller's organisation in either mode, for stores kept per organisation in local
// mode too (Authenticator::organisation_tenant); 401 "Could not resolve organization membership" for a
// caller without one.
std::unique_ptr<ScopedContext> organisation_context(Services& services, http::Request& req);
// The caller's own rows within its tenant; 401 "Could not resolve user identity" for a caller without
// a user id.
std::unique_ptr<ScopedContext> user_context(Services& services, http::Request& req);

}  // namespace zom::rls
