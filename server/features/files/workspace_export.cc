// One workspace project or list out as an archive (.tgz or .zip, the same content), and a list
// archive back in, into the same or another user's workspace.
#include <fstream>
#include <optional>
#include <set>

#include "base/json_access.h"
#include "base/json_reader.h"
#include "base/local_time.h"
#include "base/log.h"
#include "base/strings.h"
#include "db/tables.h"
#include "features/files/common.h"
#include "features/files/file_security.h"
#include "http/http_error.h"
#include "services/archive/safe_extract.h"
#include "services/storage/file_storage_manager.h"
#include "services/storage/user_database_manager.h"
#include "services/workspace/workspace.h"

namespace zom::files {

namespace ja = json_access;

namespace fs = std::filesystem;
using archive::ArchiveFormat;
using workspace::q;
using workspace::tables;

namespace {

auto& logger() { return log::named<"zom.files">(); }

// Passed to the insert and update helpers of the list import, which writes into a user's SQLite
// workspace.
constexpr db::Dialect kSqlite = db::Dialect::kSqlite;

// ---- members of an export ----

// JSON as the archive holds it: indented by 2, ASCII only.
void write_json(const fs::path& p, const json& value) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  // Bytes that are not valid UTF-8 are replaced by the substitute character; with the default
  // handling one damaged title would throw and fail the whole export.
  out << value.dump(2, ' ', true, json::error_handler_t::replace);
  // Flushing brings out errors of buffered writes, such as a full disk. A file that could not be
  // opened is caught here too, since the stream is already in its failed state.
  if (!out.flush()) throw std::runtime_error("cannot write " + p.string());
}

// Ids leave as text whatever their type in the row, so 12 becomes "12". The import looks
// categories up by their text form as well. Null stays null, so "no category" is not turned into a
// text.
json id_text(const json& v) { return v.is_null() ? v : json(ja::as_text(v)); }

// Projects and lists are rows of one table and share this form. The project form adds
// header_image_url and sets color before icon; the list form sets icon first.
json list_member(const json& r, bool project) {
  json out = {{"id", id_text(ja::member(r, "id"))},
              {"name", ja::member(r, "name")},
              {"description", ja::member(r, "description")}};
  if (project) {
    out["color"] = ja::member(r, "color");
    out["icon"] = ja::member(r, "icon");
    out["header_image_url"] = ja::member(r, "header_image_url");
  } else {
    out["icon"] = ja::member(r, "icon");
    out["color"] = ja::member(r, "color");
  }
  out["is_archived"] = flag(ja::member(r, "is_archived"));
  out["created_at"] = workspace::iso_time(ja::member(r, "created_at"));
  out["updated_at"] = workspace::iso_time(ja::member(r, "updated_at"));
  return out;
}

// A column without a value becomes an empty list, so a reader of tasks.json finds a list there
// rather than null.
json json_list(const json& stored) {
  json v = db::json_column(stored);
  return v.is_null() ? json::array() : v;
}

// The attachments are written as stored, addresses included; copy_attachments later reads them
// from this very object. On import, category_id is translated to a new id, while the task's own
// id, list_id and times are not taken over.
json task_member(const json& r) {
  return json{{"id", id_text(ja::member(r, "id"))},
              {"list_id", id_text(ja::member(r, "list_id"))},
              {"title", ja::member(r, "title")},
              {"description", ja::member(r, "description")},
              {"completed", flag(ja::member(r, "completed"))},
              {"priority", ja::member(r, "priority")},
              {"status", ja::member(r, "status")},
              {"due_date", ja::member(r, "due_date")},
              {"attachments", json_list(ja::member(r, "attachments"))},
              {"tags", json_list(ja::member(r, "tags"))},
              {"notes", ja::member(r, "notes")},
              {"url", ja::member(r, "url")},
              {"category_id", id_text(ja::member(r, "category_id"))},
              {"member", ja::member(r, "member")},
              {"amount", ja::member(r, "amount")},
              {"is_archived", flag(ja::member(r, "is_archived"))},
              {"created_at", workspace::iso_time(ja::member(r, "created_at"))},
              {"updated_at", workspace::iso_time(ja::member(r, "updated_at"))}};
}

// The file inside the user's folder that an attachment address names, as a path relative to that
// folder; none for an address of anything else. Two forms: the signed address the upload answers,
// "/files/<key>/<path below the storage root>?sig=...", and the older "/files/<path inside the user's
// folder>". A path that leaves the user's folder names nothing.
std::optional<std::string> attachment_in_user_folder(const std::string& address, const std::string& key,
                                                     const fs::path& base, const fs::path& user_dir) {
  static const std::string kPrefix = "/files/";
  if (!str::starts_with(address, kPrefix)) return std::nullopt;
  std::string rest = address.substr(kPrefix.size());
  // The query, with its signature, and any fragment are cut off, leaving only the path. Without
  // either, find_first_of gives npos and the text stays whole.
  rest = rest.substr(0, rest.find_first_of("?#"));
  std::error_code ec;
  // Links in the user's folder are resolved here, because the file below is resolved as well and a
  // relative path between a resolved and an unresolved one would be wrong.
  fs::path home = fs::weakly_canonical(user_dir, ec);
  if (ec) return std::nullopt;
  // The signed form. With key 7 and the user's folder at app/users/user_7, the rest
  // "7/app/users/user_7/images/a.png" gives the path "app/users/user_7/images/a.png" below the
  // root, and from that "images/a.png" inside the user's folder.
  if (str::starts_with(rest, key + "/")) {
    if (auto below_root = canonical_storage_path(base, rest.substr(key.size() + 1))) {
      fs::path file = fs::weakly_canonical(base, ec) / *below_root;
      // For a file outside the user's folder the relative path begins with "..", so it is put
      // through the path check once more before it is accepted.
      std::string relative = ec ? "" : fs::relative(file, home, ec).generic_string();
      if (!ec && !relative.empty())
        if (auto inside = canonical_storage_path(home, relative)) return inside;
    }
  }
  // The older form, and also the last try for an address that began with the key but did not lead
  // into the user's folder.
  return canonical_storage_path(user_dir, str::replace_all(rest, "/files/", ""));
}

// Copies of the files the tasks' attachments name (attachment_in_user_folder) into images/, each
// under its path inside the user's folder with "/" made "_".
void copy_attachments(const json& tasks, const std::string& key, const fs::path& base, const fs::path& user_dir,
                      const fs::path& images) {
  // Holds the paths already handled, so a file named by several tasks is looked up and copied
  // once.
  std::set<std::string> done;
  for (const auto& t : tasks) {
    // The key must exist, since reading a missing one from a const object is undefined. The tasks
    // come from task_member, which always sets it.
    const json& value = t["attachments"];
    // A value that is no list is treated as a list of one. Entries that are not text are skipped
    // in the loop, so attachments stored as objects bring no file along.
    std::vector<json> items =
        value.is_array() ? std::vector<json>(value.begin(), value.end()) : std::vector<json>{value};
    for (const auto& item : items) {
      if (!item.is_string()) continue;
      auto rel = attachment_in_user_folder(item.get<std::string>(), key, base, user_dir);
      if (!rel || !done.insert(*rel).second) continue;
      fs::path src = user_dir / *rel;
      std::error_code ec;
      // A file that has since been deleted, or a folder, is left out silently; the export still
      // succeeds and the task keeps its address.
      if (!fs::is_regular_file(src, ec)) continue;
      // For example, "images/uploads/a.png" is stored as "images_uploads_a.png".
      // restore_attachments relies on this form when it turns the names back into paths.
      fs::path dst = images / str::replace_all(*rel, "/", "_");
      // With skip_existing a name already present makes copy_file return false, so the first file
      // copied under a name stays.
      if (!fs::copy_file(src, dst, fs::copy_options::skip_existing, ec) || ec) continue;
      // Keeps the original's modification time on the copy; a failure to do so is ignored.
      fs::last_write_time(dst, fs::last_write_time(src, ec), ec);
    }
  }
}

struct Export {
  std::string name;  // the project's or list's name, for the download
};

archive::FolderArchiveOptions archive_options(const std::string& top, ArchiveFormat format) {
  archive::FolderArchiveOptions o;
  o.format = format;
  o.top_name = top;
  o.folder_entries = format == ArchiveFormat::kTarGz;  // a zip holds files only
  return o;
}

// The user's folder, the workspace rows of the export written into `dir` by `fill`, attachment copies.
http::Response export_archive(Services& s, http::Request& req, const std::string& kind, const std::string& id_param,
                              ArchiveFormat format,
                              const std::function<Export(db::Session&, const fs::path&, json& tasks)>& fill) {
  // The common frame of both exports. It prepares a work folder, lets `fill` write the JSON files
  // and hand back the tasks, copies the attachments those tasks name and packs the result.
  std::string key = checked_key(s, req);
  return answer_or_fail(internal_error("Export failed: "), "Workspace export", [&] {
    // A user who never stored anything has no folder: the export reads an empty workspace, makes none.
    std::optional<fs::path> user_dir = s.storage.files().existing_user_storage_path(key);
    WorkFolder work(s.storage.files(), "export-" + kind);
    // The archive's single top folder, such as "list_42". The list import recognises an archive by
    // the "list_" at the start of that name.
    std::string top = kind + "_" + req.param(id_param);
    fs::path dir = work / top;
    fs::create_directory(dir);
    // Filled by `fill` along with the files it writes, and read again after it to find the
    // attachments to copy.
    json tasks = json::array();
    Export e;
    try {
      // The read session lives only inside this block, so it is closed before files are copied and
      // the archive is packed.
      auto db = workspace::user_read_session(s, key);
      e = fill(*db, dir, tasks);
    } catch (const http::HttpError&) {
      // Lets the 404 for an unknown project or list through; the handler after it would report it
      // as a database error.
      throw;
    } catch (const std::exception& ex) {
      fail_internal("Database error: ", "Workspace export", ex);
    }
    // images/ is part of every archive, also of a user who never stored a file.
    std::error_code ec;
    fs::create_directory(dir / "images");
    // The attachment step is left out when the user's folder has no images/ folder; the archive's
    // own images/ is then empty.
    if (user_dir && fs::is_directory(*user_dir / "images", ec))
      copy_attachments(tasks, key, s.storage.files().base_storage_path(), *user_dir, dir / "images");
    fs::path out = work / (format == ArchiveFormat::kZip ? "export.zip" : "export.tgz");
    archive::write_folder_archive(dir, out, archive_options(top, format));
    return archive_download(work, out, download_name(safe_name(e.name, kind), format), format);
  });
}

json tasks_of(Services& s, db::Session& db, const std::vector<std::string>& list_ids) {
  json out = json::array();
  // Without ids there would be nothing between the parentheses of the IN clause, so the query is
  // not run at all.
  if (list_ids.empty()) return out;
  json params = json::object();
  std::string in;
  // Builds one named parameter for each id: two ids give ":l0, :l1" with l0 and l1 bound. The ids
  // themselves never become part of the SQL text.
  for (size_t i = 0; i < list_ids.size(); ++i) {
    std::string p = "l" + std::to_string(i);
    params[p] = list_ids[i];
    in += (i ? ", :" : ":") + p;
  }
  // Ordering by rowid gives the tasks in the order of their row numbers, so exporting the same
  // rows again gives the same file.
  for (const auto& r :
       db.query("SELECT * FROM " + q(tables(s).tasks) + " WHERE list_id IN (" + in + ") ORDER BY rowid", params))
    out.push_back(task_member(r));
  return out;
}

std::optional<json> list_row(Services& s, db::Session& db, const std::string& id, bool project) {
  json rows = db.query("SELECT * FROM " + q(tables(s).lists) + " WHERE id = :id", {{"id", id}});
  // Projects and lists share a table, so an id alone does not tell which it is. A project's id
  // given to the list export finds a row but is treated as absent, and the other way round.
  if (rows.empty() || flag(ja::member(rows[0], "is_project")) != project) return std::nullopt;
  return rows[0];
}

// Any failure of the lookup is answered as not found, with the id as it was asked for.
std::string resolved(Services& s, db::Session& db, const std::string& type, const std::string& id,
                     const std::string& not_found) {
  try {
    return workspace::resolve_server_id(s, db, type, id);
  } catch (const std::exception&) {
    throw http::HttpError(404, not_found + id);
  }
}

http::Response export_project(Services& s, http::Request& req, ArchiveFormat format) {
  return export_archive(
      s, req, "project", "project_id", format, [&](db::Session& db, const fs::path& dir, json& tasks) {
        // `asked` is the id as the address gives it, `id` the one it resolves to. Rows are fetched
        // by `id`; `asked` serves for messages and for matching metadata and settings.
        const std::string& asked = req.param("project_id");
        std::string id = resolved(s, db, "project", asked, "Project not found: ");
        auto project = list_row(s, db, id, true);
        if (!project) throw http::HttpError(404, "Project " + asked + " not found");
        write_json(dir / "project.json", list_member(*project, true));

        json lists = json::array();
        // The project's own id comes first, so tasks that hang directly on the project are
        // exported together with those of its lists.
        std::vector<std::string> ids = {id};
        // COALESCE counts a row without a value in is_project as an ordinary list.
        for (const auto& r : db.query("SELECT * FROM " + q(tables(s).lists) + " WHERE COALESCE(" + q("is_project") +
                                      ", 0) = 0 ORDER BY rowid")) {
          // Whether a list belongs to the project is read from projectId in its description's
          // metadata, so every list of the workspace is looked at. Lists without that entry are
          // passed over.
          json meta = workspace::safe_parse_metadata(ja::member(r, "description"));
          if (!meta.contains("projectId") || ja::as_text(meta["projectId"]) != asked) continue;
          lists.push_back(list_member(r, false));
          ids.push_back(ja::as_text(ja::member(r, "id")));
        }
        write_json(dir / "lists.json", lists);
        // One query fetches the tasks of the project and its lists; their list_id tells them apart
        // in tasks.json.
        tasks = tasks_of(s, db, ids);
        write_json(dir / "tasks.json", tasks);

        json settings = json::object();
        json user_settings = workspace::read_settings(s, req.param("user_id"));
        for (auto& [k, v] : user_settings.items())
          if (str::starts_with(k, "project_message_" + asked) || str::starts_with(k, "background_image_" + asked))
            settings[k] = v;
        // Written only when a setting matched, so the archive of a project without any has no
        // settings.json.
        if (!settings.empty()) write_json(dir / "settings.json", settings);
        // A name that is no text becomes an empty one, as get would throw on another type.
        return Export{ja::member(*project, "name").is_string() ? ja::member(*project, "name").get<std::string>() : ""};
      });
}

// The counterpart of read_list_export: list.json and export_type.json are what the import insists
// on, while tasks.json and categories.json may be absent there.
http::Response export_list(Services& s, http::Request& req, ArchiveFormat format) {
  return export_archive(s, req, "list", "list_id", format, [&](db::Session& db, const fs::path& dir, json& tasks) {
    const std::string& asked = req.param("list_id");
    std::string id = resolved(s, db, "list", asked, "List not found: ");
    auto list = list_row(s, db, id, false);
    if (!list) throw http::HttpError(404, "List " + asked + " not found");
    write_json(dir / "list.json", list_member(*list, false));
    tasks = tasks_of(s, db, {id});
    write_json(dir / "tasks.json", tasks);
    json categories = json::array();
    for (const auto& r :
         db.query("SELECT * FROM " + q(tables(s).categories) + " WHERE list_id = :id ORDER BY rowid", {{"id", id}}))
      categories.push_back(json{{"id", id_text(ja::member(r, "id"))},
                                {"list_id", id_text(ja::member(r, "list_id"))},
                                {"name", ja::member(r, "name")},
                                {"created_at", workspace::iso_time(ja::member(r, "created_at"))},
                                {"updated_at", workspace::iso_time(ja::member(r, "updated_at"))}});
    // Left out when the list has no categories; the import then keeps its empty default.
    if (!categories.empty()) write_json(dir / "categories.json", categories);
    // The marker by which the import tells a list export from other archives. Without this file it
    // refuses the archive.
    write_json(dir / "export_type.json", json{{"type", "list"}});
    return Export{ja::member(*list, "name").is_string() ? ja::member(*list, "name").get<std::string>() : ""};
  });
}

// ---- list import ----

// A JSON file of the archive; nullopt when it is missing, `bad` set when it does not parse.
std::optional<json> read_member(const fs::path& p, bool& bad) {
  // Reset on each call, so callers can use one flag for several files, and a missing file does not
  // count as a damaged one.
  bad = false;
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return std::nullopt;
  std::ifstream in(p, std::ios::binary);
  auto read = json_reader::read<json>(in);
  // Text nested too deeply is refused by name: its value would take the process down once copied.
  if (read.fault == json_reader::Fault::TooDeep)
    throw http::HttpError(400, "Invalid list export file: " + p.filename().string() + ": " + read.message());
  bad = !read.ok();
  // The value is handed back even when parsing failed, so callers must look at `bad` before they
  // use it. An empty result means only that the file is missing.
  return std::move(read.value);
}

// Never returns. read_list_export depends on that, as it uses the parsed value right after the
// test that calls this.
[[noreturn]] void bad_export(const std::string& what) {
  throw http::HttpError(400, "Invalid list export file: " + what);
}

// Null becomes an empty text, which lets callers treat a missing name and an empty one alike.
std::string text_or_empty(const json& v) { return v.is_null() ? "" : ja::as_text(v); }

// A stored text column's value from the archive: text as it is, null kept, anything else as JSON text.
json text_value(const json& v) { return v.is_null() || v.is_string() ? v : json(v.dump()); }

// The first top-level folder named list_..., in name order.
std::optional<fs::path> list_folder(const fs::path& extracted) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(extracted, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_directory() && str::starts_with(it->path().filename().string(), "list_"))
      names.push_back(it->path().filename().string());
  if (names.empty()) return std::nullopt;
  // Sorted because directory listings come in no fixed order; with several list folders the same
  // one is taken each time, and the others are ignored.
  std::sort(names.begin(), names.end());
  return extracted / names.front();
}

