// Everyday /files routes: image and attachment uploads into the caller's own folder, listing,
// deletion, storage figures, and serving a stored file to whoever may have it.
#include <fstream>

#include "base/encoding.h"
#include "base/strings.h"
#include "features/files/common.h"
#include "features/files/file_security.h"
#include "http/http_error.h"
#include "services/storage/file_storage_manager.h"
#include "services/storage/path_signature.h"
#include "services/storage/user_database_manager.h"

namespace zom::files {

namespace fs = std::filesystem;

namespace {

// The whole upload in one string of its size (one copy in memory, not two).
std::string read_whole(const fs::path& p, uintmax_t size) {
  // A failed open is not tested here; it leaves the stream in its failed state, and the check
  // after the next line catches it together with a failed read.
  std::ifstream in(p, std::ios::binary);
  std::string bytes(static_cast<size_t>(size), '\0');
  // A file shorter than `size` also fails the read, so a cut-off upload throws instead of being
  // stored with zero bytes at its end. An empty upload reads zero bytes, which succeeds and gives
  // an empty string.
  if (!in || !in.read(bytes.data(), static_cast<std::streamsize>(bytes.size())))
    throw std::runtime_error("cannot read the upload " + p.string());
  return bytes;
}

json upload_answer(Services& s, const char* message, json record, const std::string& key) {
  // The address has to be built first: it needs file_path from the record, and the next line moves
  // the record into the answer.
  std::string url =
      file_url(s.storage.signer(), key, record["file_path"].get<std::string>(), s.storage.files().app_namespace());
  return json{{"success", true}, {"message", message}, {"file_info", std::move(record)}, {"url", url}};
}

// Only the start of the type counts, after trimming and lowercasing: " Image/PNG" passes, and so
// does a type with parameters after it.
bool is_image_type(const std::string& type) { return str::starts_with(str::lower(str::trim(type)), "image/"); }

// A category is one folder name inside the user's images folder.
void check_category(const std::string& category) {
  // The length is counted in bytes, so 64 is accepted and 65 refused, and a name in a multi-byte
  // script reaches the limit with fewer characters.
  bool bad = category.empty() || category == "." || category == ".." || category.size() > 64;
  // The cast to unsigned matters where char is signed: the bytes of a letter such as "é" would
  // otherwise be negative, compare below 0x20 and be refused as control characters.
  for (char c : category)
    if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) bad = true;
  if (bad) throw http::HttpError(400, "Invalid category: a single folder name is expected");
}

// The checks of file and category stand before the try block, so their 400 answers reach the
// caller as they are and are not turned into the general upload failure below.
http::Response upload_image(Services& s, http::Request& req) {
  auto user = s.auth.get_current_user(req);
  const auto& file = uploaded(req, "file");
  // The part's declared type and the name's extension must both say image: the stored file keeps
  // the extension, and files are served by it.
  auto by_name = storage::guess_mime_type(file.filename);
  // A name whose extension gives no known type is refused as well. For example, "page.html" sent
  // as image/png fails on its name, and "photo.png" sent as text/html fails on its declared type.
  if (!is_image_type(file.content_type) || !by_name || !is_image_type(*by_name))
    throw http::HttpError(400, "File must be an image");
  // The default applies only when the parameter is absent; an empty value that comes through is
  // refused by check_category.
  std::string category = req.query_value("category").value_or("uploads");
  check_category(category);
  std::string key = caller_key(user);
  try {
    // The image passes through memory as one string, so the body cap set on the route is also what
    // bounds the memory taken here.
    json record = s.storage.files().store_image(key, read_whole(file.path, file.size), file.filename, category);
    return http::Response::json_body(upload_answer(s, "Image uploaded successfully", std::move(record), key));
  } catch (const storage::StorageError& e) {
    throw http::HttpError(500, std::string("Upload failed: ") + e.what());  // our own refusal text
  } catch (const std::exception& e) {
    fail_internal("Upload failed: ", "Image upload", e);
  }
}

// Takes a file of any type. Unlike upload_image it hands storage the path of the uploaded file, so
// the content is not read into memory here.
http::Response upload_attachment(Services& s, http::Request& req) {
  auto user = s.auth.get_current_user(req);
  const auto& file = uploaded(req, "file");
  std::string key = caller_key(user);
  try {
    json record = s.storage.files().store_attachment_file(key, file.path, file.filename);
    return http::Response::json_body(upload_answer(s, "Attachment uploaded successfully", std::move(record), key));
  } catch (const storage::StorageError& e) {
    throw http::HttpError(500, std::string("Upload failed: ") + e.what());
  } catch (const std::exception& e) {
    fail_internal("Upload failed: ", "Attachment upload", e);
  }
}

http::Response list_files(Services& s, http::Request& req) {
  std::string key = checked_key(s, req);
  try {
    json files = s.storage.files().list_user_files(key, req.query_value("category"));
    // Taken before the answer is built, because `files` is moved into the body there and its size
    // would no longer be the number of entries.
    size_t count = files.size();
    return http::Response::json_body(json{{"success", true}, {"files", std::move(files)}, {"count", count}});
  } catch (const std::exception& e) {
    fail_fixed(500, "File listing failed", "File listing", e);
  }
}

// Resolves the address to a path below the storage root, requires that path to lie in the folder
// of the key in the address, and only then asks storage to delete it.
http::Response delete_file(Services& s, http::Request& req) {
  std::string key = checked_key(s, req);
  try {
    // The key is checked before it becomes part of the folder prefix that the path is compared
    // with.
    storage::check_user_key(key);
    auto path = canonical_storage_path(s.storage.files().base_storage_path(), req.param("file_path"));
    // Inside the address's own folder (by components, links followed), the legacy layout aside.
    std::string own = s.storage.files().app_namespace() + "/users/user_" + key;
    // The added "/" makes the comparison end at a whole folder name: for key 1 the prefix ends in
    // "user_1/", which a path below "user_10/" does not match. It also keeps the user's folder
    // itself from being named as the file.
    if (!path || !str::starts_with(*path, own + "/")) throw http::HttpError(400, "Invalid file path");
    if (!s.storage.files().delete_file(key, *path)) throw http::HttpError(404, "File not found");
    return http::Response::json_body(json{{"success", true}, {"message", "File deleted successfully"}});
  } catch (const http::HttpError&) {
    // This handler must come first; otherwise the 400 and 404 thrown above would reach the general
    // handler and be answered as 500.
    throw;
  } catch (const storage::StorageError&) {
    // A refusal by storage is answered like any other bad path, without its own text.
    throw http::HttpError(400, "Invalid file path");
  } catch (const std::exception& e) {
    fail_fixed(500, "File deletion failed", "File deletion", e);
  }
}

// Joins two sets of figures into one object: those of the file storage and those of the user's
// database.
http::Response storage_info(Services& s, http::Request& req) {
  std::string key = checked_key(s, req);
  try {
    json info = s.storage.files().get_user_storage_info(key);
    json stats = s.storage.user_databases().get_user_storage_stats(key);
    if (!info.is_object()) info = json::object();
    // A name present in both sets takes the database's value, since it is written second. Anything
    // but an object is ignored here, and file figures that are no object start as an empty one, so
    // the merge has something to write into.
    if (stats.is_object())
      for (auto& [k, v] : stats.items()) info[k] = v;
    return http::Response::json_body(json{{"success", true}, {"storage_info", std::move(info)}});
  } catch (const std::exception& e) {
    fail_fixed(500, "Storage info retrieval failed", "Storage info", e);
  }
}

// The value of `name` in the raw query string, percent-decoded, every byte kept: the HTTP library's
// own reading drops what follows a second "=", so a padded signature would verify.
std::optional<std::string> raw_query_value(const std::string& query, const std::string& name) {
  // The first pair with the name wins; later ones of the same name are not looked at.
  for (const auto& pair : str::split(query, '&')) {
    auto eq = pair.find('=');
    // Without "=" the whole pair is the name, because substr up to npos takes everything. Such a
    // parameter counts as present with an empty value.
    if (pair.substr(0, eq) != name) continue;
    // Cut at the first "=" only: "sig=abc==" gives "abc==", so padding or anything added to a
    // signature reaches the verification.
    return auth::percent_decode(eq == std::string::npos ? "" : std::string_view(pair).substr(eq + 1), true);
  }
  return std::nullopt;
}

// The extension is compared in lower case, so "A.JPG" is image/jpeg. A name whose type cannot be
// told is served as application/octet-stream.
std::string served_type(const std::string& name) {
  std::string ext = str::lower(fs::path(name).extension().string());
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".png") return "image/png";
  if (ext == ".gif") return "image/gif";
  if (ext == ".webp") return "image/webp";
  return storage::guess_mime_type(name).value_or("application/octet-stream");
}

