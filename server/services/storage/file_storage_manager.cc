/*
 * Keeps each user's files in a folder of their own under the base directory and describes them as
 * JSON records. A store call checks the key, makes the folders, writes the content under a fresh
 * UUID name and returns a record whose file_path is relative to the base; that path is what the
 * lookup and delete calls take back. Images pass through size, dimension and re-encoding steps and
 * gain JPEG copies, while attachments are sorted into folders by extension. The methods share a
 * set of keys whose folders are already made, guarded by a shared mutex. Storing rethrows its
 * errors; deleting, listing, counting and cleanup log them and return an empty or false result.
 */
#include "services/storage/file_storage_manager.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <map>

#include "base/digests.h"
#include "base/local_time.h"
#include "base/log.h"
#include "base/strings.h"
#include "db/tables.h"
#include "http/static_files.h"
#include "platform/app_paths.h"
#include "services/storage/image_processing.h"

namespace zom::storage {

namespace fs = std::filesystem;

namespace {

auto& logger() { return log::named<"zom.storage">(); }

// Made ahead for a user by get_user_images_path. "thumbnails" and "display" receive the JPEG
// copies that store_image derives, the others are upload categories; a category outside this list
// gets its folder when first stored to.
const char* const kImageFolders[] = {"avatars", "banners", "headers", "thumbnails", "display", "uploads"};
const char* const kAttachmentFolders[] = {"documents", "pdfs", "archives", "code", "other"};

// Decides whether store_image probes the dimensions and makes JPEG copies. Extensions are compared
// as safe_extension gives them, in lower case with the dot, so ".svg" or ".bmp" files are stored
// without either step.
bool is_raster(const std::string& ext) {
  static const char* const exts[] = {".jpg", ".jpeg", ".png", ".gif", ".webp", ".tif", ".tiff", ".heic", ".heif"};
  return std::find(std::begin(exts), std::end(exts), ext) != std::end(exts);
}

// A narrower set than is_raster: GIF, TIFF and HEIC files get viewer copies but are themselves
// kept as received.
bool is_reencodable(const std::string& ext) {
  return ext == ".jpg" || ext == ".jpeg" || ext == ".png" || ext == ".webp";
}

// Lower-case extension of the name's last component, kept only when it is a plain word
// (letters and digits); anything else is dropped so that no odd character reaches the disk.
std::string safe_extension(const std::string& filename) {
  std::string name = filename;
  auto cut = name.find_last_of("/\\");
  if (cut != std::string::npos) name = name.substr(cut + 1);
  auto dot = name.rfind('.');
  // No extension for a name without a dot, for one that starts with its only dot (".profile") or
  // for one that ends in a dot ("report."). With several dots the last counts: "a.tar.gz" gives
  // ".gz".
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return "";
  std::string ext = str::lower(name.substr(dot));
  // The count includes the dot, so at most 16 characters may follow it.
  if (ext.size() > 17) return "";
  for (size_t i = 1; i < ext.size(); ++i)
    if (!std::isalnum(static_cast<unsigned char>(ext[i]))) return "";
  return ext;
}

// The category becomes a folder name below "images", so it has to be exactly one path component;
// ".." would climb out to the user's folder.
void check_category(const std::string& category) {
  if (category.empty() || category == "." || category == ".." || category.find('/') != std::string::npos ||
      category.find('\\') != std::string::npos || category.find('\0') != std::string::npos)
    throw StorageError("Invalid image category: '" + category + "'");
}

// An image setting's text ("" when unset).
std::string raw_setting(const std::map<std::string, std::string>& settings, const std::string& name) {
  auto it = settings.find(name);
  return it == settings.end() ? "" : it->second;
}

// An image setting read as a whole number; nullopt when unset, `invalid` set when not a number.
std::optional<long long> integer_setting(const std::map<std::string, std::string>& settings, const std::string& name,
                                         bool& invalid) {
  invalid = false;
  std::string v = raw_setting(settings, name);
  if (v.empty()) return std::nullopt;
  try {
    size_t pos = 0;
    long long n = std::stoll(v, &pos);
    // stoll stops at the first character that is no digit, so the whole text must have been
    // consumed: "800" gives 800, while "800px" stops at 3 of 5 characters and counts as invalid.
    // Text without a number and numbers out of range throw, and end up invalid too.
    if (pos == v.size()) return n;
  } catch (const std::exception&) {
  }
  invalid = true;
  return std::nullopt;
}

// Replaces whatever the path held. On failure the partial file is removed before the throw, so a
// failed store leaves no truncated file behind.
void write_bytes(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  if (out) out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Pushes buffered bytes out now, so that an error such as a full disk shows in the stream state
  // tested next.
  if (out) out.flush();
  if (!out) {
    std::error_code ec;
    fs::remove(p, ec);
    throw std::runtime_error("could not write " + p.string());
  }
}

// The file clock may have another epoch than the system clock, so the time is converted first,
// then cut down to microseconds and given in local time.
std::string modified_iso(const fs::directory_entry& e) {
  auto ft = e.last_write_time();
  auto sys = std::chrono::file_clock::to_sys(ft);
  return local_time::iso(local_time::to_local(std::chrono::floor<std::chrono::microseconds>(sys)));
}

// Serves both the current users folder and the legacy one; key "7" gives "user_7" below either.
fs::path user_folder_name(const fs::path& users_dir, const std::string& key) { return users_dir / ("user_" + key); }

}  // namespace

// The key becomes part of a folder name and of a URL. A key of ".." passes, but user_folder_name
// turns it into the folder "user_..", not the parent directory.
void check_user_key(const std::string& key) {
  if (key.empty() || key.find('/') != std::string::npos || key.find('\\') != std::string::npos ||
      key.find('\0') != std::string::npos)
    throw StorageError("Invalid user key: it must be one path segment without '/' or '\\'");
}

std::string attachment_category(const std::string& filename) {
  static const std::map<std::string, std::string> table = {
      {".pdf", "pdfs"},       {".doc", "documents"}, {".docx", "documents"}, {".xls", "documents"},
      {".xlsx", "documents"}, {".ppt", "documents"}, {".pptx", "documents"}, {".txt", "documents"},
      {".md", "documents"},   {".zip", "archives"},  {".rar", "archives"},   {".7z", "archives"},
      {".js", "code"},        {".py", "code"},       {".html", "code"},      {".css", "code"},
      {".ts", "code"},        {".tsx", "code"},      {".jsx", "code"}};
  // Goes by the extension alone, ignoring case: "Report.PDF" gives "pdfs". Names without a usable
  // extension, and image names, are not in the table and give "other".
  auto it = table.find(safe_extension(filename));
  return it == table.end() ? "other" : it->second;
}

std::optional<std::string> guess_mime_type(const std::string& filename) {
  static const std::map<std::string, std::string> table = {
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".png", "image/png"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".tif", "image/tiff"},
      {".tiff", "image/tiff"},
      {".heic", "image/heic"},
      {".heif", "image/heif"},
      {".bmp", "image/bmp"},
      {".svg", "image/svg+xml"},
      {".ico", "image/vnd.microsoft.icon"},
      {".avif", "image/avif"},
      {".pdf", "application/pdf"},
      {".doc", "application/msword"},
      {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {".xls", "application/vnd.ms-excel"},
      {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {".ppt", "application/vnd.ms-powerpoint"},
      {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {".txt", "text/plain"},
      {".md", "text/markdown"},
      {".csv", "text/csv"},
      {".json", "application/json"},
      {".xml", "application/xml"},
      {".zip", "application/zip"},
      {".rar", "application/vnd.rar"},
      {".7z", "application/x-7z-compressed"},
      {".gz", "application/gzip"},
      {".tar", "application/x-tar"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".py", "text/x-python"},
      {".html", "text/html"},
      {".htm", "text/html"},
      {".css", "text/css"},
      {".ts", "video/mp2t"},
      {".mp3", "audio/mpeg"},
      {".wav", "audio/x-wav"},
      {".mp4", "video/mp4"},
      {".mov", "video/quicktime"},
      {".webm", "video/webm"}};
  // Judges by the name and never looks at the content; an unknown or missing extension gives
  // nullopt, which file_record writes as null.
  auto it = table.find(safe_extension(filename));
  if (it == table.end()) return std::nullopt;
  return it->second;
}

FileStorageManager::FileStorageManager(const fs::path& base, const std::string& app_namespace,
                                       std::map<std::string, std::string> image_settings)
    : base_(fs::absolute(base).lexically_normal()),
      namespace_(app_namespace),
      image_settings_(std::move(image_settings)) {
  // A base given with a trailing slash has an empty last component; "/data/" becomes "/data" here.
  if (!base_.has_filename()) base_ = base_.parent_path();
  // The namespace must be a single folder name, since resolve_user_file later matches it as the
  // first component of each stored path.
  if (namespace_.empty() || namespace_ == "." || namespace_ == ".." || namespace_.find('/') != std::string::npos ||
      namespace_.find('\\') != std::string::npos)
    throw std::runtime_error("Invalid storage namespace: '" + namespace_ + "'");
  app_base_ = base_ / namespace_;
  users_dir_ = app_base_ / "users";
  std::error_code ec;
  if (!fs::is_directory(base_, ec)) fs::create_directory(base_);  // the parent must exist
  app_paths::create_private_dirs(users_dir_);
  logger()->info("File storage manager initialized at: {}", base_.string());
}

// The variant for readers: it yields nullopt for a user with no folder in either place, where
// get_user_storage_path would create one. symlink_status does not follow links, so a link in place
// of the folder does not count as one.
std::optional<fs::path> FileStorageManager::existing_user_storage_path(const std::string& key) const {
  check_user_key(key);
  fs::path user = user_folder_name(users_dir_, key);
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(user, ec)) &&
      !fs::is_directory(fs::symlink_status(user_folder_name(base_ / "users", key), ec)))
    return std::nullopt;
  return get_user_storage_path(key);  // moves a legacy folder into place; creates nothing new
}

// Returns the user's folder, making it if needed. The first call for a key does the disk work and
// remembers the key; later calls find it in the set under a shared lock and return without
// touching the disk.
fs::path FileStorageManager::get_user_storage_path(const std::string& key) const {
  check_user_key(key);
  fs::path user = user_folder_name(users_dir_, key);
  {
    std::shared_lock<std::shared_mutex> lock(made_->mu);
    if (made_->keys.count(key)) return user;
  }
  std::error_code ec;
  // The legacy folder is moved just when nothing stands at the new path, so existing content there
  // is never replaced. A failed move is logged, and the user goes on with the folder created
  // below.
  if (!fs::exists(fs::symlink_status(user, ec))) {
    fs::path legacy = user_folder_name(base_ / "users", key);
    if (fs::is_directory(fs::symlink_status(legacy, ec))) {
      try {
        fs::rename(legacy, user);
        logger()->info("Migrated user storage from legacy path {} to {}", legacy.string(), user.string());
      } catch (const std::exception& e) {
        logger()->warn("Could not migrate legacy storage for user {}: {}", key, e.what());
      }
    }
  }
  app_paths::create_private_dirs(user);
  // The key is recorded after the folder exists; if creation throws, the next call tries again.
  // The lock is not held during the disk work, so two first calls for one key may both do it, and
  // inserting the key twice changes nothing.
  std::unique_lock<std::shared_mutex> lock(made_->mu);
  made_->keys.insert(key);
  return user;
}

// Creates the user's folder if it is missing, but not the database file itself.
std::string FileStorageManager::get_user_database_path(const std::string& key) const {
  return (get_user_storage_path(key) / "database.db").string();
}

fs::path FileStorageManager::get_user_images_path(const std::string& key) const {
  fs::path images = get_user_storage_path(key) / "images";
  // Runs on every call, even for a remembered key, so a subfolder that was removed comes back;
  // existing ones are left alone.
  for (const char* sub : kImageFolders) fs::create_directories(images / sub);
  return images;
}

fs::path FileStorageManager::get_user_attachments_path(const std::string& key) const {
  fs::path att = get_user_storage_path(key) / "attachments";
  for (const char* sub : kAttachmentFolders) fs::create_directories(att / sub);
  return att;
}

// The result starts with the namespace: with base "/data" and namespace "app",
// "/data/app/users/user_7/images/avatars/x.png" becomes "app/users/user_7/images/avatars/x.png".
// resolve_user_file relies on this form.
std::string FileStorageManager::stored_path(const fs::path& abs) const {
  return abs.lexically_relative(base_).string();
}

namespace {

using Settings = std::map<std::string, std::string>;

// The category's size limit (ZOM_MAX_SIZE_<CATEGORY>); a value that is no number is ignored with a warning.
void check_image_size(const Settings& settings, const std::string& category, size_t size) {
  std::string size_var = "ZOM_MAX_SIZE_" + str::upper(category);
  bool invalid = false;
  auto limit = integer_setting(settings, size_var, invalid);
  if (invalid)
    logger()->warn("Invalid value for {}: {} — ignoring size limit", size_var, raw_setting(settings, size_var));
  // A file of exactly the limit is accepted. With a limit of 5242880, one byte more is refused
  // with "Max size: 5.0MB". No setting means no limit.
  if (limit && static_cast<long long>(size) > *limit)
    throw StorageError(fmt::format("File too large for category '{}'. Max size: {:.1f}MB", category,
                                   static_cast<double>(*limit) / 1048576.0));
}

// Declared dimensions are checked before anything is decoded or written.
void check_dimensions(const std::string& ext, const std::string& bytes) {
  // Of the image errors, excessive size alone refuses the upload, turned into a StorageError.
  if (!is_raster(ext)) return;
  try {
    probe_image(bytes);
  } catch (const ImageTooLargeError& e) {
    throw StorageError(e.what());
  } catch (const ImageError&) {
    // Not decodable here (HEIC without a decoder, say): stored as received, no copies.
  }
}

// The re-encoded form the category's optimisation settings (ZOM_OPT_<CATEGORY>_MAX_W, _MAX_H,
// _QUALITY) ask for; none when they ask for nothing, are not numbers or the image cannot be re-encoded.
std::optional<std::string> optimised_form(const Settings& settings, const std::string& category, const std::string& ext,
                                          const std::string& bytes) {
  std::string opt = "ZOM_OPT_" + str::upper(category);
  std::string w_var = opt + "_MAX_W", h_var = opt + "_MAX_H", q_var = opt + "_QUALITY";
  // Nothing configured is the normal case and returns before the parsing, without a warning.
  if (raw_setting(settings, w_var).empty() && raw_setting(settings, h_var).empty() &&
      raw_setting(settings, q_var).empty())
    return std::nullopt;
  bool bad_w = false, bad_h = false, bad_q = false;
  auto w = integer_setting(settings, w_var, bad_w);
  auto h = integer_setting(settings, h_var, bad_h);
  auto q = integer_setting(settings, q_var, bad_q);
  // One bad value drops all three: with _MAX_W and _MAX_H at 800 and _QUALITY at "high", the image
  // is not resized either.
  if (bad_w || bad_h || bad_q) {
    logger()->warn("Invalid optimization settings for category '{}' — skipping optimization", category);
    return std::nullopt;
  }
  if (!is_reencodable(ext)) return std::nullopt;
  ReencodeSettings s;
  // The box applies only when both edges are set; a width alone leaves the default dimensions of
  // ReencodeSettings, though the image is still re-encoded. Clamping comes before the narrowing to
  // int, so a huge setting cannot wrap: 5000000 becomes 1048576.
  if (w && h) {
    s.max_width = static_cast<int>(std::clamp<long long>(*w, 0, 1 << 20));
    s.max_height = static_cast<int>(std::clamp<long long>(*h, 0, 1 << 20));
  }
  // Held to 1 to 100, so a setting of 0 becomes 1 and 150 becomes 100.
  if (q) s.quality = static_cast<int>(std::clamp<long long>(*q, 1, 100));
  // Optimisation is optional: when it fails the upload goes on with the received bytes.
  try {
    return reencode_image(bytes, ext, category, s);
  } catch (const std::exception& e) {
    logger()->warn("Could not optimize image, using original: {}", e.what());
    return std::nullopt;
  }
}

// What a stored file's record names besides its image forms.
struct StoredFile {
  std::string file_path;  // as stored_path() gives it
  std::string filename;   // the name it is stored under
  std::string original_filename;
  std::string category;
  uintmax_t size = 0;
  std::string hash;
};

// An image's forms: the size received, its viewer copies (or null) and whether it was re-encoded.
struct ImageForms {
  uintmax_t original_size = 0;
  json thumbnail_path;
  json display_path;
  bool optimized = false;
};

// The record of a stored file (an image with its forms), members in the order records have them.
json file_record(const StoredFile& f, const ImageForms* image = nullptr) {
  // Taken from the uploader's name, not the stored one, and null when the extension is unknown.
  auto mime = guess_mime_type(f.original_filename);
  json rec;
  rec["file_path"] = f.file_path;
  rec["filename"] = f.filename;
  rec["original_filename"] = f.original_filename;
  rec["category"] = f.category;
  rec["size"] = f.size;
  // "size" is what lies on disk and "original_size" what was received: an upload of 3000000 bytes
  // re-encoded to 400000 has size 400000 and original_size 3000000. Attachments have no such
  // member.
  if (image) rec["original_size"] = image->original_size;
  rec["mime_type"] = mime ? json(*mime) : json(nullptr);
  rec["hash"] = f.hash;
  if (image) {
    rec["thumbnail_path"] = image->thumbnail_path;
    rec["display_path"] = image->display_path;
    rec["optimized"] = image->optimized;
  }
  rec["created_at"] = local_time::iso(local_time::now_local());
  return rec;
}

}  // namespace

// Every check comes before the first folder is made, so a refused upload leaves nothing on disk.
// Errors are logged with the key and passed on to the caller.
json FileStorageManager::store_image(const std::string& key, const std::string& bytes, const std::string& filename,
                                     const std::string& category) const {
  try {
    check_user_key(key);
    check_category(category);
    check_image_size(image_settings_, category, bytes.size());
    std::string ext = safe_extension(filename);
    check_dimensions(ext, bytes);

    fs::path images = get_user_images_path(key);
    fs::path dir = images / category;
    fs::create_directories(dir);
    // The UUID keeps two uploads of the same name apart; of the given name just the checked
    // extension reaches the disk.
    std::string stored_name = db::new_uuid() + ext;
    fs::path target = dir / stored_name;

    // What is stored: the bytes received, or their re-encoded form (no copy of the received bytes).
    std::optional<std::string> reencoded = optimised_form(image_settings_, category, ext, bytes);
    const std::string& content = reencoded ? *reencoded : bytes;
    // Has to come before the copies, which are made by reading this file. The copies therefore
    // derive from the re-encoded form when there is one.
    write_bytes(target, content);

    // Both stay null for files that are not raster images, and either stays null when its copy
    // fails; the upload succeeds all the same.
    json thumb = nullptr, display = nullptr;
    if (is_raster(ext)) {
      // The copies share the UUID of the stored file: "<uuid>.png" gets "thumb_<uuid>.jpg" and
      // "display_<uuid>.jpg".
      std::string stem = fs::path(stored_name).stem().string();
      // A JPEG copy of the image, or null (with a warning) when it cannot be made.
      auto jpeg_copy = [&](const fs::path& dst, int box, int quality, bool optimize, bool all_to_rgb,
                           const char* what) -> json {
        try {
          write_jpeg_copy(target, dst, box, quality, optimize, all_to_rgb);
          return stored_path(dst);
        } catch (const std::exception& e) {
          logger()->warn("Could not create {} for {}: {}", what, target.string(), e.what());
          return nullptr;
        }
      };
      thumb = jpeg_copy(images / "thumbnails" / ("thumb_" + stem + ".jpg"), 600, 85, false, false, "thumbnail");
      display = jpeg_copy(images / "display" / ("display_" + stem + ".jpg"), 2048, 82, true, true, "display version");
    }

    ImageForms forms{bytes.size(), std::move(thumb), std::move(display), content.size() != bytes.size()};
    // Size and hash describe the content written, so after re-encoding the hash differs from that
    // of the bytes the user sent.
    return file_record({stored_path(target), stored_name, filename, category, content.size(), md5_hex(content)},
                       &forms);
  } catch (const std::exception& e) {
    logger()->error("Error storing image for user {}: {}", key, e.what());
    throw;
  }
}

json FileStorageManager::store_attachment(const std::string& key, const std::string& bytes,
                                          const std::string& filename) const {
  return store_attachment_with(key, filename, [&](const fs::path& target) {
    write_bytes(target, bytes);
    return std::make_pair(static_cast<uintmax_t>(bytes.size()), md5_hex(bytes));
  });
}

json FileStorageManager::store_attachment_file(const std::string& key, const fs::path& source,
                                               const std::string& filename) const {
  return store_attachment_with(key, filename, [&](const fs::path& target) {
    try {
      // Without an overwrite option copy_file fails if the target exists; the fresh UUID name
      // makes that unlikely.
      fs::copy_file(source, target);  // the kernel copies: the content never passes through memory here
      // Both are read from the copy, so the record describes what was stored even if the source
      // changes afterwards.
      return std::make_pair(fs::file_size(target), md5_hex_of_file(target));
    } catch (...) {
      // Removes a partial or unhashed copy, since no record will point to it. The error code
      // overload keeps a failed removal from replacing the original exception.
      std::error_code ec;
      fs::remove(target, ec);
      throw;
    }
  });
}

// The shared part of both attachment calls: it picks the folder and name, and `write` fills the
// target. `write` must return the size and MD5 of what it wrote, or throw after removing its own
// leftovers, as nothing is cleaned up here.
json FileStorageManager::store_attachment_with(
    const std::string& key, const std::string& filename,
    const std::function<std::pair<uintmax_t, std::string>(const fs::path&)>& write) const {
  try {
    check_user_key(key);
    std::string category = attachment_category(filename);
    fs::path dir = get_user_attachments_path(key) / category;
    fs::create_directories(dir);
    std::string stored_name = db::new_uuid() + safe_extension(filename);
    fs::path target = dir / stored_name;
    auto [size, hash] = write(target);
    return file_record({stored_path(target), stored_name, filename, category, size, hash});
  } catch (const std::exception& e) {
    logger()->error("Error storing attachment for user {}: {}", key, e.what());
    throw;
  }
}

std::string FileStorageManager::get_file_url(const std::string& key, const std::string& stored) const {
  check_user_key(key);
  // Joins text without looking the file up: key "7" and stored path "app/users/user_7/x" give
  // "/files/7/app/users/user_7/x".
  return "/files/" + key + "/" + stored;
}

std::optional<fs::path> FileStorageManager::resolve_user_file(const std::string& key, const std::string& stored) const {
  check_user_key(key);
  // The stored path must name the key's own folder; the rest is resolved inside that folder by
  // components, symlinks included.
  fs::path p(stored);
  // Whole components are compared, so key "1" does not match a path in "user_12" as a plain text
  // prefix would.
  fs::path prefix = fs::path(namespace_) / "users" / ("user_" + key);
  auto it = p.begin();
  for (const auto& part : prefix) {
    if (it == p.end() || *it != part) return std::nullopt;
    ++it;
  }
  fs::path rest;
  for (; it != p.end(); ++it) rest /= *it;
  fs::path user = user_folder_name(users_dir_, key);
  std::error_code ec;
  // Checked directly rather than through get_user_storage_path, so that a lookup creates no folder
  // and moves no legacy one.
  if (!fs::is_directory(user, ec)) return std::nullopt;
  auto target = http::confined_path(user, rest.string());
  // Folders are refused as well, including a stored path that names just the user's own folder.
  if (!target || !fs::is_regular_file(*target, ec)) return std::nullopt;
  return target;
}

// Removes the one file named. An image's thumbnail and display copies have stored paths of their
// own and need their own calls. False means nothing was deleted, whether the path led nowhere, the
// key was invalid or the removal failed; the log tells these apart.
bool FileStorageManager::delete_file(const std::string& key, const std::string& stored) const {
  try {
    auto target = resolve_user_file(key, stored);
    if (!target) {
      logger()->info("Nothing to delete for user {} at the stored path given", key);
      return false;
    }
    if (!fs::remove(*target)) return false;
    logger()->info("Deleted file: {}", target->string());
    return true;
  } catch (const std::exception& e) {
    logger()->error("Error deleting file for user {}: {}", key, e.what());
    return false;
  }
}

json FileStorageManager::get_user_storage_info(const std::string& key) const {
  try {
    auto existing = existing_user_storage_path(key);
    // For a user without a folder the paths are still reported, as they would be, and the default
    // iterator is already at its end, so all totals are 0.
    fs::path user = existing.value_or(user_folder_name(users_dir_, key));
    unsigned long long total = 0;
    long long images = 0, attachments = 0;
    auto it = existing ? fs::recursive_directory_iterator(user) : fs::recursive_directory_iterator();
    for (; it != fs::recursive_directory_iterator(); ++it) {
      // is_regular_file follows links, hence the separate test: a linked file would otherwise add
      // its target's size.
      if (it->is_symlink() || !it->is_regular_file()) continue;
      total += it->file_size();
      fs::path rel = it->path().lexically_relative(user);
      // The first component below the user's folder decides the count. Thumbnails and display
      // copies lie under "images" too, so one uploaded photo can count as three; the database file
      // adds to the total size but to neither count.
      std::string top = rel.begin() == rel.end() ? "" : rel.begin()->string();
      if (top == "images") ++images;
      if (top == "attachments") ++attachments;
    }
    json info;
    info["user_id"] = key;
    info["total_size_bytes"] = total;
    // Rounded to two decimals: 1234567 bytes are 1.1774 MB, times 100 rounds to 118, giving 1.18.
    info["total_size_mb"] = std::round(static_cast<double>(total) / 1048576.0 * 100.0) / 100.0;
    info["image_count"] = images;
    info["attachment_count"] = attachments;
    info["storage_path"] = user.string();
    info["database_path"] = (user / "database.db").string();
    return info;
  } catch (const std::exception& e) {
    logger()->error("Error getting storage info for user {}: {}", key, e.what());
    return json::object();
  }
}

bool FileStorageManager::cleanup_user_storage(const std::string& key) const {
  try {
    check_user_key(key);
    {
      std::unique_lock<std::shared_mutex> lock(made_->mu);
      // Without this, get_user_storage_path would keep returning the removed folder as if it
      // existed instead of making it again.
      made_->keys.erase(key);
    }
    // A folder that does not exist is no error, so cleaning up an unknown user returns true.
    fs::remove_all(user_folder_name(users_dir_, key));
    logger()->info("Cleaned up storage for user {}", key);
    return true;
  } catch (const std::exception& e) {
    logger()->error("Error cleaning up storage for user {}: {}", key, e.what());
    return false;
  }
}

// Walks the whole user folder, so copies and the database file are listed along with uploads. An
// error gives the same empty array as a user without files, and just the log shows the difference.
json FileStorageManager::list_user_files(const std::string& key, const std::optional<std::string>& category) const {
  try {
    auto user = existing_user_storage_path(key);
    json files = json::array();
    if (!user) return files;  // nothing stored yet: no folder is made for a listing
    for (auto it = fs::recursive_directory_iterator(*user); it != fs::recursive_directory_iterator(); ++it) {
      if (it->is_symlink() || !it->is_regular_file()) continue;
      std::string name = it->path().filename().string();
      // Worked out from the name, not the folder: a PNG under "images/avatars" is listed, and
      // filtered, as "other".
      std::string cat = attachment_category(name);
      if (category && cat != *category) continue;
      json entry;
      entry["file_path"] = stored_path(it->path());
      entry["filename"] = name;
      entry["size"] = it->file_size();
      entry["modified"] = modified_iso(*it);
      entry["category"] = cat;
      files.push_back(std::move(entry));
    }
    // Latest first, comparing the ISO texts; files with equal times keep the order in which the
    // walk found them.
    std::stable_sort(files.begin(), files.end(), [](const json& a, const json& b) {
      return a["modified"].get<std::string>() > b["modified"].get<std::string>();
    });
    return files;
  } catch (const std::exception& e) {
    logger()->error("Error listing files for user {}: {}", key, e.what());
    return json::array();
  }
}

}  // namespace zom::storage