// Checks the marker and reads the members; 400 for an archive that is no list export.
struct ListExport {
  json list, tasks = json::array(), categories = json::array();
  std::map<std::string, std::string> category_ids;  // an exported category's id → the one it is stored under
};

// The files are not equally strict. The marker and list.json must be there and be well formed;
// tasks.json may be missing but not malformed; categories.json is ignored when it is missing or
// malformed.
ListExport read_list_export(const fs::path& folder) {
  bool bad = false;
  auto marker = read_member(folder / "export_type.json", bad);
  if (!marker)
    throw http::HttpError(400, "Invalid export file: missing export type marker. This file is not a list export.");
  if (bad) throw http::HttpError(400, "Invalid export file: corrupted export type marker.");
  // A marker that is no object leaves the type null, which fails the comparison and is reported as
  // an "unknown" export.
  json type = marker->is_object() ? ja::member(*marker, "type") : json();
  if (type != "list")
    throw http::HttpError(400, "Invalid export file: this is a " + (type.is_null() ? "unknown" : ja::as_text(type)) +
                                   " export, not a list export.");
  ListExport e;
  auto list = read_member(folder / "list.json", bad);
  if (!list) bad_export("missing list.json");
  if (bad || !list->is_object()) bad_export("list.json is not a JSON object");
  e.list = *list;
  if (auto tasks = read_member(folder / "tasks.json", bad)) {
    if (bad || !tasks->is_array()) bad_export("tasks.json is not a JSON list");
    e.tasks = *tasks;
  }
  // A damaged categories.json does not stop the import: the list comes in without categories, and
  // tasks that named one have none.
  if (auto categories = read_member(folder / "categories.json", bad); categories && !bad && categories->is_array())
    e.categories = *categories;
  return e;
}

