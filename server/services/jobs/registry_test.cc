/*
 * Drives job registries and their tables as request handlers and job threads would, and checks
 * what each call returns or leaves in the record. A job is a JSON object held in a table under an
 * id and an owning tenant: get() reads it as stored, while the lookups that take a viewer filter
 * by tenant and mask secrets. Registry::run() takes a record that already exists, runs the body on
 * another thread with a Job handle for writes and the cancel flag, then calls the optional end
 * step. Jobs end asynchronously, so tests wait with wait_idle() or shutdown() before reading final
 * values.
 */
#include "services/jobs/registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <regex>
#include <set>
#include <stdexcept>
#include <thread>

#include "base/errors.h"
#include "base/local_time.h"
#include "base/log_capture_testing.h"
#include "base/tenant_testing.h"
#include "services/jobs/deploy_progress.h"

namespace zom::jobs {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The viewers used throughout: kLocal sees all jobs, an organisation only its own, and kNobody
// none.
const tenant::Tenant kLocal = tenant::Tenant::local();
const tenant::Tenant kOrgA = tenant::TenantTesting::organisation("org-a");
const tenant::Tenant kOrgB = tenant::TenantTesting::organisation("org-b");
const tenant::Tenant kOrgC = tenant::TenantTesting::organisation("org-c");
const tenant::Tenant kNobody = tenant::TenantTesting::nobody();

// The status alone decides whether a job counts as active or finished. The log starts empty, so
// later size checks count only lines a test wrote, and WritersShapeTheRecord relies on the order
// of these keys.
json record(const std::string& status) {
  return json{{"status", status}, {"progress", 0}, {"current", "Initializing..."}, {"log", json::array()}};
}

// Waits until no job thread is left (the runner's own count), at most 10 s.
bool wait_idle(const Registry& r) {
  // The steady clock keeps the limit at 10 s even if the system time is changed meanwhile.
  auto deadline = Clock::now() + 10s;
  while (r.running() > 0 && Clock::now() < deadline) std::this_thread::sleep_for(2ms);
  // The count is read again, so running into the deadline gives false and a caller's ASSERT stops
  // the test before it reads unfinished records.
  return r.running() == 0;
}

// Each of four writers merges 500 versions into its own record while three readers go through the
// list, newest-active and single-record lookups. Version i sets six fields that can all be
// computed from i, so a reader can tell from one copy whether it mixes two versions.
TEST(JobRegistryTest, ConcurrentWritersAndReadersNeverSeeAHalfWrittenRecord) {
  Registry reg;
  Table& t = reg.table(kDeployProgress);
  constexpr int kWriters = 4, kWrites = 500;
  std::vector<std::string> ids;
  for (int w = 0; w < kWriters; ++w) ids.push_back(t.create(record("in_progress")));

  std::atomic<bool> stop{false};
  std::atomic<long> reads{0}, torn{0};
  // For a = 250 a whole record has b and completed 250, progress 250 % 101 = 48, current "250" and
  // 251 log lines. Records no writer has merged into yet, and the extra completed ones, have no
  // "a" and pass.
  auto consistent = [](const json& r) {
    // Every writer sets these together; a copy taken mid-write would show them apart.
    if (!r.contains("a")) return true;
    int a = r["a"].get<int>();
    return r["b"] == a && r["completed"] == a && r["progress"] == a % 101 && r["current"] == std::to_string(a) &&
           r["log"].size() == static_cast<std::size_t>(a + 1);
  };
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i)
    readers.emplace_back([&] {
      // Readers run until all writers have been joined, so they overlap the whole writing phase.
      while (!stop) {
        for (const auto& e : t.list_newest_first(kLocal))
          if (!consistent(e.record)) ++torn;
        if (auto e = t.newest_active(kLocal); e && !consistent(e->record)) ++torn;
        if (auto r = t.view(ids[0], kLocal); r && !consistent(*r)) ++torn;
        ++reads;
      }
    });
  std::vector<std::thread> writers;
  // The id is copied into the lambda as the thread is made; reading ids[w] later through a
  // reference would use a w the loop has already moved on.
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&, id = ids[w]] {
      // Each writer grows its own list and sends it whole with each merge, which replaces the
      // stored one; that is why version i has exactly i + 1 lines.
      json log = json::array();
      for (int i = 0; i < kWrites; ++i) {
        log.push_back("line " + std::to_string(i));
        t.merge(id, json{{"a", i},
                         {"b", i},
                         {"completed", i},
                         {"progress", i % 101},
                         {"current", std::to_string(i)},
                         {"log", log}});
        if (i % 50 == 0) t.create(record("completed"));  // insertions (and pruning) alongside
      }
    });
  for (auto& w : writers) w.join();
  stop = true;
  for (auto& r : readers) r.join();

  EXPECT_EQ(torn, 0);
  // Without this check the test would also pass if the readers never completed a round.
  EXPECT_GT(reads, 0);
  // The last merge of each writer has i = 499, and no other thread writes to that id, so no update
  // was lost.
  for (const auto& id : ids) EXPECT_EQ(t.get(id)->at("a"), kWrites - 1);
}

