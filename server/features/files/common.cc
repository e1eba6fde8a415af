/*
 * Supplies the shared steps of the file routes: who may touch a user's files, how much an import
 * may unpack, where temporary work happens and how errors reach the client. A request's user key
 * is checked first, against the caller and then the caller's tenant. An uploaded backup is then
 * matched to an archive format and unpacked into a work folder under limits computed from the
 * user's storage. Downloads go the other way, with the work folder handed over to the response.
 * Failures end as HttpError, and internal ones are logged in redacted form.
 */
#include "features/files/common.h"

#include <locale.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <wctype.h>

#include <chrono>

#include "auth/accounts.h"
#include "base/config.h"
#include "base/local_time.h"
#include "base/log.h"
#include "base/redact.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "features/files/file_security.h"
#include "http/http_error.h"
#include "platform/app_paths.h"
#include "services/storage/file_storage_manager.h"

namespace zom::files {

namespace fs = std::filesystem;

namespace {

auto& logger() { return log::named<"zom.files">(); }

// A byte count from its setting (`name` is the variable's, for the error); `fallback` when empty.
std::uint64_t bytes_setting(const char* name, const std::string& v, std::uint64_t fallback) {
  if (v.empty()) return fallback;
  try {
    size_t pos = 0;
    unsigned long long n = std::stoull(v, &pos);
    // The whole text must be a number: "10MB" stops at position 2 and is refused. The sign is
    // tested because stoull accepts "-1" and wraps it to a huge value.
    if (pos == v.size() && n > 0 && v.front() != '-') return n;
  } catch (const std::exception&) {
  }
  // Reached by zero, trailing text, a leading minus, and by texts for which stoull throws, such as
  // words or numbers out of range.
  throw ModuleSettingsError(std::string("Invalid ") + name + " '" + v + "': a number of bytes above 0 is expected");
}

fs::path work_root(const storage::FileStorageManager& files) { return files.app_base_path() / ".files-work"; }

// Decodes one UTF-8 character at `i` (advanced past it); nullopt for a malformed sequence (one byte
// is skipped then).
std::optional<char32_t> next_char(const std::string& s, size_t& i) {
  // The caller must make sure that i is below the size; this read is not checked.
  auto c = static_cast<unsigned char>(s[i++]);
  if (c < 0x80) return c;
  // The lead byte tells how many bytes follow. A continuation byte in first place matches no
  // pattern and gives -1.
  int extra = (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : -1;
  if (extra < 0 || i + static_cast<size_t>(extra) > s.size()) return std::nullopt;
  // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for one, two or three
  // more bytes. For C3 A9 that leaves 3, and 3 shifted by six plus 0x29 gives 0xE9.
  char32_t cp = c & (0x3F >> extra);
  for (int k = 0; k < extra; ++k) {
    auto d = static_cast<unsigned char>(s[i]);
    // The byte that breaks the sequence is not consumed, so the next call starts with it and a
    // valid character there is not lost.
    if ((d & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (d & 0x3F);
    ++i;
  }
  return cp;
}

// Letters and digits of any script, by the Unicode tables of the C.UTF-8 locale.
bool is_word_char(char32_t cp) {
  if (cp < 0x80) return std::isalnum(static_cast<int>(cp)) || cp == '_';
  // Created once and kept for the life of the process. Passing it explicitly makes the result
  // independent of the process locale.
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (!utf8) return true;  // without the tables, other scripts are kept
  return ::iswalnum_l(static_cast<wint_t>(cp), utf8) != 0;
}

bool is_space(char32_t cp) {
  return cp == ' ' || cp == '\t' || cp == '\n' || cp == '\r' || cp == '\f' || cp == '\v' || cp == 0x85 || cp == 0xA0 ||
         cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

}  // namespace

Limits Limits::from(const Environment& env) {
  Limits l;
  // The limit's own default goes in as the fallback, so an unset variable leaves it unchanged and
  // a malformed one throws.
  l.upload_bytes = bytes_setting("ZOM_MAX_UPLOAD_BYTES", env.max_upload_bytes, l.upload_bytes);
  l.import_bytes = bytes_setting("ZOM_MAX_IMPORT_BYTES", env.max_import_bytes, l.import_bytes);
  return l;
}

WorkFolder::WorkFolder(const storage::FileStorageManager& files, const std::string& purpose)
    : TempFolder(work_root(files), purpose + "-") {}

bool reaches_account(Services& s, const tenant::Tenant& t, const std::string& user_id) {
  // A tenant that owns nothing is turned away without opening the database.
  if (t.owns_nothing()) return false;
  auto adapter = s.database.require();
  auto session = adapter->get_read_session();
  // Comes before the whole-instance answer, so even a caller who reaches everything gets false for
  // an account that does not exist.
  if (!auth::accounts::find_by_id(*session, user_id)) return false;
  return t.whole_instance() || auth::accounts::is_member(*session, user_id, t.org_id());
}

void require_key_access(Services& s, http::Request& req, const auth::CurrentUser& user, const std::string& key) {
  require_self_or_admin(user, key);
  // One's own key needs no look-up. What follows concerns only administrators acting on someone
  // else.
  if (key == caller_key(user)) return;
  // An unknown account and one of another organisation get the same 404, so an administrator
  // cannot find out which accounts exist elsewhere.
  if (!reaches_account(s, s.auth.tenant(req), key)) throw http::HttpError(404, "User not found");
}

std::string checked_key(Services& s, http::Request& req) {
  const std::string& key = req.param("user_id");
  require_key_access(s, req, s.auth.get_current_user(req), key);
  return key;
}

archive::ExtractLimits import_limits(Services& s, const std::string& key, bool replaces_folder) {
  std::uint64_t cap = kDefaultMaxUserBytes;
  const json& v = config::at_path(s.config, "storage.max_user_bytes");
  // A setting that is absent, not an integer, zero or negative leaves the default cap in force.
  if (v.is_number_integer() && v.get<long long>() > 0) cap = static_cast<std::uint64_t>(v.get<long long>());
  std::uint64_t used = 0;
  // An import that replaces the folder frees what is there now, so the present use is not held
  // against it.
  if (!replaces_folder) {
    json info = s.storage.files().get_user_storage_info(key);
    if (info.contains("total_size_bytes") && info["total_size_bytes"].is_number_integer())
      used = static_cast<std::uint64_t>(std::max<long long>(0, info["total_size_bytes"].get<long long>()));
  }
  archive::ExtractLimits limits;
  // With a cap of 100 and 30 in use, 70 remain. At 120 in use the unsigned difference would wrap
  // to a huge allowance, hence the comparison first.
  limits.max_bytes = used >= cap ? 0 : cap - used;
  limits.max_bytes_reason = "the storage cap of " + std::to_string(cap) + " bytes per user" +
                            (used ? ", " + std::to_string(used) + " of them in use" : "");
  limits.max_ratio = kMaxImportRatio;
  return limits;
}

void remove_stale_work_folders(const storage::FileStorageManager& files) {
  std::error_code ec;
  auto cutoff = fs::file_time_type::clock::now() - std::chrono::hours(24);
  // A work root that does not exist sets ec, and the loop ends before its first step.
  for (fs::directory_iterator it(work_root(files), ec), end; !ec && it != end; it.increment(ec)) {
    // A separate error code, so that one entry that cannot be read or removed does not end the
    // walk over the others.
    std::error_code e2;
    // On failure last_write_time returns the smallest possible time, which is older than any
    // cutoff; without the test of e2 such an entry would be deleted. The 24 hours spare folders
    // still in use by running requests.
    if (it->last_write_time(e2) < cutoff && !e2) fs::remove_all(it->path(), e2);
  }
}

// Example: "  My -- notes/2024! " loses the slash and the exclamation mark, is trimmed, and ends
// as "My-notes2024". A name with no usable character, such as "!!!", gives the fallback.
std::string safe_name(const std::string& name, const std::string& fallback) {
  std::string kept;
  for (size_t i = 0; i < name.size();) {
    auto cp = next_char(name, i);
    if (cp && (is_word_char(*cp) || is_space(*cp) || *cp == '-')) utf8::append(kept, *cp);
  }
  // Trimmed of white space, then each run of "-" and white space made one "-".
  std::vector<char32_t> chars;
  // Decoded without a test for nullopt, because kept holds only characters written by
  // utf8::append.
  for (size_t i = 0; i < kept.size();) chars.push_back(*next_char(kept, i));
  size_t b = 0, e = chars.size();
  while (b < e && is_space(chars[b])) ++b;
  while (e > b && is_space(chars[e - 1])) --e;
  std::string out;
  for (size_t i = b; i < e;) {
    // The inner loop takes the whole mixed run, so " -- " adds one "-" and not four.
    if (chars[i] == '-' || is_space(chars[i])) {
      while (i < e && (chars[i] == '-' || is_space(chars[i]))) ++i;
      out += '-';
      continue;
    }
    utf8::append(out, chars[i++]);
  }
  return out.empty() ? fallback : out;
}

std::string download_name(const std::string& safe, archive::ArchiveFormat format) {
  return "zom_" + safe + "_" + local_time::format(local_time::now_local(), "%Y-%m-%d") +
         (format == archive::ArchiveFormat::kZip ? ".zip" : ".tgz");
}

http::Response archive_download(WorkFolder& work, const fs::path& file, const std::string& name,
                                archive::ArchiveFormat format) {
  // The archive has to outlive the handler that made it. From here on the callback given to the
  // response is what removes the folder.
  fs::path folder = work.release();
  return http::Response::download(
      file, name, format == archive::ArchiveFormat::kZip ? "application/zip" : "application/gzip", [folder] {
        std::error_code ec;
        fs::remove_all(folder, ec);
      });
}

std::string internal_error(const std::string& prefix) { return prefix + "internal error (details in the server log)"; }

void fail_internal(const std::string& prefix, const std::string& what, const std::exception& e) {
  fail_fixed(500, internal_error(prefix), what, e);
}

// Never returns. The client sees only the fixed detail, while the cause goes to the log after
// redaction.
void fail_fixed(int status, const std::string& detail, const std::string& what, const std::exception& e) {
  logger()->error("{} failed: {}", what, redact::safe_error_message(e));
  throw http::HttpError(status, detail);
}

const http::UploadedFile& uploaded(const http::Request& req, const std::string& name) {
  const http::UploadedFile* f = req.file(name);
  // The reference points into the request, so it must not be kept beyond it.
  if (!f) throw http::ValidationError(name, "Field required");
  return *f;
}

UploadedBackup uploaded_backup(const http::Request& req) {
  const http::UploadedFile& upload = uploaded(req, "backup_file");
  // The format is taken from the file name alone; content that does not match shows up only when
  // the archive is unpacked.
  auto format = archive::format_of_name(upload.filename);
  if (!format) throw http::HttpError(400, "Backup must be a .tgz, .tar.gz or .zip file");
  return {upload, *format};
}

fs::path unpack_backup(Services& s, const std::string& key, const UploadedBackup& backup, const WorkFolder& work,
                       bool replaces_folder, const std::string& prefix) {
  // The key is checked before it is used to look up storage or anything is unpacked.
  storage::check_user_key(key);
  fs::path extracted = work / "extracted";
  try {
    // Exceeding a limit is a 413, while a refused or unreadable archive is a 400. What was
    // unpacked lies in the caller's work folder, so the returned path is valid only as long as
    // that folder is.
    archive::safe_extract(backup.file.path, backup.format, extracted, import_limits(s, key, replaces_folder));
  } catch (const archive::ArchiveTooLarge& e) {
    throw http::HttpError(413, prefix + e.what());
  } catch (const archive::ArchiveRefused& e) {
    throw http::HttpError(400, prefix + e.what());
  } catch (const archive::ArchiveUnreadable& e) {
    throw http::HttpError(400, prefix + e.what());
  }
  return extracted;
}

}  // namespace zom::files
