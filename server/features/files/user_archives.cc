// A user's whole folder (workspace database, settings, images, attachments) as an archive and back,
// and backups of it in the backend's working directory. Export, import, backup and restore of one
// user key take turns (UserDatabaseManager::lock_folder).
#include <algorithm>
#include <optional>

#include "base/log.h"
#include "base/strings.h"
#include "features/files/common.h"
#include "features/files/file_security.h"
#include "http/http_error.h"
#include "platform/app_paths.h"
#include "services/archive/safe_extract.h"
#include "services/storage/file_storage_manager.h"
#include "services/storage/sqlite_file.h"
#include "services/storage/user_database_manager.h"
#include "services/workspace/workspace.h"

namespace zom::files {

namespace fs = std::filesystem;
using archive::ArchiveFormat;

namespace {

auto& logger() { return log::named<"zom.files">(); }

// Gathers the folder under the lock and packs it inside a work folder, so neither the database
// copy nor the unfinished archive ever lies in the user's own folder.
http::Response export_user(Services& s, http::Request& req, ArchiveFormat format) {
  std::string key = checked_key(s, req);
  try {
    // Taken before the folder is looked up, so an import or restore of the same key cannot swap
    // the folder while it is being packed.
    auto lock = s.storage.user_databases().lock_folder(key);
    WorkFolder work(s.storage.files(), "export-user");
    // A user who never stored anything gets the archive of an empty folder; none is made for them.
    std::optional<fs::path> existing = s.storage.files().existing_user_storage_path(key);
    fs::path user_dir = existing.value_or(work / "empty");
    if (!existing) fs::create_directory(user_dir);
    archive::FolderArchiveOptions o;
    o.format = format;
    o.top_name = "user_" + key;
    o.folder_entries = format == ArchiveFormat::kTarGz;  // a zip holds files only
    // The live database goes in as a consistent copy (rows still in its write-ahead log included);
    // the log files themselves stay out.
    o.exclude.paths = {"database.db-wal", "database.db-shm", "database.db-journal"};
    std::error_code ec;
    // The status is that of the entry itself, links not followed: a link named database.db gets no
    // consistent copy. A folder without a database is packed without this step.
    if (fs::is_regular_file(fs::symlink_status(user_dir / "database.db", ec))) {
      storage::sqlite_consistent_copy(user_dir / "database.db", work / "database.db");
      // The archive keeps the name database.db, but its content comes from the copy in the work
      // folder.
      o.replacements["database.db"] = work / "database.db";
    }
    fs::path out = work / (format == ArchiveFormat::kZip ? "user.zip" : "user.tgz");
    archive::write_folder_archive(user_dir, out, o);
    return archive_download(work, out, download_name(safe_name(key, "user"), format), format);
  } catch (const std::exception& e) {
    fail_fixed(500, "Export failed", "User archive export", e);
  }
}

// Where user backups go: the data folder's backup place (<data>/backups/users), made 0700 on first use.
fs::path user_backup_place(Services& s) {
  fs::path place = s.paths.data / "backups" / "users";
  app_paths::create_private_dirs(place);
  return place;
}

// The folder of an extracted user archive to take: user_<key>, else the first user_... folder, else
// the top level itself.
fs::path source_folder(const fs::path& extracted, const std::string& key) {
  std::error_code ec;
  // Links are not followed, so a link that bears the expected name is not accepted as the source
  // folder.
  if (fs::is_directory(fs::symlink_status(extracted / ("user_" + key), ec))) return extracted / ("user_" + key);
  std::vector<std::string> names;
  // An error while listing ends the loop instead of throwing; the choice is then made from the
  // names gathered so far.
  for (fs::directory_iterator it(extracted, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_directory() && str::starts_with(it->path().filename().string(), "user_"))
      names.push_back(it->path().filename().string());
  if (names.empty()) return extracted;
  // The order of a directory listing is unspecified; sorting makes the choice the same on every
  // run.
  std::sort(names.begin(), names.end());
  return extracted / names.front();
}

// Project-note attachments of every list reduced to references (their inlined content dropped). A
// failure leaves the database as it was.
void clean_list_metadata(Services& s, const fs::path& db_file) {
  // Reducing the attachments is not essential to the import, so a failure is logged and the import
  // goes on with the database as it came.
  try {
    long long n = storage::rewrite_text_column(db_file, s.storage.user_databases().tables().lists, "description",
                                               [](const std::string& text) -> std::optional<std::string> {
                                                 json meta = workspace::safe_parse_metadata(json(text));
                                                 const json* notes = workspace::project_notes_of(meta);
                                                 // Returns no new text for a description without
                                                 // project notes, and below for notes whose
                                                 // attachments are no list or an empty one.
                                                 if (!notes || !notes->contains("attachments")) return std::nullopt;
                                                 const json& attachments = (*notes)["attachments"];
                                                 if (!attachments.is_array() || attachments.empty())
                                                   return std::nullopt;
                                                 // Works on a copy of the notes, so that their other
                                                 // fields are carried over and only the attachments
                                                 // differ when the object is put back.
                                                 json changed = *notes;
                                                 changed["attachments"] = workspace::reduced_attachments(attachments);
                                                 meta[workspace::project_notes_key(meta)] = std::move(changed);
                                                 return workspace::dump_metadata(meta);
                                               });
    logger()->info("User archive import: attachments of {} lists reduced to references", n);
  } catch (const std::exception& e) {
    logger()->warn("User archive import: list metadata left as it was: {}", e.what());
  }
}

// Everything that can refuse the archive happens on the unpacked copy in the work folder. The
// user's own folder is touched only by the swap at the end, so a refused archive leaves it as it
// was.
http::Response import_user(Services& s, http::Request& req) {
  std::string key = checked_key(s, req);
  UploadedBackup backup = uploaded_backup(req);
  return answer_or_fail("Import failed", "User archive import", [&] {
    WorkFolder work(s.storage.files(), "import-user");
    fs::path source = source_folder(unpack_backup(s, key, backup, work, true, "Import failed: "), key);
    fs::path db_file = source / "database.db";
    std::error_code ec;
    // Asks about the entry itself, not what it points to: a link named database.db, even a
    // dangling one, counts as present and is then refused as no regular file. An archive without a
    // database passes.
    if (fs::exists(fs::symlink_status(db_file, ec))) {
      // The order of the two tests matters: SQLite opens the file only once it is known to be a
      // regular one.
      if (!fs::is_regular_file(fs::symlink_status(db_file, ec)) || storage::sqlite_quick_check(db_file) != "ok")
        throw http::HttpError(400, "Import failed: database.db in the archive is not a sound SQLite database");
      // Done before the swap, on the unpacked copy, so the live database is never seen with half
      // its lists rewritten.
      clean_list_metadata(s, db_file);
    }
    // Held only for the swap; unpacking and checking a large archive do not block the user's
    // export or backup meanwhile.
    auto lock = s.storage.user_databases().lock_folder(key);
    s.storage.user_databases().swap_in_user_folder(key, source);
    return http::Response::json_body(json{{"success", true}, {"message", "Import completed"}});
  });
}

// Answers with the folder's bare name, not its full path. That name is what restore_user takes as
// backup_path.
http::Response backup_user(Services& s, http::Request& req) {
  std::string key = checked_key(s, req);
  try {
    auto lock = s.storage.user_databases().lock_folder(key);
    // The lock taken above covers the whole copy, so an import or restore cannot replace the
    // folder halfway through it.
    std::string folder = s.storage.user_databases().backup_user_data(key, std::nullopt, user_backup_place(s));
    return http::Response::json_body(json{{"success", true},
                                          {"message", "Backup created successfully"},
                                          {"backup_path", fs::path(folder).filename().string()}});
  } catch (const std::exception& e) {
    fail_fixed(500, "Backup creation failed", "Backup", e);
  }
}

// The name is checked before any lock is taken or path built. Separators are refused, so the name
// stays a single entry of the backup place.
http::Response restore_user(Services& s, http::Request& req) {
  std::string key = checked_key(s, req);
  static const char* kNotFound = "Backup not found or restoration failed";
  auto name = req.query_value("backup_path");
  // A missing parameter is a validation error; a name that is given but does not fit gets the same
  // 404 as a backup that is not there.
  if (!name) throw http::ValidationError("backup_path", "Field required");
  // Only a backup folder of this user, by name, in the backup place: nothing else is ever read.
  if (name->find('/') != std::string::npos || name->find('\\') != std::string::npos ||
      !str::starts_with(*name, "backup_user_" + key + "_"))
    throw http::HttpError(404, kNotFound);
  return answer_or_fail("Backup restoration failed", "Restore", [&] {
    auto lock = s.storage.user_databases().lock_folder(key);
    // The manager reports failure by returning false, which is answered with the same text as a
    // refused name, so the caller cannot tell the two apart.
    if (!s.storage.user_databases().restore_user_data(key, user_backup_place(s) / *name))
      throw http::HttpError(404, kNotFound);
    return http::Response::json_body(json{{"success", true}, {"message", "Data restored successfully"}});
  });
}

}  // namespace

void add_user_archive_routes(http::Router& r, Services& s, const Limits& limits) {
  // Each format gets its own route. The handler captures `format` by value, because the loop
  // variable is gone by the time a request arrives, but `s` by reference, so the services must
  // outlive the router.
  for (auto format : {ArchiveFormat::kTarGz, ArchiveFormat::kZip}) {
    std::string ext = format == ArchiveFormat::kZip ? "zip" : "tgz";
    r.get("/export/{user_id}." + ext, [&s, format](http::Request& req) { return export_user(s, req, format); })
        .describe("A user's whole folder as a ." + ext + " archive")
        .guarded(http::Scope::Read);
  }
  // The import cap applies to the uploaded archive, that is, to its packed size.
  r.post("/import/{user_id}", with(s, import_user))
      .multipart({http::file_part("backup_file").describe("A user archive (.tgz, .tar.gz or .zip)")})
      .max_body(limits.import_bytes)
      .describe("Replace a user's folder with an archive's content")
      .guarded(http::Scope::Write);
  r.post("/{user_id}/backup", with(s, backup_user))
      .describe("Copy a user's folder into a backup folder")
      .guarded(http::Scope::Write);
  r.post("/{user_id}/restore", with(s, restore_user))
      .query({http::str_field("backup_path").required().describe("The backup folder's name")})
      .describe("Replace a user's folder with a backup's copy")
      .guarded(http::Scope::Write);
}

}  // namespace zom::files