TEST(JobRegistryTest, WritersShapeTheRecord) {
  Registry reg;
  Table& t = reg.table(kDeployProgress);
  std::string id = t.create(record("starting"));
  // 36 characters is the length of a UUID in its hyphenated text form.
  EXPECT_EQ(id.size(), 36u);
  // Inserting under an id already in use throws and does not overwrite the record; the next line
  // shows that a record must be a JSON object.
  EXPECT_THROW(t.insert(id, record("starting")), std::invalid_argument);
  EXPECT_THROW(t.create(json::array()), std::invalid_argument);

  ASSERT_TRUE(t.append_line(id, "Checking out main..."));
  // One step() writes four fields; completed and total are not in the initial record, so they are
  // added here.
  ASSERT_TRUE(t.step(id, Step{.current = "Uploading", .completed = 3, .total = 32, .progress = 9}));
  ASSERT_TRUE(t.set(id, "status", "in_progress"));
  json r = *t.get(id);
  ASSERT_EQ(r["log"].size(), 1u);
  EXPECT_TRUE(
      std::regex_match(r["log"][0].get<std::string>(), std::regex(R"(\[\d\d:\d\d:\d\d\] Checking out main\.\.\.)")));
  EXPECT_EQ(r["current"], "Uploading");
  EXPECT_EQ(r["completed"], 3);
  EXPECT_EQ(r["total"], 32);
  EXPECT_EQ(r["progress"], 9);
  // Fields keep the order in which they were first written.
  std::vector<std::string> keys;
  for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
  // Status was set again and progress and current were rewritten by step(), yet they keep their
  // places; completed and total come last because step() first added them. A json type that sorts
  // its keys would put completed first.
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "progress", "current", "log", "completed", "total"}));

  // Replaces the whole list, including the line appended above, and adds no time stamp of its own.
  // The braces make a one-element array; a bare string is refused below.
  ASSERT_TRUE(t.replace_log(id, json{"[10:00:00] step 1"}));
  EXPECT_EQ(t.get(id)->at("log"), json({"[10:00:00] step 1"}));
  EXPECT_THROW(t.replace_log(id, "not a list"), std::invalid_argument);

  // Writes to an unknown job change nothing.
  EXPECT_FALSE(t.set("nope", "status", "error"));
  EXPECT_FALSE(t.append_line("nope", "x"));
  // Still the one job from the start: neither the refused insert and create nor the writes to
  // "nope" left a record behind.
  EXPECT_EQ(t.size(), 1u);
}