// Decides in a fixed order: a public path needs nothing more; then a signature, if one is given,
// settles it alone; then the signed-in user must own the path or be an administrator who reaches
// its owner. The decisions rest on the canonical path, not on the user key in the address.
http::Response serve_file(Services& s, http::Request& req) {
  return answer_or_fail("File serving failed", "File serving", [&] {
    const auto& base = s.storage.files().base_storage_path();
    auto path = canonical_storage_path(base, req.param("file_path"));
    if (!path) throw http::HttpError(400, "Invalid file path");
    if (!is_public_path(*path, s.storage.files().app_namespace())) {
      // An empty signature counts as none, so "?sig=" falls through to the sign-in check instead
      // of being refused as a wrong signature.
      std::string sig = raw_query_value(req.query_string, "sig").value_or("");
      if (!sig.empty()) {
        // A wrong signature is refused outright, whoever calls.
        if (!s.storage.signer().verify(*path, sig)) throw http::HttpError(403, "Invalid or tampered file signature");
      } else {
        // The route lets callers in without signing in, so a missing user has to be turned away
        // here.
        auto user = s.auth.get_optional_current_user(req);
        if (!user) throw http::HttpError(401, "Unauthorized");
        const std::string& ns = s.storage.files().app_namespace();
        if (!is_own_path(*path, ns, caller_key(*user))) {
          if (!auth::is_administrator(*user)) throw http::HttpError(403, "Access denied");
          // An administrator reads the files of the accounts its tenant reaches; for the others (and
          // a path in no user folder, outside the whole instance) the file is as absent.
          const tenant::Tenant& t = s.auth.tenant(req);
          // A path that lies in no user folder has no owner; only an administrator of the whole
          // instance gets past the next check with it.
          auto owner = owner_key(*path, ns);
          if (!t.whole_instance() && (!owner || !reaches_account(s, t, *owner)))
            throw http::HttpError(404, "File not found");
        }
      }
    }
    // `path` is relative to the storage root, so it is joined to the root with its links resolved.
    fs::path file = fs::weakly_canonical(base) / *path;
    std::error_code ec;
    // The form with an error code does not throw: a missing file, a folder and a path that cannot
    // be examined all become 404.
    if (!fs::is_regular_file(file, ec)) throw http::HttpError(404, "File not found");
    std::string name = file.filename().string();
    return http::Response::download(file, name, served_type(name));
  });
}

}  // namespace

