/*
 * Deletes one namespace's SQLite file and storage folder, and offers small helpers that read and
 * write YAML configuration, create storage folders and make secrets. A reset runs in two phases:
 * it checks the name, resolves the configured URI to a file and compares both targets with the
 * live data, and only then deletes, the database before the folder. An exception in the first
 * phase leaves the disk as it was. The functions share no state; results travel through return
 * values and exceptions.
 */
#include "services/app_namespace/app_namespace.h"

#include <fstream>
#include <sstream>

#include "base/config.h"
#include "base/encoding.h"
#include "base/log.h"
#include "base/strings.h"
#include "db/db_config.h"
#include "platform/app_paths.h"
#include "platform/state_file.h"
#include "services/roots/allowed_roots.h"
#include "services/storage/file_storage_manager.h"

namespace zom::app_namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

void check_namespace(const std::string& ns) {
  bool ok = !ns.empty() && ns != "." && ns != "..";
  // The unsigned type matters: bytes of UTF-8 names are 0x80 and up, and as negative chars they
  // would fall below 0x20 and be refused.
  for (unsigned char c : ns)
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) ok = false;
  if (!ok) throw errors::StatusError::invalid("Namespace must be a single folder name (no '/', '\\', '.' or '..')");
}

std::string configured_uri(const fs::path& config_file) {
  std::ifstream in(config_file);
  if (!in) throw std::runtime_error("configuration file " + config_file.string() + " cannot be read");
  std::stringstream text;
  text << in.rdbuf();
  json cfg = config::yaml_to_json(text.str());
  const json& uri = config::at_path(cfg, "database.uri");
  // A value that is not text gives an empty string, which reset_namespace takes as having no
  // SQLite file to delete.
  return uri.is_string() ? uri.get<std::string>() : "";
}

bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  // Compares the files themselves, so two spellings of a path or a link to the file match. A
  // failed comparison counts as different.
  return !a.empty() && !b.empty() && fs::equivalent(a, b, ec) && !ec;
}

fs::path canonical_or_empty(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  return ec ? fs::path() : c;
}

}  // namespace

fs::path sqlite_path(const std::string& uri, const fs::path& backend_root) {
  if (!str::starts_with(uri, "sqlite:///"))
    throw errors::StatusError::invalid("Only sqlite URIs are supported by this helper.");
  return db::sqlite_file_path(uri, backend_root);
}

ResetResult reset_namespace(const std::string& ns, const fs::path& config_file, const fs::path& backend_root,
                            const LiveData& live) {
  check_namespace(ns);
  std::string uri = configured_uri(config_file);
  // Another scheme leaves db_file empty, which skips the database steps below instead of refusing
  // the reset.
  fs::path db_file = str::starts_with(uri, "sqlite:///") ? sqlite_path(uri, backend_root) : fs::path();
  fs::path storage = fs::absolute(backend_root / "storage" / ns).lexically_normal();

  std::error_code ec;
  bool db_exists = !db_file.empty() && fs::exists(db_file, ec);
  bool storage_exists = fs::exists(storage, ec);
  if (db_exists && same_file(db_file, live.database_file))
    throw errors::StatusError::conflict("The namespace's database is the live database of this backend");
  if (storage_exists) {
    // Links are resolved on both sides before comparing. The question is whether live data lies in
    // the folder, so live storage at storage/shop/users blocks a reset of shop.
    fs::path folder = canonical_or_empty(storage);
    for (const fs::path& kept : {canonical_or_empty(live.storage_namespace), canonical_or_empty(live.database_file)})
      if (!folder.empty() && !kept.empty() && app_paths::lies_within(kept, folder))
        throw errors::StatusError::conflict("The namespace's storage folder holds the live data of this backend");
  }

  auto log = log::get("zom.admin");
  ResetResult result;
  if (db_exists) {
    fs::remove(db_file);  // throws when it cannot be deleted
    for (const char* suffix : {"-wal", "-shm", "-journal"}) fs::remove(db_file.string() + suffix, ec);
    result.database_removed = true;
    log->warn("Namespace reset: deleted database {}", db_file.string());
  }
  if (storage_exists) {
    fs::remove_all(storage);
    result.storage_removed = true;
    log->warn("Namespace reset: deleted storage folder {}", storage.string());
  }
  return result;
}

json load_config(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("configuration file " + file.string() + " cannot be read");
  std::stringstream text;
  text << in.rdbuf();
  if (str::trim(text.str()).empty()) return nullptr;
  json cfg;
  try {
    // The parser sees only text, so its errors are rethrown with the file's name added.
    cfg = config::yaml_to_json(text.str());
  } catch (const std::exception& e) {
    throw std::runtime_error("configuration file " + file.string() + " is not valid YAML: " + e.what());
  }
  if (cfg.is_null()) return nullptr;
  if (!cfg.is_object())
    throw errors::StatusError::invalid("configuration file " + file.string() + " does not hold a mapping");
  return cfg;
}

void save_config(const json& config, const fs::path& file) {
  if (!config.is_object()) throw errors::StatusError::invalid("A configuration must be a mapping of settings.");
  // An empty mapping is written as {} because load_config would read blank text back as null, not
  // as an object.
  std::string text = config.empty() ? std::string("{}") : config::json_to_yaml(config);
  state_file::write_text(file, text + "\n");
}

fs::path ensure_storage_namespace(const std::string& ns, const fs::path& storage_base) {
  check_namespace(ns);
  // The storage manager lays the folders out; made once and let go.
  return storage::FileStorageManager(storage_base, ns).app_base_path();
}

// Base64 turns 3 bytes into 4 characters, so 48 bytes give 48 / 3 * 4 = 64 without padding.
std::string generate_secret() { return auth::token_urlsafe(48); }

}  // namespace zom::app_namespace
