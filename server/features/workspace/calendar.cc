// Calendar events (all-day or timed, with recurrence, location, note and attendees) and each user's
// iCalendar feed (RFC 5545) at an open address that carries the user's feed token.
#include <date/date.h>

#include <fmt/format.h>

#include <regex>

#include "base/json_access.h"
#include "base/local_time.h"
#include "base/log.h"
#include "base/strings.h"
#include "db/tables.h"
#include "features/workspace/common.h"
#include "services/storage/file_storage_manager.h"

namespace zom::workspace {

namespace ja = json_access;

namespace fs = std::filesystem;

namespace {

using local_time::local_us;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

auto& logger() { return log::named<"zom.workspace">(); }

// A date and time read in the configured zone (a zoned value is converted to it).
std::optional<std::string> check_datetime(json& v) {
  // The result is the refusal message, and nullopt accepts the value. A null passes because the
  // fields that use this check are nullable. The text is parsed only as a test and stays as sent,
  // so settle parses it again later.
  if (!v.is_string()) return std::nullopt;
  try {
    local_time::parse_local_datetime(v.get<std::string>());
  } catch (const std::exception&) {
    return "Input should be a valid datetime";
  }
  return std::nullopt;
}

// Shared by the create and the update schema. None of these fields is required here, since which
// of them must come together depends on their values: settle decides that a date or a start is
// needed and answers 400 itself.
std::vector<http::Field> event_fields() {
  return {text("description", kFree),
          text("event_date", 64).format("date").check(check_date),
          text("event_time", kName),
          text("start_time", 64).format("date-time").example("2026-01-31T09:00:00").check(check_datetime),
          text("end_time", 64).format("date-time").example("2026-01-31T10:00:00").check(check_datetime),
          http::bool_field("all_day").nullable(),
          text("note", kFree),
          text("recurrence_id", kName),
          text("recurrence_frequency", kName),
          text("recurrence_until", 64).format("date").check(check_date),
          http::obj_field("recurrence").nullable(),
          text("location", kFree),
          http::arr_field("attendees").nullable().items(http::FieldType::String)};
}

// Built on the first call and kept, so later calls hand out the same schema. Only a create takes
// an id chosen by the client, and only here is the title required.
const http::SchemaPtr& event_create() {
  static const http::SchemaPtr s = http::make_schema(
      "WorkspaceCalendarEventCreate",
      joined({text("id", kName).check(check_client_id), http::str_field("title").required().max_len(kFree)},
             event_fields()));
  return s;
}

// The title may be left out but is not nullable, so an update can change it and cannot clear it.
// Archiving is possible only through an update, as the create schema has no is_archived.
const http::SchemaPtr& event_update() {
  static const http::SchemaPtr s = http::make_schema(
      "WorkspaceCalendarEventUpdate",
      joined({http::str_field("title").max_len(kFree), http::bool_field("is_archived").nullable()}, event_fields()));
  return s;
}

// ---- dates and times ----

std::optional<date::year_month_day> parse_date(const json& v) {
  if (!v.is_string()) return std::nullopt;
  // The cut lets a full datetime stand for its day: "2026-01-31T09:00:00" becomes "2026-01-31". It
  // is made into a json value because check_date takes one by reference and may change it, which
  // is why the digits below are read from t and not from v.
  json t = v.get<std::string>().substr(0, 10);
  if (check_date(t)) return std::nullopt;
  const std::string& s = t.get_ref<const std::string&>();
  // The fixed offsets and the unguarded stoi calls rely on check_date having accepted the
  // YYYY-MM-DD form just above.
  return date::year(std::stoi(s.substr(0, 4))) / std::stoi(s.substr(5, 2)) / std::stoi(s.substr(8, 2));
}

// Takes the day's count since the epoch over as local time, with no zone shift, and adds the time
// of day. Hours and minutes are not checked here; parse_hhmm or the arithmetic in settle keeps
// them in range.
local_us at_time(const date::year_month_day& d, int h, int m) {
  return local_us(date::sys_days(d).time_since_epoch() + hours(h) + minutes(m));
}

// Year first and zero-padded, so that text order is time order. The feed query sorts on event_date
// and start_time as stored and depends on this.
std::string stored_datetime(local_us t) { return date::format("%Y-%m-%d %H:%M:%S", t); }
std::string stored_date(const date::year_month_day& d) { return date::format("%Y-%m-%d", d); }

// "H:MM" or "HH:M" style hours and minutes; nullopt for anything else.
std::optional<std::pair<int, int>> parse_hhmm(const std::string& text) {
  static const std::regex re(R"(^(\d{1,2}):(\d{1,2})$)");
  std::smatch m;
  if (!std::regex_match(text, m, re)) return std::nullopt;
  int h = std::stoi(m[1]), mi = std::stoi(m[2]);
  // The pattern bounds only the number of digits, so "24:00" and "12:60" get this far and are
  // refused here. With two digits at most, the stoi calls above cannot overflow.
  if (h > 23 || mi > 59) return std::nullopt;
  return std::make_pair(h, mi);
}

// The five columns that describe when an event takes place, computed together so that they agree.
// event_time stays null when no time is known, while the other texts are filled in every case.
struct Settled {
  json event_date, event_time, start_time, end_time;
  bool all_day = false;
};

// The date and time fields of an event from what it was given: the date, else the start's date; the
// time, else the start's time of day when the start names one; the start, else the date at the time
// (00:00 without one); the end, else the date at the time, else the start; all-day when so flagged,
// else when there is no time.
Settled settle(const json& date_v, const json& time_v, const json& start_v, const json& end_v, const json& all_day) {
  std::optional<local_us> start, end;
  if (start_v.is_string()) start = local_time::parse_local_datetime(start_v.get<std::string>());
  if (end_v.is_string()) end = local_time::parse_local_datetime(end_v.get<std::string>());
  auto day = parse_date(date_v);
  // Past this point at least one of day and start is set, and the later dereferences of start for
  // a missing day depend on that. An unreadable date counts as a missing one.
  if (!day && !start) throw http::HttpError(400, "event_date is required when start_time is not provided");
  std::optional<std::pair<int, int>> time;
  // A blank time text counts as no time at all, while other text that parse_hhmm cannot read is
  // refused.
  std::string time_text = time_v.is_string() ? str::trim(time_v.get<std::string>()) : "";
  if (!time_text.empty()) {
    time = parse_hhmm(time_text);
    if (!time) throw http::HttpError(400, "Invalid event_time format. Expected HH:MM");
  }
  // A start given with a time of day ("2025-03-01T10:00") is the event's time when no time text came.
  if (!time && start && str::trim(start_v.get<std::string>()).size() > 10) {
    // The length test above tells a bare date from a datetime: "2025-03-01" has exactly ten
    // characters. Without it a bare date would count as an event at 00:00 and lose its all-day
    // default.
    auto since_midnight = *start - date::floor<date::days>(*start);
    auto h = date::floor<std::chrono::hours>(since_midnight);
    auto mi = date::floor<std::chrono::minutes>(since_midnight - h);
    time = std::make_pair(static_cast<int>(h.count()), static_cast<int>(mi.count()));
    if (!day) day = date::year_month_day(date::floor<date::days>(*start));
  }
  // The day can still be missing here when a bare date came as the start, or when a time text came
  // with a start but no date. The start then supplies it.
  date::year_month_day base = day ? *day : date::year_month_day(date::floor<date::days>(*start));
  Settled out;
  out.event_date = stored_date(base);
  if (time) out.event_time = fmt::format("{:02d}:{:02d}", time->first, time->second);
  local_us at = time ? at_time(base, time->first, time->second) : at_time(base, 0, 0);
  out.start_time = stored_datetime(start ? *start : at);
  // Read from left to right: the end as given, then the date at the known time, then the start,
  // then midnight of the date. An event with a time and no end therefore ends at that time, with
  // no length added.
  out.end_time = stored_datetime(end ? *end : time ? at : start ? *start : at);
  out.all_day = all_day.is_boolean() ? all_day.get<bool>() : !time;
  return out;
}

// Writes all five columns, a null event_time included, so that no older value of one survives
// beside new values of the others.
void store_settled(json& row, const Settled& s) {
  row["event_date"] = s.event_date;
  row["event_time"] = s.event_time;
  row["start_time"] = s.start_time;
  row["end_time"] = s.end_time;
  row["all_day"] = s.all_day;
}

json event_answer(const json& r) {
  // The attendees are decoded first because a null column is answered as an empty array. A null
  // recurrence stays null.
  json attendees = db::json_column(ja::member(r, "attendees"));
  return json{{"id", ja::member(r, "id")},
              {"title", ja::member(r, "title")},
              {"description", ja::member(r, "description")},
              {"event_date", ja::member(r, "event_date")},
              {"event_time", ja::member(r, "event_time")},
              {"start_time", iso_time(ja::member(r, "start_time"))},
              {"end_time", iso_time(ja::member(r, "end_time"))},
              {"all_day", flag(ja::member(r, "all_day"))},
              {"location", ja::member(r, "location")},
              {"note", ja::member(r, "note")},
              {"recurrence_id", ja::member(r, "recurrence_id")},
              {"recurrence_frequency", ja::member(r, "recurrence_frequency")},
              {"recurrence_until", ja::member(r, "recurrence_until")},
              {"recurrence", db::json_column(ja::member(r, "recurrence"))},
              {"attendees", attendees.is_null() ? json::array() : attendees},
              {"is_archived", flag(ja::member(r, "is_archived"))},
              {"created_at", iso_time(ja::member(r, "created_at"))},
              {"updated_at", iso_time(ja::member(r, "updated_at"))}};
}

// ---- routes ----

const RecordKind kEvent = {.table = &storage::WorkspaceTableNames::calendar_events,
                           .name = "Calendar event",
                           .entity = "calendar_event",
                           .param = "event_id",
                           .answer = event_answer};

// The last argument marks the kind as archivable: archived events are left out unless the query
// has archived=true.
http::Response list_events(Services& s, http::Request& req) {
  return http::Response::json_body(all_records(s, req, kEvent, true));
}

// Only the empty text is ruled out. A text of blanks still counts as text.
bool has_text(const json& v) { return v.is_string() && !v.get<std::string>().empty(); }

http::Response create_event(Services& s, http::Request& req) {
  std::string key = caller_key(s, req);
  json body = req.valid_body();
  // An absent field reads as null, so settle and has_text treat a field that was not sent like one
  // sent as null.
  auto field = [&body](const char* k) { return body.value(k, json()); };
  // Settled before the user's database is opened: a refusal leaves nothing behind.
  Settled settled =
      settle(field("event_date"), field("event_time"), field("start_time"), field("end_time"), field("all_day"));
  // create_record runs this callback in the user's session, takes care of the client's id, and
  // answers the stored row through event_answer. The callback only shapes the row, so it ignores
  // its own arguments and uses the captured body.
  return create_record(s, key, body, kEvent, [&](db::Session&, const json&) {
    // Description and note stand in for each other: a body with only a note "bring slides" stores
    // that text in both columns. If neither has text, each takes the other's value as it came,
    // null or empty.
    json row = {{"title", body["title"]},
                {"description", has_text(field("description")) ? field("description") : field("note")},
                {"note", has_text(field("note")) ? field("note") : field("description")}};
    copy_sent(row, body,
              {"location", "recurrence_id", "recurrence_frequency", "recurrence_until", "recurrence", "attendees"});
    // The date and time fields are missing from the copied names because they must be stored as
    // settled, for example "09:05" for a sent "9:05".
    store_settled(row, settled);
    return row;
  });
}

json event_changes(const json& row, const json& body) {
  json changes = json::object();
  // The date and time are copied as sent for now, so that a null sent on purpose can be told from
  // an absent field below. store_settled then replaces them with their settled form.
  copy_sent(changes, body,
            {"title", "description", "location", "note", "recurrence", "recurrence_id", "recurrence_frequency",
             "recurrence_until", "attendees", "event_date", "event_time"});
  if (body.contains("is_archived")) changes["is_archived"] = flag(body["is_archived"]);
  // Start and end come from this body only; the stored ones are settled again from date and time.
  json all_day =
      body.contains("all_day") && !body["all_day"].is_null() ? body["all_day"] : json(flag(ja::member(row, "all_day")));
  // A sent date or time wins over the stored one, even when it is null: clearing event_date
  // without sending a start_time ends in the 400 of settle. For a row on 2026-01-31 at "09:00", a
  // body with only event_time "10:30" moves both start and end to 10:30 on that day.
  Settled settled = settle(changes.contains("event_date") ? changes["event_date"] : ja::member(row, "event_date"),
                           changes.contains("event_time") ? changes["event_time"] : ja::member(row, "event_time"),
                           body.value("start_time", json()), body.value("end_time", json()), all_day);
  store_settled(changes, settled);
  return changes;
}

http::Response update_event(Services& s, http::Request& req) {
  std::string key = caller_key(s, req);
  // Uses sent_fields rather than valid_body, because event_changes must know which fields the
  // client really sent.
  return update_record(s, req, key, sent_fields(req), kEvent,
                       [](db::Session&, const json& row, const json& body) { return event_changes(row, body); });
}

http::Response delete_event(Services& s, http::Request& req) { return delete_record(s, req, kEvent); }

// ---- the feed ----

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// A text value of a content line: control characters other than tab and line breaks dropped, then
// backslash, line breaks, comma and semicolon escaped.
std::string escape_text(const json& v) {
  if (!v.is_string()) return "";
  const std::string& in = v.get_ref<const std::string&>();
  std::string out;
  out.reserve(in.size());
  // One pass over the input, so the backslashes it adds are not escaped again. Each comma or
  // semicolon gains a backslash, and a line break becomes a backslash and the letter n.
  for (size_t i = 0; i < in.size(); ++i) {
    unsigned char c = in[i];
    if (c == '\\') out += "\\\\";
    else if (c == '\r' || c == '\n') {
      // Skips the second half of a CR LF pair, so that it gives one escaped line break and not
      // two.
      if (c == '\r' && i + 1 < in.size() && in[i + 1] == '\n') ++i;
      out += "\\n";
    } else if (c == ',') out += "\\,";
    else if (c == ';') out += "\\;";
    else if (c == '\t' || !is_control(c)) out += static_cast<char>(c);
  }
  return out;
}

// A value written without escaping (the calendar name, a UID): control characters but tab dropped.
std::string plain(const std::string& in) {
  std::string out;
  for (unsigned char c : in)
    if (c == '\t' || !is_control(c)) out += static_cast<char>(c);
  return out;
}

// Cut to whole seconds first, because %S would print the fraction of a finer time and the
// iCalendar form has no place for it.
std::string utc_stamp(local_time::sys_us t) { return date::format("%Y%m%dT%H%M%SZ", date::floor<seconds>(t)); }
std::string utc_of_local(local_us t) { return utc_stamp(local_time::to_utc(t)); }
std::string day_digits(const date::year_month_day& d) { return date::format("%Y%m%d", d); }

// An unknown or empty frequency gives nullptr, and event_lines then writes no RRULE, so the event
// appears once. Letter case does not matter. "biweekly" has no FREQ value of its own and is
// written as every second week.
const char* rrule_parts(const std::string& frequency) {
  std::string f = str::lower(frequency);
  if (f == "daily") return "FREQ=DAILY";
  if (f == "weekly") return "FREQ=WEEKLY";
  if (f == "biweekly") return "FREQ=WEEKLY;INTERVAL=2";
  if (f == "monthly") return "FREQ=MONTHLY";
  if (f == "yearly") return "FREQ=YEARLY";
  return nullptr;
}

// The content lines of one event, or nullopt when a stored date or time cannot be read.
std::optional<std::vector<std::string>> event_lines(const json& r, const std::string& stamp,
                                                    const std::string& feed_slug) {
  auto day = parse_date(ja::member(r, "event_date"));
  if (!day) return std::nullopt;
  // The UID is built from the row id and the feed slug, so it stays the same from one fetch to the
  // next. Calendar programs use it to recognise an event they already hold instead of adding it
  // again.
  std::vector<std::string> out = {"BEGIN:VEVENT", "UID:" + plain(ja::as_text(r["id"])) + "@" + plain(feed_slug),
                                  "DTSTAMP:" + stamp};
  json time_v = ja::member(r, "event_time");
  // The flag wins even when a time is stored, and a row without a time is treated as all-day
  // whatever its flag says.
  bool all_day = flag(ja::member(r, "all_day")) || time_v.is_null() || str_or_empty(time_v).empty();
  std::optional<date::year_month_day> until;
  if (!ja::member(r, "recurrence_until").is_null()) {
    until = parse_date(ja::member(r, "recurrence_until"));
    // Leaving the event out is preferred to writing its rule without an end, which would make it
    // repeat for ever.
    if (!until) return std::nullopt;
  }
  std::string until_text;
  if (all_day) {
    out.push_back("DTSTART;VALUE=DATE:" + day_digits(*day));
    // DTEND is exclusive in iCalendar, so a single day ends on the next: 20260131 gives 20260201.
    // Going through sys_days carries the step over month and year ends.
    out.push_back("DTEND;VALUE=DATE:" + day_digits(date::sys_days(*day) + date::days(1)));
    if (until) until_text = day_digits(*until);
  } else {
    try {
      local_us start;
      if (ja::member(r, "start_time").is_string()) {
        start = local_time::parse_local_datetime(r["start_time"].get<std::string>());
      } else {
        // Used only for a row whose start_time is not text: the start is then put together from
        // the date and the time, and the one-hour default below applies if there is no end either.
        auto hm = parse_hhmm(str::trim(str_or_empty(time_v)));
        if (!hm) return std::nullopt;
        start = at_time(*day, hm->first, hm->second);
      }
      local_us end = ja::member(r, "end_time").is_string()
                         ? local_time::parse_local_datetime(r["end_time"].get<std::string>())
                         : start + hours(1);
      out.push_back("DTSTART:" + utc_of_local(start));
      out.push_back("DTEND:" + utc_of_local(end));
    } catch (const std::exception&) {
      return std::nullopt;
    }
    // UNTIL has to match the kind of DTSTART: a plain date for all-day events, a UTC time for
    // timed ones. The last second of the local day is used so that an occurrence on the final day
    // still counts, whatever its time.
    if (until) until_text = utc_of_local(at_time(*until, 23, 59) + seconds(59));
  }
  json note = ja::member(r, "note");
  for (const auto& [name, value] : {std::pair<const char*, json>{"SUMMARY", ja::member(r, "title")},
                                    {"DESCRIPTION", has_text(note) ? note : ja::member(r, "description")},
                                    {"LOCATION", ja::member(r, "location")}}) {
    // A property whose value is missing, not text, or empty after escaping is left out rather than
    // written with nothing behind the colon.
    std::string escaped = escape_text(value);
    if (!escaped.empty()) out.push_back(std::string(name) + ":" + escaped);
  }
  if (const char* parts = rrule_parts(str_or_empty(ja::member(r, "recurrence_frequency")))) {
    std::string rule = std::string("RRULE:") + parts;
    // The end date is written only along with a known frequency. Without one it has no effect on
    // the output.
    if (until) rule += ";UNTIL=" + until_text;
    out.push_back(rule);
  }
  out.push_back("END:VEVENT");
  return out;
}

// The user key whose settings hold this feed token (a text, or an object whose `token` is one).
std::optional<std::string> feed_user(Services& s, const std::string& token) {
  // An empty token must stop here, because a stored empty text would compare equal to it.
  if (token.empty()) return std::nullopt;
  const fs::path& users = s.storage.files().users_dir();
  std::error_code ec;
  // With the error code form a users folder that is missing or cannot be read ends the loop
  // instead of throwing, and the caller then answers 404.
  fs::directory_iterator it(users, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.rfind("user_", 0) != 0 || !it->is_directory(ec)) continue;
    // Drops the five characters of "user_", so the folder "user_ab" gives the key "ab".
    std::string key = name.substr(5);
    json stored;
    try {
      stored = read_settings(s, key).value("calendar_feed_token", json());
    } catch (const std::exception&) {
      continue;  // a folder whose name is no valid key
    }
    if (stored.is_object()) stored = stored.value("token", json());
    if (stored.is_string() && stored.get_ref<const std::string&>() == token) return key;
  }
  return std::nullopt;
}

// The token alone decides whose events are served; no caller_key is involved. The calendar header
// comes first, then the lines of each event, then the closing line, and they are joined only at
// the end.
http::Response calendar_feed(Services& s, http::Request& req) {
  auto key = feed_user(s, req.param("token"));
  if (!key) throw http::HttpError(404, "Calendar feed not found");
  const Settings settings = Settings::from(s.env);
  const std::string& tag = settings.tag;
  std::vector<std::string> lines = {"BEGIN:VCALENDAR", "VERSION:2.0",
                                    "PRODID:-//" + plain(tag) + "//Zomwell Platform//EN", "CALSCALE:GREGORIAN",
                                    "X-WR-CALNAME:" + plain(tag + " (" + *key + ")")};
  // Taken once, so all events of one answer carry the same DTSTAMP.
  std::string stamp = utc_stamp(local_time::now_utc());
  auto db = user_read_session(s, *key);
  const std::string& table = tables(s).calendar_events;
  // COALESCE makes a row with a null is_archived count as not archived; a plain comparison with 0
  // would leave it out.
  for (const auto& r : db->query("SELECT * FROM " + q(table) + " WHERE COALESCE(" + q("is_archived") +
                                 ", 0) = 0 ORDER BY event_date ASC, start_time ASC")) {
    auto event = event_lines(r, stamp, settings.feed_slug);
    if (!event) {
      // One unreadable row costs only itself: it is logged with its id and the rest of the feed is
      // still served.
      logger()->warn("Calendar feed of {}: event {} left out, its date or time cannot be read", *key,
                     ja::as_text(r["id"]));
      continue;
    }
    lines.insert(lines.end(), event->begin(), event->end());
  }
  lines.push_back("END:VCALENDAR");
  std::string body;
  // iCalendar requires CR LF after each content line, the last one included.
  for (const auto& l : lines) body += l + "\r\n";
  return http::Response::text(std::move(body), "text/calendar; charset=utf-8");
}

}  // namespace

void add_calendar_routes(http::Router& r, Services& s) {
  // The parameter name comes from kEvent, so the path pattern and the record lookup cannot drift
  // apart. The feed below is registered directly on the router because it does not belong to the
  // standard record routes with their reader and writer access.
  add_record_routes(r, {.path = "/calendar-events",
                        .param = kEvent.param,
                        .list = with(s, list_events),
                        .list_query = {http::bool_field("archived").def(false)},
                        .listed = "Calendar events, archived ones on request",
                        .create = with(s, create_event),
                        .create_body = event_create(),
                        .created = "Create a calendar event",
                        .update = with(s, update_event),
                        .update_body = event_update(),
                        .updated = "Update a calendar event",
                        .remove = with(s, delete_event),
                        .removed = "Delete a calendar event"});
  // Open to calendar programs: the token in the path is the only credential.
  r.get("/calendar-feed/{token}", with(s, calendar_feed))
      .describe("The user's calendar events as an iCalendar feed")
      .secret_param("token");
}

}  // namespace zom::workspace
