/*
 * Judges storage paths by splitting them into components and finding where the user folder ends,
 * then grants access, names the owner or builds an address from that. The public, own and owner
 * checks share this one lookup, so they agree on both folder layouts. Only canonical_storage_path
 * asks the file system. The others take a path as written, so one with dot segments or links has
 * to go through it first if the answer is to hold for the file really reached.
 */
#include "features/files/file_security.h"

#include <algorithm>
#include <vector>

#include "base/strings.h"
#include "http/http_error.h"
#include "services/storage/path_signature.h"

namespace zom::files {

namespace fs = std::filesystem;

namespace {

// The components of a storage path; empty ones (from "//") dropped.
std::vector<std::string> components(const std::string& storage_path) {
  std::vector<std::string> out;
  for (auto& part : str::split(storage_path, '/'))
    if (!part.empty()) out.push_back(std::move(part));
  return out;
}

// Where the user folder's own components begin: after <namespace>/users/user_<k>, or after the
// legacy users/user_<k>; 0 when the path is in no user folder.
size_t after_user_folder(const std::vector<std::string>& parts, const std::string& app_namespace,
                         const std::string* key) {
  auto user_at = [&](size_t i) {
    if (parts.size() <= i + 1 || parts[i] != "users") return false;
    const std::string& folder = parts[i + 1];
    if (key) return folder == "user_" + *key;
    // Longer than 5 means at least one character after "user_", so a bare "user_" folder belongs
    // to nobody.
    return folder.size() > 5 && str::starts_with(folder, "user_");
  };
  // The result is an index into parts: ns/users/user_k/a gives 3 and users/user_k/a gives 2, so 0
  // is free to mean no match and parts[result - 1] is the user folder.
  if (!parts.empty() && parts[0] == app_namespace && user_at(1)) return 3;
  if (user_at(0)) return 2;
  return 0;
}

}  // namespace

std::string caller_key(const auth::CurrentUser& user) { return user.user_id.empty() ? user.username : user.user_id; }

void require_self_or_admin(const auth::CurrentUser& user, const std::string& key) {
  if (key != caller_key(user) && !auth::is_administrator(user)) throw http::HttpError(403, "Access denied");
}

bool is_public_path(const std::string& storage_path, const std::string& app_namespace) {
  auto parts = components(storage_path);
  size_t i = after_user_folder(parts, app_namespace, nullptr);
  // At least three components must follow the user folder: "images", the category and a name. The
  // size test also keeps both index reads in range.
  if (i == 0 || parts.size() < i + 3 || parts[i] != "images") return false;
  const std::string& category = parts[i + 1];
  return category == "avatars" || category == "banners" || category == "headers";
}

bool is_own_path(const std::string& storage_path, const std::string& app_namespace, const std::string& key) {
  auto parts = components(storage_path);
  size_t i = after_user_folder(parts, app_namespace, &key);
  return i != 0 && parts.size() > i;
}

std::optional<std::string> owner_key(const std::string& storage_path, const std::string& app_namespace) {
  auto parts = components(storage_path);
  size_t i = after_user_folder(parts, app_namespace, nullptr);
  if (i == 0) return std::nullopt;
  return parts[i - 1].substr(5);  // after "user_"
}

std::optional<std::string> canonical_storage_path(const fs::path& base, const std::string& requested) {
  std::string rel = storage::normalise_path(requested);
  if (rel.empty() || rel.front() == '/' || rel.find('\0') != std::string::npos) return std::nullopt;
  std::error_code ec;
  fs::path root = fs::weakly_canonical(base, ec);
  if (ec) return std::nullopt;
  // weakly_canonical follows links in the part that exists and tidies the rest as text, so a file
  // not yet written still gets a path.
  fs::path target = fs::weakly_canonical(root / rel, ec);
  if (ec) return std::nullopt;
  // Comparing whole components keeps a sibling such as /data/storage2 from passing as inside
  // /data/storage.
  auto r = root.begin(), t = target.begin();
  for (; r != root.end(); ++r, ++t)
    if (t == target.end() || *r != *t) return std::nullopt;
  fs::path inside;
  for (; t != target.end(); ++t) inside /= *t;
  if (inside.empty()) return std::nullopt;
  return inside.generic_string();
}

std::string file_url(const storage::PathSigner& signer, const std::string& key, const std::string& storage_path,
                     const std::string& app_namespace) {
  std::string path = storage::normalise_path(storage_path);
  std::string url = "/files/" + key + "/" + path;
  if (is_public_path(path, app_namespace)) return url;
  // The signature covers the storage path alone, without "/files/" and the key, so a verifier must
  // be given that same path.
  return url + (url.find('?') == std::string::npos ? "?" : "&") + "sig=" + signer.sign(path);
}

}  // namespace zom::files
