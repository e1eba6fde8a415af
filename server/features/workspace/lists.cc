// Lists and projects: rows of one list table told apart by is_project; project listing with storage
// use, deletion with files and preferences, the note-attachment archive and the default-list seeding.
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/json_access.h"
#include "base/json_reader.h"
#include "base/log.h"
#include "base/strings.h"
#include "db/tables.h"
#include "features/workspace/common.h"
#include "services/archive/zip_writer.h"
#include "services/storage/file_storage_manager.h"

namespace zom::workspace {

namespace ja = json_access;

namespace fs = std::filesystem;

namespace {

auto& logger() { return log::named<"zom.workspace">(); }

constexpr db::Dialect kSqlite = db::Dialect::kSqlite;

// One schema serves both /projects and /lists, and only name is required. The handlers pick what
// applies: create_list reads project_id and create_project reads banner_image_url.
const http::SchemaPtr& create_schema() {
  static const http::SchemaPtr s = http::make_schema(
      "WorkspaceListCreate",
      {text("id", kName).check(check_client_id), http::str_field("name").required().max_len(kName),
       text("description", kLarge), text("color", kName).def("#3B82F6"), text("icon", kName),
       text("header_image_url", kLarge), text("banner_image_url", kLarge), text("project_id", kName)});
  return s;
}

// Nothing is required here, because an update changes just the fields that were sent. There is no
// id field, so the id comes from the path.
const http::SchemaPtr& update_schema() {
  static const http::SchemaPtr s =
      http::make_schema("WorkspaceListUpdate", {http::str_field("name").max_len(kName), text("description", kLarge),
                                                text("color", kName), http::bool_field("is_archived").nullable(),
                                                text("icon", kName), text("header_image_url", kLarge),
                                                text("banner_image_url", kLarge), text("project_id", kName)});
  return s;
}

std::vector<http::Field> archived_query() { return {http::bool_field("archived").def(false)}; }

// Columns with a default take it when null is stored.
json column_value(const std::string& column, const json& v) {
  // Only null is replaced, so a sent value such as "" or false is kept. Examples: a null icon
  // becomes "List", a null is_archived becomes false, and a null description stays null because
  // that column has no default here.
  if (!v.is_null()) return v;
  if (column == "color") return "#3B82F6";
  if (column == "icon") return "List";
  if (column == "is_archived" || column == "is_project") return false;
  return v;
}

// project_id is a parameter rather than read from the row, because list_lists may have found the
// project in the description's metadata while the column is empty. Create and update pass the
// stored column.
json list_answer(const json& r, const json& project_id) {
  return json{{"id", ja::member(r, "id")},
              {"name", ja::member(r, "name")},
              {"description", ja::member(r, "description")},
              {"color", ja::member(r, "color")},
              {"icon", ja::member(r, "icon")},
              {"header_image_url", ja::member(r, "header_image_url")},
              {"project_id", project_id},
              {"is_archived", flag(ja::member(r, "is_archived"))},
              {"created_at", iso_time(ja::member(r, "created_at"))},
              {"updated_at", iso_time(ja::member(r, "updated_at"))}};
}

// The parts of a project that live inside its description's metadata and not in columns of their
// own.
struct ProjectMeta {
  json banner, day_notes, reminders;
};

// Missing or null day notes and reminders become [], so a client can loop over them without a
// test; a missing banner is left as ja::member gives it. The contains test comes before the index
// because indexing a non-const object would add the key.
ProjectMeta project_meta(const json& row) {
  json meta = safe_parse_metadata(ja::member(row, "description"));
  ProjectMeta m;
  m.banner = ja::member(meta, "banner_image_url");
  m.day_notes = meta.contains("dayNotes") && !meta["dayNotes"].is_null() ? meta["dayNotes"] : json::array();
  m.reminders = meta.contains("reminders") && !meta["reminders"].is_null() ? meta["reminders"] : json::array();
  return m;
}

// A project as answered: its list's columns and its metadata's banner, day notes and reminders;
// `extra` (the listing's storage use) stands before the times.
json project_answer(const json& r, const json& extra = json::object()) {
  ProjectMeta m = project_meta(r);
  json out = {{"id", ja::member(r, "id")},
              {"name", ja::member(r, "name")},
              {"description", ja::member(r, "description")},
              {"color", ja::member(r, "color")},
              {"icon", ja::member(r, "icon")},
              {"header_image_url", ja::member(r, "header_image_url")},
              {"banner_image_url", m.banner},
              {"day_notes", m.day_notes},
              {"reminders", m.reminders},
              {"is_archived", flag(ja::member(r, "is_archived"))}};
  // A key in extra that is already in the answer replaces its value. The two times are written
  // afterwards and so cannot be replaced by it.
  for (const auto& [k, v] : extra.items()) out[k] = v;
  out["created_at"] = iso_time(ja::member(r, "created_at"));
  out["updated_at"] = iso_time(ja::member(r, "updated_at"));
  return out;
}

// The project a plain list's metadata names: projectId when it holds a value, else project_id.
std::optional<std::string> meta_project(const json& meta) {
  for (const char* k : {"projectId", "project_id"}) {
    json v = ja::member(meta, k);
    // Null and "" fall through to the next key, so {"projectId": "", "project_id": "p1"} names
    // "p1". With both keys filled, projectId wins.
    if (v.is_null() || (v.is_string() && v.get<std::string>().empty())) continue;
    return ja::as_text(v);
  }
  return std::nullopt;
}

// The text starts with " AND", so it must follow a WHERE condition. COALESCE makes a null
// is_archived count as not archived. Asking for archived rows removes the filter, so the answer
// then holds archived and current rows together.
std::string archived_clause(bool archived) { return archived ? "" : " AND COALESCE(" + q("is_archived") + ", 0) = 0"; }

// ---- storage use ----

// Bytes of the Base64 text after the first ","; nullopt when it does not decode.
std::optional<long long> data_url_size(const std::string& text) {
  auto comma = text.find(',');
  // A text without a comma is taken as Base64 from its first character.
  std::string_view b64 = comma == std::string::npos ? std::string_view(text) : std::string_view(text).substr(comma + 1);
  // Only characters are counted and nothing is decoded, which spares a buffer for large images.
  // Characters outside the alphabet, such as line breaks, are passed over.
  long long n = 0, pads = 0;
  for (char c : b64) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/') ++n;
    else if (c == '=') ++pads;
  }
  // Four characters carry three bytes. "QUJD" has n = 4 and gives 3. "QUI=" has n = 3 with one pad
  // and gives 0 + 2. "QQ==" has n = 2 with two pads and gives 0 + 1. A remainder of 1 cannot
  // encode a byte, and a remainder of 2 or 3 without its padding counts as undecodable.
  long long whole = n / 4 * 3;
  switch (n % 4) {
    case 0: return whole;
    case 2: return pads >= 2 ? std::optional<long long>(whole + 1) : std::nullopt;
    case 3: return pads >= 1 ? std::optional<long long>(whole + 2) : std::nullopt;
    default: return std::nullopt;
  }
}

// Reads a byte count from a number or from a text that is a number as a whole. " 42 " gives 42,
// "12.9" gives 12 and -5 gives 0, while "12kb", "" and values of other types give nullopt, so the
// caller can try its next source.
std::optional<long long> number_of(const json& v) {
  double d;
  if (v.is_number()) {
    d = v.get<double>();
  } else if (v.is_string()) {
    std::string t = str::trim(v.get<std::string>());
    if (t.empty()) return std::nullopt;
    char* end = nullptr;
    d = std::strtod(t.c_str(), &end);
    // strtod stops at the first character it cannot use, so the end must be reached or the text
    // has a tail such as "kb".
    if (end != t.c_str() + t.size()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  // strtod also accepts "inf" and "nan", which have no integer value, so they are turned away
  // before the cast.
  if (!std::isfinite(d)) return std::nullopt;
  // The cap of 9.0e18 lies below the largest long long, about 9.22e18, so a huge positive value is
  // cut down before the cast and does not overflow it.
  return std::max(0LL, static_cast<long long>(std::min(d, 9.0e18)));
}

// Sizes attachment entries on behalf of one caller, whose key is used to collect and resolve
// storage references. It keeps a reference to Services and must not outlive it. The set of files
// already counted belongs to the caller, so one counter can serve several projects.
class StorageCounter {
 public:
  StorageCounter(Services& s, std::string key) : s_(s), key_(std::move(key)) {}

  // Sizes one attachment entry, which may be a URL text or an object. Only files looked up on disk
  // are entered in counted; sizes stated in an entry and inline data are added for each entry that
  // carries them. An entry of any other type counts as 0.
  long long entry_size(const json& e, std::set<StorageRef>& counted) {
    if (e.is_string()) {
      std::string t = str::trim(e.get<std::string>());
      // Inline data is measured from its own text. When that does not decode it counts as 0, with
      // no attempt to read it as a file reference.
      if (str::starts_with(t, "data:")) return data_url_size(t).value_or(0);
      return files_size({e.get<std::string>()}, counted);
    }
    if (e.is_object()) {
      // The first key that holds a readable number ends the search, even when it is 0, and the
      // disk is not touched. {"size": "big", "file_size": 10} gives 10, since "big" yields
      // nullopt.
      for (const char* k : {"size", "file_size", "original_size", "size_bytes"})
        if (auto n = number_of(ja::member(e, k))) return *n;
      // Data that does not decode is no answer here; the entry's URLs are tried next.
      if (e.contains("data") && e["data"].is_string())
        if (auto n = data_url_size(e["data"].get<std::string>())) return *n;
      std::vector<std::string> urls;
      iter_attachment_urls(e, urls);
      return files_size(urls, counted);
    }
    return 0;
  }

 private:
  long long files_size(const std::vector<std::string>& urls, std::set<StorageRef>& counted) {
    long long total = 0;
    for (const auto& ref : collect_storage_references(urls, key_)) {
      // A file named by several entries adds its size once per set. list_projects keeps one set
      // for each project, so a file used in two projects counts in both.
      if (counted.count(ref)) continue;
      auto file = resolve_reference(s_, ref, key_);
      if (!file) continue;
      // With an error code, file_size reports a file that is gone or unreadable without throwing,
      // so one bad reference does not fail the whole listing.
      std::error_code ec;
      auto size = fs::file_size(*file, ec);
      if (ec) continue;
      total += static_cast<long long>(size);
      // The reference is marked only after its size was read, so one that could not be resolved or
      // measured is not recorded as counted.
      counted.insert(ref);
    }
    return total;
  }

  Services& s_;
  std::string key_;
};

// A project's own limit overrides the configured one when it is a positive number. The first key
// holding a number decides: {"storageLimitBytes": 0, "storage_limit_bytes": 5} gives the
// configured limit. A text such as "500" is skipped.
long long limit_of(const json& meta, long long configured) {
  for (const char* k : {"storageLimitBytes", "storage_limit_bytes"}) {
    json v = ja::member(meta, k);
    if (!v.is_number()) continue;
    long long n = std::max(0LL, static_cast<long long>(v.get<double>()));
    return n == 0 ? configured : n;
  }
  return configured;
}

// ---- project routes ----

http::Response list_projects(Services& s, http::Request& req) {
  // The listing runs in three passes: projects first, then plain lists with their note
  // attachments, then tasks. Each later pass depends on a map filled by the one before, so their
  // order matters.
  std::string key = caller_key(s, req);
  bool archived = req.valid_query().value("archived", false);
  const long long storage_limit = Settings::from(s.env).storage_limit_bytes;
  auto db = user_read_session(s, key);
  const auto& t = tables(s);
  json projects = db->query("SELECT * FROM " + q(t.lists) + " WHERE " + q("is_project") + " = 1" +
                            archived_clause(archived) + " ORDER BY rowid");
  // Bytes used by each listed project. Its keys also serve as the set of known projects, which is
  // why every project gets a 0 entry before any list is looked at.
  std::map<std::string, long long> used;
  std::map<std::string, std::set<StorageRef>> counted;
  for (const auto& p : projects) used[ja::as_text(p["id"])] = 0;

  // Plain lists count toward the project their metadata names.
  std::map<std::string, std::string> list_project;
  StorageCounter counter(s, key);
  // There is no archive filter here, so the attachments of archived plain lists count toward their
  // project too.
  for (const auto& l : db->query("SELECT id, description FROM " + q(t.lists) + " WHERE COALESCE(" + q("is_project") +
                                 ", 0) = 0 ORDER BY rowid")) {
    json meta = safe_parse_metadata(ja::member(l, "description"));
    auto project = meta_project(meta);
    // Lists without a project are dropped, and so are those whose project is not in this listing,
    // for example an archived one that was not asked for.
    if (!project || !used.count(*project)) continue;
    // Remembered for the task pass, which knows a task's list but not its project.
    list_project[ja::as_text(l["id"])] = *project;
    // The presence of projectNotes decides, not its content: when the key exists, notes is not
    // consulted, even if projectNotes is null.
    json notes = meta.contains("projectNotes") ? meta["projectNotes"] : ja::member(meta, "notes");
    if (notes.is_object() && notes.contains("attachments") && notes["attachments"].is_array())
      for (const auto& e : notes["attachments"]) used[*project] += counter.entry_size(e, counted[*project]);
  }
  if (!list_project.empty()) {
    // One query reads the tasks of the whole workspace and the map picks out those that matter,
    // instead of one query per list. It is skipped when no list belongs to a listed project.
    for (const auto& task : db->query("SELECT list_id, attachments FROM " + q(t.tasks) + " ORDER BY rowid")) {
      auto it = list_project.find(str_or_empty(ja::member(task, "list_id")));
      if (it == list_project.end()) continue;
      json attachments = db::json_column(ja::member(task, "attachments"));
      if (!attachments.is_array()) continue;
      // This is the same set the note attachments used, so a file attached both to a project's
      // notes and to one of its tasks is counted once.
      for (const auto& e : attachments) used[it->second] += counter.entry_size(e, counted[it->second]);
    }
  }

  json out = json::array();
  for (const auto& p : projects) {
    json meta = safe_parse_metadata(ja::member(p, "description"));
    // The row's own description may carry a limit; otherwise the configured one is shown. A
    // project without attachments answers 0 from its first entry.
    out.push_back(project_answer(p, json{{"storage_used_bytes", used[ja::as_text(p["id"])]},
                                         {"storage_limit_bytes", limit_of(meta, storage_limit)}}));
  }
  return http::Response::json_body(out);
}

http::Response create_project(Services& s, http::Request& req) {
  std::string key = caller_key(s, req);
  json body = req.valid_body();
  json description = body.value("description", json());
  // A missing or null description is stored as an empty object, so the text can be read as
  // metadata later.
  if (description.is_null()) description = "{}";
  json banner = body.value("banner_image_url", json());
  // The banner has no column in the row below; it is merged into the description's metadata, where
  // project_meta looks for it. Other entries of a sent description pass through
  // metadata_for_update first.
  if (body.contains("banner_image_url") && !banner.is_null()) {
    json meta = metadata_for_update(description);
    meta["banner_image_url"] = banner;
    description = dump_metadata(meta);
  }
  auto db = user_session(s, key);
  json row = {{"name", body["name"]},
              {"description", description},
              {"color", column_value("color", body.value("color", json()))},
              {"icon", column_value("icon", body.value("icon", json()))},
              {"header_image_url", body.value("header_image_url", json())},
              {"is_project", true}};
  // A missing or null id arrives as "". The answer is built from the stored row, so it shows the
  // id and times the table holds and not the request's values.
  json stored = insert_under_client_id(*db, tables(s).lists, row, str_or_empty(body.value("id", json())), "Project");
  db->commit();
  return http::Response::json_body(project_answer(stored));
}

// A project as an update answers it.
json updated_project_answer(const json& r) {
  // Narrower than project_answer: icon and header_image_url are left out, though an update may
  // change them.
  ProjectMeta m = project_meta(r);
  return json{{"id", ja::member(r, "id")},
              {"name", ja::member(r, "name")},
              {"description", ja::member(r, "description")},
              {"color", ja::member(r, "color")},
              {"is_archived", flag(ja::member(r, "is_archived"))},
              {"banner_image_url", m.banner},
              {"day_notes", m.day_notes},
              {"reminders", m.reminders},
              {"created_at", iso_time(ja::member(r, "created_at"))},
              {"updated_at", iso_time(ja::member(r, "updated_at"))}};
}

// Tells the shared record code how to treat a project. The table is a pointer to a member, so the
// real name is picked from the table names at run time. find is set because projects share their
// table with plain lists and a lookup by id alone could not tell them apart.
const RecordKind kProject = {.table = &storage::WorkspaceTableNames::lists,
                             .name = "Project",
                             .entity = "project",
                             .param = "project_id",
                             .answer = updated_project_answer,
                             .find = project_or_404};

// Builds the column changes from the sent fields; a field that was not sent is absent and stays as
// stored. {"color": null} gives the default color, since the key is present.
json project_changes(const json& row, const json& body) {
  json changes = json::object();
  for (const char* k : {"name", "description", "color", "is_archived", "icon", "header_image_url", "project_id"})
    if (body.contains(k)) changes[k] = column_value(k, body[k]);
  // The banner goes into the description sent with the same request if there is one, else into the
  // stored one. Starting from the stored text in both cases would discard the new description. A
  // null banner leaves the metadata as it is.
  if (body.contains("banner_image_url") && !body["banner_image_url"].is_null()) {
    json meta =
        metadata_for_update(changes.contains("description") ? changes["description"] : ja::member(row, "description"));
    meta["banner_image_url"] = body["banner_image_url"];
    changes["description"] = dump_metadata(meta);
  }
  return changes;
}

http::Response update_project(Services& s, http::Request& req) {
  std::string key = caller_key(s, req);
  json sent = sent_fields(req);
  // The lock is held until this function returns, so it spans both the reading of the stored
  // description and the write. Otherwise two updates could start from the same text and the later
  // one would undo the earlier.
  auto lock = lock_user_key(s, key);  // the banner is written into the stored metadata
  return update_record(s, req, key, sent, kProject,
                       [](db::Session&, const json& row, const json& body) { return project_changes(row, body); });
}

http::Response delete_project(Services& s, http::Request& req) {
  std::string key = caller_key(s, req);
  auto db = user_session(s, key);
  json row = project_or_404(s, *db, req.param("project_id"));
  // The id is taken from the row that was found and not from the path, so the next two calls work
  // on the stored id.
  std::string id = ja::as_text(row["id"]);
  // The check stands before the delete and the commit comes last, so a throw in either call leaves
  // the deletion uncommitted.
  refuse_staffed_list(s, *db, id);
  delete_list_row(s, *db, id);
  db->commit();
  return http::Response::json_body(json{{"message", "Project deleted successfully"}});
}

// ---- plain-list routes ----

http::Response list_lists(Services& s, http::Request& req) {
  std::string key = caller_key(s, req);
  json query = req.valid_query();
  bool archived = query.value("archived", false);
  auto db = user_read_session(s, key);
  // Stays empty when no project was asked for, which turns off both filters in the loop. A given
  // id is resolved once, before the loop, so rows are compared with the server's id.
  std::optional<std::string> wanted;
  if (query.contains("project_id") && query["project_id"].is_string())
    wanted = resolve_server_id(s, *db, "project", query["project_id"].get<std::string>());
  json out = json::array();
  for (const auto& l : db->query("SELECT * FROM " + q(tables(s).lists) + " WHERE COALESCE(" + q("is_project") +
                                 ", 0) = 0" + archived_clause(archived) + " ORDER BY rowid")) {
    std::string column = str_or_empty(ja::member(l, "project_id"));
    // A filled column that names another project settles the matter early. A list with an empty
    // column goes on, because its metadata may still name the wanted project.
    if (wanted && !column.empty() && column != *wanted) continue;
    json project = column.empty() ? json() : json(column);
    // The column takes precedence; the metadata is read only when the column is empty, and its id
    // is resolved before use.
    if (column.empty()) {
      if (auto ref = meta_project(safe_parse_metadata(ja::member(l, "description"))))
        project = resolve_server_id(s, *db, "project", *ref);
    }
    // With "p1" wanted, a list whose metadata resolves to "p1" is kept. One that names "p2" there,
    // or no project at all, is dropped here, as the earlier test let it through.
    if (wanted && (project.is_null() || project.get<std::string>() != *wanted)) continue;
    out.push_back(list_answer(l, project));
  }
  return http::Response::json_body(out);
}

http::Response create_list(Services& s, http::Request& req) {
  std::string key = caller_key(s, req);
  json body = req.valid_body();
  auto db = user_session(s, key);
  json project;
  std::string given = str_or_empty(body.value("project_id", json()));
  // A sent project_id beats the one in the description's metadata. With neither, project stays
  // null and the list belongs to no project.
  if (!given.empty()) {
    project = resolve_server_id(s, *db, "project", given);
  } else if (auto ref = meta_project(safe_parse_metadata(body.value("description", json())))) {
    project = resolve_server_id(s, *db, "project", *ref);
  }
  json row = {{"name", body["name"]},
              {"description", body.value("description", json())},
              {"color", column_value("color", body.value("color", json()))},
              {"icon", column_value("icon", body.value("icon", json()))},
              {"header_image_url", body.value("header_image_url", json())},
              {"is_project", false},
              {"project_id", project}};
  // The project is stored in the column whichever way it was given, so later listings need not
  // read it from the metadata.
  json stored = insert_under_client_id(*db, tables(s).lists, row, str_or_empty(body.value("id", json())), "List");
  db->commit();
  return http::Response::json_body(list_answer(stored, ja::member(stored, "project_id")));
}

// The path may hold a client's id, so it is resolved first. A project's row is treated as not
// found, which keeps the list routes from updating or deleting a project through its id in the
// shared table.
json list_or_404(Services& s, db::Session& db, const std::string& path_id) {
  std::string id = resolve_server_id(s, db, "list", path_id);
  auto row = find_row(db, tables(s).lists, id);
  if (!row || flag(ja::member(*row, "is_project"))) throw http::HttpError(404, "List not found");
  return *row;
}

// The counterpart of kProject on the same table. The answer needs a lambda because list_answer
// takes the project id as a second argument.
const RecordKind kList = {.table = &storage::WorkspaceTableNames::lists,
                          .name = "List",
                          .entity = "list",
                          .param = "list_id",
                          .answer = [](const json& r) { return list_answer(r, ja::member(r, "project_id")); },
                          .find = list_or_404};

json list_changes(Services& s, db::Session& db, const json& body) {
  json changes = json::object();
  // project_id is not in this loop since, unlike the others, it has to be resolved to the server's
  // id first.
  for (const char* k : {"name", "description", "color", "is_archived", "icon", "header_image_url"})
    if (body.contains(k)) changes[k] = column_value(k, body[k]);
  if (body.contains("project_id")) {
    const json& p = body["project_id"];
    // A filled text is resolved. Null or "" is stored as sent, which detaches the list from its
    // project.
    changes["project_id"] = (p.is_string() && !p.get<std::string>().empty())
                                ? json(resolve_server_id(s, db, "project", p.get<std::string>()))
                                : p;
  } else if (body.contains("description") && body["description"].is_string() &&
             !body["description"].get<std::string>().empty()) {
    // Reached when no project_id was sent. A new description that names a project moves the list
    // there; one that names none leaves the stored project_id untouched.
    if (auto ref = meta_project(safe_parse_metadata(body["description"])))
      changes["project_id"] = resolve_server_id(s, db, "project", *ref);
  }
  return changes;
}

http::Response update_list(Services& s, http::Request& req) {
  std::string key = caller_key(s, req);
  // The changes come from the request alone and the stored row is ignored, so there is no merge to
  // guard with a lock as in update_project.
  return update_record(s, req, key, sent_fields(req), kList,
                       [&s](db::Session& db, const json&, const json& body) { return list_changes(s, db, body); });
}

// The URLs of a list's preference object: its note attachments (else attachments).
void note_attachment_urls(const json& prefs, std::vector<std::string>& out) {
  if (!prefs.is_object()) return;
  // The presence of note_attachments decides, even when it is null or empty; attachments is read
  // just when that key is missing.
  json v = prefs.contains("note_attachments") ? prefs["note_attachments"] : ja::member(prefs, "attachments");
  iter_attachment_urls(v, out);
}

http::Response delete_list(Services& s, http::Request& req) {
  std::string key = caller_key(s, req);
  const std::string& path_id = req.param("list_id");
  // These outlive the database session below: the files and preferences they name are dealt with
  // after the commit.
  std::set<StorageRef> refs;
  std::vector<std::string> pref_keys;
  {
    auto db = user_session(s, key);
    json row = list_or_404(s, *db, path_id);
    std::string id = ja::as_text(row["id"]);
    const auto& t = tables(s);
    // The URLs are gathered while the rows still exist, from the list's header image, its tasks,
    // its notes and its preferences. After the delete there would be nothing left to tell which
    // files belonged to the list.
    std::vector<std::string> urls;
    if (ja::member(row, "header_image_url").is_string()) urls.push_back(row["header_image_url"].get<std::string>());
    for (const auto& task : db->query("SELECT attachments FROM " + q(t.tasks) + " WHERE list_id = :id", {{"id", id}}))
      iter_attachment_urls(db::json_column(ja::member(task, "attachments")), urls);
    for (const auto& note :
         db->query("SELECT attachments, header_image_url FROM " + q(t.notes) + " WHERE list_id = :id", {{"id", id}})) {
      iter_attachment_urls(db::json_column(ja::member(note, "attachments")), urls);
      if (ja::member(note, "header_image_url").is_string()) urls.push_back(note["header_image_url"].get<std::string>());
    }
    json st = read_settings(s, key);
    // Preferences may be stored under the id the client used in the path or under the server's id,
    // so both keys are read and later erased. When the two ids are equal, the repeated key does no
    // harm: the references end up in a set.
    pref_keys = {"list_prefs." + path_id, "list_prefs." + id};
    for (const auto& k : pref_keys) {
      json prefs = ja::member(st, k.c_str());
      if (!prefs.is_object()) continue;
      note_attachment_urls(prefs, urls);
      json bg =
          prefs.contains("background_image") ? prefs["background_image"] : ja::member(prefs, "background_image_url");
      if (bg.is_string()) urls.push_back(bg.get<std::string>());
    }
    refs = collect_storage_references(urls, key);
    // The check, the delete and the commit share one session, and a throw in the first two skips
    // the cleanup of preferences and files below.
    refuse_staffed_list(s, *db, id);
    delete_list_row(s, *db, id);
    db->commit();
  }
  json st = read_settings(s, key);
  // Settings are rewritten only when there is something to erase. Erasing a key that is absent has
  // no effect, so one matching key is enough to run over both.
  if (st.contains(pref_keys[0]) || st.contains(pref_keys[1])) {
    update_settings(s, key, [&](json& v) {
      for (const auto& k : pref_keys) v.erase(k);
    });
  }
  // Files go last. If an earlier step throws, they are still there for the rows that name them,
  // whereas a removed file could not be brought back by leaving the commit out.
  delete_referenced_files(s, refs, key);
  return http::Response::json_body(json{{"message", "List deleted successfully"}});
}

// Reduces an id to letters, digits, ".", "_" and "-" for use inside a quoted header value; a quote
// in it would end the file name early. For example, a/b"c becomes abc. The result may be empty.
// The cast is needed because isalnum is undefined for negative char values.
std::string safe_download_name(const std::string& id) {
  std::string out;
  for (char c : id)
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-') out += c;
  return out;
}

http::Response note_attachments_zip(Services& s, http::Request& req) {
  std::string key = caller_key(s, req);
  const std::string& path_id = req.param("list_id");
  // Declared outside the block so that the session is closed before settings and files are read.
  std::string id;
  {
    auto db = user_read_session(s, key);
    id = resolve_server_id(s, *db, "list", path_id);
  }
  json st = read_settings(s, key);
  std::vector<std::string> urls;
  // Both possible preference keys are read, as in delete_list. References found under both are
  // merged when they are collected.
  note_attachment_urls(ja::member(st, ("list_prefs." + path_id).c_str()), urls);
  note_attachment_urls(ja::member(st, ("list_prefs." + id).c_str()), urls);
  auto refs = collect_storage_references(urls, key);
  if (refs.empty()) throw http::HttpError(404, "No attachments found");
  archive::ZipWriter zip;
  // Names handed to unique_member_name for each file, since files from different folders can share
  // a file name within the archive.
  std::set<std::string> names;
  for (const auto& ref : refs) {
    auto file = resolve_reference(s, ref, key);
    // A reference that cannot be resolved or opened is left out, so the archive holds what is
    // still readable.
    if (!file) continue;
    std::ifstream in(*file, std::ios::binary);
    if (!in) continue;
    std::stringstream bytes;
    // Each file is read whole into memory and the finished archive is too, so memory use grows
    // with the size of the attachments.
    bytes << in.rdbuf();
    zip.add(archive::unique_member_name(file->filename().string(), names), bytes.str());
  }
  // There were references, but none led to a readable file. That gets the same 404 as a list
  // without attachments, not an empty archive.
  if (zip.count() == 0) throw http::HttpError(404, "No attachments found");
  http::Response res = http::Response::text(zip.finish(), "application/zip");
  res.set_header("Content-Disposition",
                 "attachment; filename=\"" + safe_download_name(path_id) + "-note-attachments.zip\"");
  return res;
}

// ---- default lists ----

fs::path defaults_file(Services& s) {
  fs::path base = s.storage.files().base_storage_path();
  const Settings st = Settings::from(s.env);
  // An empty setting falls back to the feed slug under the storage base, an absolute path stands
  // by itself, and a relative one is placed under the base. With base /data and the setting seed,
  // the file is /data/seed/defaults/lists.json.
  fs::path dir = st.defaults_dir.empty()                   ? base / st.feed_slug
                 : fs::path(st.defaults_dir).is_absolute() ? fs::path(st.defaults_dir)
                                                           : base / st.defaults_dir;
  return dir / "defaults" / "lists.json";
}

// A missing file, text that does not parse and JSON that is not an array all give an empty array,
// so bootstrap then adds nothing and still answers with success.
json read_defaults(Services& s) {
  std::ifstream in(defaults_file(s), std::ios::binary);
  if (!in) return json::array();
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  json v = json_reader::parse_or_discarded<json>(text);
  return v.is_array() ? v : json::array();
}

// Lets the defaults file write is_project in loose forms. Any non-empty text counts as true,
// including "false" and "0"; null, 0, "" and empty arrays or objects count as false.
bool truthy(const json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) return !v.get<std::string>().empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  return false;
}

http::Response bootstrap(Services& s, http::Request& req) {
  std::string key = caller_key(s, req);
  json defaults = read_defaults(s);
  auto db = user_session(s, key);
  int added = 0;
  // A single row of any kind, even a project or an archived list, stops the seeding. Calling the
  // route again after a successful seeding therefore adds nothing and reports 0.
  if (!defaults.empty() && db->query("SELECT id FROM " + q(tables(s).lists) + " LIMIT 1").empty()) {
    for (const auto& e : defaults) {
      if (!e.is_object()) continue;
      // An entry without a text name is skipped with a warning, and the remaining entries are
      // still added.
      if (!ja::member(e, "name").is_string()) {
        logger()->warn("Skipped a default list without a name in {}", defaults_file(s).string());
        continue;
      }
      // No client id is involved, so the row is inserted directly. A description that is not text
      // becomes null, and a color that is not text takes the default.
      db::insert_row(*db, kSqlite, tables(s).lists,
                     json{{"name", e["name"]},
                          {"icon", column_value("icon", ja::member(e, "icon"))},
                          {"description", ja::member(e, "description").is_string() ? e["description"] : json()},
                          {"color", column_value("color", ja::member(e, "color").is_string() ? e["color"] : json())},
                          {"is_project", truthy(ja::member(e, "is_project"))}});
      ++added;
    }
    // One commit follows the loop, so a failing insert leaves none of the defaults committed and
    // the next call still finds an empty table.
    db->commit();
  }
  return http::Response::json_body(json{{"success", true}, {"created", {{"lists", added}}}});
}

}  // namespace

// Registers two sets of record routes over the same table and schemas; the handlers keep projects
// and plain lists apart. Only /lists takes a project_id filter.
void add_list_routes(http::Router& r, Services& s) {
  add_record_routes(r, {.path = "/projects",
                        .param = kProject.param,
                        .list = with(s, list_projects),
                        .list_query = archived_query(),
                        .listed = "Projects with storage use",
                        .create = with(s, create_project),
                        .create_body = create_schema(),
                        .created = "Create a project",
                        .update = with(s, update_project),
                        .update_body = update_schema(),
                        .updated = "Update a project",
                        .remove = with(s, delete_project),
                        .removed = "Delete a project with its rows"});
  add_record_routes(
      r, {.path = "/lists",
          .param = "list_id",
          .list = with(s, list_lists),
          .list_query = {http::bool_field("archived").def(false), http::str_field("project_id").max_len(kName)},
          .listed = "Plain lists",
          .create = with(s, create_list),
          .create_body = create_schema(),
          .created = "Create a list",
          .update = with(s, update_list),
          .update_body = update_schema(),
          .updated = "Update a list",
          .remove = with(s, delete_list),
          .removed = "Delete a list with its rows, files and preferences"});
  // The placeholder must be called list_id, because the handler reads the path value under that
  // name.
  r.get("/lists/{list_id}/note-attachments.zip", with(s, note_attachments_zip))
      .describe("Zip of the files named in a list's note-attachment preferences")
      .guarded(http::Scope::Read);
  r.post("/bootstrap", with(s, bootstrap))
      .describe("Seed default lists for an empty workspace")
      .guarded(http::Scope::Write);
}

}  // namespace zom::workspace
