// Notes, reminders, calendar events and the calendar feed from outside, against the built backend
// running in Europe/Berlin time.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <string>

#include "base/encoding.h"
#include "features/workspace/workspace_testing.h"
#include "support/json_caller.h"
#include "support/testing.h"

namespace zom::workspace {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using Answer = testing_support::JsonAnswer;
using Caller = testing_support::JsonCaller;
using testing_support::Backend;

// Berlin runs an hour ahead of UTC until March 30, 2025 and two hours after that, so a time left
// unconverted, or converted with the wrong day's offset, shows up as a different value in the
// tests below.
const std::string kConfig = testing_support::TestConfig{.timezone = "Europe/Berlin"}.yaml();

// Falls back to the raw text when the body is not a JSON object, so a failed comparison prints
// what the server really sent. An object without an error key gives an empty string.
std::string error_of(const Answer& a) { return a.body.is_object() ? a.body.value("error", "") : a.raw; }

// Keeps the order of the answer, so the comparisons below check the sorting of a list as well as
// its content. An answer that is not an array gives an empty list, and a row without an id gives
// an empty string.
std::vector<std::string> ids_of(const Answer& a) {
  std::vector<std::string> out;
  if (a.body.is_array())
    for (const auto& r : a.body) out.push_back(r.value("id", ""));
  return out;
}

// One backend and two accounts serve the whole suite, so rows left by one test are seen by the
// next. GoogleTest runs the tests in the order they are written unless told to shuffle, and
// several rely on that: the first needs ann to have no notes, and the feed test needs her to have
// no events of her own left over. A new test should delete what it creates or use counts taken
// beforehand.
class WorkspaceNotes : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. Ann has to be signed up before ben, because the
  // first account becomes the administrator and the access check in the notes test needs ben not
  // to be one.
  static void SetUpTestSuite() {
    testing_support::BackendOptions o;
    o.config_yaml = kConfig;
    backend = new Backend(o);
    auto person = [](const std::string& email) { return testing_support::new_account(*backend, email); };
    // The tie assigns into the Caller that the pointer already holds, so ann and ben must point to
    // objects before this runs; their static definitions see to that.
    std::tie(*ann, ann_id) = person("ann@example.com");
    std::tie(*ben, ben_id) = person("ben@example.com");
  }
  static void TearDownTestSuite() {
    delete backend;
    backend = nullptr;
  }

  static fs::path user_dir(const std::string& key) { return workspace_testing::user_dir(*backend, key); }
  // Puts a file into the user's folder and returns the reference to it that a note carries in url,
  // path or header_image_url. The file itself is then found at user_dir(key) / rel.
  static std::string stored_file(const std::string& key, const std::string& rel, const std::string& bytes) {
    return workspace_testing::stored_file(*backend, key, rel, bytes);
  }

  static Backend* backend;
  static std::unique_ptr<Caller> ann, ben;
  static std::string ann_id, ben_id;
};

Backend* WorkspaceNotes::backend = nullptr;
// Created empty during static initialization, because SetUpTestSuite assigns through the pointer
// instead of replacing it.
std::unique_ptr<Caller> WorkspaceNotes::ann = std::make_unique<Caller>();
std::unique_ptr<Caller> WorkspaceNotes::ben = std::make_unique<Caller>();
std::string WorkspaceNotes::ann_id, WorkspaceNotes::ben_id;

