/*
 * Answers GET requests under a URL prefix with files from one folder. A request passes through
 * confined_path, which turns the URL part into a path under the root, then asset_for, which takes
 * the file from the mount's cache or reads it, then serve_asset, which picks a 304 or one of the
 * encodings. Both routes of a mount share one cache, whose map is guarded by a mutex. Assets are
 * const once loaded and held by shared_ptr, so a request can finish with one that has just been
 * replaced.
 */
#include "http/static_files.h"

#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include "base/digests.h"
#include "base/file_text.h"
#include "base/strings.h"
#include "http/error_bodies.h"
#include "platform/app_paths.h"

namespace zom::http {

namespace fs = std::filesystem;

// Only the last extension counts, in lower case: APP.JS is a script and app.js.map is JSON. An
// unknown or missing extension falls through to the generic binary type.
std::string mime_type_for(const fs::path& p) {
  std::string ext = str::lower(p.extension().string());
  if (ext == ".html" || ext == ".htm") return "text/html; charset=utf-8";
  if (ext == ".js" || ext == ".mjs") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".json" || ext == ".map") return "application/json";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".gif") return "image/gif";
  if (ext == ".webp") return "image/webp";
  if (ext == ".ico") return "image/x-icon";
  if (ext == ".woff2") return "font/woff2";
  if (ext == ".woff") return "font/woff";
  if (ext == ".txt" || ext == ".md") return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

std::optional<fs::path> confined_path(const fs::path& root, const std::string& rel) {
  std::error_code ec;
  fs::path base = fs::weakly_canonical(root, ec);
  if (ec) return std::nullopt;
  fs::path rp(rel);
  // Joining an absolute path with operator/ would drop base altogether, so it is refused before
  // the join.
  if (rp.is_absolute()) return std::nullopt;
  for (const auto& part : rp)
    if (part == "..") return std::nullopt;
  // Symlinks are followed here and a missing tail is tolerated, so a link leading out of the root
  // shows only in this result, which is why lies_within tests it and not the raw path.
  fs::path candidate = fs::weakly_canonical(base / rp, ec);
  if (ec) return std::nullopt;
  if (!app_paths::lies_within(candidate, base)) return std::nullopt;
  return candidate;
}

namespace {

using Bytes = std::shared_ptr<const std::string>;

// One file as served: its bytes, the copies compressed at build time beside it (name.br, name.gz),
// and an entity tag per encoding from a digest of the plain bytes.
struct Asset {
  fs::file_time_type mtime;
  uintmax_t size = 0;
  std::string type;
  std::string digest;
  Bytes plain, br, gz;