TEST(JobRegistryTest, TimesAreUtcWithSixDigitsAndLogLinesUseTheLocalClock) {
  EXPECT_TRUE(std::regex_match(utc_now_iso(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6})"))) << utc_now_iso();

  // Remembered so that the zone can be put back, since set_timezone() affects code outside this
  // test.
  std::string zone = local_time::timezone_name();
  local_time::set_timezone("Asia/Kolkata");  // UTC+05:30: its minutes differ from UTC's
  Registry reg;
  Table& t = reg.table(kDeployProgress);
  std::string id = t.create(record("starting"));
  std::string stamp;
  std::string local_minute;
  // If the minute is the same before and after the append, the stamp must carry it too. If it
  // changed, the line could belong to either minute, so another line is appended and compared.
  for (int attempt = 0; attempt < 3; ++attempt) {  // retried when a minute ends in between
    std::string before = local_time::format(local_time::now_local(), "%H:%M");
    t.append_line(id, "x");
    stamp = t.get(id)->at("log").back().get<std::string>();
    local_minute = local_time::format(local_time::now_local(), "%H:%M");
    if (before == local_minute) break;
  }
  local_time::set_timezone(zone);
  // Seven characters cover the bracket, hours, minutes and second colon, as in "[14:05:". At that
  // moment UTC reads 08:35, so a line stamped in UTC would not match.
  EXPECT_EQ(stamp.substr(0, 7), "[" + local_minute + ":") << stamp;
}

// Only finished records count towards the limit of 500; active ones stay however old they are.
// Pruning happens on insertion and goes by the order of creation.
TEST(JobRegistryTest, RetentionDropsOldestFinishedAndKeepsActive) {
  Registry reg;
  Table& t = reg.table(kDeployProgress);
  std::string early_active = t.create(record("in_progress"));
  std::vector<std::string> finished;
  // Odd entries are completed and even ones failed, which shows that both statuses count as
  // finished.
  for (int i = 0; i < 600; ++i) finished.push_back(t.create(record(i % 2 ? "completed" : "error")));
  std::string late_active = t.create(record("starting"));

  EXPECT_EQ(t.size(), 502u);  // 500 finished + 2 active
  EXPECT_TRUE(t.contains(early_active));
  EXPECT_TRUE(t.contains(late_active));
  // 600 finished less the 500 kept leaves the first 100, indexes 0 to 99, to be dropped.
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(t.contains(finished[i])) << i;
  for (int i = 100; i < 600; ++i) EXPECT_TRUE(t.contains(finished[i])) << i;

  // Once it has finished, the early job is the oldest finished record: the next insertion takes it and
  // the then oldest of the others (502 finished, 500 kept).
  t.set(early_active, "status", "completed");
  t.create(record("completed"));
  // It finished last of all but was created first, so its age is counted from creation and not
  // from the moment it ended.
  EXPECT_FALSE(t.contains(early_active));
  EXPECT_FALSE(t.contains(finished[100]));
  EXPECT_TRUE(t.contains(finished[101]));
  EXPECT_TRUE(t.contains(late_active));
  // 500 finished records plus late_active, the one job still active.
  EXPECT_EQ(t.size(), 501u);
}

// Creates one job for each organisation and two that belong to none, then puts the same questions
// as each kind of viewer. All lookups must agree on what a viewer sees, and a hidden job must look
// the same as one that does not exist.
TEST(JobRegistryTest, VisibilityFollowsTheCallersTenant) {
  Registry reg;
  Table& t = reg.table(kDeployProgress);
  std::string a = t.create(record("running"), kOrgA);
  std::string b = t.create(record("running"), kOrgB);
  std::string none = t.create(record("running"), kLocal);
  std::string system = t.create(record("running"), tenant::Tenant::system("test"));

  struct Case {
    const char* who;
    tenant::Tenant viewer;
    bool sees_a, sees_b, sees_ownerless;
  };
  const Case cases[] = {
      {"local mode", kLocal, true, true, true},
      {"background work", tenant::Tenant::system("test"), true, true, true},
      {"organisation A (members and administrators alike)", kOrgA, true, false, false},
      {"organisation B", kOrgB, false, true, false},
      {"an organisation without jobs", kOrgC, false, false, false},
      {"caller without organisation", kNobody, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(t.view(a, c.viewer).has_value(), c.sees_a) << c.who;
    EXPECT_EQ(t.view(b, c.viewer).has_value(), c.sees_b) << c.who;
    EXPECT_EQ(t.view(none, c.viewer).has_value(), c.sees_ownerless) << c.who;
    EXPECT_EQ(t.view(system, c.viewer).has_value(), c.sees_ownerless) << c.who;
    EXPECT_EQ(t.visible(a, c.viewer), c.sees_a) << c.who;
    EXPECT_FALSE(t.visible("no-such-job", c.viewer)) << c.who;
    std::set<std::string> listed;
    for (const auto& e : t.list_newest_first(c.viewer)) listed.insert(e.id);
    // The ownerless flag counts twice because the local and the system job both fall under it:
    // local mode lists 1 + 1 + 2 = 4, organisation A only 1.
    EXPECT_EQ(listed.size(), static_cast<std::size_t>(c.sees_a + c.sees_b + 2 * c.sees_ownerless)) << c.who;
    std::optional<Entry> active = t.newest_active(c.viewer);
    // All four jobs are running, so a newest active one exists exactly when the viewer sees at
    // least one job.
    EXPECT_EQ(active.has_value(), c.sees_a || c.sees_b || c.sees_ownerless) << c.who;

    // A cancel reaches only a job the caller sees; a foreign job runs on as an unknown one does.
    Table& own = reg.define({.name = std::string("cancel: ") + c.who, .active_statuses = {"running"}});
    // Each case gets a table and a job of its own, so a cancel accepted for one viewer cannot show
    // up as a set flag in the next case.
    std::string job = own.create(record("running"), kOrgA);
    EXPECT_EQ(own.request_cancel(job, c.viewer), c.sees_a) << c.who;
    EXPECT_EQ(own.cancel_requested(job), c.sees_a) << c.who;
    // The same false as for a foreign job, so the answer does not reveal whether an id exists.
    EXPECT_FALSE(own.request_cancel("no-such-job", c.viewer)) << c.who;
  }
}

TEST(JobRegistryTest, ACallerWithoutOrganisationCreatesNoJob) {
  Registry reg;
  Table& t = reg.table(kDeployProgress);
  // Written as try and catch because the status code matters too: the refusal has to be a 401.
  try {
    t.create(record("starting"), kNobody);
    ADD_FAILURE() << "created a job without an owner";
  } catch (const errors::StatusError& e) {
    EXPECT_EQ(e.status(), 401);
  }
  // Choosing the id oneself does not get round the owner check.
  EXPECT_ANY_THROW(t.insert("held", record("starting"), kNobody));
  EXPECT_EQ(t.size(), 0u);
}

// The caller owns the job, so the refusal can only come from its finished status, and it must
// leave no flag behind.
TEST(JobRegistryTest, CancelIsRefusedForAFinishedJob) {
  Registry reg;
  Table& t = reg.table(kDeployProgress);
  std::string done = t.create(record("completed"), kOrgA);
  EXPECT_FALSE(t.request_cancel(done, kOrgA));
  EXPECT_FALSE(t.cancel_requested(done));
}

// The creation order matters here: each organisation has one active and one finished job,
// interleaved so that the newest overall is not the newest for each viewer.
TEST(JobRegistryTest, NewestLookupsSkipJobsTheCallerMayNotSee) {
  Registry reg;
  Table& t = reg.table(kDeployProgress);
  EXPECT_FALSE(t.newest_active(kLocal));
  EXPECT_FALSE(t.newest(kLocal));

  std::string a_running = t.create(record("running"), kOrgA);
  std::string b_deploying = t.create(record("in_progress"), kOrgB);
  std::string b_done = t.create(record("completed"), kOrgB);
  std::string a_newest = t.create(record("error"), kOrgA);

  // The two newer jobs are finished, so the search goes past them to b_deploying; for organisation
  // A it also skips that one and reaches the older a_running.
  EXPECT_EQ(t.newest_active(kLocal)->id, b_deploying);
  EXPECT_EQ(t.newest_active(kOrgA)->id, a_running);
  EXPECT_EQ(t.newest_active(kOrgB)->id, b_deploying);
  EXPECT_FALSE(t.newest_active(kOrgC));
  EXPECT_EQ(t.newest(kLocal)->id, a_newest);
  EXPECT_EQ(t.newest(kOrgB)->id, b_done);

  auto listed = t.list_newest_first(kLocal);
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_EQ(listed.front().id, a_newest);
  EXPECT_EQ(listed.back().id, a_running);
}

TEST(JobRegistryTest, VisitingNewestFirstSeesOnlyVisibleMaskedRecordsAndStopsWhenAsked) {
  Registry reg;
  Table& t = reg.table(kDeployProgress);
  std::string a_old = t.create(record("completed"), kOrgA);
  std::string b = t.create(record("completed"), kOrgB);
  std::string a_mid = t.create(record("error"), kOrgA);
  json secret = record("in_progress");
  secret["api_token"] = "tok-visited";
  std::string a_new = t.create(secret, kOrgA);

  std::vector<std::string> seen;
  // The visitor's return value decides whether the walk goes on. It gives false on the second
  // record, as 2 < 2 does not hold, so a_old is never reached; the job of organisation B is passed
  // over without a call.
  t.visit_newest_first(kOrgA, [&](const std::string& id, const json& r) {
    seen.push_back(id);
    EXPECT_EQ(r.dump().find("tok-visited"), std::string::npos) << r.dump();
    return seen.size() < 2;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{a_new, a_mid}));

  seen.clear();
  t.visit_newest_first(kLocal, [&](const std::string& id, const json&) {
    seen.push_back(id);
    return true;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{a_new, a_mid, b, a_old}));
  // Masking works on what is handed to the visitor; the stored record keeps the real value.
  EXPECT_EQ(t.get(a_new)->at("api_token"), "tok-visited");
}

// Puts secrets where a deploy may leave them: in a URL, in free text, under a telling key, inside
// a nested list and in an authorization header. Each lookup for a viewer must mask them all, while
// get() returns them unchanged.
TEST(JobRegistryTest, DeployRecordsAreMaskedInEveryAnswerButNotInStorage) {
  Registry reg;
  Table& t = reg.table(kDeployProgress);
  json r = record("in_progress");
  r["log"] = json{"[10:00:00] Connecting to postgresql://u:pw@db/x", "[10:00:01] plain line"};
  r["current"] = "Using password=hunter2";
  r["api_token"] = "tok-123";
  r["nested"] = json{{"items", json::array({json{{"secret", "s3"}}})}};
  r["error"] = "Authorization: Bearer abc.def";
  std::string id = t.create(r, kOrgA);

  auto check = [](const json& v) {
    EXPECT_EQ(v["log"][0], "[10:00:00] Connecting to postgresql://***:***@db/x");
    EXPECT_EQ(v["log"][1], "[10:00:01] plain line");
    EXPECT_EQ(v["api_token"], "***REDACTED***");
    EXPECT_EQ(v["nested"]["items"][0]["secret"], "***REDACTED***");
    std::string text = v.dump();
    // The closing quote in s3" ties the search to the end of a JSON string value, so other text
    // containing s3 does not count.
    for (const char* secret : {"pw@", "hunter2", "tok-123", "s3\"", "abc.def"})
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
  };
  check(*t.view(id, kLocal));
  check(t.newest_active(kOrgA)->record);
  check(t.list_newest_first(kLocal).front().record);
  // The job's own code reads what it wrote.
  EXPECT_EQ(t.get(id)->at("api_token"), "tok-123");

  // A masked answer is made once per version of the record: the next write shows in the next answer.
  json before = *t.view(id, kLocal);
  t.append_line(id, "token=abc123 sent");
  t.set(id, "api_token", "tok-456");
  json after = *t.view(id, kLocal);
  ASSERT_EQ(after["log"].size(), 3u);
  EXPECT_NE(after["log"][2].get<std::string>().find("token=***REDACTED***"), std::string::npos) << after["log"][2];
  EXPECT_EQ(before["log"].size(), 2u);  // an answer already given does not change
  EXPECT_EQ(t.newest_active(kLocal)->record["log"].size(), 3u);
  // The token now holds a new value and must be masked again, and so must the older secrets that
  // the two writes did not touch.
  check(after);
}

// Runs three jobs: one whose body throws, one that succeeds and one whose end step throws. None of
// them may bring down the process or keep the running count from reaching zero.
TEST(JobRegistryTest, RunnerTurnsAThrowIntoAMaskedErrorAndAlwaysRunsTheEndStep) {
  // Set up before the first job so that whatever the job threads log is captured.
  log::LogCapture logs;
  Registry reg;
  Table& t = reg.table(kDeployProgress);

  std::string failing = t.create(record("starting"));
  std::atomic<int> ended{0};
  std::thread::id job_thread;
  reg.run(
      t, failing,
      [&](Job& job) {
        job_thread = std::this_thread::get_id();
        job.set("status", "in_progress");
        throw std::runtime_error("connect to postgresql://deploy:pw123@db/app failed; password=hunter2");
      },
      [&] { ++ended; });

  std::string fine = t.create(record("starting"));
  reg.run(
      t, fine,
      [](Job& job) {
        job.merge({{"status", "completed"}, {"progress", 100}});
      },
      [&] { ++ended; });

  // An end step that throws is logged; the job still counts as ended.
  std::string bad_end = t.create(record("starting"));
  reg.run(
      t, bad_end, [](Job& job) { job.set("status", "completed"); }, [] { throw std::runtime_error("lock gone"); });

  ASSERT_TRUE(wait_idle(reg));
  // Only the first two end steps count up; the third throws instead. The failing job's step
  // therefore ran although its body threw.
  EXPECT_EQ(ended, 2);
  EXPECT_NE(job_thread, std::this_thread::get_id());

  json r = *t.get(failing);
  // The body had set in_progress before it threw, and the runner replaced that with error.
  EXPECT_EQ(r["status"], "error");
  std::string error = r["error"];
  // get() does not mask, so finding the masked form here means the exception text was masked
  // before it was stored.
  EXPECT_NE(error.find("***:***@db/app"), std::string::npos) << error;
  EXPECT_EQ(error.find("pw123"), std::string::npos) << error;
  EXPECT_EQ(error.find("hunter2"), std::string::npos) << error;
  EXPECT_EQ(t.get(fine)->at("status"), "completed");
  EXPECT_EQ(t.get(bad_end)->at("status"), "completed");
  // Flushed first so that lines still on their way are in the capture when they are counted.
  log::flush();
  EXPECT_GE(logs.count("end step failed"), 1);
  EXPECT_EQ(logs.count("pw123"), 0);
}

TEST(JobRegistryTest, CancelFlagIsSetOnceAndDroppedWhenTheJobEnds) {
  Registry reg;
  Table& t = reg.table(kDeployProgress);
  std::string id = t.create(record("starting"));
  std::atomic<bool> saw_cancel{false};
  reg.run(t, id, [&](Job& job) {
    auto deadline = Clock::now() + 10s;
    while (!job.cancelled() && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    // Read inside the body because the flag is gone once the job has ended.
    saw_cancel = job.cancelled();
    job.set("status", "error");
  });
  // The record is already active as "starting", so the cancel is accepted even if the thread has
  // not begun its body yet.
  EXPECT_TRUE(t.request_cancel(id, kLocal));
  t.request_cancel(id, kLocal);  // a second request changes nothing
  ASSERT_TRUE(wait_idle(reg));
  EXPECT_TRUE(saw_cancel);
  EXPECT_FALSE(t.cancel_requested(id));  // dropped at the end
  // The job is finished by now, so the request is refused and must not bring the dropped flag
  // back.
  EXPECT_FALSE(t.request_cancel(id, kLocal));
  EXPECT_FALSE(t.cancel_requested(id));
}

// The job's thread carries its cancel flag (what the SSH layer asks), and a job a caller cancelled ends
// "cancelled" whatever its last step wrote, unless it completed; a shutdown's cancel rewrites nothing.
TEST(JobRegistryTest, ACancelledJobEndsCancelledAndItsThreadCarriesTheFlag) {
  EXPECT_FALSE(current_job_cancel());  // no job on this thread
  struct Case {
    const char* name;
    const char* last_status;  // what the job writes once it saw the cancel (null: nothing)
    bool throws;
    const char* expected;
  };
  // Covers the ways a body can end after a cancel. Only completed wins over it; an error, a throw
  // or an unchanged in_progress all turn into cancelled.
  const Case cases[] = {
      {"the ended step failed the job", "error", false, "cancelled"},
      {"the job wrote nothing more", nullptr, false, "cancelled"},
      {"the job threw", nullptr, true, "cancelled"},
      {"the job completed after all", "completed", false, "completed"},
      {"the job ended cancelled itself", "cancelled", false, "cancelled"},
  };
  for (const Case& c : cases) {
    Registry reg;
    Table& t = reg.table(kDeployProgress);
    std::string id = t.create(record("in_progress"));
    std::atomic<bool> flag_followed{false}, ready{false};
    reg.run(t, id, [&](Job& job) {
      std::function<bool()> flag = current_job_cancel();
      if (!flag) return;
      // Must be false at this point, which is why the test thread holds back its cancel until
      // ready is set.
      bool before = flag();
      ready = true;
      auto deadline = Clock::now() + 10s;
      while (!job.cancelled() && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
      // The same function object answers false before the cancel and true after it, so it reads
      // the live flag and not a value taken when it was fetched.
      flag_followed = !before && flag();
      if (c.last_status) job.merge({{"status", c.last_status}, {"error", "Exit 130: Cancelled"}});
      if (c.throws) throw std::runtime_error("Cancelled");
    });
    // Cancelling earlier could set the flag before the body took its first reading, and
    // flag_followed would then stay false.
    for (auto until = Clock::now() + 10s; !ready && Clock::now() < until;) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(t.request_cancel(id, kLocal)) << c.name;
    ASSERT_TRUE(wait_idle(reg)) << c.name;
    EXPECT_TRUE(flag_followed) << c.name;
    json r = *t.get(id);
    EXPECT_EQ(r["status"], c.expected) << c.name;
    // The fixed error text and finished_at are expected only where the runner rewrote the ending.
    // A completed job and one that wrote cancelled itself are left out.
    if (std::string(c.expected) == "cancelled" && !(c.last_status && std::string(c.last_status) == "cancelled")) {
      // Where the job had written "Exit 130: Cancelled", this text has replaced it.
      EXPECT_EQ(r["error"], "Cancelled by user.") << c.name;
      EXPECT_TRUE(r.contains("finished_at")) << c.name;
    }
  }

  // A shutdown's cancel ends the running command too, but the job's own ending stays.
  Registry reg;
  Table& t = reg.table(kDeployProgress);
  std::string id = t.create(record("in_progress"));
  reg.run(t, id, [](Job& job) {
    // This body asks only the thread's flag and never job.cancelled(), so it ends early only if
    // shutdown() reaches that flag as well.
    std::function<bool()> flag = current_job_cancel();
    auto deadline = Clock::now() + 10s;
    while (!(flag && flag()) && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    job.set("status", "error");
  });
  EXPECT_TRUE(reg.shutdown(10s));
  EXPECT_EQ(t.get(id)->at("status"), "error");
}

// shutdown() raises the cancel flag and returns true once all jobs have ended, or false when its
// time runs out first. Both results are checked, along with a job offered after the shutdown.
TEST(JobRegistryTest, ShutdownCancelsAndWaitsABoundedTime) {
  // A job that notices the cancel flag late still ends within the wait.
  {
    Registry reg;
    Table& t = reg.table(kDeployProgress);
    std::string id = t.create(record("in_progress"));
    std::atomic<bool> ended{false};
    reg.run(
        t, id,
        [](Job& job) {
          auto deadline = Clock::now() + 10s;
          while (!job.cancelled() && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
          std::this_thread::sleep_for(300ms);  // fixed sleep: a job that finishes its step after the cancel
          job.set("status", "error");
        },
        [&] { ended = true; });
    auto t0 = Clock::now();
    EXPECT_TRUE(reg.shutdown(5s));
    // The job sleeps 300 ms after it sees the flag, and only shutdown() sets that flag after t0,
    // so a shorter time would mean that shutdown() did not wait.
    EXPECT_GE(Clock::now() - t0, 300ms);
    EXPECT_TRUE(ended);
    EXPECT_EQ(t.get(id)->at("status"), "error");

    // After shutdown no job starts; its record ends as an error and the end step still runs.
    std::string late = t.create(record("starting"));
    std::atomic<bool> late_ran{false}, late_ended{false};
    reg.run(
        t, late, [&](Job&) { late_ran = true; }, [&] { late_ended = true; });
    // Checked without waiting: when run() returns for a refused job, the record and the end step
    // are already settled.
    EXPECT_FALSE(late_ran);
    EXPECT_TRUE(late_ended);
    EXPECT_EQ(t.get(late)->at("status"), "error");
    EXPECT_EQ(t.get(late)->at("error"), "The backend is shutting down.");
  }

  // A job that ignores the flag: shutdown returns after the wait, and the registry can even go away
  // while the job still writes to its record.
  std::atomic<bool> release{false}, wrote{false};
  // Held by pointer so the test can destroy the registry while the job still runs; t refers into
  // it and must not be used after the reset.
  auto reg = std::make_unique<Registry>();
  Table& t = reg->table(kDeployProgress);
  std::string id = t.create(record("in_progress"));
  reg->run(t, id, [&](Job& job) {
    while (!release) std::this_thread::sleep_for(1ms);
    job.append_line("still here");
    job.set("status", "completed");
    wrote = true;
  });
  auto t0 = Clock::now();
  // False reports that a job was still running when the 200 ms were over.
  EXPECT_FALSE(reg->shutdown(200ms));
  auto waited = Clock::now() - t0;
  EXPECT_GE(waited, 200ms);
  EXPECT_LT(waited, 3s);
  // Must return although the job is still looping: release is set only on the next line, so a
  // destructor that joined the thread would hang here.
  reg.reset();
  release = true;
  auto deadline = Clock::now() + 10s;
  while (!wrote && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  // The body refers to release and wrote on this stack frame, so the test waits for its last write
  // before leaving. Reaching it shows that the job's handle still works without the registry.
  EXPECT_TRUE(wrote);
  std::this_thread::sleep_for(20ms);  // fixed sleep: nothing joins the job's thread once its registry is gone
}

TEST(JobRegistryTest, TablesAreNamedAndRunOnlyTheirOwn) {
  Registry reg;
  // Looking up an unknown name throws and creates nothing; the deploy table, by contrast, is there
  // without a define().
  EXPECT_THROW(reg.table("remote_installs"), std::out_of_range);
  Table& installs = reg.define(TableSpec{.name = "remote_installs", .active_statuses = {"queued", "running"}});
  // The second spec has no active statuses, yet "queued" still counts as active below, so it is
  // ignored as a whole.
  EXPECT_EQ(&reg.define(TableSpec{.name = "remote_installs"}), &installs);  // the first definition stays
  std::string id = installs.create(json{{"status", "queued"}});
  EXPECT_TRUE(installs.is_active(id));
  EXPECT_FALSE(reg.table(kDeployProgress).contains(id));
  // Active statuses belong to a table: "queued" is active among the installs but not among the
  // deploys.
  EXPECT_FALSE(reg.table(kDeployProgress).is_active_status("queued"));

  // This table has the name of a defined one but was not made by the registry. run() still refuses
  // it, so a matching name is not enough; the record is inserted first so that a missing job
  // cannot be the reason.
  Table stray(TableSpec{.name = "remote_installs"});
  stray.insert("x", json{{"status", "queued"}});
  EXPECT_THROW(reg.run(stray, "x", [](Job&) {}), std::invalid_argument);
}

}  // namespace
}  // namespace zom::jobs