// Compares complete id lists, so it must run while ann has no other notes. It leaves two behind,
// one of them archived, which is why later tests measure against a count taken at their start.
TEST_F(WorkspaceNotes, NotesKeepTheirFieldsListsAndArchiveFlag) {
  auto list = ann->post("/workspace/lists", {{"id", "shopping-c"}, {"name", "Shopping"}});
  ASSERT_EQ(list.status, 200) << list.raw;

  auto bare = ann->post("/workspace/notes", {{"title", "Plain"}, {"content", "text"}});
  ASSERT_EQ(bare.status, 200) << bare.raw;
  // The json alias is ordered_json, which keeps keys in the order they were sent. Comparing the
  // key list therefore fixes the order of the fields as well as their names; plain nlohmann::json
  // would sort them.
  std::vector<std::string> keys;
  for (const auto& [k, v] : bare.body.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "content", "tags", "list_id", "attachments",
                                            "header_image_url", "url", "is_archived", "created_at", "updated_at"}));
  EXPECT_EQ(bare.body["tags"], json::array());
  EXPECT_EQ(bare.body["attachments"], json::array());
  EXPECT_EQ(bare.body["is_archived"], false);
  EXPECT_TRUE(bare.body["list_id"].is_null());

  // A list's client id is taken through the id mapping of the list table.
  auto tied =
      ann->post("/workspace/notes",
                {{"id", "n-1"}, {"title", "Tied"}, {"content", "x"}, {"list_id", "shopping-c"}, {"tags", {"a", "b"}}});
  ASSERT_EQ(tied.status, 200) << tied.raw;
  EXPECT_EQ(tied.body["id"], "n-1");
  EXPECT_EQ(tied.body["list_id"], list.body["id"]);
  EXPECT_EQ(tied.body["tags"], json({"a", "b"}));

  // The id n-1 is taken, so a second create must be refused and must not overwrite the first note;
  // the title read after the update further down is still Tied.
  auto again = ann->post("/workspace/notes", {{"id", "n-1"}, {"title", "Twin"}, {"content", "x"}});
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(error_of(again), "Note with this id already exists");

  // Archiving hides the note unless archived ones are asked for; an empty list_id unties it.
  auto archived = ann->put("/workspace/notes/n-1", {{"is_archived", true}, {"list_id", ""}});
  ASSERT_EQ(archived.status, 200) << archived.raw;
  EXPECT_TRUE(archived.body["list_id"].is_null());
  // The title was not part of the update: a field that is left out keeps its value, while list_id,
  // sent as an empty string, is cleared.
  EXPECT_EQ(archived.body["title"], "Tied");
  EXPECT_FALSE(archived.body["updated_at"].is_null());
  EXPECT_EQ(ids_of(ann->get("/workspace/notes")), std::vector<std::string>{bare.body["id"]});
  // The archived=true query adds archived notes to the visible ones instead of listing them alone,
  // so both ids come back, the older note first.
  EXPECT_EQ(ids_of(ann->get("/workspace/notes?archived=true")), (std::vector<std::string>{bare.body["id"], "n-1"}));
}