  // With digest abc the tags are "abc" for the plain bytes, "abc-br" and "abc-gzip". `coding` must
  // not be null; plain is the empty string.
  std::string etag(const char* coding) const { return "\"" + digest + (*coding ? "-" : "") + coding + "\""; }
};

Bytes read_bytes(const fs::path& p) {
  auto data = file_text::read(p);
  return data ? std::make_shared<const std::string>(std::move(*data)) : nullptr;
}

// The caller takes mtime and size before the bytes are read, so a file rewritten in between no
// longer matches its entry at the next request and is loaded again. Null means the plain file
// could not be read; a missing br or gz copy just leaves that pointer null.
std::shared_ptr<const Asset> load_asset(const fs::path& p, fs::file_time_type mtime, uintmax_t size) {
  auto a = std::make_shared<Asset>();
  a->mtime = mtime;
  a->size = size;
  a->type = mime_type_for(p);
  a->plain = read_bytes(p);
  if (!a->plain) return nullptr;
  a->digest = storage::md5_hex(*a->plain);
  a->br = read_bytes(fs::path(p.string() + ".br"));
  a->gz = read_bytes(fs::path(p.string() + ".gz"));
  return a;
}

// The files of one mounted folder kept in memory: those with precompressed copies (the API explorer's
// scripts) stay once read, so every answer sends the same bytes without reading or copying them;
// other files are read per request.
struct AssetCache {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<const Asset>> kept;
};

std::shared_ptr<const Asset> asset_for(AssetCache& c, const fs::path& p) {
  std::error_code ec;
  auto mtime = fs::last_write_time(p, ec);
  auto size = fs::file_size(p, ec);
  if (ec) return nullptr;
  {
    // The lock covers the map only, not the disk reads below. Two requests may therefore load the
    // same file at once, and the later one's entry stays.
    std::lock_guard<std::mutex> lock(c.mu);
    auto it = c.kept.find(p.string());
    if (it != c.kept.end() && it->second->mtime == mtime && it->second->size == size) return it->second;
  }
  auto a = load_asset(p, mtime, size);
  if (a && (a->br || a->gz)) {
    std::lock_guard<std::mutex> lock(c.mu);
    c.kept[p.string()] = a;
  }
  return a;
}

// The tag of If-None-Match that names one of the file's encodings, if any.
std::optional<std::string> matching_tag(const Request& req, const Asset& a) {
  auto header = req.header("If-None-Match");
  if (!header) return std::nullopt;
  for (const auto& item : str::split(*header, ',')) {
    std::string tag = str::trim(item);
    // Weak and strong tags compare alike: W/"abc-br" matches "abc-br".
    if (tag.rfind("W/", 0) == 0) tag = tag.substr(2);
    if (tag == "*") return a.etag("");
    for (const char* coding : {"", "br", "gzip"})
      if (tag == a.etag(coding)) return tag;
  }
  return std::nullopt;
}

Response serve_asset(const Request& req, const Asset& a) {
  auto finish = [](Response r, const std::string& etag) {
    r.set_header("ETag", etag);
    r.set_header("Cache-Control", "no-cache");  // kept, and checked again with If-None-Match each time
    r.set_header("Vary", "Accept-Encoding");
    r.set_header("X-Content-Type-Options", "nosniff");
    return r;
  };
  // Tested before an encoding is chosen, so a tag of any encoding gives 304 whatever
  // Accept-Encoding says, and the answer repeats the tag that matched.
  if (auto tag = matching_tag(req, a)) return finish(Response::no_content(304), *tag);
  std::string accept = req.header("Accept-Encoding").value_or("");
  const char* coding = "";
  Bytes body = a.plain;
  // Brotli wins whenever the request allows it, even if gzip is allowed too; with neither, the
  // plain bytes go out.
  if (a.br && accepts_encoding(accept, "br")) {
    coding = "br";
    body = a.br;
  } else if (a.gz && accepts_encoding(accept, "gzip")) {
    coding = "gzip";
    body = a.gz;
  }
  Response res = Response::shared(body, a.type);
  if (*coding) res.set_header("Content-Encoding", coding);
  // The tag has to name the copy actually sent, since caches tell the encodings apart by it.
  return finish(std::move(res), a.etag(coding));
}

}  // namespace

void mount_static(Router& router, const std::string& prefix, const fs::path& root) {
  // The handler is copied into both routes; holding the cache by shared_ptr makes the copies use
  // the same one and keeps it alive as long as they are.
  auto serve = [root, cache = std::make_shared<AssetCache>()](Request& req) -> Response {
    std::string rel = req.param("path");
    auto not_found = [&]() {
      if (auto page = file_text::read(root / "404.html")) return Response::text(*page, "text/html; charset=utf-8", 404);
      return detail_error(404, "Not Found");
    };
    auto p = confined_path(root, rel);
    if (!p) return not_found();
    std::error_code ec;
    if (fs::is_directory(*p, ec)) *p /= "index.html";
    // Also catches a folder without index.html, and errors from the file system, which read as
    // false here.
    if (!fs::is_regular_file(*p, ec)) return not_found();
    auto asset = asset_for(*cache, *p);
    if (!asset) return not_found();
    return serve_asset(req, *asset);
  };
  router.get(prefix, serve).hidden();
  router.get(prefix + "/{path:path}", serve).hidden();
}

}  // namespace zom::http
