// Notes (free texts, optionally tied to a list or project, with tags, attachments and a header
// image) and reminders (dated entries with a time text, a status and a snooze value).
#include "base/json_access.h"
#include "base/strings.h"
#include "db/tables.h"
#include "features/workspace/common.h"

namespace zom::workspace {

namespace ja = json_access;

// Accepts a calendar date written as YYYY-MM-DD. Returning nullopt means valid and a text is the
// error message. It stands outside the unnamed namespace, so other source files can link to it.
std::optional<std::string> check_date(json& v) {
  // A value that is not text is passed over without an error or a change.
  if (!v.is_string()) return std::nullopt;
  std::string s = str::trim(v.get<std::string>());
  // The length is tested first, so positions 4 and 7 exist when they are read. The loop below then
  // requires digits at the other eight places.
  bool shape = s.size() == 10 && s[4] == '-' && s[7] == '-';
  for (size_t i = 0; shape && i < s.size(); ++i)
    if (i != 4 && i != 7 && (s[i] < '0' || s[i] > '9')) shape = false;
  if (!shape) return "Input should be a valid date";
  // The shape test has already guaranteed digits, so stoi cannot throw here.
  int y = std::stoi(s.substr(0, 4)), m = std::stoi(s.substr(5, 2)), d = std::stoi(s.substr(8, 2));
  // February is listed with 29 days; the leap-year test below takes the 29th away in other years.
  static const int days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // The month's range is tested before days[m - 1] is read, and short-circuiting keeps the index
  // between 0 and 11. 2024-02-29 passes; 2023-02-29 and 1900-02-29 fail, since 1900 divides by 100
  // but not by 400.
  if (y < 1 || m < 1 || m > 12 || d < 1 || d > days[m - 1] || (m == 2 && d == 29 && !leap))
    return "Input should be a valid date";
  // The trimmed text is written back, so " 2024-02-29 " goes on as "2024-02-29" and the handlers
  // need no trimming of their own.
  v = s;
  return std::nullopt;
}

namespace {

// Fields that creating and updating a note have in common, kept in one place so that the two
// schemas stay in step. Title and content are added by each schema, as they are required only on
// creation.
std::vector<http::Field> note_fields() {
  return {http::arr_field("tags").nullable().items(http::FieldType::String), text("list_id", kName),
          http::arr_field("attachments").nullable().items(http::FieldType::Object), text("header_image_url", kLarge),
          text("url", kFree)};
}

const http::SchemaPtr& note_create() {
  static const http::SchemaPtr s = http::make_schema(
      "WorkspaceNoteCreate",
      joined({text("id", kName).check(check_client_id), http::str_field("title").required().max_len(kFree),
              http::str_field("content").required().max_len(kLarge)},
             note_fields()));
  return s;
}

// Nothing is required, and is_archived appears here alone: a note can be archived by an update but
// not created archived.
const http::SchemaPtr& note_update() {
  static const http::SchemaPtr s =
      http::make_schema("WorkspaceNoteUpdate",
                        joined({http::str_field("title").max_len(kFree), http::str_field("content").max_len(kLarge),
                                http::bool_field("is_archived").nullable()},
                               note_fields()));
  return s;
}

// The date runs through check_date, which may rewrite it to its trimmed form. Status is optional
// here, because create_reminder supplies a default.
const http::SchemaPtr& reminder_create() {
  static const http::SchemaPtr s = http::make_schema(
      "WorkspaceReminderCreate",
      {text("id", kName).check(check_client_id), http::str_field("title").required().max_len(kFree),
       http::str_field("remind_date").required().max_len(64).format("date").check(check_date),
       text("remind_time", kName), text("status", kName), http::int_field("snooze_until").nullable()});
  return s;
}

// Fields may be left out, but a remind_date that is sent meets the same check as on creation.
const http::SchemaPtr& reminder_update() {
  static const http::SchemaPtr s = http::make_schema(
      "WorkspaceReminderUpdate",
      {http::str_field("title").max_len(kFree),
       http::str_field("remind_date").max_len(64).format("date").check(check_date), text("remind_time", kName),
       text("status", kName), http::int_field("snooze_until").nullable()});
  return s;
}

// Turns a column that holds nothing into [], so tags and attachments are not answered as null.
json list_or_empty(const json& stored) {
  json v = db::json_column(stored);
  return v.is_null() ? json::array() : v;
}

json note_answer(const json& r) {
  return json{{"id", ja::member(r, "id")},
              {"title", ja::member(r, "title")},
              {"content", ja::member(r, "content")},
              {"tags", list_or_empty(ja::member(r, "tags"))},
              {"list_id", ja::member(r, "list_id")},
              {"attachments", list_or_empty(ja::member(r, "attachments"))},
              {"header_image_url", ja::member(r, "header_image_url")},
              {"url", ja::member(r, "url")},
              {"is_archived", flag(ja::member(r, "is_archived"))},
              {"created_at", iso_time(ja::member(r, "created_at"))},
              {"updated_at", iso_time(ja::member(r, "updated_at"))}};
}

// The date, time text, status and snooze value are answered as stored; just the two timestamps are
// reformatted.
json reminder_answer(const json& r) {
  return json{{"id", ja::member(r, "id")},
              {"title", ja::member(r, "title")},
              {"remind_date", ja::member(r, "remind_date")},
              {"remind_time", ja::member(r, "remind_time")},
              {"status", ja::member(r, "status")},
              {"snooze_until", ja::member(r, "snooze_until")},
              {"created_at", iso_time(ja::member(r, "created_at"))},
              {"updated_at", iso_time(ja::member(r, "updated_at"))}};
}

// A note's list as stored: none for null or an empty text, else the list it names (400 when none).
json note_list(Services& s, db::Session& db, const json& sent) {
  std::string text = str_or_empty(sent);
  // A null list is stored when null or "" is sent, which is how an update unties a note from its
  // list.
  if (text.empty()) return nullptr;
  // Resolving comes first so that the existence check runs on the server's id; the text as sent is
  // passed along as well.
  std::string list = resolve_server_id(s, db, "project", text);
  require_list(s, db, list, text);
  return list;
}

// The files a note names: its attachments and its header image.
void note_files(const json& row, std::vector<std::string>& urls) {
  // The attachments column is decoded before it is searched, while the header image column is
  // handed over as it stands.
  iter_attachment_urls(db::json_column(ja::member(row, "attachments")), urls);
  iter_attachment_urls(ja::member(row, "header_image_url"), urls);
}

// stored_files tells the shared record code which files a note names. kReminder leaves it out
// because a reminder's fields name no files.
const RecordKind kNote = {.table = &storage::WorkspaceTableNames::notes,
                          .name = "Note",
                          .entity = "note",
                          .param = "note_id",
                          .answer = note_answer,
                          .stored_files = note_files};

const RecordKind kReminder = {.table = &storage::WorkspaceTableNames::reminders,
                              .name = "Reminder",
                              .entity = "reminder",
                              .param = "reminder_id",
                              .answer = reminder_answer};

http::Response list_notes(Services& s, http::Request& req) {
  // The last argument is the one difference from list_reminders: notes have an is_archived column,
  // and the reminder fields include none.
  return http::Response::json_body(all_records(s, req, kNote, true));
}

http::Response create_note(Services& s, http::Request& req) {
  std::string key = caller_key(s, req);
  // The shared code calls this function to turn the body into a row. list_id is set only when it
  // was sent, and resolving it needs the session, so it cannot be done before the call.
  return create_record(s, key, req.valid_body(), kNote, [&s](db::Session& db, const json& body) {
    json row = {{"title", body["title"]}, {"content", body["content"]}};
    if (body.contains("list_id")) row["list_id"] = note_list(s, db, body["list_id"]);
    copy_sent(row, body, {"tags", "attachments", "header_image_url", "url"});
    return row;
  });
}

http::Response update_note(Services& s, http::Request& req) {
  std::string key = caller_key(s, req);
  return update_record(s, req, key, sent_fields(req), kNote, [&s](db::Session& db, const json&, const json& body) {
    json changes = json::object();
    copy_sent(changes, body, {"title", "content", "tags", "attachments", "header_image_url", "url"});
    // The field may be sent as null, so it goes through flag, which gives false or true for the
    // column.
    if (body.contains("is_archived")) changes["is_archived"] = flag(body["is_archived"]);
    // Leaving list_id out keeps the note where it is; sending null or "" unties it. An id that
    // names no list is refused in note_list before any change is returned.
    if (body.contains("list_id")) changes["list_id"] = note_list(s, db, body["list_id"]);
    return changes;
  });
}

http::Response delete_note(Services& s, http::Request& req) { return delete_record(s, req, kNote); }

http::Response list_reminders(Services& s, http::Request& req) {
  return http::Response::json_body(all_records(s, req, kReminder, false));
}

http::Response create_reminder(Services& s, http::Request& req) {
  std::string key = caller_key(s, req);
  return create_record(s, key, req.valid_body(), kReminder, [](db::Session&, const json& body) {
    // A missing, null or empty status becomes "pending", so a new reminder has a status from the
    // start.
    std::string status = str_or_empty(body.value("status", json()));
    json row = {{"title", body["title"]},
                {"remind_date", body["remind_date"]},
                {"status", status.empty() ? "pending" : status}};
    // These two are optional and are taken over as sent, without a default.
    copy_sent(row, body, {"remind_time", "snooze_until"});
    return row;
  });
}

// The sent fields are the changes as they stand.
http::Response update_reminder(Services& s, http::Request& req) {
  std::string key = caller_key(s, req);
  // Works because the schema's field names are also the column names. Unlike on creation, an empty
  // status is not turned into "pending".
  return update_record(s, req, key, sent_fields(req), kReminder,
                       [](db::Session&, const json&, const json& sent) { return sent; });
}

http::Response delete_reminder(Services& s, http::Request& req) { return delete_record(s, req, kReminder); }

}  // namespace

void add_note_routes(http::Router& r, Services& s) {
  // A function and not one shared vector, so each set of routes gets its own copy of the query
  // fields.
  auto archived = [] { return std::vector<http::Field>{http::bool_field("archived").def(false)}; };
  // The path parameter's name comes from kNote, so the route and the shared handlers, which are
  // given the same record kind, use one name. Reminders do likewise with kReminder.
  add_record_routes(r, {.path = "/notes",
                        .param = kNote.param,
                        .list = with(s, list_notes),
                        .list_query = archived(),
                        .listed = "Notes, archived ones on request",
                        .create = with(s, create_note),
                        .create_body = note_create(),
                        .created = "Create a note",
                        .update = with(s, update_note),
                        .update_body = note_update(),
                        .updated = "Update a note",
                        .remove = with(s, delete_note),
                        .removed = "Delete a note and its stored files"});
  add_record_routes(r, {.path = "/reminders",
                        .param = kReminder.param,
                        .list = with(s, list_reminders),
                        .list_query = archived(),
                        .listed = "Reminders",
                        .create = with(s, create_reminder),
                        .create_body = reminder_create(),
                        .created = "Create a reminder",
                        .update = with(s, update_reminder),
                        .update_body = reminder_update(),
                        .updated = "Update a reminder",
                        .remove = with(s, delete_reminder),
                        .removed = "Delete a reminder"});
}

}  // namespace zom::workspace