TEST_F(WorkspaceNotes, BadNoteInputIsRefusedAndStoresNothing) {
  // Counted with archived notes included, so that a row stored by a refused request would be
  // noticed whatever its archive flag.
  size_t before = ann->get("/workspace/notes?archived=true").body.size();
  struct Case {
    std::string method, path;
    // A null body stands for a request sent without one, as in the DELETE case; the loop turns it
    // into nullopt.
    json body;
    int status;
    std::string error;
  } cases[] = {
      {"POST",
       "/workspace/notes",
       {{"title", "T"}, {"content", "c"}, {"list_id", "nope"}},
       400,
       "List not found: nope"},
      {"POST", "/workspace/notes", {{"title", nullptr}, {"content", "c"}}, 422, "Validation failed"},
      {"POST", "/workspace/notes", {{"title", "T"}}, 422, "Validation failed"},
      {"POST", "/workspace/notes", {{"id", "bad\nid"}, {"title", "T"}, {"content", "c"}}, 422, "Validation failed"},
      {"PUT", "/workspace/notes/missing", {{"title", "T"}}, 404, "Note not found"},
      {"DELETE", "/workspace/notes/missing", nullptr, 404, "Note not found"},
  };
  for (const auto& c : cases) {
    auto a = ann->call(c.method, c.path, c.body.is_null() ? std::nullopt : std::optional<json>(c.body));
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.body.dump() << ": " << a.raw;
    EXPECT_EQ(error_of(a), c.error) << c.body.dump();
  }
  EXPECT_EQ(ann->get("/workspace/notes?archived=true").body.size(), before);

  // The update carries a valid title next to an unknown list. The title must still be Keep
  // afterwards, which shows that the list is checked before anything is written.
  auto note = ann->post("/workspace/notes", {{"title", "Keep"}, {"content", "c"}});
  auto bad = ann->put("/workspace/notes/" + note.body.value("id", ""), {{"title", "Changed"}, {"list_id", "nope"}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(error_of(bad), "List not found: nope");
  auto notes = ann->get("/workspace/notes").body;
  // The list ends with the newest note, so back() is the one created just above.
  EXPECT_EQ(notes.back()["title"], "Keep");

  // Another user's workspace is closed to a caller that is not an administrator (ann signed up
  // first and is one).
  Caller ben_as_ann{backend, ben->token, ann_id};
  EXPECT_EQ(ben_as_ann.get("/workspace/notes").status, 403);
  EXPECT_EQ(error_of(ben_as_ann.post("/workspace/reminders", {{"title", "x"}, {"remind_date", "2025-01-01"}})),
            "Cannot access another user's workspace");
}

// Deleting a note also deletes the files it refers to, but the references are text supplied by the
// client. The note here names two files of ann's own, one of ben's and one reached by climbing out
// of her folder; only the first two may disappear.
TEST_F(WorkspaceNotes, DeletingANoteDeletesItsFilesInsideTheUsersFolderOnly) {
  std::string own = stored_file(ann_id, "attachments/documents/plan.pdf", "pdf");
  std::string header = stored_file(ann_id, "images/headers/top.png", "png");
  std::string other = stored_file(ben_id, "attachments/documents/bens.pdf", "ben");
  // Two levels above the user folder: from app_workspace/users/user_ID the first parent is users
  // and the second app_workspace, so the file is app_workspace/outside.txt. The two ../ steps in
  // the escape reference below lead to the same place, so the file would really be hit if the path
  // were followed.
  fs::path outside = user_dir(ann_id).parent_path().parent_path() / "outside.txt";
  testing_support::write_file(outside, "outside");
  std::string escape = "/files/" + ann_id + "/app_workspace/users/user_" + ann_id + "/../../outside.txt";

  // Attachments may name their file under url or under path, and both keys are tried. The header
  // image has a query string appended, which has to be cut off before the reference matches the
  // stored file top.png.
  auto note = ann->post("/workspace/notes", {{"title", "With files"},
                                             {"content", "c"},
                                             {"attachments", {{{"url", own}}, {{"path", other}}, {{"url", escape}}}},
                                             {"header_image_url", header + "?sig=abc"}});
  ASSERT_EQ(note.status, 200) << note.raw;
  auto gone = ann->del("/workspace/notes/" + note.body.value("id", ""));
  // The delete succeeds although two of the references were passed over; a file that may not be
  // touched does not keep the note alive.
  EXPECT_EQ(gone.status, 200);
  EXPECT_EQ(gone.body.value("message", ""), "Note deleted successfully");
  EXPECT_FALSE(fs::exists(user_dir(ann_id) / "attachments/documents/plan.pdf"));
  EXPECT_FALSE(fs::exists(user_dir(ann_id) / "images/headers/top.png"));
  EXPECT_TRUE(fs::exists(user_dir(ben_id) / "attachments/documents/bens.pdf"));
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_EQ(ann->del("/workspace/notes/" + note.body.value("id", "")).status, 404);
}

// An empty status and a missing one both become pending. On update, null clears an optional field
// such as snooze_until, but is refused for remind_date, which a reminder must have.
TEST_F(WorkspaceNotes, RemindersDefaultTheirStatusAndTakeNullsOnUpdate) {
  auto empty_status = ben->post("/workspace/reminders", {{"id", "r-1"},
                                                         {"title", "Call"},
                                                         {"remind_date", "2025-03-03"},
                                                         {"remind_time", "09:30"},
                                                         {"status", ""},
                                                         {"snooze_until", 1740990000000LL}});
  ASSERT_EQ(empty_status.status, 200) << empty_status.raw;
  std::vector<std::string> keys;
  for (const auto& [k, v] : empty_status.body.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "remind_date", "remind_time", "status", "snooze_until",
                                            "created_at", "updated_at"}));
  EXPECT_EQ(empty_status.body["status"], "pending");
  EXPECT_EQ(empty_status.body["remind_date"], "2025-03-03");
  // The value is larger than 32 bits can hold, so it has to pass through JSON and the database as
  // a 64-bit integer to come back unchanged.
  EXPECT_EQ(empty_status.body["snooze_until"], 1740990000000LL);
  auto absent = ben->post("/workspace/reminders", {{"title", "Write"}, {"remind_date", "2025-03-04"}});
  EXPECT_EQ(absent.body["status"], "pending");

  auto changed = ben->put("/workspace/reminders/r-1", {{"status", "done"}, {"snooze_until", nullptr}});
  ASSERT_EQ(changed.status, 200) << changed.raw;
  EXPECT_EQ(changed.body["status"], "done");
  EXPECT_TRUE(changed.body["snooze_until"].is_null());
  EXPECT_EQ(changed.body["remind_time"], "09:30");
  EXPECT_EQ(ids_of(ben->get("/workspace/reminders?archived=true")),
            (std::vector<std::string>{"r-1", absent.body["id"]}));

  // 2025-02-30 has the right shape but is not a day of the calendar, so a check of the format
  // alone would let it through. The other two lack the date or give a word in its place.
  for (const json& bad : {json{{"title", "x"}, {"remind_date", "2025-02-30"}}, json{{"title", "x"}},
                          json{{"title", "x"}, {"remind_date", "soon"}}}) {
    auto a = ben->post("/workspace/reminders", bad);
    EXPECT_EQ(a.status, 422) << bad.dump() << ": " << a.raw;
  }
  EXPECT_EQ(ben->put("/workspace/reminders/r-1", {{"remind_date", nullptr}}).status, 422);
  EXPECT_EQ(error_of(ben->put("/workspace/reminders/none", {{"title", "x"}})), "Reminder not found");
  EXPECT_EQ(ben->del("/workspace/reminders/r-1").body.value("message", ""), "Reminder deleted successfully");
  EXPECT_EQ(error_of(ben->del("/workspace/reminders/r-1")), "Reminder not found");
  // Only the reminder posted without a status is left, which also shows that the refused posts
  // stored nothing.
  EXPECT_EQ(ben->get("/workspace/reminders").body.size(), 1u);
}

