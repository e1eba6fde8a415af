/*
 * Limits reads and writes of the core tables to the rows a caller may see. A route asks one of the
 * three context functions at the end for a ScopedContext, which joins a new session with the
 * caller's tenant and, for user_context, the user id. Reads go through query, where scope_sql adds
 * the owner conditions; writes filter the incoming keys, commit, and then publish a change event.
 * Update and remove first look the row up in scope and repeat the scope condition in their own
 * statement.
 */
#include "services/rls/rls.h"

#include "http/http_error.h"
#include "services/events/event_bus.h"

namespace zom::rls {

namespace {

bool is_blank(const std::string& s) { return s.find_first_not_of(" \t\r\n") == std::string::npos; }

// JSON columns are written as JSON text; other values bind as they are.
json bind_value(const db::Column& c, const json& v) {
  // A null is left alone so that it binds as a null and not as the JSON text "null".
  if (c.type == db::ColType::kJson && !v.is_null()) return v.dump();
  return v;
}

// A read session for GET and HEAD (they change nothing), a write session otherwise.
std::unique_ptr<db::Session> new_session(const db::MainDatabase& database, db::Dialect& dialect,
                                         const http::Request& req) {
  // Sets `dialect` as well as returning the session. The callers pass an uninitialised variable,
  // so this has to run in a statement of its own before the dialect is handed to ScopedContext.
  auto a = database.require();
  dialect = db::dialect_of(a->type());
  return reads_only(req) ? a->get_read_session() : a->get_session();
}

}  // namespace

std::string caller_user_id(const auth::CurrentUser& user) {
  if (user.user_id.empty() || is_blank(user.user_id)) throw http::HttpError(401, "Could not resolve user identity");
  return user.user_id;
}

bool reads_only(const http::Request& req) { return req.method == "GET" || req.method == "HEAD"; }

db::Table table_of(const std::string& name) {
  auto t = db::find_table(name);
  if (!t) throw std::invalid_argument("Unknown table: " + name);
  return *t;
}

// Keys that are no column of the table pass through unchanged. A boolean column stored as 0 or 1
// becomes false or true, while a null stays null because it is not a number.
json decode_row(const db::Table& t, json row) {
  if (!row.is_object()) return row;
  for (auto& [k, v] : row.items()) {
    const db::Column* c = t.column(k);
    if (!c) continue;
    if (c->type == db::ColType::kJson) v = db::json_column(v);
    else if (c->type == db::ColType::kBoolean && v.is_number()) v = v.get<double>() != 0;
  }
  return row;
}

ScopedContext::ScopedContext(std::unique_ptr<db::Session> session, db::Dialect dialect, tenant::Tenant tenant,
                             std::string user_id, events::EventBus* bus)
    : session_(std::move(session)),
      dialect_(dialect),
      tenant_(std::move(tenant)),
      user_id_(std::move(user_id)),
      bus_(bus) {}

// Without a user id in the context, user_id is an ordinary column: `blocked` then holds it only
// when the caller names it in `extra`.
bool ScopedContext::scope_column(const std::string& column) const {
  return (column == "org_id" && !tenant_.whole_instance()) || (column == "user_id" && !user_id_.empty());
}

// Adds a parameter to `params` only together with its placeholder. For an organisation and a user,
// on a table with both columns, the result is org_id = :scope_org AND user_id = :scope_user. The
// parts are joined by AND alone, so callers can append the text without parentheses.
std::string ScopedContext::scope_sql(const db::Table& t, json& params) const {
  // Nobody sees no row of any table.
  if (tenant_.owns_nothing()) return "1 = 0";
  std::string cond;
  if (tenant_.is_organisation() && t.has_column("org_id")) {
    params["scope_org"] = tenant_.org_id();
    cond = db::quote_ident("org_id", dialect_) + " = :scope_org";
  }
  if (!user_id_.empty() && t.has_column("user_id")) {
    params["scope_user"] = user_id_;
    cond += (cond.empty() ? "" : " AND ") + db::quote_ident("user_id", dialect_) + " = :scope_user";
  }
  return cond;
}

std::set<std::string> ScopedContext::blocked(const std::set<std::string>& extra) const {
  std::set<std::string> b{"id", "created_at", "updated_at"};
  for (const char* c : {"org_id", "user_id"})
    if (scope_column(c)) b.insert(c);
  b.insert(extra.begin(), extra.end());
  return b;
}

// Overwrites owner values already in `row`. In the whole instance `owner` gives no organisation,
// and org_id is left as it came.
json ScopedContext::owned(const db::Table& t, json row) const {
  std::optional<std::string> org = tenant_.owner();  // nobody: 401
  if (org && t.has_column("org_id")) row["org_id"] = *org;
  if (!user_id_.empty() && t.has_column("user_id")) row["user_id"] = user_id_;
  return row;
}

json ScopedContext::query(const db::Table& t, const QueryOptions& opts) {
  json params = opts.params.is_object() ? opts.params : json::object();
  // Runs after the caller's parameters are copied, so a caller's "scope_org" or "scope_user"
  // cannot replace the scope's value when that condition applies.
  std::string cond = scope_sql(t, params);
  // The parentheses keep an OR inside the scope: "x = 1 OR y = 2" would otherwise let rows of
  // other owners through its second half.
  if (!opts.where.empty()) cond = cond.empty() ? "(" + opts.where + ")" : cond + " AND (" + opts.where + ")";
  std::string sql = "SELECT * FROM " + db::quote_ident(t.name, dialect_);
  if (!cond.empty()) sql += " WHERE " + cond;
  if (!opts.order_by.empty()) sql += " ORDER BY " + opts.order_by;
  if (opts.limit) {
    sql += " LIMIT :q_limit OFFSET :q_offset";
    params["q_limit"] = *opts.limit;
    params["q_offset"] = opts.offset;
  } else if (opts.offset > 0) {
    // MySQL and SQLite need a LIMIT before OFFSET.
    sql += " LIMIT :q_limit OFFSET :q_offset";
    // The largest signed 64-bit value stands for no limit: an offset of 20 alone skips 20 rows and
    // returns the rest.
    params["q_limit"] = static_cast<long long>(9223372036854775807LL);
    params["q_offset"] = opts.offset;
  }
  json rows = session_->query(sql, params);
  for (auto& r : rows) r = decode_row(t, std::move(r));
  return rows;
}

// `extra_where` can't bring parameters of its own, as only :item_id and those of the scope are
// bound here.
json ScopedContext::get_or_404(const db::Table& t, const std::string& item_id, const std::string& extra_where) {
  QueryOptions o;
  o.where = db::quote_ident("id", dialect_) + " = :item_id";
  if (!extra_where.empty()) o.where += " AND (" + extra_where + ")";
  o.params["item_id"] = item_id;
  json rows = query(t, o);
  if (rows.empty()) throw http::HttpError(404, "Not found");
  return rows[0];
}

json ScopedContext::create(const db::Table& t, const json& data, const json& system_fields,
                           const std::set<std::string>& extra_blocked) {
  auto block = blocked(extra_blocked);
  json row = json::object();
  if (data.is_object())
    for (const auto& [k, v] : data.items())
      if (t.has_column(k) && !block.count(k)) row[k] = v;
  // System fields come after the body and win over it. They skip the `blocked` list, so they may
  // set created_at or a column named in `extra_blocked`.
  if (system_fields.is_object())
    for (const auto& [k, v] : system_fields.items())
      if (t.has_column(k) && k != "id" && !scope_column(k)) row[k] = v;
  std::string id = db::new_uuid();
  row["id"] = id;
  // Stamped last, so that neither the body nor a system field decides the scope's owner columns.
  row = owned(t, std::move(row));
  db::insert_row(*session_, dialect_, t.name, row);
  // Committed before the event goes out, so a listener that reads the row on hearing of it finds
  // it stored.
  session_->commit();
  json stored = get_or_404(t, id);
  publish(t, "insert", id);
  return stored;
}

json ScopedContext::update(const db::Table& t, const std::string& item_id, const json& data, const json& system_fields,
                           const std::set<std::string>& extra_blocked, const std::string& extra_where) {
  // An UPDATE that matches no row is not an error in SQL, so this read is what produces the 404.
  get_or_404(t, item_id, extra_where);
  auto block = blocked(extra_blocked);
  json changes = json::object();
  if (data.is_object())
    for (const auto& [k, v] : data.items())
      if (t.has_column(k) && !block.count(k)) changes[k] = v;
  // Also keeps the SET list from being empty when no key of the body is allowed. The table needs
  // an updated_at column, because the column lookup below is dereferenced unchecked. A system
  // field may still replace the time.
  changes["updated_at"] = db::now_db();
  if (system_fields.is_object())
    for (const auto& [k, v] : system_fields.items())
      if (t.has_column(k) && k != "id" && !scope_column(k)) changes[k] = v;
  std::string sets;
  json params = json::object();
  int i = 0;
  for (const auto& [k, v] : changes.items()) {
    // Numbered names keep the values apart from item_id and the scope's parameters: a changed name
    // gives name = :u0, updated_at = :u1.
    std::string p = "u" + std::to_string(i++);
    sets += (sets.empty() ? "" : ", ") + db::quote_ident(k, dialect_) + " = :" + p;
    params[p] = bind_value(*t.column(k), v);
  }
  std::string cond = scope_sql(t, params);
  params["item_id"] = item_id;
  std::string sql = "UPDATE " + db::quote_ident(t.name, dialect_) + " SET " + sets + " WHERE " +
                    db::quote_ident("id", dialect_) + " = :item_id" + (cond.empty() ? "" : " AND " + cond);
  session_->execute(sql, params);
  session_->commit();
  // Reloads without `extra_where`, since the change itself may have made the row stop matching it,
  // which would answer 404 after a committed write.
  json stored = get_or_404(t, item_id);
  publish(t, "update", item_id);
  return stored;
}

void ScopedContext::remove(const db::Table& t, const std::string& item_id) {
  get_or_404(t, item_id);
  json params = json::object();
  std::string cond = scope_sql(t, params);
  params["item_id"] = item_id;
  session_->execute("DELETE FROM " + db::quote_ident(t.name, dialect_) + " WHERE " + db::quote_ident("id", dialect_) +
                        " = :item_id" + (cond.empty() ? "" : " AND " + cond),
                    params);
  session_->commit();
  publish(t, "delete", item_id);
}

// The event carries just the change type and the row id, never the row's values, and is addressed
// to the organisation and user of this context.
void ScopedContext::publish(const db::Table& t, const char* type, const std::string& id) {
  if (!bus_) return;
  try {
    events::EventScope scope;
    if (tenant_.is_organisation()) scope.org_id = tenant_.org_id();
    if (!user_id_.empty()) scope.user_id = user_id_;
    bus_->publish_threadsafe("table:" + t.name, json{{"type", type}, {"id", id}}, scope);
  } catch (...) {
    // Publishing never fails the write.
  }
}

std::unique_ptr<ScopedContext> tenant_context(Services& services, http::Request& req) {
  // The returned user is not needed, as the empty user id below means no limit by user; the call
  // is there to refuse a request without a caller.
  services.auth.get_current_user(req);
  tenant::Tenant t = services.auth.tenant(req);
  db::Dialect d;
  auto s = new_session(services.database, d, req);
  return std::make_unique<ScopedContext>(std::move(s), d, std::move(t), "", &services.events);
}

std::unique_ptr<ScopedContext> organisation_context(Services& services, http::Request& req) {
  tenant::Tenant t = services.auth.organisation_tenant(req);
  // Checked before the session is opened, so a caller without an organisation does not take one.
  t.require_org();
  db::Dialect d;
  auto s = new_session(services.database, d, req);
  return std::make_unique<ScopedContext>(std::move(s), d, std::move(t), "", &services.events);
}

std::unique_ptr<ScopedContext> user_context(Services& services, http::Request& req) {
  // A blank id has to be refused here: scope_sql reads an empty user id as no user limit, which
  // would widen the context to the whole tenant's rows.
  std::string user_id = caller_user_id(services.auth.get_current_user(req));
  tenant::Tenant t = services.auth.tenant(req);
  db::Dialect d;
  auto s = new_session(services.database, d, req);
  // The context keeps a plain pointer to the event bus, so `services` has to outlive it.
  return std::make_unique<ScopedContext>(std::move(s), d, std::move(t), std::move(user_id), &services.events);
}

}  // namespace zom::rls
