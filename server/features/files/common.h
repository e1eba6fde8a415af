// Shared by the /files route groups: body caps, temporary work folders beside the storage, archive
// downloads and their names, failure answers.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "auth/current_user.h"
#include "http/http_error.h"
#include "http/request.h"
#include "http/response.h"
#include "http/router.h"
#include "platform/temp_folder.h"
#include "services/archive/folder_archive.h"
#include "services/archive/safe_extract.h"
#include "services/feature_module.h"
#include "services/workspace/workspace.h"

namespace zom::files {

using json = nlohmann::ordered_json;

// Body caps of the upload routes (ZOM_MAX_UPLOAD_BYTES, 64 MiB) and of the archive imports
// (ZOM_MAX_IMPORT_BYTES, 1 GiB), settled when the routes are added. Throws ModuleSettingsError for a
// value that is no positive whole number.
// 403 unless `key` is the caller's own or the caller is an administrator; 404 "User not found" when
// an administrator names a key that is no account the caller's tenant reaches (reaches_account):
// reads and writes never make a folder for it, and an account of another organisation is answered
// as one that does not exist.
void require_key_access(Services& s, http::Request& req, const auth::CurrentUser& user, const std::string& key);
// The address's `user_id`, once the caller the route admitted passed require_key_access for it.
std::string checked_key(Services& s, http::Request& req);
// Whether an account with this id is one `t` reaches: any account for the whole instance, a member
// of its organisation for an organisation, none for nobody.
bool reaches_account(Services& s, const tenant::Tenant& t, const std::string& user_id);

// The extraction limits of an archive import into the key's folder: the user's storage cap
// (storage.max_user_bytes in config.yaml, 10 GiB), less what the folder holds unless the import
// replaces it, and an expansion ratio of kMaxImportRatio.
inline constexpr std::uint64_t kDefaultMaxUserBytes = std::uint64_t{10} << 30;
inline constexpr std::uint64_t kMaxImportRatio = 200;
archive::ExtractLimits import_limits(Services& s, const std::string& key, bool replaces_folder);

struct Limits {
  std::uint64_t upload_bytes = std::uint64_t{64} << 20;
  std::uint64_t import_bytes = std::uint64_t{1} << 30;
  static Limits from(const Environment& env);
};

// A fresh 0700 folder for one request's work (an export being built, an import being unpacked), on
// the storage's file system so that a finished folder can be renamed into place. Removed with this
// object unless release() handed it on.
class WorkFolder : public app_paths::TempFolder {
 public:
  // Made in the work area of the storage `files` (<app base>/.files-work).
  WorkFolder(const storage::FileStorageManager& files, const std::string& purpose);
};

// Removes work folders left behind by an earlier run (older than a day).
void remove_stale_work_folders(const storage::FileStorageManager& files);

// The safe name of a download: letters and digits of any script, "_", white space and "-" kept,
// everything else dropped; trimmed; runs of "-" and white space made one "-"; `fallback` when empty.
std::string safe_name(const std::string& name, const std::string& fallback);
// "zom_<safe name>_<local date YYYY-MM-DD>.tgz" (or .zip).
std::string download_name(const std::string& safe, archive::ArchiveFormat format);
// The archive at `file` (inside the work folder, which goes once the answer is over) as a download.
http::Response archive_download(WorkFolder& work, const std::filesystem::path& file, const std::string& name,
                                archive::ArchiveFormat format);

// "<prefix>internal error (details in the server log)".
std::string internal_error(const std::string& prefix);
// Answer texts of failures: internal_error(prefix); the error is logged, masked, under `what`.
[[noreturn]] void fail_internal(const std::string& prefix, const std::string& what, const std::exception& e);
// The same with a fixed answer text.
[[noreturn]] void fail_fixed(int status, const std::string& detail, const std::string& what, const std::exception& e);
// The answer of `work()`. An HttpError it throws goes on as it is; any other failure answers as
// fail_fixed(500, detail, what, e).
template <class Work>
http::Response answer_or_fail(const std::string& detail, const std::string& what, Work&& work) {
  try {
    return work();
  } catch (const http::HttpError&) {
    throw;
  } catch (const std::exception& e) {
    fail_fixed(500, detail, what, e);
  }
}

// The uploaded file part `name`, or 422 "Field required".
const http::UploadedFile& uploaded(const http::Request& req, const std::string& name);
// The "backup_file" part of an import (422 as uploaded()) and its archive format by its name: 400
// "Backup must be a .tgz, .tar.gz or .zip file" for any other.
struct UploadedBackup {
  const http::UploadedFile& file;
  archive::ArchiveFormat format;
};
UploadedBackup uploaded_backup(const http::Request& req);
// The backup unpacked, for a sound user key (storage::check_user_key), into `work / "extracted"` within
// import_limits(s, key, replaces_folder); that folder. An archive past a limit answers 413, a refused or unreadable one
// 400, each with its reason after `prefix`.
std::filesystem::path unpack_backup(Services& s, const std::string& key, const UploadedBackup& backup,
                                    const WorkFolder& work, bool replaces_folder, const std::string& prefix);

// Values of stored rows (services/workspace).
using workspace::flag;

// Route groups.
void add_stored_file_routes(http::Router& r, Services& s, const Limits& limits);
void add_workspace_export_routes(http::Router& r, Services& s, const Limits& limits);
void add_user_archive_routes(http::Router& r, Services& s, const Limits& limits);
// Serving goes last: its path matches what the other routes' fixed words do not.
void add_serving_route(http::Router& r, Services& s);

}  // namespace zom::files
