/*
 * Keeps the records of long jobs in named tables and runs each job's function on a detached
 * thread. A starter first creates a record, then hands its id to Registry::run; the thread writes
 * through Job into Table::write while callers poll masked snapshots. Readers take a shared pointer
 * under the table's mutex and copy or mask after releasing it. Cancelling is cooperative: a flag
 * is set, and the job's function has to look at it. The run state is shared with the threads, so
 * shutdown can wait for the running count to reach zero and a late thread can outlive the
 * registry.
 */
#include "services/jobs/registry.h"

#include <algorithm>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "base/local_time.h"
#include "base/log.h"
#include "base/redact.h"
#include "db/tables.h"
#include "services/jobs/deploy_progress.h"

namespace zom::jobs {

namespace {

// A job thread left running at exit may still log: named() keeps the logger for the process's life.
auto& logger() { return log::named<"zom.jobs">(); }

// The cancel flag of the job this thread runs (set by Registry::run around the job's function).
thread_local std::shared_ptr<std::atomic<bool>> t_job_cancel;

}  // namespace

// The returned function holds its own reference to the flag, so it can be called from another
// thread and still works once t_job_cancel is reset. Test the result before calling it: outside a
// job it is empty, and calling an empty std::function throws.
std::function<bool()> current_job_cancel() {
  std::shared_ptr<std::atomic<bool>> flag = t_job_cancel;
  if (!flag) return {};
  return [flag] { return flag->load(); };
}

std::string utc_now_iso() { return local_time::iso(local_time::now_utc()); }

// ---- Table ----

Table::Table(TableSpec kind) : spec_(std::move(kind)) {}

bool Table::is_active_status(const std::string& status) const {
  return std::find(spec_.active_statuses.begin(), spec_.active_statuses.end(), status) != spec_.active_statuses.end();
}

// The caller holds mu_. A record whose status is absent or not text counts as finished, so it can
// be pruned and refuses a cancel request.
bool Table::active_locked(const Item& item) const {
  auto it = item.record->find("status");
  return it != item.record->end() && it->is_string() && is_active_status(it->get_ref<const std::string&>());
}

// The caller holds mu_. Both checks come before the list is touched, so a refused insert leaves
// the table as it was.
void Table::insert_locked(const std::string& id, json record, std::optional<std::string> owner) {
  if (!record.is_object()) throw std::invalid_argument("A job record must be an object");
  if (index_.count(id)) throw std::invalid_argument("Job id already in use: " + id);
  items_.push_back(Item{.id = id,
                        .record = std::make_shared<json>(std::move(record)),
                        .owner = std::move(owner),
                        .cancel = std::make_shared<std::atomic<bool>>(false)});
  // List iterators stay valid while other items are added or erased, which is what lets the index
  // store them.
  index_[id] = std::prev(items_.end());
  // Pruning happens only on insertion, so a record that finishes later stays at least until the
  // next one is added.
  prune_locked();
}

// Drops the oldest finished records beyond the table's allowance; active records always stay.
void Table::prune_locked() {
  std::size_t finished = 0;
  for (const auto& item : items_)
    if (!active_locked(item)) ++finished;
  // With keep_finished at 500 and 502 finished records, the two oldest finished ones go, and
  // active ones between them are stepped over.
  for (auto it = items_.begin(); finished > spec_.keep_finished && it != items_.end();) {
    if (active_locked(*it)) {
      ++it;
      continue;
    }
    // The index entry goes first, while the item that holds the id still exists.
    index_.erase(it->id);
    it = items_.erase(it);
    --finished;
  }
}

std::string Table::create(json record, const tenant::Tenant& owner) {
  std::optional<std::string> org = owner.owner();  // throws for a tenant without an organisation
  std::string id = db::new_uuid();
  std::lock_guard lk(mu_);
  insert_locked(id, std::move(record), std::move(org));
  return id;
}

void Table::insert(const std::string& id, json record, const tenant::Tenant& owner) {
  std::optional<std::string> org = owner.owner();
  std::lock_guard lk(mu_);
  insert_locked(id, std::move(record), std::move(org));
}

// The field writers all come through here. `fn` runs with mu_ held, and the mutex is not
// recursive, so `fn` must not call a locking method of this table.
template <class Fn>
bool Table::write(const std::string& id, Fn&& fn) {
  std::lock_guard lk(mu_);
  auto it = index_.find(id);
  if (it == index_.end()) return false;
  Item& item = *it->second;
  // New readers need the mutex, so a count of one means nobody reads this version: change it in place.
  // (The fence pairs with the release of the last reader's reference.)
  if (item.record.use_count() > 1) item.record = std::make_shared<json>(*item.record);
  else std::atomic_thread_fence(std::memory_order_acquire);
  fn(*item.record);
  // The new revision keeps a reader that is still masking the previous version from storing its
  // result as current; see present_shared.
  ++item.revision;
  item.masked.reset();
  return true;
}

bool Table::set(const std::string& id, const std::string& key, json value) {
  return write(id, [&](json& r) { r[key] = std::move(value); });
}

bool Table::merge(const std::string& id, const json& fields) {
  if (!fields.is_object()) throw std::invalid_argument("Job fields must be an object");
  return write(id, [&](json& r) {
    // The merge is shallow: a nested object in `fields` replaces the stored one whole, so
    // {"a":{"y":2}} over {"a":{"x":1}} leaves only y under a.
    for (auto it = fields.begin(); it != fields.end(); ++it) r[it.key()] = it.value();
  });
}

bool Table::append_line(const std::string& id, const std::string& line) {
  std::string stamped = "[" + local_time::format(local_time::now_local(), "%H:%M:%S") + "] " + line;
  return write(id, [&](json& r) {
    // A missing key appears here as null, and like any other value that is not a list it is
    // replaced by an empty list before the push.
    json& log = r["log"];
    if (!log.is_array()) log = json::array();
    log.push_back(std::move(stamped));
  });
}

bool Table::replace_log(const std::string& id, json lines) {
  if (!lines.is_array()) throw std::invalid_argument("A job log must be a list");
  return write(id, [&](json& r) { r["log"] = std::move(lines); });
}

bool Table::step(const std::string& id, const Step& s) {
  return write(id, [&](json& r) {
    r["current"] = s.current;
    r["completed"] = s.completed;
    r["total"] = s.total;
    r["progress"] = s.progress;
  });
}

std::optional<json> Table::get(const std::string& id) const {
  std::shared_ptr<const json> record;
  {
    std::lock_guard lk(mu_);
    auto it = index_.find(id);
    if (it == index_.end()) return std::nullopt;
    // This extra reference makes a concurrent write() replace the record instead of changing it,
    // so the copy below needs no mutex.
    record = it->second->record;
  }
  return *record;
}

std::optional<std::string> Table::status(const std::string& id) const {
  std::lock_guard lk(mu_);
  auto it = index_.find(id);
  if (it == index_.end()) return std::nullopt;
  const json& r = *it->second->record;
  auto s = r.find("status");
  // An empty text means the job exists without a readable status; nullopt is kept for an unknown
  // id.
  if (s == r.end() || !s->is_string()) return std::string();
  return s->get<std::string>();
}

bool Table::is_active(const std::string& id) const {
  std::lock_guard lk(mu_);
  auto it = index_.find(id);
  return it != index_.end() && active_locked(*it->second);
}

bool Table::contains(const std::string& id) const {
  std::lock_guard lk(mu_);
  return index_.count(id) > 0;
}

std::size_t Table::size() const {
  std::lock_guard lk(mu_);
  return items_.size();
}

Table::Snapshot Table::snapshot_locked(const Item& item) const {
  Snapshot snap{item.id, item.record, nullptr, item.revision};
  if (item.masked && item.masked_revision == item.revision) snap.masked = item.masked;
  return snap;
}

// Masking runs without the mutex, so two readers may both mask the same revision; either result
// serves. The result is kept only if the record is still there at the same revision: if a write
// moves it from 4 to 5 meanwhile, this reader still gets its masked revision 4, but nothing is
// cached.
std::shared_ptr<const json> Table::present_shared(const Snapshot& snap) const {
  if (!spec_.mask) return snap.record;
  if (snap.masked) return snap.masked;
  auto masked = std::make_shared<const json>(spec_.mask(*snap.record));
  {
    std::lock_guard lk(mu_);
    auto it = index_.find(snap.id);
    if (it != index_.end() && it->second->revision == snap.revision) {
      it->second->masked = masked;
      it->second->masked_revision = snap.revision;
    }
  }
  return masked;
}

std::optional<json> Table::view(const std::string& id, const tenant::Tenant& viewer) const {
  Snapshot snap;
  {
    std::lock_guard lk(mu_);
    auto it = index_.find(id);
    if (it == index_.end() || !viewer.sees(it->second->owner)) return std::nullopt;
    snap = snapshot_locked(*it->second);
  }
  return present(snap);
}

std::optional<Entry> Table::newest_active(const tenant::Tenant& viewer) const {
  Snapshot snap;
  {
    std::lock_guard lk(mu_);
    // Newest means inserted last, not written last, hence the walk from the back of the list.
    auto it = std::find_if(items_.rbegin(), items_.rend(),
                           [&](const Item& item) { return active_locked(item) && viewer.sees(item.owner); });
    if (it == items_.rend()) return std::nullopt;
    snap = snapshot_locked(*it);
  }
  return Entry{snap.id, present(snap)};
}

std::optional<Entry> Table::newest(const tenant::Tenant& viewer) const {
  Snapshot snap;
  {
    std::lock_guard lk(mu_);
    auto it = std::find_if(items_.rbegin(), items_.rend(), [&](const Item& item) { return viewer.sees(item.owner); });
    if (it == items_.rend()) return std::nullopt;
    snap = snapshot_locked(*it);
  }
  return Entry{snap.id, present(snap)};
}

// The snapshots are all taken under one lock, so the list shows the table at a single moment;
// writes made during the masking do not appear in it.
std::vector<Entry> Table::list_newest_first(const tenant::Tenant& viewer) const {
  std::vector<Snapshot> snaps;
  {
    std::lock_guard lk(mu_);
    snaps.reserve(items_.size());
    for (auto it = items_.rbegin(); it != items_.rend(); ++it)
      if (viewer.sees(it->owner)) snaps.push_back(snapshot_locked(*it));
  }
  std::vector<Entry> out;
  out.reserve(snaps.size());
  for (const auto& snap : snaps) out.push_back(Entry{snap.id, present(snap)});
  return out;
}

// `fn` runs without the mutex, so it may call the table itself. The snapshots keep their records
// alive even if pruning removes them meanwhile. Masking is done one record at a time: if `fn`
// stops at the second of ten, the other eight are not masked here.
void Table::visit_newest_first(const tenant::Tenant& viewer,
                               const std::function<bool(const std::string& id, const json& record)>& fn) const {
  std::vector<Snapshot> snaps;
  {
    std::lock_guard lk(mu_);
    snaps.reserve(items_.size());
    for (auto it = items_.rbegin(); it != items_.rend(); ++it)
      if (viewer.sees(it->owner)) snaps.push_back(snapshot_locked(*it));
  }
  for (const auto& snap : snaps) {
    std::shared_ptr<const json> record = present_shared(snap);
    if (!fn(snap.id, *record)) return;
  }
}

bool Table::visible(const std::string& id, const tenant::Tenant& viewer) const {
  std::lock_guard lk(mu_);
  auto it = index_.find(id);
  return it != index_.end() && viewer.sees(it->second->owner);
}

bool Table::request_cancel(const std::string& id, const tenant::Tenant& viewer) {
  std::lock_guard lk(mu_);
  auto it = index_.find(id);
  if (it == index_.end() || !viewer.sees(it->second->owner) || !active_locked(*it->second) || !it->second->cancel)
    return false;
  // The flag is what the running job looks at; cancel_asked stays after the flag is dropped and
  // tells end_if_cancelled that a caller, not a shutdown, wanted the stop.
  it->second->cancel->store(true);
  it->second->cancel_asked = true;
  return true;
}

std::shared_ptr<std::atomic<bool>> Table::cancel_flag(const std::string& id) const {
  std::lock_guard lk(mu_);
  auto it = index_.find(id);
  return it == index_.end() ? nullptr : it->second->cancel;
}

// An "error" status is overwritten too, because a command ended by the cancel can make the job's
// function throw and be marked failed first. The block around the checks must close before merge
// and append_line, which lock mu_ themselves.
bool Table::end_if_cancelled(const std::string& id) {
  {
    std::lock_guard lk(mu_);
    auto it = index_.find(id);
    if (it == index_.end() || !it->second->cancel_asked) return false;
    const json& r = *it->second->record;
    std::string status = r.contains("status") && r["status"].is_string() ? r["status"].get<std::string>() : "";
    if (status == "completed" || status == "cancelled") return false;
  }
  // Only the job's own thread writes its record, and its function has returned.
  merge(id, json{{"status", "cancelled"}, {"finished_at", utc_now_iso()}, {"error", "Cancelled by user."}});
  append_line(id, "[cancelled] Stopped by user.");
  return true;
}

bool Table::cancel_requested(const std::string& id) const {
  std::lock_guard lk(mu_);
  auto it = index_.find(id);
  return it != index_.end() && it->second->cancel && it->second->cancel->load();
}

// Leaves cancel_asked alone, so a job stopped by shutdown keeps the status its own function or a
// failure gave it.
std::size_t Table::cancel_all() {
  std::lock_guard lk(mu_);
  std::size_t n = 0;
  for (auto& item : items_)
    if (item.cancel) {
      item.cancel->store(true);
      ++n;
    }
  return n;
}

// Only the table's pointer goes; a function from current_job_cancel() keeps its own and still
// reads the last value.
void Table::drop_cancel_flag(const std::string& id) {
  std::lock_guard lk(mu_);
  auto it = index_.find(id);
  if (it != index_.end()) it->second->cancel.reset();
}

// ---- Registry ----

Registry::Registry() { define(deploy_progress_spec()); }

Registry::~Registry() {
  // Jobs still running hold their table and the run state themselves; they are only told to stop.
  std::lock_guard lk(state_->mu);
  state_->closing = true;
  // Each table's mutex is taken while state_->mu is held. Table methods never take state_->mu, so
  // the two cannot wait on each other.
  for (auto& [name, table] : tables_) table->cancel_all();
}

Table& Registry::define(TableSpec kind) {
  std::lock_guard lk(tables_mu_);
  auto it = tables_.find(kind.name);
  if (it == tables_.end()) {
    // The key is copied out first because `kind` is moved into the new Table within the same call.
    std::string name = kind.name;
    it = tables_.emplace(std::move(name), std::make_shared<Table>(std::move(kind))).first;
  }
  return *it->second;
}

Table& Registry::table(const std::string& name) {
  std::lock_guard lk(tables_mu_);
  auto it = tables_.find(name);
  if (it == tables_.end()) throw std::out_of_range("Unknown job table: " + name);
  return *it->second;
}

std::size_t Registry::running() const {
  std::lock_guard lk(state_->mu);
  return state_->running;
}

namespace {

// Runs the job's end step; a failure there is logged and never stops the rest of the clean-up.
void run_end_step(const std::function<void()>& on_end, const std::string& id) {
  if (!on_end) return;
  try {
    on_end();
  } catch (const std::exception& e) {
    logger()->error("Job {}: end step failed: {}", id, redact::safe_error_message(e));
  } catch (...) {
    logger()->error("Job {}: end step failed", id);
  }
}

// The text is masked before it is stored, so even the unmasked get() returns it masked. Other
// fields, such as progress and log, keep their last values.
void mark_failed(Table& table, const std::string& id, const std::string& error) {
  table.merge(id, json{{"status", "error"}, {"error", redact::mask_sensitive_str(error)}});
}

}  // namespace

// The table must be the very object this registry holds, not just one of the same name, since its
// shared pointer is what keeps it alive for the detached thread. Otherwise the call throws before
// anything starts, and `on_end` is not run.
void Registry::run(Table& table, const std::string& id, JobFn fn, std::function<void()> on_end) {
  std::shared_ptr<Table> owned;
  {
    std::lock_guard lk(tables_mu_);
    auto it = tables_.find(table.name());
    if (it == tables_.end() || it->second.get() != &table)
      throw std::invalid_argument("Job table not in this registry: " + table.name());
    owned = it->second;
  }

  // Holds what the thread needs by value or shared pointer, with no pointer to the Registry, which
  // may be gone before the job ends.
  struct Work {
    std::shared_ptr<Table> table;
    std::string id;
    JobFn fn;
    std::function<void()> on_end;
    std::shared_ptr<RunState> state;

    // Called once on each path out of run. The count drops last, so when shutdown sees zero, the
    // end steps have returned and the flags are dropped.
    void finish() {
      run_end_step(on_end, id);
      table->drop_cancel_flag(id);
      {
        std::lock_guard lk(state->mu);
        --state->running;
      }
      state->cv.notify_all();
    }
  };
  auto work = std::make_shared<Work>(Work{owned, id, std::move(fn), std::move(on_end), state_});

  bool closing = false;
  {
    // Reading `closing` and raising the count under one lock leaves no gap: either this call sees
    // the shutdown and runs nothing, or the shutdown counts this job and waits for it.
    std::lock_guard lk(state_->mu);
    closing = state_->closing;
    ++state_->running;  // balanced by Work::finish
  }
  if (closing) {
    mark_failed(*owned, id, "The backend is shutting down.");
    work->finish();
    return;
  }
  try {
    std::thread([work] {
      Job job(*work->table, work->id);
      t_job_cancel = work->table->cancel_flag(work->id);
      try {
        if (work->fn) work->fn(job);
      } catch (const std::exception& e) {
        mark_failed(*work->table, work->id, e.what());
        logger()->warn("Job {} failed: {}", work->id, redact::mask_sensitive_str(e.what()));
      } catch (...) {
        mark_failed(*work->table, work->id, "Unexpected error");
        logger()->warn("Job {} failed with an unexpected error", work->id);
      }
      t_job_cancel.reset();
      // Comes after the catch blocks, so a caller's cancel wins over the error it caused, and
      // before finish(), so the end step finds the final status.
      work->table->end_if_cancelled(work->id);
      work->finish();
    }).detach();
  } catch (const std::system_error& e) {
    // The thread's function held only a copy of `work`, so this path can still run the end step
    // and bring the running count back down.
    logger()->error("Job {}: could not start its thread: {}", id, e.what());
    mark_failed(*owned, id, "Could not start the job.");
    work->finish();
  }
}

// `closing` is set before the flags, so a job that arrives after cancel_all is turned away by run
// instead of starting with an unset flag. The tables are copied out first so that cancel_all runs
// without tables_mu_.
bool Registry::shutdown(std::chrono::milliseconds wait) {
  std::vector<std::shared_ptr<Table>> tables;
  {
    std::lock_guard lk(tables_mu_);
    for (auto& [name, table] : tables_) tables.push_back(table);
  }
  {
    std::lock_guard lk(state_->mu);
    state_->closing = true;
  }
  for (auto& t : tables) t->cancel_all();
  std::unique_lock lk(state_->mu);
  // The wait releases state_->mu, which finish() needs to lower the count. It returns at once when
  // nothing runs, and checks the count a last time when `wait` is over.
  bool done = state_->cv.wait_for(lk, wait, [&] { return state_->running == 0; });
  if (!done) logger()->warn("{} job(s) still running at shutdown; leaving them", state_->running);
  return done;
}

}  // namespace zom::jobs
