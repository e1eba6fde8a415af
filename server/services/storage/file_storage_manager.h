// Each user's folder under the storage base: stored images with viewer copies, attachments,
// listing, usage and confined deletion.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <unordered_set>

namespace zom::storage {

using json = nlohmann::ordered_json;

// A refused or failed storage operation; what() is safe to show to the caller.
class StorageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Refuses a user key that cannot be one path segment ("/" or a backslash, empty, NUL).
void check_user_key(const std::string& key);

// Attachment category of a file name's extension: pdfs, documents, archives, code or other.
std::string attachment_category(const std::string& filename);

// Media type of a file name's extension; nullopt when the extension is unknown.
std::optional<std::string> guess_mime_type(const std::string& filename);

class FileStorageManager {
 public:
  // Creates the base folder (its parent must exist), the namespace folder and the users folder.
  // Throws std::runtime_error when they cannot be created. `image_settings`: ZOM_MAX_SIZE_<CATEGORY>
  // and ZOM_OPT_<CATEGORY>_* by variable name (Environment::image_settings); none by default.
  FileStorageManager(const std::filesystem::path& base, const std::string& app_namespace,
                     std::map<std::string, std::string> image_settings = {});

  const std::filesystem::path& base_storage_path() const { return base_; }
  const std::string& app_namespace() const { return namespace_; }
  const std::filesystem::path& app_base_path() const { return app_base_; }
  const std::filesystem::path& users_dir() const { return users_dir_; }

  // The user's folder, created when missing (after moving a legacy folder into place). Made once per
  // user and process: later calls answer the path without touching the disk.
  std::filesystem::path get_user_storage_path(const std::string& key) const;
  // The user's folder when it exists (a legacy folder moved into place first); nothing is created.
  std::optional<std::filesystem::path> existing_user_storage_path(const std::string& key) const;
  std::string get_user_database_path(const std::string& key) const;
  std::filesystem::path get_user_images_path(const std::string& key) const;
  std::filesystem::path get_user_attachments_path(const std::string& key) const;

  // Image record; throws StorageError (refusals) or std::runtime_error (failures).
  json store_image(const std::string& key, const std::string& bytes, const std::string& filename,
                   const std::string& category = "uploads") const;
  // Attachment record; throws on failure. No size limit applies.
  json store_attachment(const std::string& key, const std::string& bytes, const std::string& filename) const;
  // The same for content in a file (an upload on disk), copied without reading it into memory.
  json store_attachment_file(const std::string& key, const std::filesystem::path& source,
                             const std::string& filename) const;

  // "/files/<key>/<stored path>", before any signature.
  std::string get_file_url(const std::string& key, const std::string& stored_path) const;

  // The regular file a stored path (relative to the base) names inside the key's own folder, resolved
  // by components with links followed; nullopt for anything else (missing, outside, not a file).
  // Throws StorageError for a bad key.
  std::optional<std::filesystem::path> resolve_user_file(const std::string& key, const std::string& stored_path) const;
  // True when a file inside the key's folder was removed; false otherwise, never throws.
  bool delete_file(const std::string& key, const std::string& stored_path) const;
  // Usage record; an empty object on any error.
  json get_user_storage_info(const std::string& key) const;
  // Removes the user's folder with everything in it.
  bool cleanup_user_storage(const std::string& key) const;
  // Every file under the user's folder, newest first; filtered by attachment category when given.
  json list_user_files(const std::string& key, const std::optional<std::string>& category = std::nullopt) const;

  // Stored file path (relative to the base) of an absolute path under the base.
  std::string stored_path(const std::filesystem::path& abs) const;

 private:
  // The attachment record around `write`, which puts the content at the target path it is given
  // and answers its size and MD5.
  json store_attachment_with(
      const std::string& key, const std::string& filename,
      const std::function<std::pair<std::uintmax_t, std::string>(const std::filesystem::path&)>& write) const;

  std::filesystem::path base_;
  std::string namespace_;
  std::map<std::string, std::string> image_settings_;
  std::filesystem::path app_base_;
  std::filesystem::path users_dir_;
  // The keys whose folder this manager has made or found (cleanup_user_storage forgets one).
  struct MadeFolders {
    std::shared_mutex mu;
    std::unordered_set<std::string> keys;
  };
  std::unique_ptr<MadeFolders> made_ = std::make_unique<MadeFolders>();
};

}  // namespace zom::storage
