// Organisation and user scoping: the request-scoped database contexts, their route dependencies and
// the `table:<name>` change events their writes publish.
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <set>
#include <string>

#include "auth/current_user.h"
#include "db/adapter.h"
#include "db/tables.h"
#include "http/request.h"
#include "services/services.h"

namespace zom::rls {

using json = nlohmann::ordered_json;

// The caller's user id; 401 "Could not resolve user identity" when missing or empty.
std::string _extract_user_id(const auth::CurrentUser& user);
// Whether the request only reads (GET, HEAD): its context then holds a read session, which takes no
// turn among the writers and refuses to change anything.
bool reads_only(const http::Request& req);
// The caller's organisation id; 401 "Could not resolve organization membership" when missing or empty.
std::string _extract_org_id(const auth::CurrentUser& user);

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

// An open session limited to the rows whose scope column holds one value (no limit when the column
// is empty, as for AdminContext, or when the table lacks it).
class ScopedContext {
 public:
  // `bus`: where changes are published (nothing is published without one).
  ScopedContext(std::unique_ptr<db::Session> session, db::Dialect dialect, std::string scope_column,
                std::string scope_value, events::EventBus* bus = nullptr);
  virtual ~ScopedContext() = default;

  db::Session& session() { return *session_; }
  db::Dialect dialect() const { return dialect_; }
  const std::string& scope_column() const { return scope_column_; }
  const std::string& scope_value() const { return scope_value_; }

  // Rows of the table within the scope.
  json query(const db::Table& t, const QueryOptions& opts = {});
  // The row with that id within the scope; 404 "Not found" otherwise (also for another scope's row).
  json get_or_404(const db::Table& t, const std::string& item_id, const std::string& extra_where = "");

  // Keeps the keys of `data` that are columns and not blocked, adds `system_fields` (trusted values
  // set by the calling code; never the id or the scope column), gives the row a new id and the scope
  // value, inserts, commits, reloads and publishes an "insert" event.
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
  // The scope condition for a table ("" when unscoped) with its parameter in `params`.
  std::string scope_sql(const db::Table& t, json& params) const;
  std::set<std::string> blocked(const std::set<std::string>& extra) const;
  void publish(const db::Table& t, const char* type, const std::string& id);

  std::unique_ptr<db::Session> session_;
  db::Dialect dialect_;
  std::string scope_column_;
  std::string scope_value_;
  events::EventBus* bus_;
};

// Limited to the caller's user id.
class RLSContext : public ScopedContext {
 public:
  RLSContext(std::unique_ptr<db::Session> s, db::Dialect d, std::string user_id, events::EventBus* bus = nullptr)
      : ScopedContext(std::move(s), d, "user_id", std::move(user_id), bus) {}
  const std::string& user_id() const { return scope_value_; }
};

// Limited to the caller's organisation.
class OrgContext : public ScopedContext {
 public:
  OrgContext(std::unique_ptr<db::Session> s, db::Dialect d, std::string org_id, events::EventBus* bus = nullptr)
      : ScopedContext(std::move(s), d, "org_id", std::move(org_id), bus) {}
  const std::string& org_id() const { return scope_value_; }
};

// No limit; reads only.
class AdminContext : public ScopedContext {
 public:
  AdminContext(std::unique_ptr<db::Session> s, db::Dialect d, events::EventBus* bus = nullptr)
      : ScopedContext(std::move(s), d, "", "", bus) {}
};

// Route dependencies: each checks the caller first (401/403), then answers 503 "Database not
// initialized" without an adapter, and gives a context with a new session of its own (a read session
// for GET and HEAD); changes not committed when the context is destroyed are rolled back.
std::unique_ptr<RLSContext> get_rls(Services& services, http::Request& req);
std::unique_ptr<OrgContext> get_org_ctx(Services& services, http::Request& req);
std::unique_ptr<AdminContext> get_admin_ctx(Services& services, http::Request& req);

}  // namespace zom::rls
