// The job registry: every long operation (deploys, rollbacks, remote installs, reconcile runs, Firebase
// deploys) is a record in a named table, written by the job's own thread and polled by the routes.
//
//   auto& t = s.jobs.table(jobs::kDeployProgress);
//   const tenant::Tenant tenant = s.auth.tenant(req);
//   std::string id = t.create({{"status", "starting"}, {"progress", 0}, ...}, tenant);  // owner: tenant.owner()
//   s.jobs.run(t, id, [](jobs::Job& job) { job.append_line("Connecting..."); ... }, [&] { release_lock(); });
//   auto view = t.view(id, tenant);  // masked copy, or nullopt: unknown and foreign ids alike
//
// Each table has one mutex for every insertion, field write and copy; readers take a consistent version
// of a record under it and copy and mask it outside it, so no reader ever sees a record half-written. Beside each
// record, never in it, the table keeps the owner organisation and the job's cancel flag.
//
// Who sees a job is the tenant's rule (base/tenant.h): the whole instance (local mode, background work)
// sees every job, an organisation's caller exactly its organisation's jobs (administrators included;
// ownerless jobs are never theirs), a caller without an organisation none.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/tenant.h"

namespace zom::jobs {

using json = nlohmann::ordered_json;

// Current UTC time as job records store it: "YYYY-MM-DDTHH:MM:SS.ffffff", no zone designator.
std::string utc_now_iso();

// The cancel flag of the job whose function runs on this thread (Registry::run), as a question that
// stays valid after the job ended (then it answers what the flag last said); none outside a job
// thread. What a job calls reaches its cancel through it without being handed the Job: an SSH
// session opened on a job's thread ends its running command when the job is cancelled.
std::function<bool()> current_job_cancel();

// How a table behaves: which statuses count as active, how a record is masked for a caller, how many
// finished records it keeps (the oldest finished go first; active records are never dropped).
struct TableSpec {
  std::string name;
  std::vector<std::string> active_statuses;
  std::function<json(const json&)> mask;  // none: records are shown as stored
  std::size_t keep_finished = 500;
};

// The step fields the engines write together.
struct Step {
  std::string current;
  int completed = 0;
  int total = 0;
  int progress = 0;
};

// A record as answered to a caller: its id and a (masked) copy.
struct Entry {
  std::string id;
  json record;
};

class Table {
 public:
  explicit Table(TableSpec kind);
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  const std::string& name() const { return spec_.name; }
  bool is_active_status(const std::string& status) const;

  // Adds a record under a new random id and answers the id. The job belongs to `owner.owner()`: the
  // organisation of an organisation tenant, nobody's for the whole instance; a tenant without an
  // organisation creates nothing (401, base/tenant.h).
  std::string create(json record, const tenant::Tenant& owner);
  // An ownerless record, seen only by whole-instance tenants: tables no request reads, and tests.
  std::string create(json record) { return create(std::move(record), tenant::Tenant::local()); }
  // Adds a record under an id the caller made (the target lock inserts the holder's record with the lock).
  // Throws std::invalid_argument when the id is taken.
  void insert(const std::string& id, json record, const tenant::Tenant& owner);
  void insert(const std::string& id, json record) { insert(id, std::move(record), tenant::Tenant::local()); }

  // Field writes; each answers false (and does nothing) for an unknown id.
  bool set(const std::string& id, const std::string& key, json value);
  bool merge(const std::string& id, const json& fields);
  // Appends "[HH:MM:SS] <line>" (local clock) to `log`.
  bool append_line(const std::string& id, const std::string& line);
  // Replaces the whole `log` with `lines` (an array of texts).
  bool replace_log(const std::string& id, json lines);
  bool step(const std::string& id, const Step& step);

  // Unmasked copies, for the code that runs the job: the record, its status, whether it is active.
  std::optional<json> get(const std::string& id) const;
  std::optional<std::string> status(const std::string& id) const;
  bool is_active(const std::string& id) const;
  bool contains(const std::string& id) const;
  std::size_t size() const;

  // Masked copies for a caller; jobs the tenant may not see are not there (a route answers "unknown").
  std::optional<json> view(const std::string& id, const tenant::Tenant& viewer) const;
  // Whether the tenant sees the job (an unknown id: false).
  bool visible(const std::string& id, const tenant::Tenant& viewer) const;
  // The newest visible record whose status is active.
  std::optional<Entry> newest_active(const tenant::Tenant& viewer) const;
  // The newest visible record.
  std::optional<Entry> newest(const tenant::Tenant& viewer) const;
  // Every visible record, newest first.
  std::vector<Entry> list_newest_first(const tenant::Tenant& viewer) const;
  // Hands the visible records to `fn` newest first, masked and without a copy, until it answers false:
  // a reader that needs only the first few never copies the rest.
  void visit_newest_first(const tenant::Tenant& viewer,
                          const std::function<bool(const std::string& id, const json& record)>& fn) const;