// ---- calendar events ----

TEST_F(WorkspaceNotes, EventDatesAndTimesAreSettledOnCreate) {
  // Each case gives the fields sent and the five values the server must settle on. Without an end,
  // the end equals the start; without a time, both fall on midnight. The time " 9:05 " is trimmed
  // and padded to 09:05, and a time of blanks counts as no time.
  struct Case {
    json body;
    // These are json and not strings so that an expected null, as for the event_time of an all-day
    // event, compares directly with the answer.
    json event_date, event_time, start_time, end_time;
    // When the request does not say, an event is all-day exactly if it has no time. An explicit
    // true stands even beside a time: the 14:30 case keeps its start at 14:30 and is still
    // all-day.
    bool all_day;
  } cases[] = {
      {{{"event_date", "2025-03-03"}},
       "2025-03-03",
       nullptr,
       "2025-03-03T00:00:00.000000",
       "2025-03-03T00:00:00.000000",
       true},
      {{{"event_date", "2025-03-03"}, {"event_time", " 9:05 "}},
       "2025-03-03",
       "09:05",
       "2025-03-03T09:05:00.000000",
       "2025-03-03T09:05:00.000000",
       false},
      {{{"event_date", "2025-03-03"}, {"event_time", "14:30"}, {"all_day", true}},
       "2025-03-03",
       "14:30",
       "2025-03-03T14:30:00.000000",
       "2025-03-03T14:30:00.000000",
       true},
      {{{"event_date", "2025-03-03"}, {"event_time", "  "}},
       "2025-03-03",
       nullptr,
       "2025-03-03T00:00:00.000000",
       "2025-03-03T00:00:00.000000",
       true},
      // A zoned start is read in the configured zone (Berlin, UTC+1 in March); its time of day is the
      // event's time: a timed event, not an all-day one.
      {{{"start_time", "2025-03-05T08:00:00Z"}, {"end_time", "2025-03-05T11:15:00"}},
       "2025-03-05",
       "09:00",
       "2025-03-05T09:00:00.000000",
       "2025-03-05T11:15:00.000000",
       false},
      {{{"start_time", "2025-03-05T10:00:00"}, {"end_time", "2025-03-05T11:00:00"}},
       "2025-03-05",
       "10:00",
       "2025-03-05T10:00:00.000000",
       "2025-03-05T11:00:00.000000",
       false},
  };
  for (const auto& c : cases) {
    json body = c.body;
    body["title"] = "Case";
    auto a = ann->post("/workspace/calendar-events", body);
    ASSERT_EQ(a.status, 200) << body.dump() << ": " << a.raw;
    EXPECT_EQ(a.body["event_date"], c.event_date) << body.dump();
    EXPECT_EQ(a.body["event_time"], c.event_time) << body.dump();
    EXPECT_EQ(a.body["start_time"], c.start_time) << body.dump();
    EXPECT_EQ(a.body["end_time"], c.end_time) << body.dump();
    EXPECT_EQ(a.body["all_day"], c.all_day) << body.dump();
    EXPECT_EQ(a.body["attendees"], json::array());
    EXPECT_TRUE(a.body["updated_at"].is_string());
    // Removed at once, because the feed test compares the complete list of ann's events.
    ann->del("/workspace/calendar-events/" + a.body.value("id", ""));
  }

  // Two kinds of refusal: 422 when a field has the wrong type or is not a readable date, and 400
  // with its own message when the fields are readable but the event cannot be settled from them.
  // The time 24:00 belongs to the second kind, since hours end at 23.
  struct Bad {
    json body;
    int status;
    std::string error;
  } bad[] = {
      {{{"title", "x"}}, 400, "event_date is required when start_time is not provided"},
      {{{"title", "x"}, {"event_date", "2025-03-03"}, {"event_time", "24:00"}},
       400,
       "Invalid event_time format. Expected HH:MM"},
      {{{"title", "x"}, {"event_date", "2025-03-03"}, {"event_time", "9.30"}},
       400,
       "Invalid event_time format. Expected HH:MM"},
      {{{"title", "x"}, {"event_date", "2025-13-01"}}, 422, "Validation failed"},
      {{{"title", "x"}, {"start_time", "tomorrow"}}, 422, "Validation failed"},
      {{{"title", nullptr}, {"event_date", "2025-03-03"}}, 422, "Validation failed"},
  };
  size_t before = ann->get("/workspace/calendar-events?archived=true").body.size();
  for (const auto& c : bad) {
    auto a = ann->post("/workspace/calendar-events", c.body);
    EXPECT_EQ(a.status, c.status) << c.body.dump() << ": " << a.raw;
    EXPECT_EQ(error_of(a), c.error) << c.body.dump();
  }
  EXPECT_EQ(ann->get("/workspace/calendar-events?archived=true").body.size(), before);

  // Description and note stand in for each other when only one is given.
  auto noted =
      ann->post("/workspace/calendar-events", {{"title", "N"}, {"event_date", "2025-03-03"}, {"note", "bring cake"}});
  EXPECT_EQ(noted.body["description"], "bring cake");
  EXPECT_EQ(noted.body["note"], "bring cake");
  ann->del("/workspace/calendar-events/" + noted.body.value("id", ""));
}