// Must run before add_serving_route: its GET route would otherwise take "/<key>/list" as a request
// for a stored file named "list".
void add_stored_file_routes(http::Router& r, Services& s, const Limits& limits) {
  r.post("/upload/image", with(s, upload_image))
      .multipart({http::file_part("file").describe("The image")})
      .query({http::str_field("category").def("uploads").describe("Folder inside the user's images folder")})
      .max_body(limits.upload_bytes)
      .describe("Upload an image into the caller's folder")
      .guarded(http::Scope::Write);
  r.post("/upload/attachment", with(s, upload_attachment))
      .multipart({http::file_part("file").describe("The file")})
      .max_body(limits.upload_bytes)
      .describe("Upload an attachment into the caller's folder")
      .guarded(http::Scope::Write);
  r.get("/{user_id}/list", with(s, list_files))
      .query({http::str_field("category").describe("pdfs, documents, archives, code or other")})
      .describe("List a user's stored files")
      .guarded(http::Scope::Read);
  r.get("/{user_id}/storage/info", with(s, storage_info))
      .describe("Storage figures of a user's folder")
      .guarded(http::Scope::Read);
}

// Both routes share one address form but not one guard. Deleting needs the write scope, while
// serving lets anyone in, and serve_file itself decides who gets the file.
void add_serving_route(http::Router& r, Services& s) {
  r.del("/{user_id}/{file_path:path}", with(s, delete_file))
      .describe("Delete a stored file")
      .guarded(http::Scope::Write);
  r.get("/{user_id}/{file_path:path}", with(s, serve_file))
      .query({http::str_field("sig").describe("Signature of a private file's address")})
      .describe("A stored file: public images to anyone, signed addresses to their holders, others to the owner")
      .guarded(http::Scope::SignInOptional);
}

}  // namespace zom::files