  // Cancel flag: made with the job, set once, dropped when the job ends (a dropped flag reads false).
  // Sets the flag of a job the tenant sees that still runs; answers false (and does nothing) for an
  // unknown, foreign or finished job.
  bool request_cancel(const std::string& id, const tenant::Tenant& viewer);
  bool cancel_requested(const std::string& id) const;
  // Sets the flag of every job that still has one; answers how many were set.
  std::size_t cancel_all();
  void drop_cancel_flag(const std::string& id);
  // After a job's function returned: a job whose cancel a caller asked (request_cancel; not a
  // shutdown) and whose record is neither "completed" nor "cancelled" ends "cancelled", error
  // "Cancelled by user.", whatever its last step made of the ended command. Answers whether it did.
  bool end_if_cancelled(const std::string& id);

 private:
  // A record is an immutable snapshot once a reader holds it: readers take the pointer under the mutex
  // and copy (and mask) outside it; a write changes the record in place when no reader holds it, else
  // it replaces it with a changed copy. So the mutex is held for pointer work, and for at most one copy
  // of one record, never for masking.
  struct Item {
    std::string id;
    std::shared_ptr<json> record;
    std::optional<std::string> owner;
    std::shared_ptr<std::atomic<bool>> cancel;
    bool cancel_asked = false;           // set by request_cancel (a caller), never by cancel_all
    std::uint64_t revision = 0;          // bumped by every write
    std::shared_ptr<const json> masked;  // the masked copy of `revision`, made by a reader
    std::uint64_t masked_revision = 0;
  };
  using Items = std::list<Item>;
  // What a reader takes under the mutex.
  struct Snapshot {
    std::string id;
    std::shared_ptr<const json> record;
    std::shared_ptr<const json> masked;
    std::uint64_t revision = 0;
  };

  friend class Registry;
  // The job's cancel flag itself (null for an unknown id or a dropped flag), for its thread.
  std::shared_ptr<std::atomic<bool>> cancel_flag(const std::string& id) const;

  bool active_locked(const Item& item) const;
  void insert_locked(const std::string& id, json record, std::optional<std::string> owner);
  void prune_locked();
  template <class Fn>
  bool write(const std::string& id, Fn&& fn);
  Snapshot snapshot_locked(const Item& item) const;
  // The masked record of a snapshot (made once per revision and kept for the next reader).
  std::shared_ptr<const json> present_shared(const Snapshot& snap) const;
  json present(const Snapshot& snap) const { return *present_shared(snap); }

  const TableSpec spec_;
  mutable std::mutex mu_;
  Items items_;  // insertion order, oldest first
  std::unordered_map<std::string, Items::iterator> index_;
};

class Registry;

// What a job's function gets: its table and id, the cancel flag and the writers of its own record.
class Job {
 public:
  Job(Table& table, std::string id) : table_(table), id_(std::move(id)) {}
  const std::string& id() const { return id_; }
  Table& table() { return table_; }
  bool cancelled() const { return table_.cancel_requested(id_); }
  void set(const std::string& key, json value) { table_.set(id_, key, std::move(value)); }
  void merge(const json& fields) { table_.merge(id_, fields); }
  void append_line(const std::string& line) { table_.append_line(id_, line); }
  void replace_log(json lines) { table_.replace_log(id_, std::move(lines)); }
  void step(const Step& s) { table_.step(id_, s); }

 private:
  Table& table_;
  std::string id_;
};

using JobFn = std::function<void(Job&)>;

// The tables and the runner. One per process (`Services::jobs`); tables live as long as it does.
class Registry {
 public:
  // Makes the built-in tables (deploy_progress).
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Adds a table; answers the existing one when the name is taken (the first definition stays).
  Table& define(TableSpec kind);
  // The named table; throws std::out_of_range for a name never defined.
  Table& table(const std::string& name);

  // Runs `fn` on a thread of its own (never the HTTP workers), with the job's cancel flag as the
  // thread's current_job_cancel(). A throw out of `fn` sets `status` "error" and `error` (masked); a
  // job cancelled by a caller then ends "cancelled" (Table::end_if_cancelled); `on_end` runs
  // afterwards whatever happened (it releases what the starter took, such as the target lock), then
  // the job's cancel flag is dropped. After shutdown
  // began, `fn` is not run: the record ends as "error" and `on_end` still runs.
  void run(Table& table, const std::string& id, JobFn fn, std::function<void()> on_end = {});

  // Number of jobs whose thread has not finished yet.
  std::size_t running() const;

  // Shutdown: no new job starts, every cancel flag is set, and the call waits up to `wait` for running
  // jobs. Answers true when none is left. Jobs still running after the wait keep their (detached)
  // threads until the process ends; they never make it abort.
  bool shutdown(std::chrono::milliseconds wait);

 private:
  struct RunState {
    std::mutex mu;
    std::condition_variable cv;
    std::size_t running = 0;
    bool closing = false;
  };

  std::mutex tables_mu_;
  std::map<std::string, std::shared_ptr<Table>> tables_;
  std::shared_ptr<RunState> state_ = std::make_shared<RunState>();
};

}  // namespace zom::jobs