// Follows one event through a chain of updates, each building on the state the last one left, so
// the steps cannot be reordered. Ben is used because he has no other events, which lets the list
// checks at the end be exact.
TEST_F(WorkspaceNotes, EventUpdatesSettleDatesAgainAndFailWhole) {
  auto ev = ben->post("/workspace/calendar-events", {{"id", "ev-1"},
                                                     {"title", "Review"},
                                                     {"event_date", "2025-04-01"},
                                                     {"start_time", "2025-04-01T13:00:00"},
                                                     {"end_time", "2025-04-01T15:00:00"},
                                                     {"attendees", {"pia@x.org"}}});
  ASSERT_EQ(ev.status, 200) << ev.raw;
  EXPECT_EQ(ev.body["start_time"], "2025-04-01T13:00:00.000000");
  // No event_time was sent; it is taken from the start, 13:00. The end sent along is kept at 15:00
  // for now.
  EXPECT_EQ(ev.body["event_time"], "13:00");
  EXPECT_EQ(ev.body["all_day"], false);

  // Only the title: start and end are settled again from the date and the stored time.
  auto renamed = ben->put("/workspace/calendar-events/ev-1", {{"title", "Review 2"}});
  ASSERT_EQ(renamed.status, 200) << renamed.raw;
  EXPECT_EQ(renamed.body["title"], "Review 2");
  EXPECT_EQ(renamed.body["start_time"], "2025-04-01T13:00:00.000000");
  // The end moves from 15:00 to 13:00, because the update brings no start or end and both are
  // worked out from the stored event_time.
  EXPECT_EQ(renamed.body["end_time"], "2025-04-01T13:00:00.000000");
  EXPECT_EQ(renamed.body["attendees"], json({"pia@x.org"}));
  auto whole_day = ben->put("/workspace/calendar-events/ev-1", {{"all_day", true}, {"event_time", nullptr}});
  EXPECT_EQ(whole_day.body["all_day"], true) << whole_day.raw;
  // With the time cleared by null, the start falls back to midnight of the event date.
  EXPECT_EQ(whole_day.body["start_time"], "2025-04-01T00:00:00.000000");

  // A time added to an all-day event keeps it all-day unless all_day false comes along.
  auto timed = ben->put("/workspace/calendar-events/ev-1", {{"event_time", "8:15"}});
  EXPECT_EQ(timed.body["all_day"], true);
  EXPECT_EQ(timed.body["start_time"], "2025-04-01T08:15:00.000000");
  // Sends the flag alone; the 8:15 of the previous update is still stored, padded to 08:15, and
  // now makes this a timed event.
  timed = ben->put("/workspace/calendar-events/ev-1", {{"all_day", false}});
  EXPECT_EQ(timed.body["all_day"], false);
  EXPECT_EQ(timed.body["event_time"], "08:15");

  // Minutes end at 59, so 8:75 is refused, and the new title sent with it must not be stored
  // either. The answer to the archiving update below shows the title is still Review 2.
  auto refused = ben->put("/workspace/calendar-events/ev-1", {{"title", "Lost"}, {"event_time", "8:75"}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(error_of(refused), "Invalid event_time format. Expected HH:MM");
  auto archived = ben->put("/workspace/calendar-events/ev-1", {{"is_archived", true}});
  EXPECT_EQ(archived.body["title"], "Review 2");
  EXPECT_TRUE(ben->get("/workspace/calendar-events").body.empty());
  EXPECT_EQ(ids_of(ben->get("/workspace/calendar-events?archived=true")), std::vector<std::string>{"ev-1"});

  EXPECT_EQ(error_of(ben->put("/workspace/calendar-events/none", {{"title", "x"}})), "Calendar event not found");
  EXPECT_EQ(ben->del("/workspace/calendar-events/ev-1").body.value("message", ""),
            "Calendar event deleted successfully");
  EXPECT_EQ(error_of(ben->del("/workspace/calendar-events/ev-1")), "Calendar event not found");
}

// ---- the calendar feed ----

// The events of a feed as python3-icalendar reads them.
json read_with_icalendar(const std::string& feed) {
  testing_support::TempDir tmp;
  testing_support::write_file(tmp.path() / "feed.ics", feed);
  // The script prints one JSON object with the calendar name and its events. Because decoded()
  // yields a date for an all-day event and a datetime for a timed one, isoformat() gives
  // 2025-03-03 for the first and 2025-03-03T09:00:00+00:00 for the second, so the two kinds stay
  // distinguishable.
  testing_support::write_file(tmp.path() / "read.py", R"(import json, sys
import icalendar
cal = icalendar.Calendar.from_ical(open(sys.argv[1], 'rb').read())
out = []
for e in cal.walk('VEVENT'):
    out.append({'summary': str(e.get('summary', '')), 'start': e.decoded('dtstart').isoformat(),
                'end': e.decoded('dtend').isoformat(), 'location': str(e.get('location', '')),
                'rrule': e['rrule'].to_ical().decode() if 'rrule' in e else ''})
print(json.dumps({'name': str(cal.get('x-wr-calname', '')), 'events': out}))
)");
  // Error output is merged into the result so that a Python traceback appears in the failure
  // message. The price is that a mere warning would also end up in the text parsed as JSON.
  auto r = testing_support::run_shell("/usr/bin/python3 " + (tmp.path() / "read.py").string() + " " +
                                      (tmp.path() / "feed.ics").string() + " 2>&1");
  EXPECT_EQ(r.status, 0) << r.out;
  // With exceptions turned off, unreadable output gives a discarded value, which the caller
  // detects with is_object().
  return json::parse(r.out, nullptr, false);
}

// The value is either the token itself as a string or an object holding it under token; the feed
// test uses one form for each user to show that both are read.
void set_feed_token(const fs::path& user_folder, const json& value) {
  testing_support::write_file(user_folder / "settings.json", json{{"calendar_feed_token", value}}.dump());
}

// Returns the text from the UID line up to the next END:VEVENT, or an empty string if the event is
// absent. The @ closes the id, so one id cannot match a longer one that starts with it. Properties
// written before the UID are not included, and the text END:VEVENT inside a summary also ends the
// block.
std::string event_block(const std::string& feed, const std::string& uid) {
  auto at = feed.find("UID:" + uid + "@");
  if (at == std::string::npos) return "";
  return feed.substr(at, feed.find("END:VEVENT", at) - at);
}

// Checks the feed twice, first as text for the exact lines and then through an independent
// iCalendar parser, which shows that escaping can be undone. The events cover all-day and timed,
// each with and without a weekly rule, plus an unknown rule and an archived event.
TEST_F(WorkspaceNotes, FeedServesStoredEventsToCalendarReaders) {
  const std::string token = "tok-4f1c9a0e7d2b46b1a35e";
  // Comma, semicolon, backslash and line breaks all have a meaning in iCalendar text and need
  // escaping. If the line breaks went out raw, the title would close its own event and open
  // another.
  const std::string tricky = "Tea, cakes; C:\\Temp\nEND:VEVENT\r\nBEGIN:VEVENT";
  auto c = [&](const json& body) {
    auto a = ann->post("/workspace/calendar-events", body);
    EXPECT_EQ(a.status, 200) << body.dump() << ": " << a.raw;
  };
  c({{"id", "f-timed"},
     {"title", "Berlin meeting"},
     {"event_date", "2025-03-03"},
     {"event_time", "10:00"},
     {"location", "Room\x07 5"}});
  c({{"id", "f-day"}, {"title", tricky}, {"event_date", "2025-03-03"}});
  c({{"id", "f-weekly-day"},
     {"title", "Yoga"},
     {"event_date", "2025-03-02"},
     {"recurrence_frequency", "Weekly"},
     {"recurrence_until", "2025-03-31"}});
  c({{"id", "f-weekly-timed"},
     {"title", "Standup"},
     {"event_date", "2025-03-04"},
     {"event_time", "09:30"},
     {"start_time", "2025-03-04T09:30:00"},
     {"end_time", "2025-03-04T09:45:00"},
     {"recurrence_frequency", "weekly"},
     {"recurrence_until", "2025-03-31"}});
  // Not a frequency iCalendar knows. The event must stay in the feed as a single one, without an
  // RRULE.
  c({{"id", "f-fortnight"},
     {"title", "Odd rule"},
     {"event_date", "2025-03-06"},
     {"recurrence_frequency", "fortnightly"}});
  c({{"id", "f-archived"}, {"title", "Hidden"}, {"event_date", "2025-03-01"}});
  ASSERT_EQ(ann->put("/workspace/calendar-events/f-archived", {{"is_archived", true}}).status, 200);
  set_feed_token(user_dir(ann_id), {{"token", token}});

  // Fetched with the backend's client and not through ann, so the token in the path is what
  // selects her workspace.
  auto feed =
      testing_support::JsonCaller::answer_of(backend->client()->Get(("/workspace/calendar-feed/" + token).c_str()));
  ASSERT_EQ(feed.status, 200) << feed.raw;
  EXPECT_EQ(feed.header("Content-Type").rfind("text/calendar", 0), 0u) << feed.header("Content-Type");
  const std::string& ics = feed.raw;
  EXPECT_EQ(ics.rfind("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Workspace//Zomwell Platform//EN\r\n", 0), 0u);
  EXPECT_NE(ics.find("\r\nX-WR-CALNAME:Workspace (" + ann_id + ")\r\n"), std::string::npos);
  EXPECT_EQ(ics.substr(ics.size() - 15), "END:VCALENDAR\r\n");

  // DTEND of an all-day event is exclusive in iCalendar, so a single day on March 3 ends on March
  // 4.
  EXPECT_NE(event_block(ics, "f-day").find("DTSTART;VALUE=DATE:20250303\r\nDTEND;VALUE=DATE:20250304\r\n"),
            std::string::npos);
  // Berlin is UTC+1 in early March; a timed event without an end lasts an hour... unless its time
  // gave the end, as here: start and end are the same moment.
  EXPECT_NE(event_block(ics, "f-timed").find("DTSTART:20250303T090000Z\r\nDTEND:20250303T090000Z\r\n"),
            std::string::npos);
  // The control character in the stored location is dropped, while the space after it stays.
  EXPECT_NE(event_block(ics, "f-timed").find("LOCATION:Room 5\r\n"), std::string::npos);
  // UNTIL has to be of the same kind as DTSTART: a bare date for this all-day event, a UTC moment
  // for the timed one below. The frequency was stored as Weekly, so its case does not matter.
  EXPECT_NE(event_block(ics, "f-weekly-day").find("RRULE:FREQ=WEEKLY;UNTIL=20250331\r\n"), std::string::npos);
  // The end of the until day in Berlin (UTC+2 from March 30).
  EXPECT_NE(event_block(ics, "f-weekly-timed").find("DTSTART:20250304T083000Z\r\nDTEND:20250304T084500Z\r\n"),
            std::string::npos);
  // 23:59:59 on March 31 in Berlin is 21:59:59 UTC. The offset must be that of the until day; the
  // one in force at the first occurrence on March 4 would give 22:59:59.
  EXPECT_NE(event_block(ics, "f-weekly-timed").find("RRULE:FREQ=WEEKLY;UNTIL=20250331T215959Z\r\n"), std::string::npos);
  // An empty block would satisfy this too; that the event is in the feed is shown by Odd rule
  // among the summaries below.
  EXPECT_EQ(event_block(ics, "f-fortnight").find("RRULE"), std::string::npos);
  EXPECT_EQ(event_block(ics, "f-archived"), "");

  json read = read_with_icalendar(ics);
  ASSERT_TRUE(read.is_object()) << ics;
  std::vector<std::string> summaries;
  for (const auto& e : read["events"]) summaries.push_back(e["summary"]);
  // Ordered by date, then start.
  EXPECT_EQ(summaries, (std::vector<std::string>{"Yoga", tricky.substr(0, tricky.find('\r')) + "\nBEGIN:VEVENT",
                                                 "Berlin meeting", "Standup", "Odd rule"}));
  // Index 1 is the all-day event and index 2 the meeting: both are on March 3, and midnight sorts
  // before 10:00.
  EXPECT_EQ(read["events"][1]["start"], "2025-03-03");
  EXPECT_EQ(read["events"][1]["end"], "2025-03-04");
  EXPECT_EQ(read["events"][2]["start"], "2025-03-03T09:00:00+00:00");
  EXPECT_EQ(read["name"], "Workspace (" + ann_id + ")");

  // A plain-text token of another user; an unknown token; no log line holds a token.
  const std::string ben_token = "tok-ben-77c0a2f5";
  set_feed_token(user_dir(ben_id), ben_token);
  auto bens =
      testing_support::JsonCaller::answer_of(backend->client()->Get(("/workspace/calendar-feed/" + ben_token).c_str()));
  EXPECT_EQ(bens.status, 200);
  EXPECT_NE(bens.raw.find("X-WR-CALNAME:Workspace (" + ben_id + ")"), std::string::npos);
  // The second path is ann's token with one character added, so a comparison by prefix would
  // wrongly find her feed.
  for (const std::string& path :
       {std::string("/workspace/calendar-feed/tok-nobody-holds"), "/workspace/calendar-feed/" + token + "x"}) {
    auto none = testing_support::JsonCaller::answer_of(backend->client()->Get(path.c_str()));
    EXPECT_EQ(none.status, 404) << path;
    EXPECT_EQ(error_of(none), "Calendar feed not found");
  }
  auto wrong_method = testing_support::JsonCaller::answer_of(
      backend->client()->Post(("/workspace/calendar-feed/" + token).c_str(), "{}", "application/json"));
  EXPECT_EQ(wrong_method.status, 405);
  // Read after the requests above, so it covers found feeds, unknown tokens and the refused
  // method. A token that matched nobody must be masked as well.
  std::string log = backend->log();
  EXPECT_NE(log.find("/workspace/calendar-feed/***"), std::string::npos);
  for (const std::string& secret : {token, ben_token, std::string("tok-nobody-holds")})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

// Uses a backend of its own with the default test configuration, where local time is UTC: 10:00
// stays 100000Z and the until day ends at 235959Z, against 215959Z in Berlin.
TEST(WorkspaceFeed, UntilOfATimedEventEndsTheDayInUtcZone) {
  testing_support::BackendOptions o;
  o.config_yaml = testing_support::test_config_yaml();
  Backend b(o);
  Caller c{&b, testing_support::sign_up_and_sign_in(b, "solo@example.com")};
  auto ev = c.post("/workspace/calendar-events", {{"id", "w"},
                                                  {"title", "Weekly"},
                                                  {"event_date", "2025-03-03"},
                                                  {"event_time", "10:00"},
                                                  {"recurrence_frequency", "weekly"},
                                                  {"recurrence_until", "2025-03-31"}});
  ASSERT_EQ(ev.status, 200) << ev.raw;
  fs::path users = b.dir() / "storage" / "app_workspace" / "users";
  fs::path folder;
  // The loop keeps the last entry it sees, which is the right folder because only one account was
  // signed up on this backend.
  for (const auto& e : fs::directory_iterator(users)) folder = e.path();
  set_feed_token(folder, "tok-solo");
  // A row whose date cannot be read is left out of the feed, not the whole feed.
  testing_support::run_sqlite(folder / "database.db",
                              "INSERT INTO app_workspace_calendar_events (id, title, event_date, all_day, is_archived) "
                              "VALUES ('broken', 'Broken', '2025-02-30', 1, 0);");
  auto feed = testing_support::JsonCaller::answer_of(b.client()->Get("/workspace/calendar-feed/tok-solo"));
  ASSERT_EQ(feed.status, 200) << feed.raw;
  EXPECT_NE(feed.raw.find("DTSTART:20250303T100000Z\r\n"), std::string::npos) << feed.raw;
  EXPECT_NE(feed.raw.find("RRULE:FREQ=WEEKLY;UNTIL=20250331T235959Z\r\n"), std::string::npos) << feed.raw;
  // The unreadable row was inserted straight into the database, since the API refuses such dates
  // with 422. Its title must be missing while the good event beside it is still served.
  EXPECT_EQ(feed.raw.find("Broken"), std::string::npos);
  EXPECT_NE(feed.raw.find("UID:w@workspace\r\n"), std::string::npos);
  // The log names the row by its id, so that an event missing from a feed can be traced.
  EXPECT_NE(b.log().find("event broken left out"), std::string::npos);
}

}  // namespace
}  // namespace zom::workspace