// Finds a name not yet taken by adding a number from 2 upwards. With "Groceries" and "Groceries2"
// in use, a wanted "Groceries" becomes "Groceries3".
std::string free_name(Services& s, db::Session& db, const std::string& wanted,
                      const std::optional<std::string>& project) {
  std::string sql = "SELECT name FROM " + q(tables(s).lists) + " WHERE COALESCE(" + q("is_project") + ", 0) = 0";
  json params = json::object();
  // With a project, only the names in that project count, so two projects can each have a list of
  // the same name. Without one, the names of all lists count.
  if (project) {
    sql += " AND project_id = :p";
    params["p"] = *project;
  }
  std::set<std::string> used;
  for (const auto& r : db.query(sql, params)) used.insert(text_or_empty(ja::member(r, "name")));
  std::string name = wanted;
  // Ends in any case: the set of used names is finite, and each round tries a different one.
  for (int n = 2; used.count(name); ++n) name = wanted + std::to_string(n);
  return name;
}

// Copies the archive's images/ into the user's folder: each flat name with "_" made "/" again, only
// below images/ or attachments/, never over a file that is there.
void restore_attachments(const fs::path& images, const fs::path& user_dir) {
  std::error_code ec;
  // An archive without images/ is accepted; there is simply nothing to restore.
  if (!fs::is_directory(images, ec)) return;
  for (auto it = fs::recursive_directory_iterator(images, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    std::string flat = it->path().lexically_relative(images).generic_string();
    // The reverse of the naming in copy_attachments: "images_uploads_a.png" becomes
    // "images/uploads/a.png".
    std::string rel = str::replace_all(flat, "_", "/");
    auto parts = str::split(rel, '/');
    // At least a folder and a file name are needed, so "images.png" is refused: it has one part,
    // and that part is not "images".
    bool allowed = parts.size() >= 2 && (parts[0] == "images" || parts[0] == "attachments");
    // An empty part comes from two underscores in a row or one at either end. "images__a.png"
    // would give "images//a.png" and is refused, as is any "." or ".." part.
    for (const auto& p : parts)
      if (p.empty() || p == "." || p == "..") allowed = false;
    if (!allowed) {
      logger()->warn("List import: attachment copy {} skipped (not below images/ or attachments/)", flat);
      continue;
    }
    fs::path target = user_dir / rel;
    std::error_code e2;
    fs::create_directories(target.parent_path(), e2);
    // The folder reached must still be inside the user's folder (no link leads out).
    auto inside = canonical_storage_path(user_dir, fs::path(rel).parent_path().generic_string());
    // The resolved folder must equal the one asked for, letter by letter. A link that leads to
    // another place inside the user's folder is therefore refused too, not only one that leads
    // out.
    if (e2 || !inside || *inside != fs::path(rel).parent_path().generic_string()) {
      logger()->warn("List import: attachment copy {} skipped (outside the user's folder)", flat);
      continue;
    }
    // The status is taken without following links, so a dangling link at the target counts as a
    // file that is there and nothing is written through it.
    if (fs::exists(fs::symlink_status(target, e2))) {
      logger()->info("List import: attachment copy {} skipped (a file is there)", flat);
      continue;
    }
    // With no copy options an existing target is an error, which covers a file that appeared after
    // the check above. A failed copy is logged and the remaining files are still tried.
    if (!fs::copy_file(it->path(), target, fs::copy_options::none, e2) || e2)
      logger()->info("List import: attachment copy {} skipped ({})", flat, e2.message());
  }
}

// The project the imported list joins: the request's, else the one the export names (as a field or in
// its description's metadata), when this user has it; none otherwise.
std::optional<std::string> import_project(Services& s, db::Session& db, http::Request& req, const json& list) {
  std::optional<std::string> hint = req.query_value("project_id");
  // An empty project_id in the request counts as none, so the project named in the export still
  // gets its turn.
  if (!hint || hint->empty()) hint = std::nullopt;
  if (!hint && !ja::member(list, "project_id").is_null() && !text_or_empty(ja::member(list, "project_id")).empty())
    hint = ja::as_text(ja::member(list, "project_id"));
  // Tried last, and only for a description that is text. Both spellings of the key are accepted,
  // and the first with a value wins.
  if (!hint && ja::member(list, "description").is_string()) {
    json meta = workspace::safe_parse_metadata(ja::member(list, "description"));
    for (const char* k : {"projectId", "project_id"})
      if (!hint && !ja::member(meta, k).is_null() && !text_or_empty(ja::member(meta, k)).empty())
        hint = ja::as_text(ja::member(meta, k));
  }
  if (!hint) return std::nullopt;
  // A project this user does not have is no error: the list is imported without one. That is the
  // usual case for an export taken from another user's workspace.
  try {
    return workspace::resolve_server_id(s, db, "project", *hint);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The list under a name free in its project, and its categories (their new ids kept for the tasks).
std::string insert_list(Services& s, db::Session& db, ListExport& e, const std::optional<std::string>& project) {
  // A name that is missing, null or only spaces falls back to "Imported List", which then goes
  // through the same search for a free name.
  std::string wanted = str::trim(text_or_empty(ja::member(e.list, "name")));
  std::string name = free_name(s, db, wanted.empty() ? "Imported List" : wanted, project);
  json row = {{"name", name},
              {"description", text_value(ja::member(e.list, "description"))},
              {"is_archived", flag(ja::member(e.list, "is_archived"))},
              {"is_project", false}};
  // Null values are left out of the row instead of being written, so the insert does not set those
  // columns.
  for (const char* k : {"icon", "color"})
    if (!ja::member(e.list, k).is_null()) row[k] = text_value(ja::member(e.list, k));
  if (project) row["project_id"] = *project;
  // The list gets a new id from the insert; the id in the archive is not used, so importing the
  // same archive twice gives two lists.
  std::string list_id = ja::as_text(db::insert_row(db, kSqlite, tables(s).lists, row)["id"]);

  for (const auto& c : e.categories) {
    std::string cname = c.is_object() ? str::trim(text_or_empty(ja::member(c, "name"))) : "";
    // A category that is no object or has no name is skipped. Since it gets no entry in the id
    // map, tasks that pointed to it end up without a category.
    if (cname.empty()) continue;
    json stored = db::insert_row(db, kSqlite, tables(s).categories, json{{"list_id", list_id}, {"name", cname}});
    // Links the archive's id with the new one: if category 3 is stored as 41, the map holds "3" to
    // "41" and insert_task writes 41.
    if (!ja::member(c, "id").is_null()) e.category_ids[ja::as_text(ja::member(c, "id"))] = ja::as_text(stored["id"]);
  }

  // The project is recorded twice, in the project_id column above and as projectId in the
  // description's metadata. The second is the one export_project looks for; without it the list
  // would be missing from a later project export.
  if (project) {
    json meta = workspace::metadata_for_update(row["description"]);
    meta["projectId"] = *project;
    db::update_row(db, kSqlite, tables(s).lists, list_id, json{{"description", workspace::dump_metadata(meta)}});
  }
  return list_id;
}

void insert_task(Services& s, db::Session& db, const json& t, const std::string& list_id,
                 const std::map<std::string, std::string>& category_ids) {
  // Throwing here ends the import before its commit, which comes after the last task, so one bad
  // entry keeps the list and the earlier tasks from being committed.
  if (!t.is_object()) bad_export("a task entry is not a JSON object");
  json due = nullptr;
  if (!ja::member(t, "due_date").is_null()) {
    try {
      // Only the date is stored; a time of day in the archive is dropped by the format.
      due = local_time::format(local_time::parse_local_datetime(ja::as_text(ja::member(t, "due_date"))), "%Y-%m-%d");
    } catch (const std::exception&) {
      // The value quoted in the message is cut to 64 bytes, so an archive cannot blow up the
      // answer with a long text.
      bad_export("a task's due_date is no date: " + ja::as_text(ja::member(t, "due_date")).substr(0, 64));
    }
  }
  json category = nullptr;
  if (!ja::member(t, "category_id").is_null()) {
    // An id that is not in the map leaves the category null instead of storing an id that means
    // nothing in this workspace.
    auto it = category_ids.find(ja::as_text(ja::member(t, "category_id")));
    if (it != category_ids.end()) category = it->second;
  }
  // Read up front because both need the same treatment below: null becomes an empty list, and
  // anything else goes in as the archive has it.
  json attachments = ja::member(t, "attachments"), tags = ja::member(t, "tags");
  // Missing texts become empty or null, and a missing status becomes 0. The archive's created_at
  // and updated_at are not passed on.
  db::insert_row(db, kSqlite, tables(s).tasks,
                 json{{"title", text_or_empty(ja::member(t, "title"))},
                      {"description", text_value(ja::member(t, "description"))},
                      {"completed", flag(ja::member(t, "completed"))},
                      {"priority", text_value(ja::member(t, "priority"))},
                      {"status", ja::member(t, "status").is_null() ? json(0) : text_value(ja::member(t, "status"))},
                      {"due_date", due},
                      {"attachments", attachments.is_null() ? json::array() : attachments},
                      {"tags", tags.is_null() ? json::array() : tags},
                      {"notes", text_value(ja::member(t, "notes"))},
                      {"url", text_value(ja::member(t, "url"))},
                      {"list_id", list_id},
                      {"category_id", category},
                      {"member", text_value(ja::member(t, "member"))},
                      {"amount", text_value(ja::member(t, "amount"))},
                      {"is_archived", flag(ja::member(t, "is_archived"))}});
}

// Unpacks and reads the archive first, then takes the locks, writes all rows in one transaction,
// and copies the attachments last. An archive that turns out not to be a list export is refused
// without touching the workspace.
http::Response import_list(Services& s, http::Request& req) {
  std::string key = checked_key(s, req);
  UploadedBackup backup = uploaded_backup(req);
  return answer_or_fail(internal_error("Import failed: "), "List import", [&] {
    WorkFolder work(s.storage.files(), "import-list");
    auto folder = list_folder(unpack_backup(s, key, backup, work, false, ""));
    if (!folder) bad_export("no list directory found");
    ListExport e = read_list_export(*folder);

    auto& manager = s.storage.user_databases();
    // The folder lock is the one the whole-folder export, import, backup and restore take, so none
    // of them can swap or copy the folder while this import writes into it. It is taken before the
    // row lock, and both are held to the end.
    auto folder_lock = manager.lock_folder(key);
    auto rows_lock = workspace::lock_user_key(s, key);
    auto db = workspace::user_session(s, key);

    std::optional<std::string> project = import_project(s, *db, req, e.list);
    // Must run before the tasks are inserted: it gives the list id they are stored under and fills
    // the category map they are translated with.
    std::string list_id = insert_list(s, *db, e, project);
    for (const auto& t : e.tasks) insert_task(s, *db, t, list_id, e.category_ids);
    // Everything before this is one unit: an exception on the way leaves the rows uncommitted.
    db->commit();
    // The session is closed before files are copied and the cached state of the key is dropped.
    db.reset();

    // Comes after the commit, so an attachment that is skipped does not undo the list; its task
    // keeps the address all the same.
    restore_attachments(*folder / "images", s.storage.files().get_user_storage_path(key));
    manager.drop_cached(key);
    return http::Response::json_body(json{{"success", true}, {"message", "List import completed"}});
  });
}

}  // namespace

void add_workspace_export_routes(http::Router& r, Services& s, const Limits& limits) {
  // Both formats run the same export code and differ only in the packing. The handlers keep `s` by
  // reference and `format` by value, since the loop variable does not outlive this function.
  for (auto format : {ArchiveFormat::kTarGz, ArchiveFormat::kZip}) {
    std::string ext = format == ArchiveFormat::kZip ? "zip" : "tgz";
    r.get("/export/{user_id}/project/{project_id}/download." + ext,
          [&s, format](http::Request& req) { return export_project(s, req, format); })
        .describe("A workspace project as a ." + ext + " archive")
        .guarded(http::Scope::Read);
    r.get("/export/{user_id}/list/{list_id}/download." + ext,
          [&s, format](http::Request& req) { return export_list(s, req, format); })
        .describe("A workspace list as a ." + ext + " archive")
        .guarded(http::Scope::Read);
  }
  // The project_id parameter is optional. Without it, import_project looks for a project in the
  // export itself.
  r.post("/import/{user_id}/list", with(s, import_list))
      .multipart({http::file_part("backup_file").describe("A list export (.tgz, .tar.gz or .zip)")})
      .query({http::str_field("project_id").describe("The project the list joins")})
      .max_body(limits.import_bytes)
      .describe("Import a list export into a user's workspace")
      .guarded(http::Scope::Write);
}

}  // namespace zom::files
